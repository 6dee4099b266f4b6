// The capture stream's requests: its output, start and stop, and the audio's way out (see stream.h).
#include "platform/pipewire/stream.h"

#include <asio/post.hpp>

namespace platform::pipewire {
namespace {

// A stop waits at most this long for the audio captured before it to arrive.
constexpr auto kDrainWait = std::chrono::milliseconds(300);

}  // namespace

PipeWireStream::PipeWireStream(const SCContentFilter& filter, const SCStreamConfiguration& configuration,
                               std::weak_ptr<SCStreamDelegate> delegate)
    : display_(filter.display()),
      sampleRate_(configuration.sampleRate()),
      channelCount_(configuration.channelCount()),
      delegate_(std::move(delegate)),
      control_(asio::make_strand(DispatchQueue::global().executor())),
      batcher_(sampleRate_, channelCount_,
               [this](const float* samples, size_t frames, Clock::time_point captured) {
                 post(samples, frames, captured);
               }),
      switch_(
          sampleRate_, channelCount_,
          [this](const float* samples, size_t frames, Clock::time_point captured) {
            deliver(samples, frames, captured);
          },
          [this](CaptureId id) { retire(id); }) {}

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
  deliverFrom(true, at);
  return std::nullopt;
}

std::optional<Error> PipeWireStream::stop(Clock::time_point at) {
  if (!connection_) return std::nullopt;
  PipeWireConnection::Lock lock(*connection_);
  if (failure_) return *failure_;
  if (!deliverFrom(false, at)) return std::nullopt;
  // What was captured before the stop may still be on its way: at most a period of the graph.
  connection_->waitUntil(
      [&] {
        std::lock_guard audio(audioMutex_);
        const auto* current = capture(switch_.current());
        return failure_ || current == nullptr || (current->next() && *current->next() >= at);
      },
      Clock::now() + kDrainWait);
  // A switch whose new audio waits is made here: no further audio may come to make it.
  switch_.flush();
  return std::nullopt;
}

bool PipeWireStream::deliverFrom(bool delivering, Clock::time_point at) {
  std::lock_guard audio(audioMutex_);
  if (switch_.paused() == !delivering) return false;
  for (auto& [id, capture] : captures_) capture->setDelivering(delivering, at);
  if (delivering) {
    switch_.resume(at);
  } else {
    switch_.pause(at);
  }
  return true;
}

// What is gathered goes out, and work follows it through the output's strand (on the global queue
// without an output).
void PipeWireStream::afterAudio(std::function<void()> work) {
  std::lock_guard guard(outputMutex_);
  if (!output_) return DispatchQueue::global().async(std::move(work));
  batcher_.flush();
  asio::post(output_->strand, std::move(work));
}

void PipeWireStream::deliver(const float* samples, size_t frames, Clock::time_point captured) {
  std::lock_guard guard(outputMutex_);
  if (output_) batcher_.add(samples, frames, captured);
}

void PipeWireStream::post(const float* samples, size_t frames, Clock::time_point captured) {
  capture::postAudio(*output_, weak_from_this(), samples, frames, sampleRate_, channelCount_, captured);
}

}  // namespace platform::pipewire
