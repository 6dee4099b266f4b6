// The sum of several captures' audio, by capture time: the applications' streams as one capture
// whose time runs on without a break. Each moment goes out once asked for (the stream asks for what
// is timings::kMixDelay old, and at a stop for all up to it): the sum of what arrived for it, and
// silence where nothing did. Audio that arrives for a moment already gone out is left out.
//
// Thread contract: no lock inside; the caller serialises add() and until().
#pragma once

#include <functional>
#include <vector>

#include "platform/capture/frames.h"

namespace platform::capture {

class StreamMix {
 public:
  using Deliver = std::function<void(const float* samples, std::size_t frames, Clock::time_point first)>;

  // The mix's time begins at `origin`.
  StreamMix(std::int64_t sampleRate, std::int64_t channels, Clock::time_point origin);

  // One capture's interleaved frames, the first captured at `captured`.
  void add(const float* samples, std::size_t frames, Clock::time_point captured);
  // Delivers the mix up to before `until`, in pieces of timings::kSilencePiece at most.
  void until(Clock::time_point until, const Deliver& deliver);
  // When the next frame to go out was captured.
  Clock::time_point next() const { return timeOf(sent_); }

 private:
  Clock::time_point timeOf(std::int64_t frame) const;
  std::int64_t frameAt(Clock::time_point at) const;

  const std::int64_t sampleRate_;
  const std::size_t channels_;
  const Clock::time_point origin_;
  std::int64_t sent_ = 0;    // frames gone out, counted from origin_
  std::vector<float> sums_;  // interleaved, from frame sent_ on
};

}  // namespace platform::capture
