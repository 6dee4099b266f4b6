#include "platform/capture/frames.h"

#include <cmath>

namespace platform::capture {

Clock::duration durationOf(std::size_t frames, std::int64_t sampleRate) {
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(frames) / static_cast<double>(sampleRate)));
}

std::size_t framesWithin(Clock::duration length, std::int64_t sampleRate) {
  // Two moments rounded down by at most a tick each: a thousandth of a frame absorbs that.
  constexpr double kRounding = 1e-3;
  const double frames = std::chrono::duration<double>(length).count() * static_cast<double>(sampleRate);
  return frames <= kRounding ? 0 : static_cast<std::size_t>(std::ceil(frames - kRounding));
}

std::size_t framesBetween(Clock::time_point from, Clock::time_point to, std::int64_t sampleRate) {
  return to <= from ? 0 : framesWithin(to - from, sampleRate);
}

}  // namespace platform::capture
