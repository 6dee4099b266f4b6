// The capture stream's requests: its output, start and stop (see stream.h).
#include "platform/pipewire/stream.h"

#include <asio/post.hpp>

#include "platform/server_timeout.h"

namespace platform::pipewire {
namespace {

// A stop waits at most this long for the audio captured before it to arrive.
constexpr auto kDrainWait = std::chrono::milliseconds(300);

}  // namespace

capture::Clock::duration serverTimeout() {
  static const auto timeout = platform::serverTimeout(std::chrono::seconds(5));
  return timeout;
}

PipeWireStream::PipeWireStream(const SCContentFilter& filter, const SCStreamConfiguration& configuration,
                               std::weak_ptr<SCStreamDelegate> delegate)
    : display_(filter.display()),
      sampleRate_(configuration.sampleRate()),
      channelCount_(configuration.channelCount()),
      delegate_(std::move(delegate)),
      control_(asio::make_strand(DispatchQueue::global().executor())),
      clock_(sampleRate_, capture::CaptureClock::Arrivals::byServerClock),
      batcher_(sampleRate_, channelCount_,
               [this](const float* samples, size_t frames, Clock::time_point captured) {
                 post(samples, frames, captured);
               }) {}

PipeWireStream::~PipeWireStream() { close(); }

bool PipeWireStream::addStreamOutput(std::weak_ptr<SCStreamOutput> output, SCStreamOutputType type,
                                     DispatchQueue* sampleHandlerQueue, Error* error) {
  std::lock_guard guard(outputMutex_);
  const auto refused = capture::registerOutput(output_, std::move(output), type, sampleHandlerQueue);
  if (refused && error != nullptr) *error = makeError(EINVAL, *refused);
  return !refused;
}

void PipeWireStream::startCapture(Completion completion) {
  asio::post(control_,
             [self = shared_from_this(), completion = std::move(completion), at = Clock::now()]() mutable {
               auto error = self->start(at);
               if (!completion) return;
               DispatchQueue::global().async(
                   [completion = std::move(completion), error = std::move(error)]() { completion(error); });
             });
}

void PipeWireStream::stopCapture(Completion completion) {
  asio::post(control_,
             [self = shared_from_this(), completion = std::move(completion), at = Clock::now()]() mutable {
               auto error = self->stop(at);
               self->afterAudio([completion = std::move(completion), error = std::move(error)]() {
                 if (completion) completion(error);
               });
             });
}

std::optional<Error> PipeWireStream::start(Clock::time_point at) {
  if (!connection_) return open();
  PipeWireConnection::Lock lock(*connection_);
  if (failure_) return *failure_;
  std::lock_guard audio(audioMutex_);
  gate_.set(true, at);
  return std::nullopt;
}

std::optional<Error> PipeWireStream::stop(Clock::time_point at) {
  if (!connection_) return std::nullopt;
  PipeWireConnection::Lock lock(*connection_);
  if (failure_) return *failure_;
  {
    std::lock_guard audio(audioMutex_);
    if (!gate_.set(false, at)) return std::nullopt;
  }
  // What was captured before the stop may still be on its way: at most a period of the graph.
  connection_->waitUntil(
      [&] {
        std::lock_guard audio(audioMutex_);
        return failure_ || (clock_.next() && *clock_.next() >= at);
      },
      Clock::now() + kDrainWait);
  return std::nullopt;
}

// What is gathered goes out, and work follows it through the output's strand (on the global queue
// without an output).
void PipeWireStream::afterAudio(std::function<void()> work) {
  std::lock_guard guard(outputMutex_);
  if (!output_) return DispatchQueue::global().async(std::move(work));
  batcher_.flush();
  asio::post(output_->strand, std::move(work));
}

}  // namespace platform::pipewire
