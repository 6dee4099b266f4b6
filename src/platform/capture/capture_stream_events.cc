// The capture stream's events (see capture_stream.h): its driver's, its own captures' ticks (the
// silence, the mix of applications' streams), and the audio's way through the gates to the switch.
#include <asio/post.hpp>

#include "platform/capture/capture_stream.h"
#include "platform/capture/timings.h"

namespace platform::capture {

// Brings a capture's audio up to `until` by one of three ways: for the mix, the member streams are
// drained first so that their last frames are summed before the mix is read; the silence generates
// its frames here; any other capture is left to the driver.
void CaptureStream::drain(CaptureId id, Clock::time_point until) {
  std::optional<std::set<CaptureId>> members;  // when id is the mix
  {
    std::lock_guard guard(mixMutex_);
    // Copied so that the driver's drains run without mixMutex_, which audio() needs on the
    // driver's threads to add the very frames awaited.
    if (mix_ && mixId_ == id) members = members_;
  }
  if (members) {
    for (const CaptureId member : *members) driver_->drain(member, until);
    std::lock_guard guard(mixMutex_);
    if (mix_) {
      // Straight to the gate: audio() would lock mixMutex_ again, which this thread already holds.
      mix_->until(until, [&](const float* samples, std::size_t frames, Clock::time_point first) {
        deliverGated(id, samples, frames, first);
      });
    }
    return;
  }
  if (!silence_ || silence_->first != id) return driver_->drain(id, until);
  silence_->second.until(until, [&](const float* samples, std::size_t frames, Clock::time_point first) {
    audio(id, samples, frames, first);
  });
}

// The silence's frames up to the present, and again a piece later.
void CaptureStream::keepSilence() {
  if (!silence_) return;
  drain(silence_->first, Clock::now());
  silenceTick_.expires_after(timings::kSilencePiece);
  // The weak pointer keeps a pending tick from holding the stream alive; a cancelled wait arrives
  // with an error and ends there.
  silenceTick_.async_wait([weakSelf = weak_from_this()](const std::error_code& error) {
    auto self = weakSelf.lock();
    if (!error && self) self->keepSilence();
  });
}

// What of the mix is timings::kMixDelay old goes out, and again a tick later.
void CaptureStream::keepMixing() {
  {
    std::lock_guard guard(mixMutex_);
    // Without a mix the ticking ends, as no new wait is set.
    if (!mix_) return;
    mix_->until(Clock::now() - timings::kMixDelay,
                [&](const float* samples, std::size_t frames, Clock::time_point first) {
                  deliverGated(mixId_, samples, frames, first);
                });
  }
  mixTick_.expires_after(timings::kMixTick);
  mixTick_.async_wait([weakSelf = weak_from_this()](const std::error_code& error) {
    auto self = weakSelf.lock();
    if (!error && self) self->keepMixing();
  });
}

void CaptureStream::audio(CaptureId id, const float* samples, std::size_t frames,
                          Clock::time_point captured) {
  {
    std::lock_guard guard(mixMutex_);
    if (members_.count(id) > 0) {
      if (mix_) mix_->add(samples, frames, captured);
      // A member's audio never reaches the gates under its own id, even when there is no mix to
      // add it to.
      return;
    }
  }
  deliverGated(id, samples, frames, captured);
}

void CaptureStream::deliverGated(CaptureId id, const float* samples, std::size_t frames,
                                 Clock::time_point captured) {
  std::lock_guard guard(gatesMutex_);
  const auto gate = gates_.find(id);
  if (gate == gates_.end()) return;
  const auto channels = static_cast<std::size_t>(channelCount_);
  gate->second.cut(captured, frames, sampleRate_,
                   [&](std::size_t begin, std::size_t end, Clock::time_point at) {
                     // Samples are interleaved, so frames are scaled by the channels: in stereo,
                     // the run [100, 480) starts at sample 200 and passes 380 frames.
                     switch_.audio(id, samples + begin * channels, end - begin, at);
                   });
}

void CaptureStream::graph(const GraphView& view) {
  if (state_ != State::capturing && state_ != State::paused) return;
  rule_.graph(view, captures(), Clock::now());
  // The rule only queues decisions; they take effect here, before noteAvailability() reads the
  // switch's roles.
  carryOut();
  noteAvailability();
}

void CaptureStream::opened(CaptureId id, const std::optional<Error>& error) {
  if (state_ != State::capturing && state_ != State::paused) return;
  bool member = false;
  {
    std::lock_guard guard(mixMutex_);
    member = members_.count(id) > 0;
  }
  if (error) {
    rule_.openFailed(id, captures(), Clock::now());
  } else if (!member && !switch_.opened(id)) {
    close(id);  // no longer awaited
  }
  carryOut();
  noteAvailability();
}

void CaptureStream::ended(CaptureId id, const Error& error, bool gone) {
  if (state_ != State::capturing && state_ != State::paused) return;
  rule_.ended(id, error, gone, captures(), Clock::now());
  carryOut();
  noteAvailability();
}

void CaptureStream::lost(const Error& error) {
  if (state_ == State::capturing || state_ == State::paused) fail(error);
}

void CaptureStream::heard() {
  if (state_ != State::capturing && state_ != State::paused) return;
  // This may bring the next look forward, so carryOut() must set the wait anew.
  rule_.heard(Clock::now());
  carryOut();
}

// No carryOut() needed: clearing the timeout only moves the next wake later, and an early tick()
// checks each time itself.
void CaptureStream::answered() { rule_.answered(); }

}  // namespace platform::capture
