/*
 * Splits chunks at the moments where delivery changes. set() queues the changes in time order, and
 * cut() takes each one off once the frames reach it, so a change dated past the end of a chunk
 * waits for a later one.
 */
#include "platform/capture/delivery_gate.h"

#include <algorithm>

namespace platform::capture {

bool DeliveryGate::set(bool delivering, Clock::time_point at) {
  if (delivering == requested_) return false;
  if (!changes_.empty()) at = std::max(at, changes_.back().at);
  changes_.push_back(Change{at, delivering});
  requested_ = delivering;
  return true;
}

void DeliveryGate::cut(Clock::time_point first, std::size_t frames, std::int64_t sampleRate, const Run& run) {
  auto capturedAt = [&](std::size_t frame) { return first + durationOf(frame, sampleRate); };
  auto firstFrameAfter = [&](Clock::time_point at) {
    return std::min(frames, framesBetween(first, at, sampleRate));
  };
  for (std::size_t begin = 0; begin < frames;) {
    while (!changes_.empty() && changes_.front().at <= capturedAt(begin)) {
      applied_ = changes_.front().delivering;
      changes_.pop_front();
    }
    // At 48000 Hz, a change 10 ms after `first` ends this run at frame 480, and the next turn
    // applies it. At least one frame is taken, so the loop always advances.
    const std::size_t end =
        changes_.empty() ? frames : std::max(begin + 1, firstFrameAfter(changes_.front().at));
    if (applied_) run(begin, end, capturedAt(begin));
    begin = end;
  }
}

}  // namespace platform::capture
