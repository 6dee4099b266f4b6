#include "platform/pulse/driver.h"

#include <asio/post.hpp>

namespace platform::pulse {

using capture::CaptureTarget;
using capture::DriverEvents;

PulseDriver::~PulseDriver() {
  // Off the strand (the last owner may be a thread that opened a capture): nothing else runs here.
  mute();
  keeper_.reset();
  captures_.clear();
}

void PulseDriver::enter(State next) {
  const bool known = (state_ == State::idle && next == State::running) || next == State::stopped;
  if (known) state_ = next;
}

std::optional<Error> PulseDriver::start(capture::Strand control, std::weak_ptr<DriverEvents> events,
                                        const std::optional<First>& first, bool streams,
                                        std::int64_t sampleRate, std::int64_t channels) {
  if (state_ != State::idle) return makeError(PA_ERR_BADSTATE, "The capture has ended");
  control_.emplace(std::move(control));
  events_ = std::move(events);
  sampleRate_ = sampleRate;
  channelCount_ = channels;
  {
    std::lock_guard guard(audioMutex_);
    const auto owner = events_.lock();
    audio_ = owner.get();
  }
  Error connectError(kErrorDomain, PA_OK, "");
  std::shared_ptr connection = PulseConnection::connect(true, serverTimeout(), &connectError);
  if (!connection) return connectError;
  bool pipewire = false;
  {
    PulseConnection::Lock lock(*connection);
    // PipeWire's pulse server can leave a connection's view of the outputs behind for good
    // (watch_keeper.h): there each capture and each watch looks through a connection of its own.
    pipewire = connection->isPipeWire(PulseConnection::Clock::now() + serverTimeout());
    if (!pipewire) shared_ = connection;
  }
  if (streams && pipewire) {
    shared_.reset();
    return Error(kUnsupportedErrorDomain, ENOTSUP,
                 "PipeWire's pulse server records no application's stream alone");
  }
  if (first) {
    auto stream = makeStream(first->id, first->target, std::move(connection));
    if (auto error = stream->open()) {
      shared_.reset();  // nothing captured: start afresh next time
      return error;
    }
    captures_.emplace(first->id, std::move(stream));
  }
  enter(State::running);
  keeper_ =
      std::make_shared<WatchKeeper>(*control_, shared_, [weakSelf = weak_from_this()](const auto& view) {
        if (auto self = weakSelf.lock()) self->tell([&](DriverEvents& events) { events.graph(view); });
      });
  keeper_->start();
  return std::nullopt;
}

// Opening waits for the server: on a thread of its own, so that the strand never waits for it. The
// capture comes back to opened().
void PulseDriver::open(CaptureId id, const CaptureTarget& target) {
  if (state_ != State::running) return;
  opening_.insert(id);
  const bool started = detachThread([self = shared_from_this(), id,
                                     capture = makeStream(id, target, shared_)]() mutable {
    auto error = capture->open();
    asio::post(*self->control_, [self, id, capture = std::move(capture), error = std::move(error)]() mutable {
      self->opened(id, std::move(capture), error);
    });
  });
  if (!started) {
    onControl([id](PulseDriver& driver) {
      driver.opened(id, nullptr,
                    Error(kResourceErrorDomain, EAGAIN, "Cannot start a thread to open the capture"));
    });
  }
}

void PulseDriver::opened(CaptureId id, std::unique_ptr<MonitorStream> stream,
                         const std::optional<Error>& error) {
  if (state_ != State::running || opening_.erase(id) == 0) return;  // closed meanwhile: it closes here
  if (!error) captures_.emplace(id, std::move(stream));
  tell([&](DriverEvents& events) { events.opened(id, error); });
}

void PulseDriver::close(CaptureId id) {
  opening_.erase(id);
  captures_.erase(id);
}

void PulseDriver::drain(CaptureId id, capture::Clock::time_point until) {
  if (const auto found = captures_.find(id); found != captures_.end()) found->second->drain(until);
}

void PulseDriver::lookAgain(bool fresh) {
  if (keeper_) keeper_->lookAgain(fresh);
}

void PulseDriver::ping() {
  auto answered = [weakSelf = weak_from_this()]() {
    if (auto self = weakSelf.lock()) {
      self->onControl(
          [](PulseDriver& driver) { driver.tell([](DriverEvents& events) { events.answered(); }); });
    }
  };
  for (auto& [id, capture] : captures_) capture->ping(answered);
  if (keeper_) keeper_->ping(answered);
}

void PulseDriver::mute() {
  std::lock_guard guard(audioMutex_);
  audio_ = nullptr;
}

void PulseDriver::stop() {
  mute();
  enter(State::stopped);
  if (keeper_) keeper_->stop();
  keeper_.reset();
  opening_.clear();
  captures_.clear();
  shared_.reset();
}

void PulseDriver::ended(CaptureId id, const Error& error, bool gone) {
  if (opening_.count(id) == 0 && captures_.count(id) == 0) return;  // closed already
  tell([&](DriverEvents& events) { events.ended(id, error, gone); });
}

std::unique_ptr<MonitorStream> PulseDriver::makeStream(CaptureId id, const CaptureTarget& target,
                                                       std::shared_ptr<PulseConnection> connection) {
  // A capture's connection of its own hears of the server's changes as well: a second ear beside
  // the watch's, which PipeWire may leave deaf.
  MonitorStream::ServerChangeHandler serverChanged;
  if (!shared_) {
    serverChanged = [weakSelf = weak_from_this()]() {
      if (auto self = weakSelf.lock()) {
        self->onControl(
            [](PulseDriver& driver) { driver.tell([](DriverEvents& events) { events.heard(); }); });
      }
    };
  }
  std::optional<uint32_t> sinkInput;
  if (target.kind == CaptureTarget::Kind::stream) sinkInput = target.stream;
  // An input is recorded as a monitor is, with no output of its own to wake.
  const bool input = target.kind == CaptureTarget::Kind::input;
  return std::make_unique<MonitorStream>(
      std::move(connection), input ? std::string() : target.output, target.monitor, sampleRate_,
      channelCount_,
      [this, id](const float* samples, size_t frames, capture::Clock::time_point captured) {
        std::lock_guard guard(audioMutex_);
        if (audio_ != nullptr) audio_->audio(id, samples, frames, captured);
      },
      [weakSelf = weak_from_this(), id](const Error& error) {
        const bool gone = error.code() == PA_ERR_KILLED || error.code() == PA_ERR_NOENTITY;
        if (auto self = weakSelf.lock()) {
          self->onControl([id, error, gone](PulseDriver& driver) { driver.ended(id, error, gone); });
        }
      },
      std::move(serverChanged), sinkInput);
}

}  // namespace platform::pulse
