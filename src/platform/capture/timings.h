// Every timing of the capture, each with its reason, so that they are read and weighed together: the
// server's fragments, how audio is placed in time, how long it waits at a switch or a stop, which gaps
// are kept as silence, and the follow rule's looks at the graph and at the server.
//
// Thread contract: constants; any thread.
#pragma once

#include <array>
#include <chrono>

namespace platform::capture::timings {

using std::chrono::milliseconds;
using std::chrono::seconds;

// --- The server's fragments ---
// The first audio of a capture goes in small pieces, from the server and to the output: the
// recorder's start watchdog waits for the first buffer. Larger ones follow after this much audio.
inline constexpr auto kQuickPeriod = seconds(1);
// libpulse's fragments: small ones first, so that the first buffer arrives well inside the start
// watchdog; once audio flows, larger ones (a fifth to a tenth of the wake-ups, here and in the
// server, which otherwise renders the output at our small latency whenever no player asks for a
// smaller one). On PulseAudio, 100 ms fragments (an output rendered in blocks that long) moved the
// cuts at pauses up to 40 ms from the request; 50 ms ones keep them within about 12. PipeWire's
// pulse server hands its audio over a period at a time: 100 ms.
inline constexpr auto kPulseFragment = milliseconds(10);
inline constexpr auto kPulseSteadyFragment = milliseconds(50);
inline constexpr auto kPipeWirePulseSteadyFragment = milliseconds(100);
// PipeWire's graph period asked for (43 ms): short enough for the start watchdog's first buffer, for
// the cuts and for a stop, which waits for the period under way; long enough to keep the wake-ups
// few: on a loaded machine the daemon and every player must meet each period. The graph may run
// shorter for other clients.
inline constexpr const char* kGraphPeriod = "2048/48000";

// --- Placing audio in time (capture_clock.h) ---
// A capture's next audio arriving this much later than its clock expects is a gap (audio that went
// by without reaching us), where the server's position says nothing; less is the arrivals' jitter.
inline constexpr auto kMinArrivalGap = milliseconds(10);
// Capture times further than this from what a chunk's arrival says start afresh (after a gap),
// with small fragments and with grown ones.
inline constexpr auto kResync = milliseconds(20);
inline constexpr auto kSteadyResync = milliseconds(250);
// After the fragments grow, the arrivals are uneven while the server adapts: for kSettlePeriod of
// audio the times follow the positions alone, then for kLearnPeriod they learn how late the
// arrivals now come, which they allow for from then on.
inline constexpr auto kSettlePeriod = milliseconds(300);
inline constexpr auto kLearnPeriod = seconds(2);

// --- Time without audio, kept as silence ---
// Audio after a gap read off our own clock is held this long before the gap is sure: a hold-up
// makes the clock step back within it (gap_filler.h).
inline constexpr auto kGapConfirm = milliseconds(300);
// Longer gaps than this are left out where the gap is judged from arrivals: a long-suspended
// output, or a vanished output's audio and its successor's.
inline constexpr auto kMaxGap = seconds(1);
// By PipeWire's graph clock and position, a gap is time that went by (this process held still): up
// to kMaxStall of it is kept. A longer jump is the graph's own (its driver changed).
inline constexpr auto kMaxStall = seconds(60);
// Silence goes out in pieces this long, never in one buffer the size of the gap.
inline constexpr auto kSilencePiece = milliseconds(100);

// --- A capture that joins, and the switch ---
// A new capture's first audio is held until this much of it came without a gap, for at most
// kJoinMaxWait (joining_audio.h).
inline constexpr auto kJoinSettle = milliseconds(100);
inline constexpr auto kJoinMaxWait = milliseconds(300);
// How long the incoming capture's audio waits for the current one's to reach its moment: a fragment
// of PipeWire's pulse server (100 ms) and as much again for a loaded machine.
inline constexpr auto kSwitchWait = milliseconds(300);
// A new capture's first times may come late by a few milliseconds, which later, earlier arrivals
// show: a server hands audio over a period (up to about 85 ms) at a time, so audio this long is held
// before the switch is made at the old capture's audio.
inline constexpr auto kSettleSpan = milliseconds(100);

// --- The mix of applications' streams ---
// Each moment of the mix goes out once it is this old: a fragment of PipeWire's pulse server's size
// (100 ms) and as much again for a loaded machine, as for a switch. What a stream delivers later is
// left out. A stream's audio further ahead than kMixAhead is no capture time of this moment.
inline constexpr auto kMixDelay = milliseconds(300);
inline constexpr auto kMixAhead = seconds(10);
// How often the mix goes out.
inline constexpr auto kMixTick = milliseconds(50);

// --- To the output ---
// Delivered audio goes out in buffers of about kBatch after the quick period; runs whose capture
// times are further apart than kSeam are not gathered.
inline constexpr auto kBatch = milliseconds(100);
inline constexpr auto kSeam = milliseconds(2);
// A stop waits at most this long for the audio captured before it to arrive.
inline constexpr auto kDrainWait = milliseconds(300);

// --- The follow rule: looking again at the graph, and at the server ---
// A capture of a new object that the server refused, or that ended before the switch, is tried
// again this often, after this long.
inline constexpr int kOpenRetries = 3;
inline constexpr auto kOpenRetryDelay = milliseconds(300);
// A fresh look shortly after a change followed or heard of elsewhere, which may have been one of
// several (once for a burst of them).
inline constexpr auto kRecheck = milliseconds(150);
// Fresh looks at least this often: a server may leave a connection's view of its default output
// behind (PipeWire's pulse server said the old default for seconds on end; PipeWire's daemon passes
// a metadata change only to bindings that await the session manager's answer). The connections of a
// recording's first moments were deaf together: the first looks come sooner.
inline constexpr std::array<milliseconds, 2> kEarlyLooks{milliseconds(500), seconds(2)};
inline constexpr auto kLookEvery = seconds(2);
// A graph without outputs ends the recording after this long: a server that dies takes its outputs
// with it before its connection reports the loss, which is then the reason.
inline constexpr auto kNoOutputWait = milliseconds(250);
// The server is asked for an answer this often (or a quarter of its timeout, if that is shorter);
// one that gives none for its timeout has stopped answering.
inline constexpr auto kPingEvery = milliseconds(500);
// A PipeWire graph watch that ends while its binding of the defaults awaits the first answer waits
// this long for it: dropped before it, the daemon would leave our own client waiting too.
inline constexpr auto kAnswerWait = milliseconds(500);

}  // namespace platform::capture::timings
