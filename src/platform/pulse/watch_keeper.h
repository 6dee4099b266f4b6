// Keeps a stream's OutputWatch running, and says when to look afresh.
//
// PipeWire's pulse server can leave one connection's view of the default output behind for good
// (it said the old default for seconds on end, without an event, while new connections said the
// new one). So on PipeWire the watch is started afresh on a new connection: when a resume, a
// followed change or a capture's connection asks for it, and at least as often as the policy in
// watch_keeper.cc says. A renewal replaces the running watch once the new one is up, and keeps
// the running one if the new one cannot start. Reports of a watch that a newer one replaced are
// not passed on.
//
// Thread contract: every method runs on the control strand given at creation; the handlers are
// called there too. Connecting waits for the server on a short-lived thread of its own, so that
// the strand never waits.
#pragma once

#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "platform/dispatch.h"
#include "platform/pulse/output_watch.h"

namespace platform::pulse {

class WatchKeeper : public std::enable_shared_from_this<WatchKeeper> {
 public:
  using Strand = asio::strand<DispatchQueue::Executor>;
  // What the machine plays through now. first: a fresh look (a new watch's first report), whose
  // count of suspensions starts anew.
  using Report = std::function<void(const std::optional<ChosenSink>& output, bool pipewire, bool first)>;
  // A watch came up (up) or could not start; renewal: it was to replace a running one.
  using Started = std::function<void(bool up, bool renewal)>;

  // The first watch looks through shared, if given, else through a connection of its own.
  WatchKeeper(Strand control, std::shared_ptr<PulseConnection> shared, Report report, Started started);
  WatchKeeper(const WatchKeeper&) = delete;
  WatchKeeper& operator=(const WatchKeeper&) = delete;
  ~WatchKeeper() { stop(); }

  // The first watch.
  void start();
  // Makes the watch report the output again, changed or not.
  void refresh();
  // Occasions to look afresh (on PipeWire): a followed change, a change a capture's connection
  // heard of, a resume.
  void changeFollowed();
  void serverChanged();
  void resumed();
  // No more reports; closes the watch.
  void stop();

 private:
  void connect();
  void reported(const std::optional<ChosenSink>& output, bool pipewire, uint64_t generation, bool first);
  void connected(std::shared_ptr<PulseConnection> connection, std::unique_ptr<OutputWatch> watch);
  void renewIn(std::chrono::steady_clock::duration delay);
  void renew();
  std::chrono::steady_clock::duration nextRenewal() const;
  static void discard(std::shared_ptr<PulseConnection> connection, std::unique_ptr<OutputWatch> watch);

  Strand control_;
  std::shared_ptr<PulseConnection> shared_;  // until the first watch takes it
  const Report report_;
  const Started started_;
  asio::steady_timer renewalTimer_{control_};
  std::shared_ptr<PulseConnection> connection_;
  std::unique_ptr<OutputWatch> watch_;
  bool stopped_ = false;
  uint64_t generation_ = 0;          // of the last watch started
  uint64_t followedGeneration_ = 0;  // of the newest watch that reported
  bool pipewire_ = false;
  bool renewing_ = false;
  bool renewAgain_ = false;    // asked for while a renewal was connecting
  bool renewalArmed_ = false;  // renewalTimer_ waits
  size_t renewals_ = 0;        // looks afresh made
};

}  // namespace platform::pulse
