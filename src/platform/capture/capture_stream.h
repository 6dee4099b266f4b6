// The capture stream of every backend: what the follow rule chooses (follow_rule.h) of what the
// filter names, captured by a backend's driver (capture_driver.h) or, while there is nothing to
// capture, the stream's own silence (silence_capture.h); applications' streams are summed in a mix
// (stream_mix.h), the capture that the switch delivers for them; each capture's audio cut by its delivery
// gate at pauses and resumes, the captures spliced by the output switch (output_switch.h), gathered by the
// batcher and delivered to the registered output. A pause keeps the captures running and each frame is
// delivered or not by the moment it was captured, so that a pause, a resume and a stop cut the audio where
// the requests came.
//
// States, changed only by enter(), which refuses any other move:
//   idle -> capturing       the first start: the driver connected and the first capture runs
//   capturing -> paused     stopCapture()
//   paused -> capturing     startCapture()
//   capturing|paused -> failed   the server went, stopped answering, or nothing is left to record:
//                           the delegate is told once, after the audio captured before
// A start that fails stays idle, and the next one tries afresh.
//
// With captureMicrophone the stream keeps a second one, its microphone stream, on a driver of its
// own: it follows the default input (FollowRule::Source::Kind::defaultInput), mono at the output's
// rate, and delivers to the microphone output as the owner's. The owner starts, pauses and resumes
// it at the owner's own moments, so both are cut at the same capture time, and a stop completes
// after both have delivered. It tells the delegate when the input becomes unavailable (no input,
// or its capture failed: the output's recording goes on) and available again, through the
// microphone output's strand, in order with its audio. Without captureMicrophone there is none, and
// no input is ever opened.
//
// Its work is in two files: capture_stream.cc (the requests, the rule's decisions, the failure and
// the audio's way out) and capture_stream_events.cc (the driver's events, the silence's and the
// mix's ticks, the audio's way in).
//
// Thread contract: the SCStream operations may be called from any thread; their work, the driver's
// events and the rule run one at a time on the control strand (control_). Audio comes on the
// driver's threads, into the mix (mixMutex_), or through the gates (gatesMutex_), the switch (its
// own lock) and the batch (outputMutex_), in that lock order, never the other way.
#pragma once

#include <asio/steady_timer.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "platform/capture/capture_driver.h"
#include "platform/capture/delivery_gate.h"
#include "platform/capture/follow_rule.h"
#include "platform/capture/output_switch.h"
#include "platform/capture/sample_batcher.h"
#include "platform/capture/silence_capture.h"
#include "platform/capture/stream_mix.h"
#include "platform/capture/stream_output.h"
#include "platform/capture_service.h"

namespace platform::capture {

class CaptureStream : public SCStream,
                      private DriverEvents,
                      public std::enable_shared_from_this<CaptureStream> {
 public:
  enum class State { idle, capturing, paused, failed };

  // microphoneDriver: the microphone stream's, with captureMicrophone.
  CaptureStream(const SCContentFilter& filter, const SCStreamConfiguration& configuration,
                std::weak_ptr<SCStreamDelegate> delegate, std::shared_ptr<CaptureDriver> driver,
                std::shared_ptr<CaptureDriver> microphoneDriver = nullptr);
  ~CaptureStream() override;

  bool addStreamOutput(std::weak_ptr<SCStreamOutput> output, SCStreamOutputType type,
                       DispatchQueue* sampleHandlerQueue, Error* error) override;
  // A pause or resume takes effect at the moment of the call, not when its turn comes.
  void startCapture(Completion completion) override;
  // The completion comes after the audio captured before the call has reached the output.
  void stopCapture(Completion completion) override;

 private:
  // Either stream: the owner (type audio) or the microphone stream (type microphone).
  CaptureStream(SCDisplayRef display, SCStreamOutputType type, FollowRule::Source source,
                std::int64_t sampleRate, std::int64_t channelCount, std::weak_ptr<SCStreamDelegate> delegate,
                std::shared_ptr<CaptureDriver> driver);

  // On control_.
  bool enter(State next);
  std::optional<Error> start(Clock::time_point at);
  std::optional<Error> stop(Clock::time_point at);
  void setDelivering(bool delivering, Clock::time_point at);
  FollowRule::Captures captures() const;
  // Carries out the rule's decisions, then waits for its next tick.
  void carryOut();
  void tick();
  void close(CaptureId id);
  // The capture's audio up to `until` has been delivered (timings::kDrainWait at most).
  void drain(CaptureId id, Clock::time_point until);
  void keepSilence();
  void keepMixing();
  // With no lock held but mixMutex_ (or none): a capture's audio through its gate to the switch.
  void deliverGated(CaptureId id, const float* samples, std::size_t frames, Clock::time_point captured);
  void retired(CaptureId id);
  void fail(const Error& error);
  std::optional<Error> endedError() const;
  // The microphone stream's: after an event, whether an input is captured, told when it changed
  // and no switch is under way.
  void noteAvailability();
  // Tells the delegate, after the audio so far, unless that is what it was told last.
  void tellAvailable(bool available);
  // The microphone stream's, from the owner's control strand: start or stop at the owner's moment.
  void startAt(Clock::time_point at);
  void stopAt(Clock::time_point at);

  // DriverEvents: audio on a driver's thread, the rest on control_.
  void audio(CaptureId id, const float* samples, std::size_t frames, Clock::time_point captured) override;
  void graph(const GraphView& view) override;
  void opened(CaptureId id, const std::optional<Error>& error) override;
  void ended(CaptureId id, const Error& error, bool gone) override;
  void lost(const Error& error) override;
  void heard() override;
  void answered() override;

  // Any thread: runs work once the audio delivered so far has reached the output.
  void afterAudio(std::function<void()> work);
  // The switch's handlers, with its lock held.
  void deliver(const float* samples, std::size_t frames, Clock::time_point captured);
  void retire(CaptureId id);
  // With outputMutex_ held and an output: hands a sample buffer to it on its strand.
  void post(const float* samples, std::size_t frames, Clock::time_point captured);

  const SCDisplayRef display_;
  const SCStreamOutputType type_;  // of the output it delivers to
  const std::int64_t sampleRate_;
  const std::int64_t channelCount_;
  const std::weak_ptr<SCStreamDelegate> delegate_;
  const std::shared_ptr<CaptureDriver> driver_;
  Strand control_;

  std::mutex outputMutex_;
  std::optional<StreamOutput> output_;  // guarded by outputMutex_
  std::weak_ptr<CaptureStream> owner_;  // guarded by outputMutex_: the microphone stream's owner
  SampleBatcher batcher_;               // guarded by outputMutex_

  std::mutex gatesMutex_;
  std::map<CaptureId, DeliveryGate> gates_;  // guarded by gatesMutex_
  bool delivering_ = true;                   // guarded by gatesMutex_: what a new gate starts with

  OutputSwitch switch_;  // its own lock

  // On control_ only.
  State state_ = State::idle;
  std::optional<Error> failure_;
  FollowRule rule_;
  asio::steady_timer wake_;
  // The silence capture, while there is one: its frames go out up to the present every
  // timings::kSilencePiece.
  std::optional<std::pair<CaptureId, SilenceCapture>> silence_;
  asio::steady_timer silenceTick_;
  asio::steady_timer mixTick_;

  // The mix of the applications' streams, while they are what is recorded: the capture `mixId_`.
  std::mutex mixMutex_;
  std::optional<StreamMix> mix_;  // guarded by mixMutex_
  CaptureId mixId_ = 0;           // guarded by mixMutex_
  std::set<CaptureId> members_;   // guarded by mixMutex_: the stream captures summed in it

  // The microphone stream's, on its control_: whether an input was told captured, once told.
  std::optional<bool> available_;
  // With captureMicrophone.
  std::shared_ptr<CaptureStream> microphone_;
};

}  // namespace platform::capture
