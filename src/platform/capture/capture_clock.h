// When each chunk of a record stream was captured, from the stream's position (the frames received
// so far) and the chunks' arrivals. The times follow the frames, drawn slowly towards the arrivals,
// so that they neither jitter with the arrivals nor drift from the output's clock; they start
// afresh after a gap. Small fragments come first (the recorder's start watchdog waits for the first
// buffer), and while they are small, the times of chunks read as they come move only to an earlier
// arrival (a delivery can make a chunk late, never early). Once they have carried kQuickPeriod of
// audio the caller grows them, and the times then settle and learn how late the larger fragments
// arrive. An arrival read off our own clock may be late because this process or the server was kept
// waiting: a chunk that comes a resync or more late is then placed by the position until the next
// one tells why. After a gap the chunks come at their pace, and the times start afresh; after a
// hold-up the audio comes all at once, and the positions were right.
//
// Thread contract: no lock inside; one thread at a time (the capture's audio thread).
#pragma once

#include <optional>

#include "platform/capture/frames.h"

namespace platform::capture {

// Its timings (kResync, kSteadyResync, kSettlePeriod, kLearnPeriod) are in timings.h.
class CaptureClock {
 public:
  // When the arrivals are taken: as each chunk is read, or from the server's own clock (a late
  // arrival then always means a gap).
  enum class Arrivals { whenRead, byServerClock };

  explicit CaptureClock(std::int64_t sampleRate, Arrivals arrivals = Arrivals::whenRead)
      : sampleRate_(sampleRate), arrivals_(arrivals) {}

  struct Placed {
    Clock::time_point first;  // when the chunk's first frame was captured
    bool grow;                // true once: the fragments may grow now
  };
  // A chunk of `frames` frames arrived at `arrival` (its last frame was captured about then).
  Placed place(std::size_t frames, Clock::time_point arrival);
  // A hole of `frames` frames: their time passed without audio.
  void skip(std::size_t frames);

  // When the frame after the last chunk was captured; none before the first chunk.
  std::optional<Clock::time_point> next() const { return next_; }
  // The fragments have grown.
  bool steady() const { return steady_; }

 private:
  // When the chunk of `length` that arrived at `arrival` began.
  Clock::time_point firstOf(Clock::time_point arrival, Clock::duration length);

  const std::int64_t sampleRate_;
  const Arrivals arrivals_;
  std::optional<Clock::time_point> next_;
  bool steady_ = false;
  std::size_t quickFrames_ = 0;   // received in small fragments
  Clock::duration settling_{};    // audio left during which the times follow the positions alone
  Clock::duration learning_{};    // then audio left during which the arrivals' lag is learnt
  Clock::duration learnt_{};      // the sum of the lags seen while learning
  std::size_t learntChunks_ = 0;  // and how many
  Clock::duration lag_{};         // how much later than the capture times the arrivals come
  std::optional<Clock::time_point> lateArrival_;  // of the chunk before, when it came a resync late
};

}  // namespace platform::capture
