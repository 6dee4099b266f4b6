#include "platform/capture/follow_rule.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/capture/timings.h"

namespace platform::capture {

FollowRule::FollowRule(Source source, Timeout serverTimeout)
    : source_(std::move(source)), serverTimeout_(std::move(serverTimeout)) {}

void FollowRule::enter(State next) {
  const bool known = (state_ == State::idle && next == State::following) ||
                     (state_ == State::following && next == State::ended);
  if (known) state_ = next;
}

CaptureId FollowRule::firstCapture(const CaptureTarget& target) {
  tracked_.clear();
  const CaptureId id = ++lastId_;
  tracked_[id] = Tracked{target, std::nullopt};
  return id;
}

void FollowRule::started(Clock::time_point now) {
  enter(State::following);
  nextLook_ = now + timings::kEarlyLooks.front();
  nextPing_ = now + pingPeriod();
}

void FollowRule::graph(const GraphView& view, const Captures& captures, Clock::time_point now) {
  if (state_ != State::following) return;  // before the start: the start looks itself
  view_ = view;
  if (source_.kind == Source::Kind::defaultInput) {
    // The inputs take the outputs' place: they are followed as the outputs are.
    view_->outputs = std::exchange(view_->inputs, {});
    view_->defaultOutput = std::exchange(view_->defaultInput, {});
  }
  if (source_.streams()) return evaluateStreams(now);
  noteBaselines(view.fresh);
  evaluate(captures, now);
}

// ASCII letters compared without their case; the rest as it is.
bool FollowRule::named(const GraphStream& stream) const {
  const auto same = [](const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             const auto lower = [](char c) {
               return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
             };
             return lower(x) == lower(y);
           });
  };
  return std::any_of(source_.applications.begin(), source_.applications.end(), [&](const std::string& name) {
    return same(name, stream.application) || same(name, stream.binary);
  });
}

// The streams wanted now, each captured once: those no longer wanted leave the mix (their stream
// ended, moved, or is no longer on the default output), the new ones join it.
void FollowRule::evaluateStreams(Clock::time_point now) {
  const bool except = source_.kind == Source::Kind::defaultOutputExcept;
  if (except && view_->outputs.empty()) {
    if (!noOutputSince_) noOutputSince_ = now;
    return;
  }
  noOutputSince_.reset();
  const GraphOutput* defaultOutput = view_->output(view_->defaultOutput);
  if (defaultOutput == nullptr && !view_->outputs.empty()) defaultOutput = &view_->outputs.front();
  std::vector<CaptureTarget> wanted;
  for (const auto& stream : view_->streams) {
    const GraphOutput* output = view_->output(stream.output);
    if (output == nullptr) continue;
    const bool take = except ? output == defaultOutput && !named(stream) : named(stream);
    if (take)
      wanted.push_back(CaptureTarget{CaptureTarget::Kind::stream, output->name, output->monitor, stream.id});
  }
  for (auto at = tracked_.begin(); at != tracked_.end();) {
    const auto& target = at->second.target;
    if (target.kind != CaptureTarget::Kind::stream ||
        std::find(wanted.begin(), wanted.end(), target) != wanted.end()) {
      ++at;
      continue;
    }
    decide(Decision::Kind::leave, at->first);
    at = tracked_.erase(at);
  }
  for (const auto& target : wanted) {
    const bool captured = std::any_of(tracked_.begin(), tracked_.end(),
                                      [&](const auto& entry) { return entry.second.target == target; });
    if (captured) continue;
    const CaptureId id = ++lastId_;
    tracked_[id] = Tracked{target, std::nullopt};
    Decision decision{Decision::Kind::join, id};
    decision.target = target;
    decide(std::move(decision));
  }
}

bool FollowRule::leaveMix(CaptureId id, Clock::time_point now) {
  const auto tracked = tracked_.find(id);
  if (tracked == tracked_.end() || tracked->second.target.kind != CaptureTarget::Kind::stream) return false;
  tracked_.erase(tracked);
  decide(Decision::Kind::leave, id);
  failedOnce(now);
  return true;
}

// Each capture's count of its output's resumptions from when the output was seen running for it: a
// capture that links to a suspended output wakes it, which is no resumption after its start.
void FollowRule::noteBaselines(bool fresh) {
  for (auto& [id, tracked] : tracked_) {
    if (fresh) tracked.baseline.reset();
    const GraphOutput* output = view_->output(tracked.target.output);
    if (!tracked.baseline && output != nullptr && output->activity == GraphOutput::Activity::running) {
      tracked.baseline = output->resumptions;
    }
  }
}

void FollowRule::evaluate(const Captures& captures, Clock::time_point now) {
  if (!view_) return;
  const auto found = [&](CaptureId id) {
    const auto at = tracked_.find(id);
    return at != tracked_.end() ? &at->second : nullptr;
  };
  if (const Tracked* current = found(captures.current);
      loss_ == Loss::objectStayed && current != nullptr && view_->output(current->target.output) == nullptr) {
    loss_ = Loss::objectLeft;
  }
  if (source_.kind == Source::Kind::defaultOutput && view_->outputs.empty()) {
    if (!noOutputSince_) noOutputSince_ = now;
    return;
  }
  noOutputSince_.reset();
  const Tracked* latest = found(captures.incoming.value_or(captures.current));
  auto target = followed(latest);
  const bool orphaned = captures.currentGone && !captures.incoming;
  // Nothing to record for a while: the time goes on as silence.
  if (!target && orphaned) target = CaptureTarget::silence();
  if (!target) return;
  if (target->output != failedOutput_) {
    failedOutput_ = target->output;
    failures_ = 0;
  }
  const bool same = latest != nullptr && latest->target == *target;
  bool renew = false;
  if (same && view_->resumptionSilences && latest->baseline) {
    const GraphOutput* output = view_->output(target->output);
    renew = output != nullptr && output->activity != GraphOutput::Activity::suspended &&
            output->resumptions != *latest->baseline;
  }
  if (same && !renew && !orphaned) return;
  // Ended while its object stayed (another client ended it): made again a few times only.
  if (orphaned && same && loss_ == Loss::objectStayed && ++failures_ > timings::kOpenRetries) {
    fail(EIO, "The record stream was ended");
    return;
  }
  if (!same) lookFreshWithin(timings::kRecheck, now);  // the change may be one of several
  open(*target);
}

// The object the source names in the view, given the latest capture (incoming or current).
std::optional<CaptureTarget> FollowRule::followed(const Tracked* latest) const {
  const auto kind =
      source_.kind == Source::Kind::defaultInput ? CaptureTarget::Kind::input : CaptureTarget::Kind::monitor;
  const auto targetOf = [kind](const GraphOutput* output) {
    return output != nullptr ? std::optional(CaptureTarget{kind, output->name, output->monitor})
                             : std::nullopt;
  };
  if (source_.kind == Source::Kind::namedOutput) return targetOf(view_->output(source_.name));
  const GraphOutput* chosen = view_->output(view_->defaultOutput);
  if (chosen == nullptr && latest != nullptr) chosen = view_->output(latest->target.output);
  if (chosen == nullptr && !view_->outputs.empty()) chosen = &view_->outputs.front();
  return targetOf(chosen);
}

void FollowRule::open(const CaptureTarget& target) {
  const CaptureId id = ++lastId_;
  tracked_[id] = Tracked{target, std::nullopt};
  Decision decision{Decision::Kind::open, id};
  decision.target = target;
  decide(std::move(decision));
}

void FollowRule::openFailed(CaptureId id, const Captures& captures, Clock::time_point now) {
  if (state_ != State::following || leaveMix(id, now)) return;
  if (captures.incoming != id) return;  // superseded meanwhile
  decide(Decision::Kind::drop, id);
  failedOnce(now);
  // Nothing else to record, and nothing left to try: the output went as soon as it came.
  if (state_ == State::following && !retryAt_ && captures.currentGone &&
      source_.kind == Source::Kind::defaultOutput) {
    fail(ENOENT, "The captured output is gone");
  }
}

// A busy server may refuse for a moment, and the graph tells of a change only once: it is looked at
// again after a while, a few times.
void FollowRule::failedOnce(Clock::time_point now) {
  if (++failures_ <= timings::kOpenRetries) retryAt_ = now + timings::kOpenRetryDelay;
}

void FollowRule::ended(CaptureId id, const Error& error, bool gone, const Captures& captures,
                       Clock::time_point now) {
  if (state_ != State::following || leaveMix(id, now)) return;
  if (captures.incoming == id) {
    // Ended before the switch was made (killed, or failed on the way).
    decide(Decision::Kind::drop, id);
    failedOnce(now);
    return;
  }
  if (id != captures.current || captures.currentGone) return;  // retired already
  if (!gone) {
    Decision failure{Decision::Kind::fail};
    failure.error = error;
    decide(std::move(failure));
    enter(State::ended);
    return;
  }
  decide(Decision::Kind::lose, id);
  const auto tracked = tracked_.find(id);
  const bool listed = view_ && tracked != tracked_.end() && view_->output(tracked->second.target.output);
  loss_ = listed ? Loss::objectStayed : Loss::objectLeft;
  // An incoming capture takes its place; otherwise the graph says what does.
  if (!captures.incoming) decide(Decision::Kind::lookAgain);
}

void FollowRule::switched(CaptureId, CaptureId) {
  failures_ = 0;
  loss_ = Loss::none;
}

void FollowRule::closed(CaptureId id) { tracked_.erase(id); }

void FollowRule::resumed(Clock::time_point now) { lookFreshWithin(Clock::duration::zero(), now); }

void FollowRule::heard(Clock::time_point now) { lookFreshWithin(timings::kRecheck, now); }

void FollowRule::answered() { unansweredSince_.reset(); }

void FollowRule::lookFreshWithin(Clock::duration delay, Clock::time_point now) {
  nextLook_ = std::min(nextLook_, now + delay);
}

void FollowRule::tick(const Captures& captures, Clock::time_point now) {
  if (state_ != State::following) return;
  if (unansweredSince_ && now - *unansweredSince_ >= serverTimeout_()) {
    fail(ETIMEDOUT, "The sound server stopped answering");
    return;
  }
  if (noOutputSince_ && now - *noOutputSince_ >= timings::kNoOutputWait) {
    fail(ENOENT, "No output is left to record");
    return;
  }
  if (retryAt_ && now >= *retryAt_) {
    retryAt_.reset();
    if (!captures.incoming) decide(Decision::Kind::lookAgain);
  }
  if (now >= nextLook_) {
    Decision look{Decision::Kind::lookAgain};
    look.fresh = true;
    decide(std::move(look));
    ++looks_;
    nextLook_ = now + (looks_ < timings::kEarlyLooks.size() ? Clock::duration(timings::kEarlyLooks[looks_])
                                                            : Clock::duration(timings::kLookEvery));
  }
  if (now >= nextPing_) {
    decide(Decision::Kind::ping);
    if (!unansweredSince_) unansweredSince_ = now;
    nextPing_ = now + pingPeriod();
  }
}

std::optional<Clock::time_point> FollowRule::wake() const {
  if (state_ != State::following) return std::nullopt;
  Clock::time_point next = std::min(nextLook_, nextPing_);
  if (unansweredSince_) next = std::min(next, *unansweredSince_ + serverTimeout_());
  if (noOutputSince_) next = std::min(next, *noOutputSince_ + Clock::duration(timings::kNoOutputWait));
  if (retryAt_) next = std::min(next, *retryAt_);
  return next;
}

Clock::duration FollowRule::pingPeriod() const {
  return std::min<Clock::duration>(timings::kPingEvery, serverTimeout_() / 4);
}

void FollowRule::fail(int code, const std::string& what) {
  Decision failure{Decision::Kind::fail};
  failure.error = Error(kCaptureErrorDomain, code, what + ": " + std::strerror(code));
  decide(std::move(failure));
  enter(State::ended);
}

}  // namespace platform::capture
