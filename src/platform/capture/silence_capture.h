// A capture of silence: the stream's own stand-in while nothing of the server is to be recorded (a
// named output unplugged, no application playing), its frames stamped in real time, so that the
// recording keeps the time and the switch splices it like any capture.
//
// Thread contract: no lock inside; one thread at a time (the stream's control strand).
#pragma once

#include <algorithm>
#include <functional>
#include <vector>

#include "platform/capture/frames.h"
#include "platform/capture/timings.h"

namespace platform::capture {

class SilenceCapture {
 public:
  using Deliver = std::function<void(const float* samples, std::size_t frames, Clock::time_point first)>;

  SilenceCapture(std::int64_t sampleRate, std::int64_t channels, Clock::time_point from)
      : sampleRate_(sampleRate),
        piece_(framesWithin(timings::kSilencePiece, sampleRate)),
        zeros_(piece_ * static_cast<std::size_t>(channels), 0.0f),
        next_(from) {}

  // The frames from where the last call ended (or from `from`) to before `until`, in pieces.
  void until(Clock::time_point until, const Deliver& deliver) {
    for (std::size_t left = framesBetween(next_, until, sampleRate_); left > 0;) {
      const std::size_t frames = std::min(left, piece_);
      deliver(zeros_.data(), frames, next_);
      next_ += durationOf(frames, sampleRate_);
      left -= frames;
    }
  }

 private:
  const std::int64_t sampleRate_;
  const std::size_t piece_;
  const std::vector<float> zeros_;
  Clock::time_point next_;
};

}  // namespace platform::capture
