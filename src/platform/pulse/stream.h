// The capture of what the machine plays: a MonitorStream of the default output, followed across
// changes that a WatchKeeper reports. The captures and the watch share one connection and its
// mainloop thread, except on PipeWire's pulse server (see start()). A change opens a capture of the new
// output beside the running one; an OutputSwitch (capture/output_switch.h) decides which one's audio is
// delivered, so that the output sees one stream. A SampleBatcher gathers the audio into the output's buffers.
//
// Thread contract: the SCStream operations may be called from any thread; their work, following
// the watch and the captures' failures run one at a time on the control strand (control_). Audio
// comes on the captures' mainloop threads, through the switch (its own lock) to the output
// (outputMutex_, taken inside the switch's lock, never around it).
#pragma once

#include <asio/strand.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/capture/output_switch.h"
#include "platform/capture/sample_batcher.h"
#include "platform/capture/stream_output.h"
#include "platform/capture_service.h"
#include "platform/pulse/monitor_stream.h"
#include "platform/pulse/watch_keeper.h"

namespace platform::pulse {

class PulseStream : public SCStream, public std::enable_shared_from_this<PulseStream> {
 public:
  PulseStream(const SCContentFilter& filter, const SCStreamConfiguration& configuration,
              std::weak_ptr<SCStreamDelegate> delegate);
  ~PulseStream() override;

  bool addStreamOutput(std::weak_ptr<SCStreamOutput> output, SCStreamOutputType type,
                       DispatchQueue* sampleHandlerQueue, Error* error) override;
  // A pause or resume takes effect at the moment of the call, not when its turn comes.
  void startCapture(Completion completion) override;
  // The completion comes after the audio captured before the call has reached the output.
  void stopCapture(Completion completion) override;

 private:
  using Clock = capture::Clock;
  using CaptureId = capture::OutputSwitch::CaptureId;
  struct Capture {
    std::unique_ptr<MonitorStream> stream;  // none while it is being opened
    ChosenSink output;                      // what it records
  };

  // On control_.
  std::optional<Error> start(Clock::time_point at);
  std::optional<Error> stop(Clock::time_point at);
  void follow(const std::optional<ChosenSink>& output, bool pipewire, bool first);
  void watchStarted(bool up, bool renewal);
  void openIncoming(const ChosenSink& output);
  void opened(CaptureId id, std::unique_ptr<MonitorStream> stream, const std::optional<Error>& error);
  void retryLater();
  void dropIncoming();
  bool opening() const;
  void captureFailed(CaptureId id, const Error& error);
  void fail(const Error& error);
  std::optional<Error> ended() const;
  void afterAudio(std::function<void()> work);
  MonitorStream* stream(std::optional<CaptureId> id);
  // On connection; none: on a connection of its own.
  std::unique_ptr<MonitorStream> makeStream(CaptureId id, SCDisplayRef display, bool delivering,
                                            std::shared_ptr<PulseConnection> connection);
  static void finish(Completion completion, std::optional<Error> error);

  // The switch's handlers, with its lock held.
  void deliver(const float* samples, size_t frames, Clock::time_point captured);
  void retire(CaptureId id);
  // With outputMutex_ held: the gathered frames go to the output as one sample buffer.
  void post(const float* samples, size_t frames, Clock::time_point captured);

  const SCDisplayRef display_;
  const int64_t sampleRate_;
  const int64_t channelCount_;
  const std::weak_ptr<SCStreamDelegate> delegate_;
  asio::strand<DispatchQueue::Executor> control_;

  mutable std::mutex outputMutex_;
  std::optional<capture::StreamOutput> output_;  // guarded by outputMutex_
  capture::SampleBatcher batcher_;               // guarded by outputMutex_
  std::optional<Error> failure_;                 // guarded by outputMutex_

  capture::OutputSwitch switch_;  // its own lock

  // On control_ only.
  std::shared_ptr<PulseConnection> shared_;  // of the captures and the watch, where they share one
  bool ended_ = false;
  std::vector<std::pair<Clock::time_point, bool>> changesWhileOpening_;  // (at, delivering)
  CaptureId lastId_ = 0;
  std::optional<Error> lostError_;
  int failedOpens_ = 0;  // captures of the followed output that failed since it was last switched to
  std::string retriedSink_;
  std::shared_ptr<WatchKeeper> keeper_;
  std::map<CaptureId, Capture> captures_;  // last: their handlers use the members above
};

}  // namespace platform::pulse
