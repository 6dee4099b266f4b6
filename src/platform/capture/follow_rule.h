// The follow rule: which of the server's objects a recording captures, and when it looks again,
// decided from the graph's events and the time alone. The stream feeds it what its driver and its
// switch say and carries out its decisions; the rule never waits and never reads a clock.
//
// What is followed (Source):
//   defaultOutput  the server's default output; while the default names no output, the one recorded
//                  now, or else the first listed. No output at all for timings::kNoOutputWait ends
//                  the recording.
//   namedOutput    that output and never another; while it is gone the stream's silence keeps the
//                  time.
//   applications   the streams of the applications named (application.name or the program's name,
//                  ignoring case), on whichever output, each captured beside the others into the
//                  stream's mix, which keeps the time while none plays.
//   defaultOutputExcept  every stream on the default output but those of the applications named,
//                  into the mix likewise.
//   defaultInput   the server's default input (a real input, never a monitor), as defaultOutput
//                  follows the default output; while there is none the stream's silence keeps the
//                  time, and the recording goes on.
// A capture is opened beside the current one when the followed object changes, when the current
// one's object went and another takes its place, when it ended while its object stayed (a few
// times), and when its output ran again after a suspension on a server where that silences it.
// Opens that fail, and incoming captures that end, are tried again (timings::kOpenRetries).
//
// Looking again (the one policy): a fresh look at the server at timings::kEarlyLooks then every
// timings::kLookEvery, timings::kRecheck after a change followed or heard of, and at once at a
// resume; a plain look at once when the current capture went, and timings::kOpenRetryDelay after a
// failed open. The server is pinged every timings::kPingEvery (a quarter of its timeout if that is
// shorter); no answer for its timeout ends the recording.
//
// Which capture is current and which incoming is the switch's (output_switch.h): every event gives
// them as the switch has them now.
//
// Thread contract: no lock inside; one thread at a time (the stream's control strand).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture/capture_driver.h"

namespace platform::capture {

inline constexpr const char* kCaptureErrorDomain = "Capture";

class FollowRule {
 public:
  struct Source {
    enum class Kind { defaultOutput, namedOutput, applications, defaultOutputExcept, defaultInput };
    Kind kind = Kind::defaultOutput;
    std::string name;                       // of the named output
    std::vector<std::string> applications;  // named, or excepted
    // Applications' streams are captured, into the stream's mix.
    bool streams() const { return kind == Kind::applications || kind == Kind::defaultOutputExcept; }
  };

  // The captures as the stream's switch has them.
  struct Captures {
    CaptureId current = 0;
    bool currentGone = false;  // its object went, or it ended
    std::optional<CaptureId> incoming;
  };

  struct Decision {
    enum class Kind {
      open,       // capture `target` as `id`, beside the current one; it supersedes the incoming one
      drop,       // give up the incoming capture `id`
      lose,       // the current capture `id` is gone: the switch makes a switch under way at once
      join,       // capture the stream `target` as `id` into the mix
      leave,      // the stream capture `id` leaves the mix; it is closed
      lookAgain,  // have the driver report the graph again (`fresh`: from scratch)
      ping,       // ask the server for an answer
      fail,       // the recording ends with `error`
    };
    explicit Decision(Kind kind, CaptureId id = 0) : kind(kind), id(id) {}
    Kind kind;
    CaptureId id;
    CaptureTarget target;
    bool fresh = false;
    Error error;
  };

  enum class State { idle, following, ended };

  using Timeout = std::function<Clock::duration()>;
  FollowRule(Source source, Timeout serverTimeout);

  // The id of the first capture, of target (the display the recorder chose); a start that failed
  // asks again.
  CaptureId firstCapture(const CaptureTarget& target);
  // The first capture runs.
  void started(Clock::time_point now);

  // Events.
  void graph(const GraphView& view, const Captures& captures, Clock::time_point now);
  void openFailed(CaptureId id, const Captures& captures, Clock::time_point now);
  void ended(CaptureId id, const Error& error, bool gone, const Captures& captures, Clock::time_point now);
  // The switch made `current` (the incoming capture) the current one in place of `retired`.
  void switched(CaptureId retired, CaptureId current);
  // The stream closed a capture (superseded, dropped or retired): its target is forgotten.
  void closed(CaptureId id);
  void resumed(Clock::time_point now);
  void heard(Clock::time_point now);
  void answered();
  // The time came (wake()).
  void tick(const Captures& captures, Clock::time_point now);

  // The decisions since the last take, in order.
  std::vector<Decision> take() { return std::exchange(decisions_, {}); }
  // When tick() is due next; none when nothing waits.
  std::optional<Clock::time_point> wake() const;
  State state() const { return state_; }
  const Source& source() const { return source_; }

 private:
  struct Tracked {
    CaptureTarget target;
    // The output's count of resumptions once it was seen running for this capture.
    std::optional<std::uint64_t> baseline;
  };
  // The current capture's loss: its object still listed when it went (something ended the capture),
  // or seen gone since (it went away, and may come back).
  enum class Loss { none, objectStayed, objectLeft };

  void enter(State next);
  void evaluate(const Captures& captures, Clock::time_point now);
  void evaluateStreams(Clock::time_point now);
  bool named(const GraphStream& stream) const;
  // A stream capture's end or failure: it leaves the mix, and is tried again while it is wanted.
  bool leaveMix(CaptureId id, Clock::time_point now);
  std::optional<CaptureTarget> followed(const Tracked* latest) const;
  void noteBaselines(bool fresh);
  void open(const CaptureTarget& target);
  void failedOnce(Clock::time_point now);
  void lookFreshWithin(Clock::duration delay, Clock::time_point now);
  void fail(int code, const std::string& what);
  void decide(Decision::Kind kind, CaptureId id = 0) { decisions_.push_back(Decision{kind, id}); }
  void decide(Decision decision) { decisions_.push_back(std::move(decision)); }
  Clock::duration pingPeriod() const;

  const Source source_;
  const Timeout serverTimeout_;
  State state_ = State::idle;
  CaptureId lastId_ = 0;
  std::map<CaptureId, Tracked> tracked_;
  std::optional<GraphView> view_;
  Loss loss_ = Loss::none;
  int failures_ = 0;          // of the followed object since it was last switched to
  std::string failedOutput_;  // which object that was
  std::optional<Clock::time_point> retryAt_;
  std::optional<Clock::time_point> noOutputSince_;
  Clock::time_point nextLook_;
  std::size_t looks_ = 0;  // fresh looks made
  Clock::time_point nextPing_;
  std::optional<Clock::time_point> unansweredSince_;  // the first ping since the last answer
  std::vector<Decision> decisions_;
};

}  // namespace platform::capture
