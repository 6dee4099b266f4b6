/*
 * Passes audio on in order and decides whether a jump in its times becomes silence. A chunk that
 * add() finds late by kMinArrivalGap to kMaxGap sets gap_; it and what follows then collect in
 * held_ until release() empties both, with or without the silence in front.
 */
#include "platform/capture/gap_filler.h"

#include <utility>

#include "platform/capture/timings.h"

namespace platform::capture {

void GapFiller::add(const float* samples, std::size_t frames, Clock::time_point first,
                    std::optional<Clock::time_point> expected) {
  if (gap_ && expected) {
    if (*expected - first >= timings::kMinArrivalGap) {
      // The clock stepped back: the audio was held up, not lost.
      release(false);
      deliver_(samples, frames, first);
      return;
    }
    // This release leaves gap_ empty, so the chunk goes on to the last check and may open a gap of
    // its own.
    if (first - *expected >= timings::kMinArrivalGap) release(true);  // another gap: the first one is sure
  }
  if (gap_) {
    held_.insert(held_.end(), samples, samples + frames * channels_);
    if (durationOf(held_.size() / channels_, sampleRate_) >= timings::kGapConfirm) release(true);
    return;
  }
  if (expected && first - *expected >= timings::kMinArrivalGap && first - *expected <= timings::kMaxGap) {
    gap_ = Gap{*expected, framesBetween(*expected, first, sampleRate_)};
    held_.assign(samples, samples + frames * channels_);
    heldFirst_ = first;
    return;
  }
  deliver_(samples, frames, first);
}

void GapFiller::hole(Clock::time_point from, std::size_t frames) {
  if (gap_) {
    // Queued behind the held audio, since silence delivered now would overtake audio captured
    // before it.
    held_.resize(held_.size() + frames * channels_, 0.0f);
  } else {
    silence(from, frames);
  }
}

void GapFiller::flush() {
  if (gap_) release(false);
}

void GapFiller::silence(Clock::time_point from, std::size_t frames) {
  if (frames == 0 || durationOf(frames, sampleRate_) > timings::kMaxGap) return;
  silence_.assign(frames * channels_, 0.0f);
  deliver_(silence_.data(), frames, from);
}

void GapFiller::release(bool withSilence) {
  // Needs an open gap: gap_ is dereferenced unchecked, so callers test it first.
  const Gap gap = *std::exchange(gap_, std::nullopt);
  if (withSilence) silence(gap.from, gap.frames);
  deliver_(held_.data(), held_.size() / channels_, heldFirst_);
  held_.clear();
}

}  // namespace platform::capture
