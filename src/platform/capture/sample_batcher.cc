/*
 * Appends runs to one buffer in add(), which flush() hands to post_ with the capture time of its
 * first frame.
 */
#include "platform/capture/sample_batcher.h"

#include "platform/capture/sample_conversion.h"
#include "platform/capture/timings.h"

namespace platform::capture {

void SampleBatcher::add(const float* samples, std::size_t frames, Clock::time_point captured) {
  const auto end = captured_ + durationOf(frames_, sampleRate_);
  // Flushed before the append, because a buffer carries one time and its frames must follow on
  // from it.
  if (frames_ > 0 && std::chrono::abs(captured - end) > timings::kSeam) flush();
  if (frames_ == 0) captured_ = captured;
  const std::size_t first = samples_.size();
  samples_.insert(samples_.end(), samples, samples + frames * channels_);
  silenceNonFinite(samples_.data() + first, frames * channels_);
  frames_ += frames;
  added_ += frames;
  // added_ is not reset by flush(), so the quick period applies only once.
  if (durationOf(added_, sampleRate_) <= timings::kQuickPeriod ||
      durationOf(frames_, sampleRate_) >= timings::kBatch)
    flush();
}

void SampleBatcher::flush() {
  if (frames_ == 0) return;
  post_(samples_.data(), frames_, captured_);
  samples_.clear();
  frames_ = 0;
}

}  // namespace platform::capture
