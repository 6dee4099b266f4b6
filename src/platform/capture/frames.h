// Frame counts and the time they last at a sample rate: the arithmetic every capture unit shares,
// so that all of them agree on which frame a moment falls on.
//
// Thread contract: pure functions; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace platform::capture {

using Clock = std::chrono::steady_clock;

// How long `frames` frames last at `sampleRate` (rounded down to the clock's tick).
Clock::duration durationOf(std::size_t frames, std::int64_t sampleRate);

// Frames that begin within `length`: a frame partly inside counts, but not one that only the
// clock's rounding puts inside (durationOf() rounds down, so that a length made of whole frames
// would otherwise count one more frame).
std::size_t framesWithin(Clock::duration length, std::int64_t sampleRate);

// Whole frames captured from `from` to before `to`, as framesWithin(); none when `to` is not later.
std::size_t framesBetween(Clock::time_point from, Clock::time_point to, std::int64_t sampleRate);

}  // namespace platform::capture
