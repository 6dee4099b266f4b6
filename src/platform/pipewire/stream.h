// The capture stream of the PipeWire service: an OutputCapture (a record stream pinned to one
// output) of the default output, followed across changes through the graph. A change opens a
// capture of the new output beside the running one, and an OutputSwitch (capture/output_switch.h)
// splices the two, so that the recording has neither a hole nor audio twice. A pause keeps the
// captures running and each frame is delivered or not by the moment it was captured, so that a
// pause, a resume and a stop cut the audio where the requests came. Internal to the platform
// layer. Its work is in two files: stream.cc (the requests and the audio's way out) and
// stream_graph.cc (the connection, the graph, following it, the heartbeat).
//
// Thread contract: start and stop run one at a time on control_ and take the loop lock; the
// graph's handlers, the captures' and the heartbeat run on the connection's loop thread, which holds
// that lock. The captures' clocks and gates are guarded by audioMutex_, the switch by its own lock
// and the output and the batch by outputMutex_. Lock order: the loop lock, audioMutex_, the
// switch's, outputMutex_. Captures are destroyed only outside their own callbacks (the review
// event). Never destroyed on the loop thread.
#pragma once

#include <asio/strand.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture/frames.h"
#include "platform/capture/output_switch.h"
#include "platform/capture/sample_batcher.h"
#include "platform/capture/stream_output.h"
#include "platform/capture_service.h"
#include "platform/pipewire/connection.h"
#include "platform/pipewire/graph_watch.h"
#include "platform/pipewire/output_capture.h"

namespace platform::pipewire {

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
  using CaptureId = capture::OutputSwitch::CaptureId;

  // --- control_ (stream.cc) ---
  std::optional<Error> start(Clock::time_point at);
  std::optional<Error> stop(Clock::time_point at);
  // With the loop lock held: from `at` on every capture delivers or not. False when that was so.
  bool deliverFrom(bool delivering, Clock::time_point at);
  // Any thread: runs work once the audio delivered so far has reached the output.
  void afterAudio(std::function<void()> work);
  // The switch's handler, with its lock held: the spliced audio, to the batch.
  void deliver(const float* samples, size_t frames, Clock::time_point captured);
  // With outputMutex_ held and an output: hands a sample buffer to it on its strand.
  void post(const float* samples, size_t frames, Clock::time_point captured);

  // --- the connection and the graph (stream_graph.cc) ---
  // On control_.
  std::optional<Error> open();
  // Not on the loop thread.
  void close();
  // With the loop lock held.
  std::optional<Error> startFirst(Clock::time_point deadline);
  std::optional<Error> addCapture(CaptureId id, const std::string& output);
  OutputCapture* capture(std::optional<CaptureId> id) const;
  std::string followedOutput() const;
  void openIncoming(const std::string& output);
  void startHeartbeat();
  void stopHeartbeat();
  void graphChanged();
  bool ended(OutputCapture& capture);
  bool resumed(OutputCapture& capture);
  void fail(const Error& error);
  // The switch's handler, with its lock held (and the loop lock).
  void retire(CaptureId id);
  // On the loop thread.
  static void heartbeat(void* data, uint64_t expirations);
  static void review(void* data, uint64_t count);

  const SCDisplayRef display_;
  const int64_t sampleRate_;
  const int64_t channelCount_;
  const std::weak_ptr<SCStreamDelegate> delegate_;
  asio::strand<DispatchQueue::Executor> control_;

  std::mutex outputMutex_;
  std::optional<capture::StreamOutput> output_;  // guarded by outputMutex_
  capture::SampleBatcher batcher_;               // guarded by outputMutex_
  std::mutex audioMutex_;                        // the captures' clocks and gates
  capture::OutputSwitch switch_;                 // its own lock

  // Set by open() and close() on control_; the rest is guarded by the loop lock.
  std::unique_ptr<PipeWireConnection> connectionOwner_;
  PipeWireConnection* connection_ = nullptr;
  std::unique_ptr<GraphWatch> graph_;
  std::map<CaptureId, std::unique_ptr<OutputCapture>> captures_;
  CaptureId lastId_ = 0;
  std::vector<CaptureId> retired_;  // to be destroyed by the review event
  spa_source* review_ = nullptr;    // an event: the captures changed
  spa_source* heartbeat_ = nullptr;
  std::optional<Clock::time_point> pingSent_;  // the answer still awaited
  int pingSeq_ = 0;
  bool running_ = false;      // the first capture was made
  int reconnects_ = 0;        // captures the daemon ended while their output stayed
  bool outputsGone_ = false;  // the graph showed no output
  std::optional<Error> failure_;
};

}  // namespace platform::pipewire
