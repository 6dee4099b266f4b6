// The first audio of a capture that joins a running recording, held back until it flows. A record
// stream newly linked to a monitor gets a period of empty buffers first, and under load its first
// buffer may be followed by cycles it misses while the server takes it in (85 ms seen on PipeWire):
// spliced in as they come, either would be a hole at the switch. So the audio is held until
// timings::kJoinSettle of it came without a gap, and starts after the last gap and after the leading
// silence; for at most timings::kJoinMaxWait, after which the capture takes what comes.
//
// Thread contract: no lock inside; one thread at a time (the capture's audio thread).
#pragma once

#include <optional>
#include <vector>

#include "platform/capture/frames.h"

namespace platform::capture {

class JoiningAudio {
 public:
  JoiningAudio(std::int64_t sampleRate, std::int64_t channels)
      : sampleRate_(sampleRate), channels_(channels) {}

  enum class Step {
    held,      // the chunk is kept back or left out: deliver nothing
    released,  // the join is over: deliver released(), and not the chunk (it is part of it)
    passed,    // the join is over and nothing was kept (a silent output): deliver the chunk
  };
  // A chunk of `frames` interleaved frames whose last frame was captured about `arrival`; `unseen`:
  // the frames that the stream's position says went by before it, if it tells.
  Step add(const float* samples, std::size_t frames, Clock::time_point arrival,
           std::optional<std::size_t> unseen);
  bool joining() const { return joining_; }
  // After Step::released: the audio, its last frame captured about releasedEnd().
  const std::vector<float>& released() const { return pending_; }
  Clock::time_point releasedEnd() const { return pendingEnd_; }

 private:
  const std::int64_t sampleRate_;
  const std::int64_t channels_;
  bool joining_ = true;
  std::size_t seenFrames_ = 0;  // the time joining so far, in frames
  std::vector<float> pending_;
  Clock::time_point pendingEnd_;
};

}  // namespace platform::capture
