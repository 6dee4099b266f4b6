#include "platform/capture/capture_clock.h"

#include <algorithm>
#include <utility>

#include "platform/capture/timings.h"

namespace platform::capture {

CaptureClock::Placed CaptureClock::place(std::size_t frames, Clock::time_point arrival) {
  const auto length = durationOf(frames, sampleRate_);
  const auto first = firstOf(arrival, length);
  next_ = first + length;
  bool grow = false;
  if (!steady_) {
    quickFrames_ += frames;
    if (durationOf(quickFrames_, sampleRate_) >= timings::kQuickPeriod) {
      steady_ = grow = true;
      settling_ = timings::kSettlePeriod;
      learning_ = timings::kLearnPeriod;
    }
  }
  return Placed{first, grow};
}

void CaptureClock::skip(std::size_t frames) {
  if (next_) *next_ += durationOf(frames, sampleRate_);
}

Clock::time_point CaptureClock::firstOf(Clock::time_point arrival, Clock::duration length) {
  const auto byArrival = arrival - length;
  if (!next_) return byArrival;
  const Clock::duration lag = byArrival - *next_ - lag_;
  const Clock::duration resync =
      steady_ ? Clock::duration(timings::kSteadyResync) : Clock::duration(timings::kResync);
  const auto lateBefore = std::exchange(lateArrival_, std::nullopt);
  if (lag >= resync) {
    // Still late, and at the chunks' pace since the late one: a gap.
    // (A chunk of a few frames that follows at once is the held-up audio too.)
    const auto pace = std::max(length / 2, Clock::duration(timings::kMinArrivalGap) / 2);
    if (arrivals_ == Arrivals::byServerClock || (lateBefore && arrival - *lateBefore >= pace)) {
      return byArrival - lag_;
    }
    lateArrival_ = arrival;
    return *next_;
  }
  if (lag <= -resync) return byArrival - lag_;
  if (settling_ > Clock::duration::zero()) {
    settling_ -= length;
    return *next_;
  }
  if (learning_ > Clock::duration::zero()) {
    learnt_ += byArrival - *next_;
    ++learntChunks_;
    learning_ -= length;
    if (learning_ <= Clock::duration::zero()) lag_ = learnt_ / static_cast<Clock::rep>(learntChunks_);
    return *next_;
  }
  if (!steady_ && arrivals_ == Arrivals::whenRead) {
    // A chunk read as it comes is late by however long its delivery took, never early: an early
    // one says the times run late, a late one nothing. (Drawn towards the arrivals' mean, the
    // times ran ahead of the frames by a delivery's wait: on PipeWire's pulse server, which hands
    // over a record stream's audio a server period at a time, 2-3 ms a capture, lost at its switch.)
    return lag < Clock::duration::zero() ? byArrival : *next_;
  }
  return *next_ + lag / (steady_ ? 256 : 32);
}

}  // namespace platform::capture
