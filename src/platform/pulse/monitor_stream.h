// One record stream on one output's monitor, or on what one of the output's streams (a sink input)
// plays into it: its connection, its states, and its audio placed in time (capture/capture_clock.h). Time
// that went by without audio is delivered as silence (capture/gap_filler.h).
//
// States, changed only by enter():
//   idle -> connecting     open()
//   connecting -> running  the server confirmed the stream
//   connecting -> idle     the server refused it, or did not answer in time (open() says why)
//   running -> failed      the stream or the connection failed: onFailure, once
//   any -> closed          close(); nothing is delivered or reported afterwards
//
// Thread contract: open(), drain(), ping() and close() are called from one control thread at a
// time, never on the mainloop thread; state() from any thread. The handlers run on the connection's
// mainloop thread with its lock held.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/capture/capture_clock.h"
#include "platform/capture/gap_filler.h"
#include "platform/capture/sample_conversion.h"
#include "platform/error.h"
#include "platform/pulse/connection.h"
#include "platform/pulse/idle_output_wake.h"
#include "platform/pulse/record_stream.h"

namespace platform::pulse {

class MonitorStream {
 public:
  enum class State { idle, connecting, running, failed, closed };
  using Clock = capture::Clock;
  // captured: when the first of the frames was captured.
  using AudioHandler =
      std::function<void(const float* interleaved, size_t frames, Clock::time_point captured)>;
  using FailureHandler = std::function<void(const Error&)>;
  // The server said that something of its own changed, such as its default output.
  using ServerChangeHandler = std::function<void()>;

  // On connection, shared with others, or (none) on a connection of its own; onServerChange only
  // then, as it takes the connection's subscription. sinkInput: that stream of the output alone.
  MonitorStream(std::shared_ptr<PulseConnection> connection, std::string sinkName, std::string monitorName,
                int64_t sampleRate, int64_t channelCount, AudioHandler onAudio, FailureHandler onFailure,
                ServerChangeHandler onServerChange, std::optional<uint32_t> sinkInput = std::nullopt);
  MonitorStream(const MonitorStream&) = delete;
  MonitorStream& operator=(const MonitorStream&) = delete;
  ~MonitorStream() { close(); }

  // Blocks until the server confirmed the stream, at most about twice serverTimeout() (a
  // connection of its own, then the stream). None when running.
  std::optional<Error> open();
  // Waits, at most timings::kDrainWait, until what was captured before `until` has been handed over (not
  // at all before the first audio): with large fragments it may still wait in the server. (Asking
  // for small ones again would not hurry it: PipeWire then loses about 37 ms of it.)
  void drain(Clock::time_point until);
  // Asks the server on this stream's connection for an answer; answered runs on the mainloop thread.
  void ping(std::function<void()> answered);
  void close();
  State state() const;

 private:
  // Each with the mainloop lock held (or on the mainloop thread).
  void enter(State next);
  void release();
  std::optional<Error> connectStream();
  void listenToServer();
  void setFullVolume();
  pa_sample_format_t monitorFormat(Clock::time_point deadline);
  void fail(const Error& error);
  void received(const std::byte* data, size_t bytes);
  void deliver(const float* samples, size_t frames, Clock::time_point first);
  void growFragments();
  static void streamStateChanged(pa_stream* stream, void* userdata);
  static void readable(pa_stream* stream, size_t, void* userdata);

  const std::shared_ptr<PulseConnection> given_;
  const std::string sinkName_;
  const std::string monitorName_;
  const std::optional<uint32_t> sinkInput_;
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
  capture::GapFiller filler_;
  std::unique_ptr<IdleOutputWake> wake_;
  pa_usec_t steadyFragmentUsec_;
  bool draining_ = false;  // a stop waits for the audio before it
};

}  // namespace platform::pulse
