// The follow rule against a fake clock and a stand-in for the stream's switch: which objects it
// captures, when it looks again, and when it gives up.
#include "platform/capture/follow_rule.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/capture/timings.h"
#include "support/follow_rule_stream.h"

namespace {

using namespace std::chrono_literals;
using platform::Error;
using namespace platform::capture;
using testsupport::Stream;
using Activity = GraphOutput::Activity;

// The defaults make a bare {"out"} a running output that has never resumed, which is what most
// cases need.
struct Output {
  std::string name;
  Activity activity = Activity::running;
  std::uint64_t resumptions = 0;
};

// Builds one snapshot of the graph. An empty defaultOutput stands for no default, and streams and
// inputs stay empty unless withStreams() or withInputs() adds them.
GraphView view(std::vector<Output> outputs, std::string defaultOutput, bool resumptionSilences = false) {
  GraphView view;
  for (const auto& output : outputs) {
    view.outputs.push_back(
        GraphOutput{output.name, output.name + ".monitor", output.activity, output.resumptions});
  }
  view.defaultOutput = std::move(defaultOutput);
  view.resumptionSilences = resumptionSilences;
  return view;
}

// Rests on Source's own defaults, which the cases below take to mean the default output.
const FollowRule::Source kDefault{};
const FollowRule::Source kNamedOut{FollowRule::Source::Kind::namedOutput, "out", {}};
// Lower case on purpose of the match: the cases expect it to find a stream named "Call" and one
// whose program is "CALL".
const FollowRule::Source kCall{FollowRule::Source::Kind::applications, "", {"call"}};
const FollowRule::Source kAllButMusic{FollowRule::Source::Kind::defaultOutputExcept, "", {"Music"}};

// Replaces the view's streams rather than adding to them. A row gives the stream's id, its name,
// its program and the output it plays on.
GraphView withStreams(GraphView view, std::vector<GraphStream> streams) {
  view.streams = std::move(streams);
  return view;
}

const FollowRule::Source kDefaultInput{FollowRule::Source::Kind::defaultInput, "", {}};

GraphView withInputs(GraphView view, const std::vector<std::string>& inputs, std::string defaultInput) {
  // An input repeats its own name where view() puts an output's monitor, since it is captured
  // directly.
  for (const auto& input : inputs) view.inputs.push_back(GraphOutput{input, input, Activity::running, 0});
  view.defaultInput = std::move(defaultInput);
  return view;
}

// Each case plays its steps and compares everything the rule said, in order, so an action too many
// fails just as a missing one does. The number after open, join, lose, leave or drop is the
// capture's: the start takes 1, later ones count on from 2, and a number is not used again after a
// failure.
TEST(FollowRule, DecidesWhatToCaptureAndWhenToLookAgain) {
  struct Case {
    const char* label;
    FollowRule::Source source;
    std::function<void(Stream&)> steps;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"the default switched: a capture of it beside the current one, and a fresh look soon after",
       kDefault,
       [](Stream& s) {
         s.start("out");
         s.graph(view({{"out"}, {"out2"}}, "out"));
         s.graph(view({{"out"}, {"out2"}}, "out2"));
         s.wait(timings::kRecheck);
       },
       {"open 2 out2", "look fresh"}},
      {"unplugged: the recorded output went, the graph says what takes its place",
       kDefault,
       [](Stream& s) {
         s.start("out");
         s.graph(view({{"out"}, {"out2"}}, "out"));
         // The rule does not choose from the graph it already holds, which still has "out" as the
         // default. It asks for a look, and the next graph leads to capture 2.
         s.ended(1);
         s.graph(view({{"out2"}}, "out2"));
       },
       {"lose 1", "look", "open 2 out2"}},
      {"the last output went: the recording ends a moment later",
       kDefault,
       [](Stream& s) {
         s.start("out");
         s.graph(view({{"out"}}, "out"));
         s.ended(1);
         s.graph(view({}, ""));
         s.wait(timings::kNoOutputWait);
       },
       {"lose 1", "look", "fail: No output is left to record: No such file or directory"}},
      {"a named output unplugged and plugged in again: silence meanwhile, then captured again, never another",
       kNamedOut,
       [](Stream& s) {
         s.start("out");
         s.graph(view({{"out"}, {"out2"}}, "out"));
         s.ended(1);
         // The default is now "out2", yet a named source must not move to it, so capture 2 is
         // silence until "out" is listed again.
         s.graph(view({{"out2"}}, "out2"));
         s.switched();
         s.wait(1s);
         s.graph(view({{"out2"}}, "out2"));
         s.graph(view({{"out2"}, {"out"}}, "out2"));
       },
       {"lose 1", "look", "open 2 silence", "look fresh", "open 3 out"}},
      {"a named output that is not the default: the default's changes are not followed",
       kNamedOut,
       [](Stream& s) {
         s.start("out");
         s.graph(view({{"out"}, {"out2"}}, "out2"));
         s.graph(view({{"out"}, {"out2"}}, "out"));
       },
       {}},
      {"suspended and running again on PipeWire: a fresh capture takes over; on PulseAudio nothing",
       kDefault,
       [](Stream& s) {
         s.start("out");
         s.graph(view({{"out", Activity::running, 0}}, "out", true));
         s.graph(view({{"out", Activity::suspended, 0}}, "out", true));
         // The count going from 0 to 1 is what calls for a new capture. The step to 2 further down
         // changes nothing, because that view says resumptions do not silence a capture.
         s.graph(view({{"out", Activity::running, 1}}, "out", true));
         s.switched();
         s.graph(view({{"out", Activity::running, 2}}, "out", false));
       },
       {"open 2 out"}},
      {"a capture that links to a suspended output wakes it: no suspension of its own",
       kDefault,
       [](Stream& s) {
         s.start("out");
         // The count rises from 0 to 1 here as in the case before, but the output was already
         // suspended in the first graph after the start, so the rise is put down to the capture
         // itself.
         s.graph(view({{"out", Activity::suspended, 0}}, "out", true));
         s.graph(view({{"out", Activity::running, 1}}, "out", true));
       },
       {}},
      {"an event lost: the fresh looks at 0.5 s, 2.5 s and then every 2 s find the change",
       kDefault,
       [](Stream& s) {
         s.start("out");
         s.graph(view({{"out"}, {"out2"}}, "out"));
         // Long enough for two early looks and two regular ones, at 0.5, 2.5, 4.5 and 6.5 s: the
         // four expected. Only the graph that follows shows the new default.
         s.wait(timings::kEarlyLooks[0] + timings::kEarlyLooks[1] + 2 * timings::kLookEvery);
         s.graph(view({{"out"}, {"out2"}}, "out2"));
       },
       {"look fresh", "look fresh", "look fresh", "look fresh", "open 2 out2"}},
      {"a flood of changes: each supersedes the last, a fresh look no more than once a recheck after them",
       kDefault,
       [](Stream& s) {
         s.start("out");
         // Pass i opens capture i + 2, so i = 0 gives "open 2 out2" and i = 19 gives "open 21
         // out". The first fresh look comes after capture 16, in the wait of pass 14, which ends
         // 150 ms after the first change. The second has to wait until the flood is over.
         for (int i = 0; i < 20; ++i) {
           s.graph(view({{"out"}, {"out2"}}, i % 2 == 0 ? "out2" : "out"));
           s.wait(10ms);
         }
         s.wait(timings::kRecheck);
       },
       {"open 2 out2",  "open 3 out",   "open 4 out2",  "open 5 out",  "open 6 out2",  "open 7 out",
        "open 8 out2",  "open 9 out",   "open 10 out2", "open 11 out", "open 12 out2", "open 13 out",
        "open 14 out2", "open 15 out",  "open 16 out2", "look fresh",  "open 17 out",  "open 18 out2",
        "open 19 out",  "open 20 out2", "open 21 out",  "look fresh"}},
      {"an open the server refuses is tried again a few times, then left",
       kDefault,
       [](Stream& s) {
         s.start("out");
         s.graph(view({{"out"}, {"out2"}}, "out"));
         // Each round opens, is refused and waits out the retry delay. The plain "look" is the
         // retry, and it is absent after the fourth refusal: captures 2 to 5 make one attempt and
         // three retries.
         for (int i = 0; i < 4; ++i) {
           s.graph(view({{"out"}, {"out2"}}, "out2"));
           s.openFailed();
           s.wait(timings::kOpenRetryDelay);
         }
       },
       {"open 2 out2", "drop 2", "look fresh", "look", "open 3 out2", "drop 3", "look fresh", "look",
        "open 4 out2", "drop 4", "look fresh", "look", "open 5 out2", "drop 5", "look fresh"}},
      {"a capture ended while its output stayed: made again a few times, then the recording ends",
       kDefault,
       [](Stream& s) {
         s.start("out");
         s.graph(view({{"out"}}, "out"));
         s.ended(1);
         for (int i = 0; i < 4; ++i) {
           s.graph(view({{"out"}}, "out"));
           // Captures 2 and 3 end before they take over, so they are dropped, not lost as capture
           // 1 was. Once the rule gives up nothing is incoming, and the check keeps the remaining
           // passes from reading an empty optional.
           if (s.captures().incoming) s.ended(*s.captures().incoming);
         }
       },
       {"lose 1", "look", "open 2 out", "drop 2", "open 3 out", "drop 3",
        "fail: The record stream was ended: Input/output error"}},
      {"a capture that failed (not its object gone) ends the recording with its error",
       kDefault,
       [](Stream& s) {
         s.start("out");
         s.ended(1, false);
         // A usable output on offer must not revive a recording that has already failed, so this
         // graph adds nothing to the list.
         s.graph(view({{"out"}, {"out2"}}, "out2"));
       },
       {"fail: ended"}},
      {"applications: the named one's streams, by name or program and whatever the case, join the mix and "
       "leave it",
       kCall,
       [](Stream& s) {
         s.start("");
         s.graph(withStreams(view({{"out"}, {"out2"}}, "out"),
                             {{7, "Call", "call-app", "out"}, {8, "Music", "mpv", "out"}}));
         s.graph(withStreams(
             view({{"out"}, {"out2"}}, "out"),
             {{7, "Call", "call-app", "out"}, {8, "Music", "mpv", "out"}, {9, "helper", "CALL", "out2"}}));
         // Stream 7 is gone, so capture 2 leaves. Stream 9 stays on "out2" and keeps capture 3, as
         // the change of default does not matter to an application source.
         s.graph(withStreams(view({{"out"}, {"out2"}}, "out2"),
                             {{8, "Music", "mpv", "out"}, {9, "helper", "CALL", "out2"}}));
         // Stream 9 has moved to "out": its capture is tied to the output it played on, so 3
         // leaves and 4 joins.
         s.graph(withStreams(view({{"out"}, {"out2"}}, "out"), {{9, "helper", "CALL", "out"}}));
       },
       {"join 2 7 on out", "join 3 9 on out2", "leave 2", "leave 3", "join 4 9 on out"}},
      {"no application plays: nothing to capture, and the recording goes on (the mix keeps the time)",
       kCall,
       [](Stream& s) {
         s.start("");
         s.graph(withStreams(view({}, ""), {}));
         // The same wait ends a recording of the default output when no output is left; here it
         // must pass without a word.
         s.wait(timings::kNoOutputWait);
       },
       {}},
      {"every stream on the default output but the excepted one's, followed to another default",
       kAllButMusic,
       [](Stream& s) {
         s.start("");
         // Stream 8 is left out although its name is written "music", and stream 9 because it is
         // not on the default output. The streams stay the same in both graphs, so the default
         // alone swaps 7 for 9.
         const std::vector<GraphStream> streams = {
             {7, "Call", "call-app", "out"}, {8, "music", "mpv", "out"}, {9, "Chime", "chime", "out2"}};
         s.graph(withStreams(view({{"out"}, {"out2"}}, "out"), streams));
         s.graph(withStreams(view({{"out"}, {"out2"}}, "out2"), streams));
       },
       {"join 2 7 on out", "leave 2", "join 3 9 on out2"}},
      {"a stream's capture that ends while its stream plays on is made again",
       kCall,
       [](Stream& s) {
         s.start("");
         s.graph(withStreams(view({{"out"}}, "out"), {{7, "Call", "", "out"}}));
         s.ended(2);
         s.graph(withStreams(view({{"out"}}, "out"), {{7, "Call", "", "out"}}));
       },
       {"join 2 7 on out", "leave 2", "join 3 7 on out"}},
      {"the default input: captured once the graph names it, followed to a headset plugged in, never an "
       "output's monitor",
       kDefaultInput,
       [](Stream& s) {
         s.startSilent();
         s.graph(withInputs(view({{"out"}}, "out"), {"in"}, "in"));
         s.switched();
         // The headset brings both an output and an input. The capture has to follow defaultInput
         // to "headset-mic" and leave the new default output alone.
         s.graph(withInputs(view({{"out"}, {"headset"}}, "headset"), {"in", "headset-mic"}, "headset-mic"));
       },
       {"open 2 input in", "open 3 input headset-mic"}},
      {"no input at the start, then the input gone: silence, the recording goes on, and one that comes is "
       "captured",
       kDefaultInput,
       [](Stream& s) {
         s.startSilent();
         s.graph(view({{"out"}}, "out"));
         // There is an input but no default is named, and the rule is expected to take "in" all
         // the same.
         s.graph(withInputs(view({{"out"}}, "out"), {"in"}, ""));
         s.switched();
         s.ended(2);
         s.graph(view({{"out"}}, "out"));
         s.switched();
         // Outlasts the time after which a missing output ends a recording. Only a fresh look may
         // come of it, since a missing input is bridged with silence.
         s.wait(timings::kNoOutputWait + timings::kOpenRetryDelay);
         s.graph(withInputs(view({{"out"}}, "out"), {"in2"}, "in2"));
       },
       {"open 2 input in", "lose 2", "look", "open 3 silence", "look fresh", "open 4 input in2"}},
      {"a resume looks afresh at once; a change heard elsewhere soon",
       kDefault,
       [](Stream& s) {
         s.start("out");
         s.resumed();
         s.wait(1ms);
         // Unlike the resume, this does not look at once: its fresh look is the second in the list
         // and needs the recheck wait below.
         s.heard();
         s.wait(timings::kRecheck);
       },
       {"look fresh", "look fresh"}},
  };
  for (const auto& c : cases) {
    // A new stream for each case, so that capture numbers start again and nothing is carried over.
    Stream stream(c.source);
    c.steps(stream);
    EXPECT_EQ(stream.said(), c.said) << c.label;
  }
}

// A server that goes quiet: pinged every half second; without an answer for its timeout (here
// shortened, as the tests of a frozen server shorten it) the recording ends.
TEST(FollowRule, AServerThatGoesQuietEndsTheRecording) {
  // The table's lists hold no pings, even over several seconds; the second argument brings them in
  // here.
  Stream stream(kDefault, true);
  stream.start("out");
  stream.graph(view({{"out"}}, "out"));
  stream.wait(timings::kPingEvery);
  stream.goQuiet();
  // Two seconds of silence are still within the timeout, so the rule must not have given up yet.
  stream.wait(4 * timings::kPingEvery);
  EXPECT_EQ(stream.state(), FollowRule::State::following);
  stream.wait(5s);
  // Stops the test here if nothing was said, as back() on an empty list is undefined.
  ASSERT_FALSE(stream.said().empty());
  EXPECT_EQ(stream.said().back(), "fail: The sound server stopped answering: Connection timed out");
  EXPECT_EQ(stream.state(), FollowRule::State::ended);
  // Pings every half second until then, and the looks at the graph beside them.
  const auto pings = std::count(stream.said().begin(), stream.said().end(), "ping");
  // The waits add up to 7.5 s, which would hold 15 pings. At least 10 shows that the recording did
  // not end much before 5 s, and at most 12 that the pings stopped with it.
  EXPECT_GE(pings, 10);
  EXPECT_LE(pings, 12);
}

}  // namespace
