// The capture stream's connection and graph (see stream.h): the first capture made and linked, the
// default output followed by captures beside it, a capture made afresh when the daemon ends one or
// its output resumes from suspension, the heartbeat, and the failure when the daemon goes, stops
// answering or has no output left.
#include <spa/param/audio/raw.h>

#include <algorithm>

#include "platform/pipewire/stream.h"
#include "platform/server_timeout.h"

namespace platform::pipewire {
namespace {

using Clock = capture::Clock;

// How often a running capture asks the daemon whether it still answers.
Clock::duration heartbeatPeriod() {
  return std::min<Clock::duration>(std::chrono::milliseconds(500), serverTimeout() / 4);
}
// A capture that the daemon ended while its output stayed (a mixer killed it) is made again this
// many times.
constexpr int kReconnects = 3;

}  // namespace

std::optional<Error> PipeWireStream::open() {
  if (sampleRate_ <= 0 || channelCount_ <= 0 || channelCount_ > SPA_AUDIO_MAX_CHANNELS) {
    return makeError(EINVAL, "Unsupported sample rate or channel count");
  }
  const auto deadline = Clock::now() + serverTimeout();
  Error error;
  auto connection = PipeWireConnection::connect(serverTimeout(), &error);
  if (!connection) return error;
  std::optional<Error> failed;
  {
    PipeWireConnection::Lock lock(*connection);
    connection_ = connection.get();
    graph_ = GraphWatch::start(
        *connection, [this] { graphChanged(); }, deadline, &error);
    if (!graph_) {
      failed = error;
    } else if (!display_ || !graph_->hasOutput(display_->name)) {
      // The output went away between the content query and the start.
      failed = makeError(ENOENT, "The output to record is gone");
    } else if (review_ = pw_loop_add_event(connection->loop(), &PipeWireStream::review, this);
               review_ == nullptr) {
      failed = makeError(errno, "Cannot watch the record streams");
    } else if (auto refused = startFirst(deadline)) {
      failed = refused;
    } else {
      connection->onFailure([this](const Error& lost) { fail(lost); });
      connection->onDone([this](int seq) {
        if (seq >= pingSeq_) pingSent_.reset();
      });
      startHeartbeat();
    }
    if (failed) {
      captures_.clear();
      if (review_ != nullptr) pw_loop_destroy_source(connection->loop(), review_);
      review_ = nullptr;
      graph_.reset();
      connection_ = nullptr;
    }
  }
  // A refused stream starts afresh next time; the loop thread is stopped without the lock.
  if (failed) return failed;
  connectionOwner_ = std::move(connection);
  return std::nullopt;
}

// With the lock held: the first capture, of the output the content query chose. Waits until the
// daemon made its node and, as long as the deadline allows, until the session manager linked it:
// on a loaded machine the link can take longer than the start's wait for the first audio, which
// counts from here. A node still unlinked at the deadline is left to that wait.
std::optional<Error> PipeWireStream::startFirst(Clock::time_point deadline) {
  const CaptureId id = ++lastId_;
  switch_.start(id);
  if (auto error = addCapture(id, display_->name)) return error;
  OutputCapture& first = *captures_.at(id);
  connection_->waitUntil(
      [&] {
        const auto state = first.state();
        return state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED ||
               state == PW_STREAM_STATE_STREAMING;
      },
      deadline);
  const char* reason = nullptr;
  const auto state = first.state(&reason);
  if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
    return Error(pipewire::kErrorDomain, EIO,
                 std::string("The record stream failed") + (reason ? std::string(": ") + reason : ""));
  }
  if (state != PW_STREAM_STATE_PAUSED && state != PW_STREAM_STATE_STREAMING) {
    return connection_->failed() ? connection_->lastError("The record stream failed")
                                 : makeError(ETIMEDOUT, "The sound server did not make the record stream");
  }
  running_ = true;
  // The graph's changes while the stream was being linked went by unread.
  graphChanged();
  return std::nullopt;
}

// With the lock held: a capture of output, delivering as the others do.
std::optional<Error> PipeWireStream::addCapture(CaptureId id, const std::string& output) {
  auto capture = std::make_unique<OutputCapture>(
      *connection_, output, sampleRate_, channelCount_, id != switch_.current(), !switch_.paused(),
      audioMutex_,
      [this, id](const float* samples, size_t frames, Clock::time_point captured) {
        switch_.audio(id, samples, frames, captured);
      },
      [this] { pw_loop_signal_event(connection_->loop(), review_); });
  auto error = capture->connect();
  captures_[id] = std::move(capture);
  if (error) captures_.erase(id);
  return error;
}

// With the lock held.
OutputCapture* PipeWireStream::capture(std::optional<CaptureId> id) const {
  const auto found = id ? captures_.find(*id) : captures_.end();
  return found != captures_.end() ? found->second.get() : nullptr;
}

// With the lock held: the default output, or while the session manager names none that exists, the
// one recorded now, or else the first.
std::string PipeWireStream::followedOutput() const {
  if (graph_->hasOutput(graph_->defaultOutputName())) return graph_->defaultOutputName();
  const auto* latest = capture(switch_.incoming().value_or(switch_.current()));
  if (latest != nullptr && graph_->hasOutput(latest->output())) return latest->output();
  const auto outputs = graph_->outputs();
  return outputs.empty() ? std::string() : outputs.front().name;
}

// With the lock held: a capture of output beside the current one; the switch splices them at its
// first audio. It supersedes one still awaited.
void PipeWireStream::openIncoming(const std::string& output) {
  const CaptureId id = ++lastId_;
  if (const auto superseded = switch_.beginIncoming(id)) captures_.erase(*superseded);
  if (auto error = addCapture(id, output)) {
    switch_.dropIncoming();
    fail(*error);
    return;
  }
  switch_.opened(id);  // its audio is held from the first on
}

// Not on the loop thread.
void PipeWireStream::close() {
  if (!connectionOwner_) return;
  {
    PipeWireConnection::Lock lock(*connectionOwner_);
    connectionOwner_->onFailure(nullptr);
    connectionOwner_->onDone(nullptr);
    stopHeartbeat();
    captures_.clear();
    if (review_ != nullptr) pw_loop_destroy_source(connectionOwner_->loop(), review_);
    review_ = nullptr;
    graph_.reset();
  }
  connectionOwner_.reset();
  connection_ = nullptr;
}

void PipeWireStream::startHeartbeat() {
  heartbeat_ = pw_loop_add_timer(connection_->loop(), &PipeWireStream::heartbeat, this);
  if (heartbeat_ == nullptr) return;
  timespec value = timespecOf(heartbeatPeriod());
  pw_loop_update_timer(connection_->loop(), heartbeat_, &value, &value, false);
}

void PipeWireStream::stopHeartbeat() {
  if (heartbeat_ != nullptr) pw_loop_destroy_source(connection_->loop(), heartbeat_);
  heartbeat_ = nullptr;
}

// Loop thread: a daemon that stops answering (frozen, or cut off without the connection closing)
// would otherwise leave the capture waiting for audio forever.
void PipeWireStream::heartbeat(void* data, uint64_t) {
  auto* self = static_cast<PipeWireStream*>(data);
  if (self->outputsGone_ && self->running_ && !self->failure_) {
    self->fail(makeError(ENOENT, "No output is left to record"));
    return;
  }
  const auto now = Clock::now();
  if (self->pingSent_) {
    if (now - *self->pingSent_ >= serverTimeout()) {
      self->fail(makeError(ETIMEDOUT, "The sound server stopped answering"));
    }
    return;
  }
  self->pingSent_ = now;
  self->pingSeq_ = self->connection_->ping();
}

// Loop thread: a capture changed state or was retired; what was retired is destroyed here, outside
// the captures' callbacks.
void PipeWireStream::review(void* data, uint64_t) {
  auto* self = static_cast<PipeWireStream*>(data);
  for (const CaptureId id : std::exchange(self->retired_, {})) {
    if (id != self->switch_.current() && id != self->switch_.incoming()) self->captures_.erase(id);
  }
  self->graphChanged();
}

// Loop thread: the graph or a capture changed. The default output is followed by a capture of it
// beside the running one; a capture whose node the daemon ended (its output went away, or a mixer
// killed it) is followed by one of the default output; without any output left the recording
// ends. An output that was suspended and runs again leaves the streams linked to it silent, so a
// new capture takes over then.
void PipeWireStream::graphChanged() {
  if (!running_ || failure_ || !graph_) return;
  // A daemon that dies takes its outputs with it before its connection reports the loss, which
  // is then the reason: without outputs at the next heartbeat, none is left.
  outputsGone_ = graph_->outputs().empty();
  if (outputsGone_) return;
  const auto current = switch_.current();
  const auto incoming = switch_.incoming();
  auto* latest = capture(incoming.value_or(current));
  if (incoming && latest != nullptr && ended(*latest)) {
    if (failure_) return;
    captures_.erase(*incoming);
    switch_.dropIncoming();
    latest = capture(current);
  }
  auto* running = capture(current);
  const bool lost = running == nullptr || ended(*running);
  if (failure_) return;
  if (lost) switch_.lost(current);
  const auto output = followedOutput();
  if (output.empty()) return;
  const bool renew = latest != nullptr && !(lost && latest == running) && resumed(*latest);
  if (latest != nullptr && latest->output() == output && !(lost && latest == running) && !renew) return;
  openIncoming(output);
}

// With the lock held: whether the daemon ended the capture's node. Counted once per capture.
bool PipeWireStream::ended(OutputCapture& capture) {
  if (capture.ended) return true;
  const auto state = capture.state();
  const uint32_t node = capture.node();
  if (graph_->hasNode(node)) capture.nodeSeen = true;
  capture.ended = state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED ||
                  (capture.nodeSeen && !graph_->hasNode(node));
  if (!capture.ended) return false;
  // Its output is still there: a mixer killed it. A few times only.
  if (graph_->hasOutput(capture.output()) && ++reconnects_ > kReconnects) {
    fail(makeError(EIO, "The record stream was ended"));
  }
  return true;
}

// With the lock held: whether the capture's output ran again after a suspension, since the output
// ran for this capture (it wakes from suspension when the capture links to it).
bool PipeWireStream::resumed(OutputCapture& capture) {
  const auto linked = graph_->outputLinkedTo(capture.node());
  if (!linked) return false;
  if (linked->id != capture.linkedOutput || !capture.linkedRunning) {
    capture.linkedOutput = linked->id;
    capture.linkedResumptions = linked->resumptions;
    capture.linkedRunning = linked->state == PW_NODE_STATE_RUNNING;
    return false;
  }
  if (linked->resumptions == capture.linkedResumptions) return false;
  capture.linkedResumptions = linked->resumptions;
  return true;
}

void PipeWireStream::retire(CaptureId id) {
  retired_.push_back(id);
  pw_loop_signal_event(connection_->loop(), review_);
}

// Loop thread. Reports the failure once, after the audio captured before it.
void PipeWireStream::fail(const Error& error) {
  if (failure_) return;
  failure_ = error;
  connection_->signal();
  // Nothing is recorded any more: no other source may stand in for the outputs.
  captures_.clear();
  std::weak_ptr<PipeWireStream> weakSelf = weak_from_this();
  afterAudio([weakSelf, delegate = delegate_, error]() {
    auto self = weakSelf.lock();
    auto receiver = delegate.lock();
    if (self && receiver) receiver->stream(*self, error);
  });
}

}  // namespace platform::pipewire
