/*
 * Collects a joining capture's chunks in pending_, starting over at a gap, until add() finds
 * enough unbroken audio or enough time gone by. From then on joining_ stays false and add()
 * returns passed at once.
 */
#include "platform/capture/joining_audio.h"

#include <algorithm>

#include "platform/capture/timings.h"

namespace platform::capture {

JoiningAudio::Step JoiningAudio::add(const float* samples, std::size_t frames, Clock::time_point arrival,
                                     std::optional<std::size_t> unseen) {
  if (!joining_) return Step::passed;
  const auto channels = static_cast<std::size_t>(channels_);
  const auto first = arrival - durationOf(frames, sampleRate_);
  // Chunks left out and unseen frames count too, so the wait runs out even if nothing is kept.
  seenFrames_ += frames + unseen.value_or(0);
  const bool gap = unseen ? *unseen > 0 : !pending_.empty() && first - pendingEnd_ >= timings::kMinArrivalGap;
  if (gap) pending_.clear();
  // Tested after the clear, so silence that follows a gap is left out like silence at the start.
  const bool leadingSilence = pending_.empty() && std::all_of(samples, samples + frames * channels,
                                                              [](float sample) { return sample == 0.0f; });
  if (!leadingSilence) {
    pending_.insert(pending_.end(), samples, samples + frames * channels);
    pendingEnd_ = arrival;
  }
  const std::size_t pending = pending_.size() / channels;
  if (durationOf(pending, sampleRate_) < timings::kJoinSettle &&
      durationOf(seenFrames_, sampleRate_) < timings::kJoinMaxWait) {
    return Step::held;
  }
  joining_ = false;
  return pending > 0 ? Step::released : Step::passed;
}

}  // namespace platform::capture
