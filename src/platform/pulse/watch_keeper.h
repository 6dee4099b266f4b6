// Keeps a stream's OutputWatch on the recording's connection, and the one policy for looking again
// without an event.
//
// The watch hears the server's events and asks after each burst. Besides, it asks again every
// kLookInterval (watch_keeper.cc). PipeWire's pulse server (0.3.65) was seen to leave a change of
// the default output untold to every connection already subscribed, the oldest and the newest
// alike, while a connection made just after the change saw it: in 2 of 14 runs of 10 to 12
// changes, with the machine's cores busy twice over; never with them idle. So it is neither the
// connection's age nor a subscription made in the server's first moments. No narrower cause was
// isolated. A steady look on the connection the recording has anyway is cheap and bounds how long
// such a change goes unfollowed; it is the same on every server, so that one rule holds.
//
// Thread contract: every method on the control strand given at creation, which must never wait for
// the mainloop thread's lock holders (it takes the connection's lock). Reports come to the handler
// on that strand. The connection outlives the keeper.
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
  // What the machine plays through now. first: the watch's first report.
  using Report = std::function<void(const std::optional<WatchedOutput>& output, bool pipewire, bool first)>;

  WatchKeeper(PulseConnection& connection, Strand control, Report report);
  WatchKeeper(const WatchKeeper&) = delete;
  WatchKeeper& operator=(const WatchKeeper&) = delete;
  ~WatchKeeper() { stop(); }

  // Starts the watch; none when it runs. Without a watch the capture goes on, on the output it has.
  std::optional<Error> start();
  bool watching() const { return watch_ != nullptr; }
  // Makes the watch report the output again, changed or not.
  void refresh();
  // No more reports; closes the watch.
  void stop();

 private:
  void lookLater();

  PulseConnection& connection_;
  Strand control_;
  const Report report_;
  asio::steady_timer lookTimer_{control_};
  std::unique_ptr<OutputWatch> watch_;  // created and destroyed with the connection's lock
};

}  // namespace platform::pulse
