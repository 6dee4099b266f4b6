// Keeps the pulse driver's OutputWatch running and reports what it sees as the graph's view; looks
// afresh when asked.
//
// PipeWire's pulse server can leave one connection's view of the default output behind for good
// (it said the old default for seconds on end, without an event, while new connections said the
// new one). So there a fresh look starts the watch afresh on a new connection; PulseAudio's watch is
// asked again. A renewal replaces the running watch once the new one is up, and keeps the running
// one if the new one cannot start. Reports of a watch that a newer one replaced are not passed on.
// When and why to look is the follow rule's.
//
// States, changed only by enter():
//   connecting -> watching | down      the first watch is up, or could not start
//   down -> connecting                 a fresh look tries again
//   watching -> renewing -> watching   a fresh look on PipeWire's pulse server
//   renewing -> renewingAgain          another fresh look asked meanwhile: once more after it
//   any -> stopped                     stop(); no report after it
//
// Thread contract: every method runs on the control strand given at creation; the report is called
// there too. Connecting waits for the server on a short-lived thread of its own, so that the strand
// never waits.
#pragma once

#include <functional>
#include <memory>

#include "platform/capture/capture_driver.h"
#include "platform/pulse/output_watch.h"

namespace platform::pulse {

class WatchKeeper : public std::enable_shared_from_this<WatchKeeper> {
 public:
  using Report = std::function<void(const capture::GraphView& view)>;
  enum class State { connecting, watching, down, renewing, renewingAgain, stopped };

  // The first watch looks through shared, if given, else through a connection of its own.
  WatchKeeper(capture::Strand control, std::shared_ptr<PulseConnection> shared, Report report);
  WatchKeeper(const WatchKeeper&) = delete;
  WatchKeeper& operator=(const WatchKeeper&) = delete;
  ~WatchKeeper() { stop(); }

  // The first watch.
  void start();
  // The watch reports again, changed or not; fresh: from scratch where the server needs it.
  void lookAgain(bool fresh);
  // Asks the server on the watch's connection for an answer; answered runs on the mainloop thread.
  void ping(std::function<void()> answered);
  // No more reports; closes the watch.
  void stop();

 private:
  void enter(State next);
  void connect();
  void reported(const capture::GraphView& view, uint64_t generation);
  void connected(std::shared_ptr<PulseConnection> connection, std::unique_ptr<OutputWatch> watch);
  static capture::GraphView viewOf(const OutputWatch& watch, bool fresh);
  static void discard(std::shared_ptr<PulseConnection> connection, std::unique_ptr<OutputWatch> watch);

  capture::Strand control_;
  std::shared_ptr<PulseConnection> shared_;  // until the first watch takes it
  const Report report_;
  State state_ = State::connecting;
  std::shared_ptr<PulseConnection> connection_;
  std::unique_ptr<OutputWatch> watch_;
  uint64_t generation_ = 0;          // of the last watch started
  uint64_t followedGeneration_ = 0;  // of the newest watch that reported
  bool pipewire_ = false;            // what the server said of itself
};

}  // namespace platform::pulse
