// One record stream on one output's monitor: its connection, its states, and which of the audio
// it receives is delivered (by capture time: capture/delivery_gate.h). Time that went by without
// audio is delivered as silence (capture/gap_filler.h).
//
// States, changed only by enter():
//   idle -> connecting        open()
//   connecting -> running     the server confirmed the stream
//   connecting -> idle        the server refused it, or did not answer in time (open() says why)
//   running <-> corked        pause() / resume(): what was captured while corked is not delivered
//   running|corked -> failed  the stream or the connection failed: onFailure, once
//   any -> closed             close(); nothing is delivered or reported afterwards
//
// Thread contract: open(), pause(), resume(), drain() and close() are called from one control
// thread at a time, never on the mainloop thread; state() from any thread. The handlers run on the
// connection's mainloop thread with its lock held.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/capture/capture_clock.h"
#include "platform/capture/delivery_gate.h"
#include "platform/capture/gap_filler.h"
#include "platform/capture/sample_conversion.h"
#include "platform/capture_service.h"
#include "platform/pulse/connection.h"
#include "platform/pulse/idle_output_wake.h"
#include "platform/pulse/record_stream.h"

namespace platform::pulse {

class MonitorStream {
 public:
  enum class State { idle, connecting, running, corked, failed, closed };
  using Clock = capture::Clock;
  // captured: when the first of the frames was captured.
  using AudioHandler =
      std::function<void(const float* interleaved, size_t frames, Clock::time_point captured)>;
  using FailureHandler = std::function<void(const Error&)>;
  // The server said that something of its own changed, such as its default output.
  using ServerChangeHandler = std::function<void()>;

  // On connection, shared with others, or (none) on a connection of its own; onServerChange only
  // then, as it takes the connection's subscription. Without delivering, the stream starts corked.
  MonitorStream(std::shared_ptr<PulseConnection> connection, SCDisplayRef display, int64_t sampleRate,
                int64_t channelCount, AudioHandler onAudio, FailureHandler onFailure,
                ServerChangeHandler onServerChange, bool delivering = true);
  MonitorStream(const MonitorStream&) = delete;
  MonitorStream& operator=(const MonitorStream&) = delete;
  ~MonitorStream() { close(); }

  // Blocks until the server confirmed the stream, at most about twice serverTimeout() (a
  // connection of its own, then the stream). None when running.
  std::optional<Error> open();
  // From the moment `at` (of the request; no earlier than the last one) what is captured is
  // delivered (resume) or not (pause). True when the state allows it (running or corked).
  bool pause(Clock::time_point at) { return setDelivering(false, at); }
  bool resume(Clock::time_point at) { return setDelivering(true, at); }
  // Waits, at most kDrainWait, until what was captured before `until` has been handed over (not
  // at all before the first audio): with large fragments it may still wait in the server. (Asking
  // for small ones again would not hurry it: PipeWire then loses about 37 ms of it.)
  void drain(Clock::time_point until);
  void close();
  State state() const;

 private:
  // Each with the mainloop lock held (or on the mainloop thread).
  void enter(State next);
  void release();
  bool setDelivering(bool delivering, Clock::time_point at);
  std::optional<Error> connectStream();
  void listenToServer();
  void setFullVolume();
  pa_sample_format_t monitorFormat(Clock::time_point deadline);
  void stopHeartbeat();
  void fail(const Error& error);
  void received(const std::byte* data, size_t bytes);
  void deliver(const float* samples, size_t frames, Clock::time_point first);
  void growFragments();
  static void heartbeat(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata);
  static void streamStateChanged(pa_stream* stream, void* userdata);
  static void readable(pa_stream* stream, size_t, void* userdata);

  const std::shared_ptr<PulseConnection> given_;
  const SCDisplayRef display_;
  const int64_t sampleRate_;
  const int64_t channelCount_;
  const AudioHandler onAudio_;
  const FailureHandler onFailure_;
  const ServerChangeHandler onServerChange_;

  mutable std::mutex stateMutex_;
  State state_ = State::idle;  // guarded by stateMutex_

  // Set by open() and close(), off the mainloop thread; the rest is guarded by the mainloop lock.
  std::shared_ptr<PulseConnection> connectionOwner_;
  PulseConnection* connection_ = nullptr;
  StreamPtr stream_;
  std::optional<Error> failure_;
  std::optional<capture::ChunkConverter> converter_;
  capture::CaptureClock clock_;
  capture::DeliveryGate gate_;
  capture::GapFiller filler_;
  std::unique_ptr<IdleOutputWake> wake_;
  pa_usec_t steadyFragmentUsec_;
  bool draining_ = false;  // a stop waits for the audio before it
  pa_time_event* heartbeat_ = nullptr;
  OperationPtr ping_;  // the server's answer still awaited
  Clock::time_point pingSent_;
};

}  // namespace platform::pulse
