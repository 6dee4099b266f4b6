// Gathers delivered runs of frames into buffers of about timings::kBatch: one wake-up and one buffer
// where small fragments would bring ten. The first timings::kQuickPeriod of audio goes out at once
// (the recorder's start watchdog waits for it); runs that do not follow each other (a pause, a gap,
// timings::kSeam apart) are not gathered. NaN and infinity become silence.
//
// Thread contract: no lock inside; the caller serialises add() and flush() (the stream's output
// lock). `post` runs inside them.
#pragma once

#include <functional>
#include <vector>

#include "platform/capture/frames.h"

namespace platform::capture {

class SampleBatcher {
 public:
  // samples: interleaved, valid during the call; captured: of the first frame.
  using Post = std::function<void(const float* samples, std::size_t frames, Clock::time_point captured)>;

  SampleBatcher(std::int64_t sampleRate, std::int64_t channels, Post post)
      : sampleRate_(sampleRate), channels_(static_cast<std::size_t>(channels)), post_(std::move(post)) {}

  void add(const float* samples, std::size_t frames, Clock::time_point captured);
  // What is gathered goes out now.
  void flush();

 private:
  const std::int64_t sampleRate_;
  const std::size_t channels_;
  const Post post_;
  std::vector<float> samples_;  // keeps its capacity
  std::size_t frames_ = 0;
  Clock::time_point captured_;  // of the first frame gathered
  std::size_t added_ = 0;       // frames ever added
};

}  // namespace platform::capture
