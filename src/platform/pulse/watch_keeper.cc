#include "platform/pulse/watch_keeper.h"

#include <array>
#include <asio/post.hpp>
#include <thread>

namespace platform::pulse {
namespace {

using Clock = std::chrono::steady_clock;

// The looks afresh on PipeWire, all of them here.
// At least this often.
constexpr auto kWatchRenewal = std::chrono::seconds(10);
// Shortly after a change, which may have been one of several.
constexpr auto kWatchRecheck = std::chrono::milliseconds(150);
// The connections of a recording's first moments were deaf together (the watch's and the
// capture's, traced in a recording started just after the server): the first looks come sooner.
constexpr std::array<std::chrono::milliseconds, 2> kEarlyRenewals{std::chrono::milliseconds(500),
                                                                  std::chrono::seconds(2)};

}  // namespace

WatchKeeper::WatchKeeper(Strand control, std::shared_ptr<PulseConnection> shared, Report report,
                         Started started)
    : control_(std::move(control)),
      shared_(std::move(shared)),
      report_(std::move(report)),
      started_(std::move(started)) {}

void WatchKeeper::start() { connect(); }

void WatchKeeper::refresh() {
  if (!watch_) return;
  PulseConnection::Lock lock(*connection_);
  watch_->refresh();
}

void WatchKeeper::changeFollowed() { renewIn(kWatchRecheck); }
void WatchKeeper::serverChanged() { renewIn(kWatchRecheck); }
void WatchKeeper::resumed() { renewIn(Clock::duration::zero()); }

void WatchKeeper::stop() {
  stopped_ = true;
  renewalTimer_.cancel();
  if (!connection_) return;
  {
    PulseConnection::Lock lock(*connection_);
    watch_.reset();
  }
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
            const bool pipewire = namesPipeWire(watch.serverName());
            asio::post(control, [weakSelf, output = watch.current(), pipewire, generation, first]() {
              if (auto self = weakSelf.lock()) self->reported(output, pipewire, generation, first);
            });
            first = false;
          },
          &error);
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
    asio::post(control_, [weakSelf = weak_from_this()] {
      if (auto self = weakSelf.lock()) self->connected(nullptr, nullptr);
    });
  }
}

void WatchKeeper::reported(const std::optional<ChosenSink>& output, bool pipewire, uint64_t generation,
                           bool first) {
  if (stopped_ || generation < followedGeneration_) return;
  followedGeneration_ = generation;
  pipewire_ = pipewire;
  renewIn(nextRenewal());
  report_(output, pipewire, first);
}

void WatchKeeper::discard(std::shared_ptr<PulseConnection> connection, std::unique_ptr<OutputWatch> watch) {
  if (!connection) return;
  PulseConnection::Lock lock(*connection);
  watch.reset();
}

void WatchKeeper::connected(std::shared_ptr<PulseConnection> connection, std::unique_ptr<OutputWatch> watch) {
  const bool renewal = watch_ != nullptr;  // else the first watch
  const bool up = !stopped_ && watch;
  if (up) {
    if (connection_) {
      PulseConnection::Lock lock(*connection_);
      watch_.reset();
    }
    connection_ = std::move(connection);
    watch_ = std::move(watch);
  } else {
    discard(std::move(connection), std::move(watch));
  }
  if (!stopped_) started_(up, renewal);
  if (renewal) {
    renewing_ = false;
    ++renewals_;
    renewIn(std::exchange(renewAgain_, false) ? Clock::duration::zero() : nextRenewal());
  }
}

Clock::duration WatchKeeper::nextRenewal() const {
  return renewals_ < kEarlyRenewals.size() ? Clock::duration(kEarlyRenewals[renewals_]) : kWatchRenewal;
}

// On PipeWire: the watch is started afresh after `delay`, or sooner if asked for sooner.
void WatchKeeper::renewIn(Clock::duration delay) {
  if (!pipewire_ || stopped_) return;
  const auto at = Clock::now() + delay;
  if (renewalArmed_ && renewalTimer_.expiry() <= at) return;
  renewalArmed_ = true;
  renewalTimer_.expires_at(at);
  renewalTimer_.async_wait([weakSelf = weak_from_this()](const std::error_code& error) {
    auto self = weakSelf.lock();
    if (!self || error) return;  // re-armed, or the keeper is gone
    self->renewalArmed_ = false;
    self->renew();
  });
}

void WatchKeeper::renew() {
  if (stopped_ || !watch_) return;
  if (renewing_) {
    renewAgain_ = true;
    return;
  }
  renewing_ = true;
  connect();
}

}  // namespace platform::pulse
