// The capture stream's microphone stream (see capture_stream.h): its start and stop at its owner's
// moments, and what it tells the delegate of the input.
#include <asio/post.hpp>

#include "platform/capture/capture_stream.h"

namespace platform::capture {

void CaptureStream::startAt(Clock::time_point at) {
  asio::post(control_, [self = shared_from_this(), at]() {
    // A failed start leaves the output's recording going; the next start tries afresh.
    if (self->start(at)) self->tellAvailable(false);
  });
}

void CaptureStream::stopAt(Clock::time_point at) {
  asio::post(control_, [self = shared_from_this(), at]() { self->stop(at); });
}

void CaptureStream::noteAvailability() {
  if (type_ != SCStreamOutputType::microphone || state_ == State::failed) return;
  const auto roles = switch_.roles();
  // A switch under way is told by its outcome: a new input in place of the one that went is no
  // change.
  if (roles.incoming) return;
  tellAvailable(!(silence_ && silence_->first == roles.current));
}

void CaptureStream::tellAvailable(bool available) {
  if (available_ == available) return;
  // An input at the start is no change: only its absence is told then.
  const bool first = !available_;
  available_ = available;
  if (first && available) return;
  std::lock_guard guard(outputMutex_);
  if (!output_) return;
  batcher_.flush();
  asio::post(output_->strand, [owner = owner_, delegate = delegate_, available]() {
    auto stream = owner.lock();
    auto receiver = delegate.lock();
    if (!stream || !receiver) return;
    if (available) {
      receiver->streamMicrophoneDidBecomeAvailable(*stream);
    } else {
      receiver->streamMicrophoneDidBecomeUnavailable(*stream);
    }
  });
}

}  // namespace platform::capture
