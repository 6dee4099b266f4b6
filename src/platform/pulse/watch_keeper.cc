/*
 * Opens a connection on a short-lived thread, runs a sound-server watch on it and hands the
 * watch's views to the owner on one strand. start() and lookAgain() lead to connect(), whose
 * thread posts views to reported() and the finished watch to connected(), which swaps out the old
 * one. Those posts hold the keeper weakly and can come late: state_ says which step is due, and a
 * generation number whose views still count.
 */
#include "platform/pulse/watch_keeper.h"

#include <asio/post.hpp>

namespace platform::pulse {

WatchKeeper::WatchKeeper(capture::Strand control, std::shared_ptr<PulseConnection> shared, Report report)
    : control_(std::move(control)), shared_(std::move(shared)), report_(std::move(report)) {}

// A move missing from this table is dropped silently and state_ stays as it was. Nothing leads out
// of stopped, so a post that arrives after stop() cannot revive the keeper.
void WatchKeeper::enter(State next) {
  const State from = state_;
  const bool known = next == State::stopped ||
                     (from == State::connecting && (next == State::watching || next == State::down)) ||
                     (from == State::down && next == State::connecting) ||
                     (from == State::watching && next == State::renewing) ||
                     (from == State::renewing && (next == State::watching || next == State::renewingAgain)) ||
                     (from == State::renewingAgain && (next == State::watching || next == State::renewing));
  if (known) state_ = next;
}

void WatchKeeper::start() { connect(); }

void WatchKeeper::lookAgain(bool fresh) {
  switch (state_) {
    case State::down:
      // The first connect() took shared_, so this try opens a connection of its own.
      enter(State::connecting);
      connect();
      return;
    case State::watching:
      if (fresh && pipewire_) {
        enter(State::renewing);
        connect();
        return;
      }
      {
        PulseConnection::Lock lock(*connection_);
        watch_->refresh();
      }
      return;
    case State::renewing:
      // However many fresh looks come meanwhile, one more renewal answers them all, because it
      // starts after the last of them.
      if (fresh) enter(State::renewingAgain);
      return;
    case State::connecting:  // its first report comes anyway
    case State::renewingAgain:
    case State::stopped:
      return;
  }
}

// Without a connection, as before the first watch is up or after stop(), answered is dropped and
// never runs.
void WatchKeeper::ping(std::function<void()> answered) {
  if (!connection_) return;
  PulseConnection::Lock lock(*connection_);
  connection_->ping(std::move(answered));
}

void WatchKeeper::stop() {
  enter(State::stopped);
  if (!connection_) return;
  {
    PulseConnection::Lock lock(*connection_);
    watch_.reset();
  }
  // Outside the block above: the lock refers to the connection and must be released before that
  // can go.
  connection_.reset();
}

// Weakly held: a keeper released while its watch connects goes at once, not when the server
// answers.
void WatchKeeper::connect() {
  const uint64_t generation = ++generation_;
  const bool started = detachThread([weakSelf = weak_from_this(), control = control_, generation,
                                     shared = std::exchange(shared_, nullptr)]() mutable {
    Error error(kErrorDomain, PA_OK, "");
    std::shared_ptr<PulseConnection> connection = std::move(shared);
    if (!connection) connection = PulseConnection::connect(true, serverTimeout(), &error);
    std::unique_ptr<OutputWatch> watch;
    if (connection) {
      PulseConnection::Lock lock(*connection);
      watch = OutputWatch::start(
          *connection,
          [weakSelf, control, generation, first = true](const OutputWatch& watch) mutable {
            // The view is built here, so the strand gets plain data and needs no lock. This post
            // can arrive before the one that hands over the watch, so reported() must not rely on
            // watch_ or connection_.
            asio::post(control, [weakSelf, view = viewOf(watch, first), generation]() {
              if (auto self = weakSelf.lock()) self->reported(view, generation);
            });
            first = false;
          },
          &error, OutputWatch::Reports::everyChange);
    }
    asio::post(control, [weakSelf, connection = std::move(connection), watch = std::move(watch)]() mutable {
      if (auto self = weakSelf.lock()) {
        self->connected(std::move(connection), std::move(watch));
      } else {
        discard(std::move(connection), std::move(watch));
      }
    });
  });
  // No watch this time: as when the server could not be reached.
  if (!started) {
    // Posted, not called: connected() may itself be the caller of connect().
    asio::post(control_, [weakSelf = weak_from_this()] {
      if (auto self = weakSelf.lock()) self->connected(nullptr, nullptr);
    });
  }
}

capture::GraphView WatchKeeper::viewOf(const OutputWatch& watch, bool fresh) {
  capture::GraphView view;
  view.defaultOutput = watch.defaultName();
  view.fresh = fresh;
  // PipeWire leaves a record stream silent once its output was suspended, even for a moment, and
  // tells it nothing.
  view.resumptionSilences = namesPipeWire(watch.serverName());
  for (const auto& sink : watch.outputs()) {
    view.outputs.push_back(capture::GraphOutput{
        sink.sinkName, sink.monitorSourceName,
        sink.suspended ? capture::GraphOutput::Activity::suspended : capture::GraphOutput::Activity::running,
        sink.suspensions});
  }
  for (const auto& stream : watch.streams()) {
    view.streams.push_back(
        capture::GraphStream{stream.index, stream.application, stream.binary, stream.sinkName});
  }
  view.defaultInput = watch.defaultInput();
  for (const auto& input : watch.inputs()) {
    view.inputs.push_back(capture::GraphOutput{input, input, capture::GraphOutput::Activity::running, 0});
  }
  return view;
}

// Compares with the newest watch that has reported, not the newest started. While watch 2
// connects, views of watch 1 still pass (1 < 1 is false); once watch 2 has reported, late ones are
// dropped (1 < 2).
void WatchKeeper::reported(const capture::GraphView& view, uint64_t generation) {
  if (state_ == State::stopped || generation < followedGeneration_) return;
  followedGeneration_ = generation;
  pipewire_ = view.resumptionSilences;
  report_(view);
}

void WatchKeeper::discard(std::shared_ptr<PulseConnection> connection, std::unique_ptr<OutputWatch> watch) {
  if (!connection) return;
  PulseConnection::Lock lock(*connection);
  watch.reset();
}

void WatchKeeper::connected(std::shared_ptr<PulseConnection> connection, std::unique_ptr<OutputWatch> watch) {
  if (state_ == State::stopped || !watch) {
    discard(std::move(connection), std::move(watch));
    // A renewal that could not start keeps the running watch.
    if (state_ == State::connecting) enter(State::down);
    if (state_ == State::renewing || state_ == State::renewingAgain) enter(State::watching);
    return;
  }
  if (connection_) {
    PulseConnection::Lock lock(*connection_);
    watch_.reset();
  }
  connection_ = std::move(connection);
  watch_ = std::move(watch);
  // The watch just installed keeps running while the next one connects.
  if (state_ == State::renewingAgain) {
    enter(State::renewing);
    connect();
    return;
  }
  enter(State::watching);
}

}  // namespace platform::pulse
