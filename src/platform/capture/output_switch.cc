#include "platform/capture/output_switch.h"

#include <algorithm>
#include <utility>

#include "platform/capture/timings.h"

namespace platform::capture {

OutputSwitch::OutputSwitch(std::int64_t sampleRate, std::int64_t channels, Deliver deliver, Retire retire,
                           Now now)
    : sampleRate_(sampleRate),
      channels_(static_cast<std::size_t>(channels)),
      deliver_(std::move(deliver)),
      retire_(std::move(retire)),
      now_(std::move(now)) {}

void OutputSwitch::start(CaptureId current) {
  std::lock_guard guard(mutex_);
  current_ = current;
}

std::optional<OutputSwitch::CaptureId> OutputSwitch::beginIncoming(CaptureId id) {
  std::lock_guard guard(mutex_);
  const auto superseded = std::exchange(incoming_, id);
  giveUp();
  enter(Phase::opening);
  return superseded;
}

bool OutputSwitch::opened(CaptureId id) {
  std::lock_guard guard(mutex_);
  if (incoming_ != id || (phase_ != Phase::opening && phase_ != Phase::replaying)) return false;
  enter(Phase::ready);
  settle(Trigger::audio);
  return true;
}

std::optional<OutputSwitch::CaptureId> OutputSwitch::dropIncoming() {
  std::lock_guard guard(mutex_);
  giveUp();
  enter(Phase::steady);
  return std::exchange(incoming_, std::nullopt);
}

bool OutputSwitch::pause(Clock::time_point at) {
  std::lock_guard guard(mutex_);
  if (!paused_) pausedAt_ = at;
  if (phase_ == Phase::opening || phase_ == Phase::replaying) {
    held_.clear();
    enter(Phase::replaying);
  }
  return std::exchange(paused_, true);
}

void OutputSwitch::resume(Clock::time_point at) {
  std::lock_guard guard(mutex_);
  if (phase_ == Phase::opening || phase_ == Phase::replaying) {
    held_.clear();
    enter(Phase::replaying);
  }
  if (paused_) settle(Trigger::resumed);
  paused_ = false;
  resumedAt_ = at;
}

void OutputSwitch::audio(CaptureId id, const float* samples, std::size_t frames, Clock::time_point captured) {
  std::lock_guard guard(mutex_);
  if (id == current_) {
    currentUntil_ = captured + lengthOf(frames);
    // Just after a switch, only what follows the old capture's audio.
    std::size_t skip = 0;
    if (joinAt_) {
      skip = std::min(frames, framesBetween(captured, *joinAt_, sampleRate_));
      if (skip < frames) joinAt_.reset();
    }
    // During a switch, only what was captured before its moment; the rest waits for the switch.
    std::size_t keep = frames;
    if (phase_ == Phase::ready && !held_.empty()) {
      keep = std::max(skip, std::min(frames, framesBetween(captured, held_.front().captured, sampleRate_)));
      if (keep < frames) {
        beyond_.push_back(Held{std::vector<float>(samples + keep * channels_, samples + frames * channels_),
                               captured + lengthOf(keep)});
      }
    }
    if (keep > skip) deliverCurrent(samples + skip * channels_, keep - skip, captured + lengthOf(skip));
  } else if (incoming_ == id && phase_ != Phase::replaying) {
    if (held_.empty()) heldSince_ = now_();
    if (!held_.empty()) {
      // A capture's frames follow one another: where its times step back (an early arrival
      // corrected them), the audio held before was captured that much earlier too.
      const Held& last = held_.back();
      const auto expected = last.captured + lengthOf(last.samples.size() / channels_);
      if (captured < expected) {
        for (Held& audio : held_) audio.captured -= expected - captured;
      }
    }
    held_.push_back(Held{std::vector<float>(samples, samples + frames * channels_), captured});
  } else {
    return;  // not wanted (yet)
  }
  settle(Trigger::audio);
}

void OutputSwitch::lost(CaptureId id) {
  std::lock_guard guard(mutex_);
  if (id != current_) return;
  currentGone_ = true;
  settle(Trigger::audio);
}

void OutputSwitch::flush() {
  std::lock_guard guard(mutex_);
  settle(Trigger::flush);
}

OutputSwitch::Phase OutputSwitch::phase() const {
  std::lock_guard guard(mutex_);
  return phase_;
}

OutputSwitch::CaptureId OutputSwitch::current() const {
  std::lock_guard guard(mutex_);
  return current_;
}

std::optional<OutputSwitch::CaptureId> OutputSwitch::incoming() const {
  std::lock_guard guard(mutex_);
  return incoming_;
}

bool OutputSwitch::opening(CaptureId id) const {
  std::lock_guard guard(mutex_);
  return incoming_ == id && (phase_ == Phase::opening || phase_ == Phase::replaying);
}

bool OutputSwitch::paused() const {
  std::lock_guard guard(mutex_);
  return paused_;
}

bool OutputSwitch::currentLost() const {
  std::lock_guard guard(mutex_);
  return currentGone_ && !incoming_;
}

OutputSwitch::Roles OutputSwitch::roles() const {
  std::lock_guard guard(mutex_);
  return Roles{current_, currentGone_, incoming_};
}

void OutputSwitch::enter(Phase next) { phase_ = next; }

void OutputSwitch::settle(Trigger trigger) {
  if (due(trigger)) switchNow();
}

bool OutputSwitch::due(Trigger trigger) const {
  if (phase_ != Phase::ready) return false;
  if (held_.empty()) return trigger == Trigger::resumed;
  const auto moment = held_.front().captured;
  return trigger == Trigger::flush || currentGone_ ||
         (currentUntil_ && *currentUntil_ >= moment && lengthOf(heldFrames()) >= timings::kSettleSpan) ||
         now_() - heldSince_ >= timings::kSwitchWait;
}

std::size_t OutputSwitch::heldFrames() const {
  std::size_t frames = 0;
  for (const auto& audio : held_) frames += audio.samples.size() / channels_;
  return frames;
}

// The incoming capture becomes the current one; its audio from where the old one's ended is
// delivered.
void OutputSwitch::switchNow() {
  const CaptureId retired = current_;
  fillGap();
  current_ = *std::exchange(incoming_, std::nullopt);
  currentGone_ = false;
  // What the old capture delivered is left out, held or still to come; from the first frame after
  // it the new capture's audio follows whole: its own times may step back a little where an early
  // arrival corrected them, yet its frames never repeat.
  joinAt_ = deliveredUntil_;
  for (const auto& audio : held_) {
    std::size_t frames = audio.samples.size() / channels_;
    if (paused_) frames = std::min(frames, framesBetween(audio.captured, pausedAt_, sampleRate_));
    std::size_t skip = 0;
    if (joinAt_) skip = std::min(frames, framesBetween(audio.captured, *joinAt_, sampleRate_));
    if (skip == frames) continue;
    joinAt_.reset();
    deliverCurrent(audio.samples.data() + skip * channels_, frames - skip, audio.captured + lengthOf(skip));
  }
  held_.clear();
  beyond_.clear();
  currentUntil_ = deliveredUntil_;
  enter(Phase::steady);
  retire_(retired);
}

void OutputSwitch::giveUp() {
  held_.clear();
  for (const auto& audio : beyond_) {
    std::size_t skip = 0;
    if (deliveredUntil_) skip = framesBetween(audio.captured, *deliveredUntil_, sampleRate_);
    const std::size_t frames = audio.samples.size() / channels_;
    if (skip < frames) {
      deliverCurrent(audio.samples.data() + skip * channels_, frames - skip, audio.captured + lengthOf(skip));
    }
  }
  beyond_.clear();
}

// The time between the last audio delivered of the current capture (its output went away, or its
// audio came too late) and the first of its successor is kept as silence, so that the recording's
// length stays the time recorded (the paused time excepted).
void OutputSwitch::fillGap() {
  if (!deliveredUntil_ || held_.empty()) return;
  auto from = *deliveredUntil_;
  if (resumedAt_) from = std::max(from, *resumedAt_);
  auto to = held_.front().captured;
  if (paused_) to = std::min(to, pausedAt_);  // the paused time is not recorded
  const std::size_t frames = framesBetween(from, to, sampleRate_);
  if (frames == 0 || lengthOf(frames) > timings::kMaxGap) return;
  const std::vector<float> silence(frames * channels_, 0.0f);
  deliverCurrent(silence.data(), frames, from);
}

void OutputSwitch::deliverCurrent(const float* samples, std::size_t frames, Clock::time_point captured) {
  deliveredUntil_ = captured + lengthOf(frames);
  deliver_(samples, frames, captured);
}

}  // namespace platform::capture
