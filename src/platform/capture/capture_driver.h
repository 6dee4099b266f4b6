// What a capture stream asks of a sound server's interface, and what it is told: a driver per
// backend (libpulse, libpipewire) connects, opens and closes captures of single server objects,
// delivers their audio with capture times, and reports what the server's graph says. Which objects
// to capture, and when, is the follow rule's (follow_rule.h); splicing them is the stream's.
//
// Thread contract: the driver's operations are called on the control strand given to start(), one
// at a time, never on a thread of the driver; they may wait for the server, each within its bound.
// mute() alone may be called from any thread. Every event but audio is called on that strand too,
// while the events' owner lives. Audio comes on the driver's own threads, for a capture from its
// opening until close() returns, and never after mute() returned. stop() closes everything; the
// driver may be destroyed on the strand or on any thread not its own.
#pragma once

#include <asio/strand.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/capture/frames.h"
#include "platform/dispatch.h"
#include "platform/error.h"

namespace platform::capture {

using CaptureId = std::uint64_t;
using Strand = asio::strand<DispatchQueue::Executor>;

// An output of the server's graph.
struct GraphOutput {
  enum class Activity { suspended, idle, running };

  std::string name;     // what the server and the command line call it
  std::string monitor;  // the source whose audio is the output's (libpulse: its monitor source)
  Activity activity = Activity::idle;
  // Times it ran again after a suspension since the view began, where that leaves its captures
  // silent (GraphView::resumptionSilences).
  std::uint64_t resumptions = 0;

  bool operator==(const GraphOutput&) const = default;
};

// An application's playback stream.
struct GraphStream {
  std::uint32_t id = 0;     // the server's (a sink input's index, a node's id)
  std::string application;  // application.name
  std::string binary;       // application.process.binary
  std::string output;       // the output it plays into; empty while it plays into none

  bool operator==(const GraphStream&) const = default;
};

// What the server's graph says at one moment.
struct GraphView {
  std::vector<GraphOutput> outputs;  // in the server's order
  std::vector<GraphStream> streams;  // the applications' playback streams
  std::string defaultOutput;         // the name the server gives its default output; empty: none
  // The real inputs (never a monitor), their monitor field their own name, and the server's
  // default input; empty: none.
  std::vector<GraphOutput> inputs;
  std::string defaultInput;
  // A look from scratch (a new watch of the server): its counts of resumptions start anew.
  bool fresh = false;
  // On this server an output that ran again after a suspension leaves its captures silent
  // (PipeWire): a fresh capture of it takes over.
  bool resumptionSilences = false;

  bool operator==(const GraphView&) const = default;

  const GraphOutput* output(std::string_view name) const {
    for (const auto& output : outputs) {
      if (output.name == name) return &output;
    }
    return nullptr;
  }
};

// What a capture records: an output's monitor; one application's stream, on the output it plays
// into; an input (`output` and `monitor` its name); or the stream's own: silence, in real time, while nothing
// of the server is to be recorded, and the mix of the application streams captured.
struct CaptureTarget {
  enum class Kind { monitor, stream, silence, mix, input };
  Kind kind = Kind::monitor;
  std::string output;
  std::string monitor;       // the output's monitor
  std::uint32_t stream = 0;  // of Kind::stream

  static CaptureTarget silence() { return CaptureTarget{Kind::silence, "", "", 0}; }
  static CaptureTarget mix() { return CaptureTarget{Kind::mix, "", "", 0}; }
  // Captured by the driver, or by the stream itself.
  bool ofTheServer() const { return kind == Kind::monitor || kind == Kind::stream || kind == Kind::input; }
  bool operator==(const CaptureTarget&) const = default;
};

// What a driver tells its stream.
class DriverEvents {
 public:
  virtual ~DriverEvents() = default;
  // A capture's audio, on its audio thread: interleaved frames, the first captured at `captured`.
  virtual void audio(CaptureId id, const float* samples, std::size_t frames, Clock::time_point captured) = 0;
  // The graph as it is now: after each change, and after lookAgain().
  virtual void graph(const GraphView& view) = 0;
  // The answer to open(): none means it is open.
  virtual void opened(CaptureId id, const std::optional<Error>& error) = 0;
  // An open capture ended without close(). gone: its object went away (or was ended by another
  // client); otherwise the capture failed.
  virtual void ended(CaptureId id, const Error& error, bool gone) = 0;
  // The connection to the server failed: nothing can be captured any more.
  virtual void lost(const Error& error) = 0;
  // Something changed that the graph's watch may not have been told of: another connection heard
  // of it, or a client came or went.
  virtual void heard() = 0;
  // The server answered a ping().
  virtual void answered() = 0;
};

class CaptureDriver {
 public:
  virtual ~CaptureDriver() = default;

  // Connects, opens the first capture, if any, and starts watching the graph; waits for the server
  // (within its timeout, and for the capture's link as far as that allows). streams: applications'
  // streams will be captured (an error in kUnsupportedErrorDomain where the server cannot). On
  // failure nothing is left open, and a later start tries afresh.
  struct First {
    CaptureId id;
    CaptureTarget target;
  };
  virtual std::optional<Error> start(Strand control, std::weak_ptr<DriverEvents> events,
                                     const std::optional<First>& first, bool streams, std::int64_t sampleRate,
                                     std::int64_t channels) = 0;
  // Opens another capture beside the others; answers with events.opened.
  virtual void open(CaptureId id, const CaptureTarget& target) = 0;
  // Closes a capture, opened or still being opened: no audio or event of it after this.
  virtual void close(CaptureId id) = 0;
  // Waits, at most timings::kDrainWait, until the audio that capture id captured before `until`
  // has been delivered; what it holds back is then delivered as it is.
  virtual void drain(CaptureId id, Clock::time_point until) = 0;
  // Reports the graph again, changed or not; fresh: from scratch, where the server may leave a
  // watch's view behind.
  virtual void lookAgain(bool fresh) = 0;
  // Asks the server for an answer (events.answered).
  virtual void ping() = 0;
  // Any thread: no audio reaches the events from now on.
  virtual void mute() = 0;
  // Closes every capture, the watch of the graph and the connection; no event after it.
  virtual void stop() = 0;
};

}  // namespace platform::capture
