// Which of a capture's frames are delivered. A pause keeps the server's stream running (uncorking
// a PipeWire stream brings its audio back only 55-65 ms later, and that audio is gone); instead
// each frame is delivered or not by the moment it was captured, so that a pause and a resume cut
// the audio where the requests came, whenever the audio of that moment arrives.
//
// Thread contract: no lock inside. set() comes from a control thread and cut() from the capture's
// audio thread: the caller serialises them (the capture's mainloop lock).
#pragma once

#include <deque>
#include <functional>

#include "platform/capture/frames.h"

namespace platform::capture {

class DeliveryGate {
 public:
  explicit DeliveryGate(bool delivering) : requested_(delivering), applied_(delivering) {}

  // From the frame captured at `at` on (no earlier than the last change), frames are delivered or
  // not. False when that is already what was asked last.
  bool set(bool delivering, Clock::time_point at);
  // What was asked last.
  bool delivering() const { return requested_; }

  // Called for each run of delivered frames: [begin, end) of the chunk, the first captured at
  // `captured`.
  using Run = std::function<void(std::size_t begin, std::size_t end, Clock::time_point captured)>;
  // Cuts a chunk of `frames` frames, the first captured at `first`: frame i was captured at
  // first + durationOf(i), and a change at `at` applies from the first frame captured at or after it.
  void cut(Clock::time_point first, std::size_t frames, std::int64_t sampleRate, const Run& run);

 private:
  struct Change {
    Clock::time_point at;
    bool delivering;
  };
  bool requested_;
  bool applied_;  // to the frames cut so far
  std::deque<Change> changes_;
};

}  // namespace platform::capture
