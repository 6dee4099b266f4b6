#include "platform/pulse/stream.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <thread>

namespace platform::pulse {
namespace {

// A capture of a new output that the server refused, or that ended before the switch, is tried
// again this often, after this long.
constexpr int kOpenRetries = 3;
constexpr auto kOpenRetryDelay = std::chrono::milliseconds(300);

}  // namespace

PulseStream::PulseStream(const SCContentFilter& filter, const SCStreamConfiguration& configuration,
                         std::weak_ptr<SCStreamDelegate> delegate)
    : display_(filter.display()),
      sampleRate_(configuration.sampleRate()),
      channelCount_(configuration.channelCount()),
      delegate_(std::move(delegate)),
      control_(asio::make_strand(DispatchQueue::global().executor())),
      batcher_(sampleRate_, channelCount_,
               [this](const float* samples, size_t frames, Clock::time_point captured) {
                 post(samples, frames, captured);
               }),
      switch_(
          sampleRate_, channelCount_,
          [this](const float* samples, size_t frames, Clock::time_point captured) {
            deliver(samples, frames, captured);
          },
          [this](CaptureId id) { retire(id); }) {}

PulseStream::~PulseStream() {
  // The keeper's handlers may be running on the control strand now, holding it: it stops itself
  // when the last of them lets go, never beside them on this thread.
  keeper_.reset();
  // Their handlers use the members above.
  captures_.clear();
}

bool PulseStream::addStreamOutput(std::weak_ptr<SCStreamOutput> output, SCStreamOutputType type,
                                  DispatchQueue* sampleHandlerQueue, Error* error) {
  std::lock_guard guard(outputMutex_);
  const auto refused = capture::registerOutput(output_, std::move(output), type, sampleHandlerQueue);
  if (refused && error != nullptr) *error = makeError(PA_ERR_INVALID, *refused);
  return !refused;
}

void PulseStream::startCapture(Completion completion) {
  asio::post(control_, [self = shared_from_this(), completion = std::move(completion),
                        at = Clock::now()]() mutable { finish(std::move(completion), self->start(at)); });
}

void PulseStream::stopCapture(Completion completion) {
  asio::post(control_,
             [self = shared_from_this(), completion = std::move(completion), at = Clock::now()]() mutable {
               auto error = self->stop(at);
               self->afterAudio([completion = std::move(completion), error = std::move(error)]() {
                 if (completion) completion(error);
               });
             });
}

std::optional<Error> PulseStream::start(Clock::time_point at) {
  if (captures_.empty() && !ended_) {
    Error connectError(kErrorDomain, PA_OK, "");
    std::shared_ptr connection = PulseConnection::connect(true, serverTimeout(), &connectError);
    if (!connection) return connectError;
    {
      PulseConnection::Lock lock(*connection);
      // PipeWire's pulse server can leave a connection's view of the outputs behind for good
      // (watch_keeper.h): there each capture and each watch looks through a connection of its own.
      if (!connection->isPipeWire(Clock::now() + serverTimeout())) shared_ = connection;
    }
    const CaptureId id = ++lastId_;
    auto first = makeStream(id, display_, true, std::move(connection));
    switch_.start(id);
    if (auto error = first->open()) {
      shared_.reset();  // nothing captured: start afresh next time
      return error;
    }
    captures_.emplace(id,
                      Capture{std::move(first), ChosenSink{display_->name, 0, display_->monitorSourceName}});
    std::weak_ptr<PulseStream> weakSelf = weak_from_this();
    keeper_ = std::make_shared<WatchKeeper>(
        control_, shared_,
        [weakSelf](const std::optional<ChosenSink>& output, bool pipewire, bool fresh) {
          if (auto self = weakSelf.lock()) self->follow(output, pipewire, fresh);
        },
        [weakSelf](bool up, bool renewal) {
          if (auto self = weakSelf.lock()) self->watchStarted(up, renewal);
        });
    keeper_->start();
    return std::nullopt;
  }
  if (opening()) changesWhileOpening_.emplace_back(at, true);
  switch_.resume(at);
  if (auto* incoming = stream(switch_.incoming())) incoming->resume(at);
  if (keeper_) keeper_->resumed();  // a change while paused may not have been told
  auto* current = stream(switch_.current());
  if (current != nullptr && current->resume(at)) return std::nullopt;
  return ended();
}

std::optional<Error> PulseStream::stop(Clock::time_point at) {
  if (captures_.empty() && !ended_) return std::nullopt;
  if (opening()) changesWhileOpening_.emplace_back(at, false);
  const bool wasPaused = switch_.pause(at);
  if (auto* incoming = stream(switch_.incoming())) incoming->pause(at);
  auto* current = stream(switch_.current());
  if (current != nullptr && current->pause(at)) {
    if (!wasPaused) current->drain(at);  // else the pause did
    switch_.flush();
    return std::nullopt;
  }
  return ended();
}

// Calls a completion on the global queue, never on the mainloop thread.
void PulseStream::finish(Completion completion, std::optional<Error> error) {
  if (!completion) return;
  DispatchQueue::global().async(
      [completion = std::move(completion), error = std::move(error)]() { completion(error); });
}

// Runs work once the audio delivered so far has reached the output: what is gathered goes out,
// and work follows it through the output's strand (on the global queue without an output).
void PulseStream::afterAudio(std::function<void()> work) {
  std::lock_guard guard(outputMutex_);
  if (!output_) return DispatchQueue::global().async(std::move(work));
  batcher_.flush();
  asio::post(output_->strand, std::move(work));
}

bool PulseStream::opening() const {
  const auto incoming = switch_.incoming();
  return incoming && switch_.opening(*incoming);
}

void PulseStream::follow(const std::optional<ChosenSink>& output, bool pipewire, bool first) {
  if (ended_) return;
  if (!output) {
    fail(makeError(PA_ERR_NOENTITY, "No output is left to record"));
    return;
  }
  // Compared with the latest capture: being opened, switched to, or the current one.
  const auto found = captures_.find(switch_.incoming().value_or(switch_.current()));
  if (found == captures_.end()) return;
  ChosenSink& target = found->second.output;
  const bool same =
      output->sinkName == target.sinkName && output->monitorSourceName == target.monitorSourceName;
  // PipeWire leaves a record stream silent once its output was suspended, even for a moment, and
  // tells it nothing: once the output runs again, a fresh capture takes over. Nothing else
  // replaces a running capture of the same output: the switch would splice the recording.
  const bool renew =
      same && pipewire && !first && output->suspensions != target.suspensions && !output->suspended;
  target.suspensions = output->suspensions;
  if (!same) keeper_->changeFollowed();
  if (output->sinkName != retriedSink_) {
    retriedSink_ = output->sinkName;
    failedOpens_ = 0;
  }
  if (same && !renew && !switch_.currentLost()) return;
  openIncoming(*output);
}

void PulseStream::watchStarted(bool up, bool renewal) {
  const bool lost = !ended_ && lostError_ && switch_.currentLost();
  if (!lost) return;
  // The loss asked a watch still connecting, or the old one while this one connected.
  if (up) {
    keeper_->refresh();
  } else if (!renewal) {
    // Without a first watch nothing can tell what takes the lost output's place.
    fail(*lostError_);
  }
}

// Opening waits for the server: on a thread of its own, so that pauses, resumes and stops on
// control_ never wait for it. The capture comes back to opened().
void PulseStream::openIncoming(const ChosenSink& output) {
  dropIncoming();  // a later change supersedes a switch not yet made
  const CaptureId id = ++lastId_;
  changesWhileOpening_.clear();
  switch_.beginIncoming(id);  // its audio is held from the first on
  captures_.emplace(id, Capture{nullptr, output});
  auto display = std::make_shared<SCDisplay>(SCDisplay{output.sinkName, "", output.monitorSourceName});
  const bool started =
      detachThread([self = shared_from_this(), id,
                    capture = makeStream(id, std::move(display), !switch_.paused(), shared_)]() mutable {
        auto error = capture->open();
        asio::post(self->control_,
                   [self, id, capture = std::move(capture), error = std::move(error)]() mutable {
                     self->opened(id, std::move(capture), error);
                   });
      });
  if (!started) {
    asio::post(control_, [self = shared_from_this(), id] {
      self->opened(id, nullptr,
                   Error(kResourceErrorDomain, EAGAIN, "Cannot start a thread to open the capture"));
    });
  }
}

void PulseStream::opened(CaptureId id, std::unique_ptr<MonitorStream> capture,
                         const std::optional<Error>& error) {
  if (ended_ || !switch_.opening(id)) return;  // superseded: the capture closes here
  if (error) {
    dropIncoming();
    // The output went as soon as it came. With nothing else to record, the stream has failed;
    // otherwise the watch tells what follows.
    if (switch_.currentLost()) {
      fail(lostError_.value_or(makeError(PA_ERR_NOENTITY, "The captured output is gone")));
      return;
    }
    // A busy server may refuse for a moment; the watch tells of a change only once.
    if (++failedOpens_ <= kOpenRetries) retryLater();
    return;
  }
  for (const auto& [at, delivering] : std::exchange(changesWhileOpening_, {})) {
    if (delivering) {
      capture->resume(at);
    } else {
      capture->pause(at);
    }
  }
  captures_.at(id).stream = std::move(capture);
  switch_.opened(id);
}

void PulseStream::retryLater() {
  auto timer = std::make_shared<asio::steady_timer>(control_, kOpenRetryDelay);
  timer->async_wait([weakSelf = weak_from_this(), timer](const std::error_code& error) {
    auto self = weakSelf.lock();
    if (!self || error || self->ended_ || self->switch_.incoming()) return;
    self->keeper_->refresh();
  });
}

void PulseStream::dropIncoming() {
  if (auto id = switch_.dropIncoming()) captures_.erase(*id);
}

void PulseStream::captureFailed(CaptureId id, const Error& error) {
  if (ended_) return;
  if (id == switch_.incoming()) {
    // Ended before the switch was made (killed, or failed on the way): the watch tells of a
    // change only once, so it is asked again, as after a refused open.
    dropIncoming();
    if (++failedOpens_ <= kOpenRetries) retryLater();
    return;
  }
  if (id != switch_.current()) return;  // retired already
  const bool outputGone = error.code() == PA_ERR_KILLED || error.code() == PA_ERR_NOENTITY;
  if (!outputGone) {
    fail(error);
    return;
  }
  // The recorded output went away: the watch says what takes its place, if anything. A watch
  // still connecting (the output went in the first moments) does so once it is up.
  if (switch_.incoming()) return;
  lostError_ = error;
  if (keeper_) keeper_->refresh();
}

void PulseStream::fail(const Error& error) {
  ended_ = true;
  {
    std::lock_guard guard(outputMutex_);
    failure_ = error;
  }
  captures_.clear();
  std::weak_ptr<PulseStream> weakSelf = weak_from_this();
  auto report = [weakSelf, delegate = delegate_, error]() {
    auto self = weakSelf.lock();
    auto receiver = delegate.lock();
    if (self && receiver) receiver->stream(*self, error);
  };
  afterAudio(std::move(report));  // the audio captured before the failure is kept
}

std::optional<Error> PulseStream::ended() const {
  std::lock_guard guard(outputMutex_);
  return failure_ ? *failure_ : makeError(PA_ERR_BADSTATE, "The capture has ended");
}

std::unique_ptr<MonitorStream> PulseStream::makeStream(CaptureId id, SCDisplayRef display, bool delivering,
                                                       std::shared_ptr<PulseConnection> connection) {
  // A capture's connection of its own hears of the server's changes as well: a second ear beside
  // the watch's, which PipeWire may leave deaf.
  MonitorStream::ServerChangeHandler serverChanged;
  if (!shared_) {
    serverChanged = [this]() {
      asio::post(control_, [weakSelf = weak_from_this()]() {
        auto self = weakSelf.lock();
        if (self && self->keeper_) self->keeper_->serverChanged();
      });
    };
  }
  return std::make_unique<MonitorStream>(
      std::move(connection), std::move(display), sampleRate_, channelCount_,
      [this, id](const float* samples, size_t frames, Clock::time_point captured) {
        switch_.audio(id, samples, frames, captured);
      },
      // The current capture failed: a switch under way is made at once; the rest on control_.
      [this, id](const Error& error) {
        switch_.lost(id);
        asio::post(control_, [weakSelf = weak_from_this(), id, error]() {
          if (auto self = weakSelf.lock()) self->captureFailed(id, error);
        });
      },
      std::move(serverChanged), delivering);
}

MonitorStream* PulseStream::stream(std::optional<CaptureId> id) {
  const auto found = id ? captures_.find(*id) : captures_.end();
  return found != captures_.end() ? found->second.stream.get() : nullptr;
}

void PulseStream::retire(CaptureId id) {
  // Closing waits for its mainloop: on control_.
  asio::post(control_, [weakSelf = weak_from_this(), id]() {
    if (auto self = weakSelf.lock()) {
      self->captures_.erase(id);
      self->failedOpens_ = 0;
    }
  });
}

void PulseStream::deliver(const float* samples, size_t frames, Clock::time_point captured) {
  std::lock_guard guard(outputMutex_);
  if (output_) batcher_.add(samples, frames, captured);
}

void PulseStream::post(const float* samples, size_t frames, Clock::time_point captured) {
  capture::postAudio(*output_, weak_from_this(), samples, frames, sampleRate_, channelCount_, captured);
}

}  // namespace platform::pulse
