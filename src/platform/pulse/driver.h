// The capture driver on libpulse (capture/capture_driver.h): each capture a MonitorStream of one
// output's monitor, the graph an OutputWatch that a WatchKeeper keeps. The captures and the watch
// share one connection and its mainloop thread, except on PipeWire's pulse server, which can leave
// a connection's view of the outputs behind (watch_keeper.h): there each capture and each watch
// looks through a connection of its own, and a capture's connection hears of the server's changes
// as a second ear beside the watch's. An application's stream is captured by a record stream on the
// monitor of its output, restricted to that stream (pa_stream_set_monitor_stream); PipeWire's pulse
// server gives such a stream no audio at all, and there they are refused.
//
// States, changed only by enter(): idle -> running (start) -> stopped (stop); a failed start stays
// idle.
//
// Thread contract: capture/capture_driver.h. Opening waits for the server on a short-lived thread
// of its own, so that the strand never waits for it; audio comes on the mainloop threads.
#pragma once

#include <asio/post.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/capture/capture_driver.h"
#include "platform/pulse/monitor_stream.h"
#include "platform/pulse/watch_keeper.h"

namespace platform::pulse {

class PulseDriver : public capture::CaptureDriver, public std::enable_shared_from_this<PulseDriver> {
 public:
  using CaptureId = capture::CaptureId;
  enum class State { idle, running, stopped };

  ~PulseDriver() override;

  std::optional<Error> start(capture::Strand control, std::weak_ptr<capture::DriverEvents> events,
                             const std::optional<First>& first, bool streams, std::int64_t sampleRate,
                             std::int64_t channels) override;
  void open(CaptureId id, const capture::CaptureTarget& target) override;
  void close(CaptureId id) override;
  void drain(CaptureId id, capture::Clock::time_point until) override;
  void lookAgain(bool fresh) override;
  void ping() override;
  void mute() override;
  void stop() override;

 private:
  void enter(State next);
  // On connection; none: on a connection of its own.
  std::unique_ptr<MonitorStream> makeStream(CaptureId id, const capture::CaptureTarget& target,
                                            std::shared_ptr<PulseConnection> connection);
  void opened(CaptureId id, std::unique_ptr<MonitorStream> stream, const std::optional<Error>& error);
  void ended(CaptureId id, const Error& error, bool gone);
  // Runs work on the strand, with this driver while it lives.
  template <typename Work>
  void onControl(Work work) {
    asio::post(*control_, [weakSelf = weak_from_this(), work = std::move(work)]() mutable {
      if (auto self = weakSelf.lock()) work(*self);
    });
  }
  template <typename Event>
  void tell(Event event) {
    if (auto events = events_.lock(); events && state_ == State::running) event(*events);
  }

  std::optional<capture::Strand> control_;
  std::weak_ptr<capture::DriverEvents> events_;
  std::int64_t sampleRate_ = 0;
  std::int64_t channelCount_ = 0;
  std::mutex audioMutex_;
  capture::DriverEvents* audio_ = nullptr;  // guarded by audioMutex_; none once muted

  // On the strand only.
  State state_ = State::idle;
  std::shared_ptr<PulseConnection> shared_;  // of the captures and the watch, where they share one
  std::shared_ptr<WatchKeeper> keeper_;
  std::set<CaptureId> opening_;
  std::map<CaptureId, std::unique_ptr<MonitorStream>> captures_;  // last: their handlers use the above
};

}  // namespace platform::pulse
