// One pw_stream on the default output, with its own connection: the capture stream of the
// PipeWire service. A pause keeps the stream running and each frame is delivered or not by the
// moment it was captured, so that a pause, a resume and a stop cut the audio where the requests
// came. Internal to the platform layer. Its work is in three files: stream.cc (the requests),
// stream_graph.cc (the connection, the graph, the heartbeat) and stream_audio.cc (the audio).
//
// Thread contract: start and stop run one at a time on control_; the stream's state and format
// callbacks, the graph's and the heartbeat run on the connection's loop thread, and what they share
// is guarded by the loop lock. The audio (process, on the loop thread too) keeps the clock and the
// gate under audioMutex_, so that start and stop meet it there; the output and the batch are
// guarded by outputMutex_. Lock order: the loop lock, audioMutex_, outputMutex_. Never destroyed on
// the loop thread.
#pragma once

#include <asio/strand.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture/capture_clock.h"
#include "platform/capture/delivery_gate.h"
#include "platform/capture/frames.h"
#include "platform/capture/sample_batcher.h"
#include "platform/capture/stream_output.h"
#include "platform/pipewire/connection.h"
#include "platform/pipewire/graph_watch.h"
#include "platform/screen_capture.h"

namespace platform::pipewire {

// Bounds every wait for the daemon, so that one that accepts but never answers cannot hang us:
// 5 s unless SAR_SERVER_TIMEOUT_MS says otherwise.
capture::Clock::duration serverTimeout();

class PipeWireStream : public SCStream, public std::enable_shared_from_this<PipeWireStream> {
 public:
  using Clock = capture::Clock;

  PipeWireStream(const SCContentFilter& filter, const SCStreamConfiguration& configuration,
                 std::weak_ptr<SCStreamDelegate> delegate);
  ~PipeWireStream() override;

  bool addStreamOutput(std::weak_ptr<SCStreamOutput> output, SCStreamOutputType type,
                       DispatchQueue* sampleHandlerQueue, Error* error) override;
  // A pause or resume takes effect at the moment of the call, not when its turn comes.
  void startCapture(Completion completion) override;
  // The completion comes after the audio captured before the call has reached the output.
  void stopCapture(Completion completion) override;

 private:
  // --- control_ (stream.cc) ---
  std::optional<Error> start(Clock::time_point at);
  std::optional<Error> stop(Clock::time_point at);
  // Any thread: runs work once the audio delivered so far has reached the output.
  void afterAudio(std::function<void()> work);

  // --- the connection and the graph (stream_graph.cc) ---
  // On control_.
  std::optional<Error> open();
  // Not on the loop thread.
  void close();
  // With the loop lock held.
  std::optional<Error> connectStream(Clock::time_point deadline);
  void destroyStream();
  bool hasOutput(const std::string& name) const;
  std::optional<Error> makeNode();
  std::optional<Error> connectNode();
  void startHeartbeat();
  void stopHeartbeat();
  void graphChanged();
  void reconnect();
  void fail(const Error& error);
  // On the loop thread.
  static void heartbeat(void* data, uint64_t expirations);
  static void streamStateChanged(void* data, pw_stream_state old, pw_stream_state state, const char* error);

  // --- the audio, on the loop thread (stream_audio.cc) ---
  static void paramChanged(void* data, uint32_t id, const spa_pod* param);
  static void process(void* data);
  std::optional<size_t> unseenFrames(const pw_time& time, size_t frames, size_t newest);
  void received(const float* samples, size_t frames, Clock::time_point arrival, std::optional<size_t> unseen);
  void cut(const float* samples, size_t frames, Clock::time_point arrival);
  void post(const float* samples, size_t frames, Clock::time_point captured);
  Clock::duration lengthOf(size_t frames) const { return capture::durationOf(frames, sampleRate_); }

  const SCDisplayRef display_;
  const int64_t sampleRate_;
  const int64_t channelCount_;
  const std::weak_ptr<SCStreamDelegate> delegate_;
  asio::strand<DispatchQueue::Executor> control_;

  std::mutex outputMutex_;
  std::optional<capture::StreamOutput> output_;  // guarded by outputMutex_
  std::mutex audioMutex_;
  capture::CaptureClock clock_;       // guarded by audioMutex_
  capture::DeliveryGate gate_{true};  // guarded by audioMutex_
  capture::SampleBatcher batcher_;    // guarded by outputMutex_

  // Set by open() and close() on control_; the rest is guarded by the loop lock.
  std::unique_ptr<PipeWireConnection> connectionOwner_;
  PipeWireConnection* connection_ = nullptr;
  std::unique_ptr<GraphWatch> graph_;
  StreamPtr stream_;  // written with audioMutex_ held too
  spa_hook streamListener_{};
  spa_source* heartbeat_ = nullptr;
  std::optional<Clock::time_point> pingSent_;  // the answer still awaited
  int pingSeq_ = 0;
  bool running_ = false;  // the stream was made
  int reconnects_ = 0;
  bool reconnectPending_ = false;
  uint32_t linkedOutput_ = SPA_ID_INVALID;
  uint64_t linkedResumptions_ = 0;
  bool linkedRunning_ = false;
  bool nodeSeen_ = false;     // the graph showed the stream's node
  bool outputsGone_ = false;  // the graph showed no output
  std::optional<Error> failure_;
  std::atomic<bool> failed_{false};    // failure_ is set, for the data thread
  std::vector<float> silence_;         // guarded by audioMutex_: a gap's, keeps its capacity
  std::optional<uint64_t> lastTicks_;  // guarded by audioMutex_: the graph's position at the last
                                       // callback's newest buffer
  size_t lastNewest_ = 0;              // guarded by audioMutex_: and that buffer's frames
};

}  // namespace platform::pipewire
