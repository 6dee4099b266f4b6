// Which capture's audio a stream delivers while it moves from one output to another. The new
// output's capture (the incoming one) is opened beside the running (current) one, and the switch
// is made at the incoming one's first audio: what the current one captured before that moment is
// still delivered, the incoming one's audio waits until then (at most timings::kSwitchWait), the current
// one's after it waits for the switch (delivered if the switch is given up), and nothing is
// delivered twice. Whatever the current capture did not deliver up to that moment (its output went
// away, or its audio came too late) is kept as silence (up to timings::kMaxGap), so that the recording keeps
// its length.
//
// Phases, changed only by enter():
//   steady     no incoming capture
//   opening    an incoming capture is being opened; its audio is held from the first on
//   replaying  as opening, but a pause or resume came meanwhile: its audio is not kept until it is
//              open (the owner then applies those changes to it)
//   ready      the incoming capture is open; the switch is made once due
// The switch is made only by settle(), in ready: when audio is held and the current capture is
// gone, or its audio reached the held audio's first moment and timings::kSettleSpan of it is held, or
// the held audio waited timings::kSwitchWait, or the delivery is cut; or, with none held, at the resume of a
// pause (a switch that waited out the pause is made there: made at the new output's first audio
// instead, it would let through what the old one played meanwhile). This object is the one owner of
// "paused" and of which capture is incoming.
//
// Thread contract: every method takes the switch's own lock and may be called from any thread
// (control operations and the captures' audio threads). `deliver` and `retire` run with that lock
// held and must not call the switch.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/capture/frames.h"

namespace platform::capture {

class OutputSwitch {
 public:
  using CaptureId = std::uint64_t;
  enum class Phase { steady, opening, replaying, ready };
  using Deliver = std::function<void(const float* samples, std::size_t frames, Clock::time_point captured)>;
  // A capture that the switch no longer delivers: its owner may close it.
  using Retire = std::function<void(CaptureId id)>;
  using Now = std::function<Clock::time_point()>;

  OutputSwitch(std::int64_t sampleRate, std::int64_t channels, Deliver deliver, Retire retire,
               Now now = &Clock::now);

  // The first capture.
  void start(CaptureId current);
  // A capture of another output is being opened. Returns the incoming one it supersedes, if any.
  std::optional<CaptureId> beginIncoming(CaptureId id);
  // The incoming capture `id` is open. False when it is no longer the one awaited.
  bool opened(CaptureId id);
  // The incoming capture is given up (it failed, or the output changed back). Returns it.
  std::optional<CaptureId> dropIncoming();
  // From `at` on nothing is delivered (the captures cut there). Returns whether it was paused
  // already.
  bool pause(Clock::time_point at);
  void resume(Clock::time_point at);

  // A capture's audio (its audio thread): frames interleaved, the first captured at `captured`.
  void audio(CaptureId id, const float* samples, std::size_t frames, Clock::time_point captured);
  // A capture failed; for the current one, a switch under way is made at once.
  void lost(CaptureId id);
  // Delivery was cut (a pause or the stop) and the current capture had its time to catch up: a
  // switch whose audio is held is made now, since no further audio may come to make it.
  void flush();

  Phase phase() const;
  CaptureId current() const;
  std::optional<CaptureId> incoming() const;
  // `id` is the incoming capture and is still being opened.
  bool opening(CaptureId id) const;
  bool paused() const;
  // The current capture's output went away and no other capture is on its way to replace it.
  bool currentLost() const;
  // Which capture is current, whether it is gone, and which is incoming, at one moment.
  struct Roles {
    CaptureId current;
    bool currentGone;
    std::optional<CaptureId> incoming;
  };
  Roles roles() const;

 private:
  struct Held {
    std::vector<float> samples;
    Clock::time_point captured;
  };
  enum class Trigger { audio, resumed, flush };

  // With mutex_ held, each of the following.
  void enter(Phase next);
  void settle(Trigger trigger);
  bool due(Trigger trigger) const;
  std::size_t heldFrames() const;
  void switchNow();
  // The switch under way is given up: the current capture's audio kept beyond its moment goes out.
  void giveUp();
  void fillGap();
  void deliverCurrent(const float* samples, std::size_t frames, Clock::time_point captured);
  Clock::duration lengthOf(std::size_t frames) const { return durationOf(frames, sampleRate_); }

  const std::int64_t sampleRate_;
  const std::size_t channels_;
  const Deliver deliver_;
  const Retire retire_;
  const Now now_;

  mutable std::mutex mutex_;  // guards everything below
  Phase phase_ = Phase::steady;
  CaptureId current_ = 0;
  std::optional<CaptureId> incoming_;
  std::vector<Held> held_;  // the incoming capture's audio, until the switch
  // The current capture's audio from the held audio's first moment on: left out once the switch is
  // made, delivered when it is given up (a later change superseded it), so that no time is lost.
  std::vector<Held> beyond_;
  Clock::time_point heldSince_;
  std::optional<Clock::time_point> deliveredUntil_;  // the end of the audio delivered last
  std::optional<Clock::time_point> currentUntil_;    // the end of the current capture's last audio
  std::optional<Clock::time_point> joinAt_;          // after a switch: the old capture's end, until passed
  bool currentGone_ = false;
  bool paused_ = false;
  Clock::time_point pausedAt_;
  std::optional<Clock::time_point> resumedAt_;
};

}  // namespace platform::capture
