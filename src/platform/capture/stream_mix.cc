/*
 * Captures are summed by frame number: a capture time becomes a frame counted from origin_, and
 * its distance from sent_ gives the place in sums_. add() grows sums_ as needed and adds samples
 * onto what is there; until() hands out the front, removes it and moves sent_ on. Between calls,
 * sums_ therefore begins at frame sent_.
 */
#include "platform/capture/stream_mix.h"

#include <algorithm>
#include <cmath>

#include "platform/capture/timings.h"

namespace platform::capture {

StreamMix::StreamMix(std::int64_t sampleRate, std::int64_t channels, Clock::time_point origin)
    : sampleRate_(sampleRate), channels_(static_cast<std::size_t>(channels)), origin_(origin) {}

Clock::time_point StreamMix::timeOf(std::int64_t frame) const {
  return origin_ + durationOf(static_cast<std::size_t>(frame), sampleRate_);
}

// The frame captured at `at`, counted from origin_ (negative before it).
std::int64_t StreamMix::frameAt(Clock::time_point at) const {
  const double seconds = std::chrono::duration<double>(at - origin_).count();
  // Rounds to the nearest frame, so a time slightly before a frame's own still lands on that
  // frame.
  return std::llround(seconds * static_cast<double>(sampleRate_));
}

void StreamMix::add(const float* samples, std::size_t frames, Clock::time_point captured) {
  const std::int64_t first = frameAt(captured);
  const std::int64_t ahead = static_cast<std::int64_t>(framesWithin(timings::kMixAhead, sampleRate_));
  // Must precede the resize below, which would otherwise fill sums_ with zeros up to a far-off
  // time.
  if (first > sent_ + ahead) return;
  // What came too late for the moments gone out is left out.
  const std::int64_t skip = std::max<std::int64_t>(0, sent_ - first);
  if (skip >= static_cast<std::int64_t>(frames)) return;
  // With sent_ 4800, a chunk of 480 frames from 4700 skips 100 and adds 380 at offset 0; one from
  // 5000 skips none and starts 200 frames in.
  const auto offset = static_cast<std::size_t>(first + skip - sent_) * channels_;
  const std::size_t count = (frames - static_cast<std::size_t>(skip)) * channels_;
  if (sums_.size() < offset + count) sums_.resize(offset + count, 0.0f);
  const float* from = samples + static_cast<std::size_t>(skip) * channels_;
  std::transform(from, from + count, sums_.begin() + static_cast<std::ptrdiff_t>(offset),
                 sums_.begin() + static_cast<std::ptrdiff_t>(offset), std::plus<>());
}

void StreamMix::until(Clock::time_point until, const Deliver& deliver) {
  const std::int64_t end = frameAt(until);
  if (end <= sent_) return;
  const auto frames = static_cast<std::size_t>(end - sent_);
  if (sums_.size() < frames * channels_) sums_.resize(frames * channels_, 0.0f);
  const std::size_t piece = framesWithin(timings::kSilencePiece, sampleRate_);
  for (std::size_t done = 0; done < frames;) {
    const std::size_t count = std::min(piece, frames - done);
    deliver(sums_.data() + done * channels_, count, timeOf(sent_ + static_cast<std::int64_t>(done)));
    done += count;
  }
  // What was added for later than `until` moves to the front, matching the new sent_.
  sums_.erase(sums_.begin(), sums_.begin() + static_cast<std::ptrdiff_t>(frames * channels_));
  sent_ = end;
}

}  // namespace platform::capture
