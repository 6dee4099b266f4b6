#include "platform/pulse/watch_keeper.h"

#include <asio/post.hpp>

namespace platform::pulse {
namespace {

// How often the watch asks again without an event: a change that a server left untold is
// followed within this long.
constexpr auto kLookInterval = std::chrono::milliseconds(500);

}  // namespace

WatchKeeper::WatchKeeper(PulseConnection& connection, Strand control, Report report)
    : connection_(connection), control_(std::move(control)), report_(std::move(report)) {}

std::optional<Error> WatchKeeper::start() {
  Error error(kErrorDomain, PA_OK, "");
  {
    PulseConnection::Lock lock(connection_);
    // Weakly held: reports that come after the keeper went are dropped.
    watch_ = OutputWatch::start(
        connection_,
        [weakSelf = weak_from_this(), control = control_, first = true](const OutputWatch& watch) mutable {
          const bool pipewire = watch.serverName().find("PipeWire") != std::string::npos;
          asio::post(control, [weakSelf, output = watch.current(), pipewire, first]() {
            auto self = weakSelf.lock();
            if (self && self->watch_) self->report_(output, pipewire, first);
          });
          first = false;
        },
        &error);
  }
  if (!watch_) return error;
  lookLater();
  return std::nullopt;
}

void WatchKeeper::refresh() {
  if (!watch_) return;
  PulseConnection::Lock lock(connection_);
  watch_->refresh();
}

void WatchKeeper::stop() {
  lookTimer_.cancel();
  if (!watch_) return;
  PulseConnection::Lock lock(connection_);
  watch_.reset();
}

void WatchKeeper::lookLater() {
  lookTimer_.expires_after(kLookInterval);
  lookTimer_.async_wait([weakSelf = weak_from_this()](const std::error_code& error) {
    auto self = weakSelf.lock();
    if (!self || error || !self->watch_) return;
    {
      PulseConnection::Lock lock(self->connection_);
      self->watch_->look();
    }
    self->lookLater();
  });
}

}  // namespace platform::pulse
