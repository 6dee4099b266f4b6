// The follow rule's stand-in for the stream and the server in tests: it feeds the rule, keeps the
// captures as a switch would, and writes the rule's decisions down.
//
// Thread contract: one thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/capture/follow_rule.h"

namespace testsupport {

using namespace std::chrono_literals;
using platform::capture::CaptureId;
using platform::capture::CaptureTarget;
using platform::capture::Clock;
using platform::capture::FollowRule;
using platform::capture::GraphView;

inline const Clock::time_point kFollowRuleStart = Clock::time_point(1000s);

// Plays the stream and the server: feeds the rule, keeps the captures as a switch would after each
// decision, answers the pings unless the server is quiet, and writes the decisions down, the pings
// only when asked.
class Stream {
 public:
  explicit Stream(FollowRule::Source source, bool pings = false)
      : rule_(std::move(source), [this] { return timeout_; }), pings_(pings) {}

  void start(const std::string& output) {
    captures_.current = rule_.firstCapture(
        output.empty() ? CaptureTarget::mix()
                       : CaptureTarget{CaptureTarget::Kind::monitor, output, output + ".monitor"});
    rule_.started(now_);
    take();
  }
  // The microphone stream's start: silence until the graph names an input.
  void startSilent() {
    captures_.current = rule_.firstCapture(CaptureTarget::silence());
    rule_.started(now_);
    take();
  }
  void graph(const GraphView& view) {
    rule_.graph(view, captures_, now_);
    take();
  }
  void openFailed() {
    rule_.openFailed(*captures_.incoming, captures_, now_);
    take();
  }
  void ended(CaptureId id, bool gone = true) {
    rule_.ended(id, platform::Error("Test", 1, "ended"), gone, captures_, now_);
    take();
  }
  // The switch made the incoming capture current.
  void switched() {
    const CaptureId retired = captures_.current;
    captures_ = FollowRule::Captures{*captures_.incoming, false, std::nullopt};
    rule_.switched(retired, captures_.current);
    rule_.closed(retired);
  }
  void resumed() {
    rule_.resumed(now_);
    take();
  }
  void heard() {
    rule_.heard(now_);
    take();
  }
  void goQuiet() { quiet_ = true; }
  // Time passes; the rule's ticks come when it asks for them.
  void wait(Clock::duration span) {
    const auto until = now_ + span;
    for (auto wake = rule_.wake(); wake && *wake <= until; wake = rule_.wake()) {
      now_ = std::max(now_, *wake);
      rule_.tick(captures_, now_);
      take();
    }
    now_ = until;
  }

  const std::vector<std::string>& said() const { return said_; }
  const FollowRule::Captures& captures() const { return captures_; }
  FollowRule::State state() const { return rule_.state(); }

 private:
  void take() {
    using Kind = FollowRule::Decision::Kind;
    for (const auto& decision : rule_.take()) {
      switch (decision.kind) {
        case Kind::open:
          captures_.incoming = decision.id;
          said_.push_back("open " + std::to_string(decision.id) + " " +
                          (decision.target.kind == CaptureTarget::Kind::silence ? "silence"
                           : decision.target.kind == CaptureTarget::Kind::input
                               ? "input " + decision.target.output
                               : decision.target.output));
          break;
        case Kind::join:
          said_.push_back("join " + std::to_string(decision.id) + " " +
                          std::to_string(decision.target.stream) + " on " + decision.target.output);
          break;
        case Kind::leave:
          said_.push_back("leave " + std::to_string(decision.id));
          break;
        case Kind::drop:
          captures_.incoming.reset();
          said_.push_back("drop " + std::to_string(decision.id));
          break;
        case Kind::lose:
          captures_.currentGone = true;
          said_.push_back("lose " + std::to_string(decision.id));
          break;
        case Kind::lookAgain:
          said_.push_back(decision.fresh ? "look fresh" : "look");
          break;
        case Kind::ping:
          if (pings_) said_.push_back("ping");
          if (!quiet_) rule_.answered();
          break;
        case Kind::fail:
          said_.push_back("fail: " + decision.error.description());
          break;
      }
    }
  }

  Clock::time_point now_ = kFollowRuleStart;
  Clock::duration timeout_ = 5s;
  FollowRule rule_;
  FollowRule::Captures captures_;
  bool pings_;
  bool quiet_ = false;
  std::vector<std::string> said_;
};

}  // namespace testsupport
