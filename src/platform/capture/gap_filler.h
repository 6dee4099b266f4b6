// Time that went by without audio, kept as silence once it is sure, so that the recording keeps the
// time recorded. A clock that reads arrivals off our own clock may take a hold-up for a gap: the
// held-up audio then comes faster than it plays, and the clock steps back. So the audio after a gap
// is held until timings::kGapConfirm of it came without such a step back; the silence and it are delivered
// then, or, after a step back, it alone. A hole the server reports is silence at once.
//
// Thread contract: no lock inside; one thread at a time (the capture's audio thread).
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "platform/capture/frames.h"

namespace platform::capture {

// Gaps longer than timings::kMaxGap are left out (a long-suspended output).
class GapFiller {
 public:
  using Deliver = std::function<void(const float* samples, std::size_t frames, Clock::time_point first)>;

  GapFiller(std::int64_t sampleRate, std::int64_t channels, Deliver deliver)
      : sampleRate_(sampleRate),
        channels_(static_cast<std::size_t>(channels)),
        deliver_(std::move(deliver)) {}

  // A chunk that the clock placed at `first`, where it expected the next one at `expected` (none
  // for the first chunk).
  void add(const float* samples, std::size_t frames, Clock::time_point first,
           std::optional<Clock::time_point> expected);
  // A hole: `frames` frames from `from` on that the server had no audio for.
  void hole(Clock::time_point from, std::size_t frames);
  // Delivers what is held, without the silence: a stop cannot wait for the gap to be sure.
  void flush();
  bool holding() const { return gap_.has_value(); }

 private:
  struct Gap {
    Clock::time_point from;
    std::size_t frames;
  };
  void silence(Clock::time_point from, std::size_t frames);
  void release(bool withSilence);

  const std::int64_t sampleRate_;
  const std::size_t channels_;
  const Deliver deliver_;
  std::optional<Gap> gap_;       // while the audio after it is held
  std::vector<float> held_;      // interleaved
  Clock::time_point heldFirst_;  // when its first frame was captured
  std::vector<float> silence_;
};

}  // namespace platform::capture
