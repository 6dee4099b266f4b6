// The capture driver on libpipewire (capture/capture_driver.h): one connection to the daemon, its
// graph watched (graph_watch.h), each capture a NodeCapture pinned to one output's monitor, or to
// an application's stream node, whose output ports this driver links to the capture's input ports
// channel by channel (the session manager links a capture to a monitor, never to another stream).
// The daemon's graph tells when a capture ended: its stream failed, or its node or its stream's
// node went (the output went away, the application stopped, or a mixer ended it).
//
// States, changed only by enter(): idle -> running (start) -> stopped (stop); a failed start stays
// idle.
//
// Thread contract: capture/capture_driver.h. The connection's loop thread runs the graph's and the
// captures' callbacks with the loop lock held; they post what they tell to the strand. The captures'
// clocks and the audio's way out are guarded by audioMutex_. Lock order: the loop lock, audioMutex_,
// then the stream's own. Captures are destroyed only outside their own callbacks (on the strand).
#pragma once

#include <asio/post.hpp>
#include <map>
#include <memory>
#include <mutex>

#include "platform/capture/capture_driver.h"
#include "platform/pipewire/connection.h"
#include "platform/pipewire/graph_watch.h"
#include "platform/pipewire/node_capture.h"

namespace platform::pipewire {

class PipeWireDriver : public capture::CaptureDriver, public std::enable_shared_from_this<PipeWireDriver> {
 public:
  using CaptureId = capture::CaptureId;
  enum class State { idle, running, stopped };

  ~PipeWireDriver() override;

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
  // Whether the graph showed a capture's node, and whether its end was told.
  enum class Presence { awaited, seen, ended };
  struct Tracked {
    std::unique_ptr<NodeCapture> capture;
    Presence presence = Presence::awaited;
    std::optional<uint32_t> source;  // the stream node it records, which this driver links
    std::vector<ProxyPtr> links;     // from it, once made
  };

  void enter(State next);
  // With the loop lock held.
  std::optional<Error> addCapture(CaptureId id, const capture::CaptureTarget& target, bool joining);
  // Links a stream's output ports to its capture's input ports, once both are there.
  void link(Tracked& tracked);
  std::optional<Error> waitForTheFirst(NodeCapture& first, capture::Clock::time_point deadline);
  void release();
  // Loop thread: the graph or a capture changed; force: report the graph even if unchanged.
  void graphChanged(bool force = false);
  capture::GraphView view() const;
  static void review(void* data, uint64_t count);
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
  std::mutex audioMutex_;                   // the captures' clocks, and audio_
  capture::DriverEvents* audio_ = nullptr;  // guarded by audioMutex_; none once muted

  State state_ = State::idle;  // changed on the strand with the loop lock held
  // Set by start() and stop() on the strand; the rest is guarded by the loop lock.
  std::unique_ptr<PipeWireConnection> connection_;
  std::unique_ptr<GraphWatch> graph_;
  spa_source* review_ = nullptr;  // an event: a capture changed state
  std::map<CaptureId, Tracked> captures_;
  std::optional<capture::GraphView> told_;  // the view told last
  int pingSeq_ = 0;
};

}  // namespace platform::pipewire
