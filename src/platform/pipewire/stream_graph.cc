// The capture stream's connection and graph (see stream.h): the stream made and linked, made again
// when the daemon ends it or its output resumes from suspension, the heartbeat, and the failure
// when the daemon goes, stops answering or has no output left.
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>

#include "platform/pipewire/stream.h"

namespace platform::pipewire {
namespace {

using Clock = capture::Clock;

// How often a running capture asks the daemon whether it still answers.
Clock::duration heartbeatPeriod() {
  return std::min<Clock::duration>(std::chrono::milliseconds(500), serverTimeout() / 4);
}
// The graph's period we ask for: short enough for the start watchdog's first buffer, for the
// cuts and for a stop, which waits for the period under way (43 ms at most); long enough to keep
// the wake-ups few: on a loaded machine the daemon and every player must meet each period. The
// graph may run shorter for other clients.
constexpr const char* kNodeLatency = "2048/48000";
// A stream that the daemon ended (a mixer killed it) is made again this many times.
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
    } else if (!hasOutput(display_ ? display_->name : "")) {
      // The output went away between the content query and the start.
      failed = makeError(ENOENT, "The output to record is gone");
    } else if (auto refused = connectStream(deadline)) {
      failed = refused;
    } else {
      connection->onFailure([this](const Error& lost) { fail(lost); });
      connection->onDone([this](int seq) {
        if (seq >= pingSeq_) pingSent_.reset();
      });
      startHeartbeat();
    }
    if (failed) {
      destroyStream();
      graph_.reset();
      connection_ = nullptr;
    }
  }
  // A refused stream starts afresh next time; the loop thread is stopped without the lock.
  if (failed) return failed;
  connectionOwner_ = std::move(connection);
  return std::nullopt;
}

// With the lock held: a new stream, linked by the session manager to the default output; waits
// until the daemon made its node and, as long as the deadline allows, until the session manager
// linked it: on a loaded machine the link can take longer than the start's wait for the first
// audio, which counts from here. A node still unlinked at the deadline is left to that wait.
std::optional<Error> PipeWireStream::connectStream(Clock::time_point deadline) {
  if (auto error = makeNode()) return error;
  connection_->waitUntil(
      [&] {
        const auto state = pw_stream_get_state(stream_.get(), nullptr);
        return state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_STREAMING;
      },
      deadline);
  const char* reason = nullptr;
  const auto state = pw_stream_get_state(stream_.get(), &reason);
  if (state == PW_STREAM_STATE_ERROR) {
    return Error(pipewire::kErrorDomain, EIO,
                 std::string("The record stream failed: ") + (reason ? reason : ""));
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

// With the lock held.
void PipeWireStream::destroyStream() {
  if (!stream_) return;
  pw_stream* stream = nullptr;
  {
    std::lock_guard audio(audioMutex_);
    stream = stream_.release();
  }
  spa_hook_remove(&streamListener_);  // its state changes are ours
  pw_stream_disconnect(stream);
  pw_stream_destroy(stream);
}

// With the lock held.
bool PipeWireStream::hasOutput(const std::string& name) const {
  const auto outputs = graph_->outputs();
  return std::any_of(outputs.begin(), outputs.end(), [&](const auto& output) { return output.name == name; });
}

// With the lock held: a new stream and its node, which the session manager links.
std::optional<Error> PipeWireStream::makeNode() {
  destroyStream();
  // A target of our own would pin the stream to one output: the session manager's routing
  // follows the default. capture.sink makes it route to outputs only, never to an input.
  pw_properties* properties = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Production",
      PW_KEY_STREAM_CAPTURE_SINK, "true", PW_KEY_NODE_NAME, "system-audio-recorder", PW_KEY_NODE_LATENCY,
      kNodeLatency, PW_KEY_APP_NAME, "system-audio-recorder", nullptr);
  pw_stream* stream = pw_stream_new(connection_->core(), "system audio", properties);
  {
    std::lock_guard audio(audioMutex_);
    stream_.reset(stream);
  }
  if (!stream_) return makeError(errno, "Cannot create the record stream");
  static const pw_stream_events events = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = &PipeWireStream::streamStateChanged;
    events.process = &PipeWireStream::process;
    events.param_changed = &PipeWireStream::paramChanged;
    return events;
  }();
  pw_stream_add_listener(stream_.get(), &streamListener_, &events, this);
  return connectNode();
}

// With the lock held.
std::optional<Error> PipeWireStream::connectNode() {
  uint8_t buffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = static_cast<uint32_t>(sampleRate_);
  info.channels = static_cast<uint32_t>(channelCount_);
  if (channelCount_ == 2) {
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
  } else if (channelCount_ == 1) {
    info.position[0] = SPA_AUDIO_CHANNEL_MONO;
  } else {
    info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
  }
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
  const int result = pw_stream_connect(stream_.get(), PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1);
  if (result < 0) return makeError(result, "Cannot connect the record stream");
  return std::nullopt;
}

// Not on the loop thread.
void PipeWireStream::close() {
  if (!connectionOwner_) return;
  {
    PipeWireConnection::Lock lock(*connectionOwner_);
    connectionOwner_->onFailure(nullptr);
    connectionOwner_->onDone(nullptr);
    stopHeartbeat();
    destroyStream();
    graph_.reset();
  }
  connectionOwner_.reset();
  connection_ = nullptr;
}

void PipeWireStream::startHeartbeat() {
  heartbeat_ = pw_loop_add_timer(connection_->loop(), &PipeWireStream::heartbeat, this);
  if (heartbeat_ == nullptr) return;
  const auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(heartbeatPeriod()).count();
  timespec value{period / 1'000'000'000, period % 1'000'000'000};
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
  if (self->reconnectPending_) self->graphChanged();
}

void PipeWireStream::streamStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
  auto* self = static_cast<PipeWireStream*>(data);
  self->connection_->signal();
  if (!self->running_ || self->failure_) return;
  if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
    // The daemon ended the stream (its node was destroyed): a new one takes over, a few times.
    if (!self->connection_->failed()) self->reconnectPending_ = true;
  }
}

// Loop thread: the graph changed. A stream whose output went away is moved by the session manager;
// without any output left the recording ends. An output that was suspended and runs again leaves
// the streams linked to it silent, so a new stream takes over then.
void PipeWireStream::graphChanged() {
  if (!running_ || failure_ || !graph_) return;
  // A daemon that dies takes its outputs with it before its connection reports the loss, which
  // is then the reason: without outputs at the next heartbeat, none is left.
  outputsGone_ = graph_->outputs().empty();
  if (outputsGone_) return;
  const uint32_t node = pw_stream_get_node_id(stream_.get());
  if (graph_->hasNode(node)) {
    nodeSeen_ = true;
  } else if (nodeSeen_) {
    reconnectPending_ = true;  // the daemon destroyed it (a mixer killed it)
  }
  if (reconnectPending_) {
    reconnectPending_ = false;
    if (reconnects_++ < kReconnects) {
      reconnect();
    } else {
      fail(makeError(EIO, "The record stream was ended"));
    }
    return;
  }
  const auto linked = graph_->outputLinkedTo(node);
  if (!linked) return;
  // Counted from when the output runs for us: it wakes from suspension when we link to it.
  if (linked->id != linkedOutput_ || !linkedRunning_) {
    linkedOutput_ = linked->id;
    linkedResumptions_ = linked->resumptions;
    linkedRunning_ = linked->state == PW_NODE_STATE_RUNNING;
  } else if (linked->resumptions != linkedResumptions_) {
    linkedResumptions_ = linked->resumptions;
    reconnect();
  }
}

void PipeWireStream::reconnect() {
  linkedOutput_ = SPA_ID_INVALID;
  linkedRunning_ = false;
  nodeSeen_ = false;
  if (auto error = makeNode()) fail(*error);
}

// Loop thread. Reports the failure once, after the audio captured before it.
void PipeWireStream::fail(const Error& error) {
  if (failure_) return;
  failure_ = error;
  failed_ = true;
  connection_->signal();
  // Nothing is recorded any more: no other source may stand in for the outputs.
  destroyStream();
  std::weak_ptr<PipeWireStream> weakSelf = weak_from_this();
  afterAudio([weakSelf, delegate = delegate_, error]() {
    auto self = weakSelf.lock();
    auto receiver = delegate.lock();
    if (self && receiver) receiver->stream(*self, error);
  });
}

}  // namespace platform::pipewire
