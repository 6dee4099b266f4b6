// The capture service on libpipewire: the outputs (Audio/Sink nodes) are the displays, and a
// stream records what the default output plays (stream.capture.sink). The session manager links
// the stream to the default output and moves it when the default changes or its output goes, so
// one stream follows the default on its own.
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <array>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "platform/capture/capture_clock.h"
#include "platform/capture/delivery_gate.h"
#include "platform/capture/frames.h"
#include "platform/capture/sample_batcher.h"
#include "platform/capture/stream_output.h"
#include "platform/capture_backend.h"
#include "platform/pipewire/connection.h"
#include "platform/pipewire/graph_watch.h"
#include "platform/screen_capture.h"
#include "platform/server_timeout.h"

namespace platform {
namespace {

using capture::Clock;
using capture::durationOf;
using capture::framesBetween;
using pipewire::GraphWatch;
using pipewire::makeError;
using pipewire::PipeWireConnection;

// Bounds every wait for the daemon, so that one that accepts but never answers cannot hang us.
Clock::duration serverTimeout() {
  static const auto timeout = platform::serverTimeout(std::chrono::seconds(5));
  return timeout;
}
// How often a running capture asks the daemon whether it still answers.
Clock::duration heartbeatPeriod() {
  return std::min<Clock::duration>(std::chrono::milliseconds(500), serverTimeout() / 4);
}
// The graph's period we ask for: short enough for the start watchdog's first buffer, for the
// cuts and for a stop, which waits for the period under way (21 ms at most); long enough to keep
// the wake-ups few. The graph may run shorter for other clients.
constexpr const char* kNodeLatency = "1024/48000";
// Audio that went by without reaching us is kept as silence, so that the file's length stays the
// time recorded: up to kMaxGap of it; by the graph's clock (where its position is no guide) from
// kMinGap on, shorter gaps being the clock's jitter.
constexpr auto kMinGap = std::chrono::milliseconds(10);
constexpr auto kMaxGap = std::chrono::seconds(1);
// A stop waits at most this long for the audio captured before it to arrive.
constexpr auto kDrainWait = std::chrono::milliseconds(300);
// Buffers of this many graph cycles may wait for the loop thread.
constexpr int kQueuedCycles = 32;
// A stream that the daemon ended (a mixer killed it) is made again this many times.
constexpr int kReconnects = 3;

// Runs on its own short-lived thread: blocking for the daemon must not hold a pool thread.
void queryContent(const ScreenCaptureService::ContentCompletion& completion) {
  Error error;
  auto connection = PipeWireConnection::connect(serverTimeout(), &error);
  if (!connection) {
    completion(nullptr, error);
    return;
  }
  std::vector<SCDisplayRef> displays;
  bool listed = false;
  {
    PipeWireConnection::Lock lock(*connection);
    auto watch = GraphWatch::start(*connection, nullptr, Clock::now() + serverTimeout(), &error);
    if (watch) {
      listed = true;
      for (const auto& output : watch->outputs()) {
        displays.push_back(std::make_shared<SCDisplay>(
            SCDisplay{output.name, output.description, output.name + ".monitor"}));
      }
      // The default output first; the others keep the daemon's order.
      std::stable_partition(displays.begin(), displays.end(), [&](const SCDisplayRef& display) {
        return display->name == watch->defaultOutputName();
      });
    }
  }
  connection.reset();
  if (!listed) {
    completion(nullptr, error);
    return;
  }
  completion(std::make_shared<SCShareableContent>(std::move(displays)), std::nullopt);
}

// One pw_stream on the default output, with its own connection. A pause keeps the stream running
// and each frame is delivered or not by the moment it was captured, so that a pause, a resume and
// a stop cut the audio where the requests came.
//
// Threads: start and stop run one at a time on control_; the stream's state and format callbacks,
// the graph's and the heartbeat run on the connection's loop thread, and what they share is guarded
// by the loop lock. The audio (process, on the loop thread too) keeps the clock and the gate under
// audioMutex_, so that start and stop meet it there; the output and the batch are guarded by
// outputMutex_. Lock order: the loop lock, audioMutex_, outputMutex_.
class PipeWireStream : public SCStream, public std::enable_shared_from_this<PipeWireStream> {
 public:
  PipeWireStream(const SCContentFilter& filter, const SCStreamConfiguration& configuration,
                 std::weak_ptr<SCStreamDelegate> delegate)
      : display_(filter.display()),
        sampleRate_(configuration.sampleRate()),
        channelCount_(configuration.channelCount()),
        delegate_(std::move(delegate)),
        control_(asio::make_strand(DispatchQueue::global().executor())),
        clock_(sampleRate_),
        batcher_(sampleRate_, channelCount_,
                 [this](const float* samples, size_t frames, Clock::time_point captured) {
                   post(samples, frames, captured);
                 }) {}

  ~PipeWireStream() override { close(); }

  bool addStreamOutput(std::weak_ptr<SCStreamOutput> output, SCStreamOutputType type,
                       DispatchQueue* sampleHandlerQueue, Error* error) override {
    std::lock_guard guard(outputMutex_);
    const auto refused = capture::registerOutput(output_, std::move(output), type, sampleHandlerQueue);
    if (refused && error != nullptr) *error = makeError(EINVAL, *refused);
    return !refused;
  }

  // A pause or resume takes effect at the moment of the call, not when its turn comes.
  void startCapture(Completion completion) override {
    asio::post(control_,
               [self = shared_from_this(), completion = std::move(completion), at = Clock::now()]() mutable {
                 auto error = self->start(at);
                 if (!completion) return;
                 DispatchQueue::global().async(
                     [completion = std::move(completion), error = std::move(error)]() { completion(error); });
               });
  }

  // The completion comes after the audio captured before the call has reached the output.
  void stopCapture(Completion completion) override {
    asio::post(control_,
               [self = shared_from_this(), completion = std::move(completion), at = Clock::now()]() mutable {
                 auto error = self->stop(at);
                 self->afterAudio([completion = std::move(completion), error = std::move(error)]() {
                   if (completion) completion(error);
                 });
               });
  }

 private:
  // --- control_ ---

  std::optional<Error> start(Clock::time_point at) {
    if (!connection_) return open();
    PipeWireConnection::Lock lock(*connection_);
    if (failure_) return *failure_;
    std::lock_guard audio(audioMutex_);
    gate_.set(true, at);
    return std::nullopt;
  }

  std::optional<Error> stop(Clock::time_point at) {
    if (!connection_) return std::nullopt;
    PipeWireConnection::Lock lock(*connection_);
    if (failure_) return *failure_;
    {
      std::lock_guard audio(audioMutex_);
      if (!gate_.set(false, at)) return std::nullopt;
    }
    // What was captured before the stop may still be on its way: at most a period of the graph.
    connection_->waitUntil(
        [&] {
          std::lock_guard audio(audioMutex_);
          return failure_ || (clock_.next() && *clock_.next() >= at);
        },
        Clock::now() + kDrainWait);
    return std::nullopt;
  }

  std::optional<Error> open() {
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
  // until the daemon made its node.
  std::optional<Error> connectStream(Clock::time_point deadline) {
    if (auto error = makeNode()) return error;
    const bool made = connection_->waitUntil(
        [&] {
          const auto state = pw_stream_get_state(stream_.get(), nullptr);
          return state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_PAUSED ||
                 state == PW_STREAM_STATE_STREAMING;
        },
        deadline);
    const char* reason = nullptr;
    if (pw_stream_get_state(stream_.get(), &reason) == PW_STREAM_STATE_ERROR) {
      return Error(pipewire::kErrorDomain, EIO,
                   std::string("The record stream failed: ") + (reason ? reason : ""));
    }
    if (!made) {
      return connection_->failed() ? connection_->lastError("The record stream failed")
                                   : makeError(ETIMEDOUT, "The sound server did not make the record stream");
    }
    running_ = true;
    return std::nullopt;
  }

  // With the lock held.
  void destroyStream() {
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
  bool hasOutput(const std::string& name) const {
    const auto outputs = graph_->outputs();
    return std::any_of(outputs.begin(), outputs.end(),
                       [&](const auto& output) { return output.name == name; });
  }

  // With the lock held: a new stream and its node, which the session manager links.
  std::optional<Error> makeNode() {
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
  std::optional<Error> connectNode() {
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
  void close() {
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

  // Runs work once the audio delivered so far has reached the output: what is gathered goes out,
  // and work follows it through the output's strand (on the global queue without an output).
  void afterAudio(std::function<void()> work) {
    std::lock_guard guard(outputMutex_);
    if (!output_) return DispatchQueue::global().async(std::move(work));
    batcher_.flush();
    asio::post(output_->strand, std::move(work));
  }

  // --- with the loop lock held ---

  void startHeartbeat() {
    heartbeat_ = pw_loop_add_timer(connection_->loop(), &PipeWireStream::heartbeat, this);
    if (heartbeat_ == nullptr) return;
    const auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(heartbeatPeriod()).count();
    timespec value{period / 1'000'000'000, period % 1'000'000'000};
    pw_loop_update_timer(connection_->loop(), heartbeat_, &value, &value, false);
  }

  void stopHeartbeat() {
    if (heartbeat_ != nullptr) pw_loop_destroy_source(connection_->loop(), heartbeat_);
    heartbeat_ = nullptr;
  }

  // Loop thread: a daemon that stops answering (frozen, or cut off without the connection closing)
  // would otherwise leave the capture waiting for audio forever.
  static void heartbeat(void* data, uint64_t) {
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

  static void streamStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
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
  void graphChanged() {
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

  void reconnect() {
    linkedOutput_ = SPA_ID_INVALID;
    linkedRunning_ = false;
    nodeSeen_ = false;
    if (auto error = makeNode()) fail(*error);
  }

  // Loop thread. Reports the failure once, after the audio captured before it.
  void fail(const Error& error) {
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

  // Loop thread: once the format is agreed, room for the buffers of kQueuedCycles cycles of the
  // graph. This thread is not a real-time one: on a busy machine it may run a few cycles late, and a
  // cycle that finds no free buffer loses its audio.
  static void paramChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<PipeWireStream*>(data);
    if (id != SPA_PARAM_Format || param == nullptr) return;
    uint8_t buffer[256];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(kQueuedCycles, 2, kQueuedCycles)))};
    pw_stream_update_params(self->stream_.get(), params, 1);
  }

  // Loop thread: every buffer the stream has, at the moments the graph's clock says. (The stream's
  // real-time data thread only queues them: run there, this work would take locks that non-real-time
  // threads hold, and a cycle it missed was seen lost under load.)
  static void process(void* data) {
    auto* self = static_cast<PipeWireStream*>(data);
    std::lock_guard audio(self->audioMutex_);
    pw_stream* stream = self->stream_.get();
    if (stream == nullptr) return;  // being destroyed
    pw_time time{};
    const bool timed = pw_stream_get_time_n(stream, &time, sizeof time) == 0 && time.now > 0;
    const auto frameBytes = static_cast<uint32_t>(sizeof(float) * static_cast<size_t>(self->channelCount_));
    std::array<pw_buffer*, kQueuedCycles> buffers{};
    size_t count = 0;
    size_t frames = 0;
    size_t newest = 0;  // frames of the last buffer
    while (count < buffers.size()) {
      pw_buffer* buffer = pw_stream_dequeue_buffer(stream);
      if (buffer == nullptr) break;
      buffers[count++] = buffer;
      const spa_data& first = buffer->buffer->datas[0];
      newest = first.data != nullptr && first.chunk != nullptr ? first.chunk->size / frameBytes : 0;
      frames += newest;
    }
    if (count == 0) return;  // the position tells nothing of buffers still to come
    // The newest buffer ends where the graph's clock stood at this cycle (less the delay to the
    // device, if any): no frame is stamped later than it reached us, so that a pause or a stop
    // asked for after a buffer arrived never leaves audio of that buffer behind it. The buffers
    // before it come from the cycles before.
    Clock::time_point end = Clock::now();
    if (timed) {
      int64_t delay = 0;
      if (time.rate.denom > 0) delay = time.delay * 1'000'000'000 * time.rate.num / time.rate.denom;
      end = std::min(end, Clock::time_point(std::chrono::nanoseconds(time.now - delay)));
    }
    std::optional<size_t> unseen = timed ? self->unseenFrames(time, frames, newest) : std::nullopt;
    // Each buffer's last frame, by the graph's clock.
    Clock::time_point captured = end - self->lengthOf(frames);
    for (size_t i = 0; i < count; ++i) {
      const spa_data& first = buffers[i]->buffer->datas[0];
      if (first.data != nullptr && first.chunk != nullptr && !self->failed_) {
        const uint32_t offset = std::min(first.chunk->offset, first.maxsize);
        const uint32_t size = std::min(first.chunk->size, first.maxsize - offset);
        const size_t n = size / frameBytes;
        if (n > 0) {
          captured += self->lengthOf(n);
          self->received(reinterpret_cast<const float*>(static_cast<const uint8_t*>(first.data) + offset), n,
                         captured, std::exchange(unseen, size_t{0}));
        }
      }
      pw_stream_queue_buffer(stream, buffers[i]);
    }
    self->connection_->signal();  // a stop waits for this audio
  }

  // Loop thread: how many frames the graph's position says went by, unseen, before this callback's
  // buffers (a cycle whose audio did not reach us: this process was late, or the stream was being
  // moved); none when the position is no guide (the first buffers; another output's clock after a
  // move, or a gap longer than kMaxGap).
  std::optional<size_t> unseenFrames(const pw_time& time, size_t frames, size_t newest) {
    std::optional<size_t> result;
    if (time.rate.num > 0 && time.rate.denom > 0) {
      const double framesPerTick = static_cast<double>(sampleRate_) * time.rate.num / time.rate.denom;
      if (lastTicks_) {
        const double expected = static_cast<double>(*lastTicks_) +
                                static_cast<double>(lastNewest_ + frames - newest) / framesPerTick;
        const double missed = (static_cast<double>(time.ticks) - expected) * framesPerTick;
        const double longest =
            std::chrono::duration<double>(kMaxGap).count() * static_cast<double>(sampleRate_);
        if (missed > -1 && missed <= longest) result = static_cast<size_t>(std::max(0.0, std::round(missed)));
      }
      lastTicks_ = time.ticks;
      lastNewest_ = newest;
    }
    return result;
  }

  // Loop thread: frames whose last one the graph's clock puts at `arrival`. What went by unseen
  // before them (by the graph's position, or else by its clock) is filled with silence first, so that
  // the file's length stays the time recorded; then the pauses and resumes cut them.
  void received(const float* samples, size_t frames, Clock::time_point arrival,
                std::optional<size_t> unseen) {
    if (const auto next = clock_.next()) {
      const auto first = arrival - lengthOf(frames);
      size_t missing = unseen.value_or(0);
      if (!unseen && first - *next >= kMinGap && first - *next <= kMaxGap) {
        missing = framesBetween(*next, first, sampleRate_);
      }
      if (missing > 0) {
        silence_.assign(missing * static_cast<size_t>(channelCount_), 0.0f);
        cut(silence_.data(), missing, first);
      }
    }
    cut(samples, frames, arrival);
  }

  void cut(const float* samples, size_t frames, Clock::time_point arrival) {
    const auto first = clock_.place(frames, arrival).first;
    const auto channels = static_cast<size_t>(channelCount_);
    gate_.cut(first, frames, sampleRate_, [&](size_t begin, size_t end, Clock::time_point captured) {
      std::lock_guard guard(outputMutex_);
      if (output_) batcher_.add(samples + begin * channels, end - begin, captured);
    });
  }

  // With outputMutex_ held and an output: hands a sample buffer to it on its strand.
  void post(const float* samples, size_t frames, Clock::time_point captured) {
    const auto pts = std::chrono::duration_cast<std::chrono::nanoseconds>(captured.time_since_epoch());
    auto buffer =
        makeAudioSampleBuffer(samples, frames, static_cast<double>(sampleRate_),
                              static_cast<uint32_t>(channelCount_), CMTimeMake(pts.count(), 1'000'000'000));
    if (!buffer) return;
    std::weak_ptr<PipeWireStream> weakSelf = weak_from_this();
    asio::post(output_->strand, [weakSelf, receiver = output_->receiver, buffer = std::move(buffer)]() {
      auto self = weakSelf.lock();
      auto output = receiver.lock();
      if (self && output) output->stream(*self, buffer, SCStreamOutputType::audio);
    });
  }

  Clock::duration lengthOf(size_t frames) const { return durationOf(frames, sampleRate_); }

  const SCDisplayRef display_;
  const int64_t sampleRate_;
  const int64_t channelCount_;
  const std::weak_ptr<SCStreamDelegate> delegate_;
  asio::strand<DispatchQueue::Executor> control_;

  std::mutex outputMutex_;
  std::optional<capture::StreamOutput> output_;  // guarded by outputMutex_
  std::mutex audioMutex_;
  capture::CaptureClock clock_;       // guarded by audioMutex_
  capture::DeliveryGate gate_{true};  // guarded by audioMutex_
  capture::SampleBatcher batcher_;    // guarded by outputMutex_

  // Set by open() and close() on control_; the rest is guarded by the loop lock.
  std::unique_ptr<PipeWireConnection> connectionOwner_;
  PipeWireConnection* connection_ = nullptr;
  std::unique_ptr<GraphWatch> graph_;
  pipewire::StreamPtr stream_;  // written with audioMutex_ held too
  spa_hook streamListener_{};
  spa_source* heartbeat_ = nullptr;
  std::optional<Clock::time_point> pingSent_;  // the answer still awaited
  int pingSeq_ = 0;
  bool running_ = false;  // the stream was made
  int reconnects_ = 0;
  bool reconnectPending_ = false;
  uint32_t linkedOutput_ = SPA_ID_INVALID;
  uint64_t linkedResumptions_ = 0;
  bool linkedRunning_ = false;
  bool nodeSeen_ = false;     // the graph showed the stream's node
  bool outputsGone_ = false;  // the graph showed no output
  std::optional<Error> failure_;
  std::atomic<bool> failed_{false};    // failure_ is set, for the data thread
  std::vector<float> silence_;         // guarded by audioMutex_: a gap's, keeps its capacity
  std::optional<uint64_t> lastTicks_;  // guarded by audioMutex_: the graph's position at the last
                                       // callback's newest buffer
  size_t lastNewest_ = 0;              // guarded by audioMutex_: and that buffer's frames
};

class PipeWireScreenCaptureService : public ScreenCaptureService {
 public:
  void getShareableContent(bool, bool, ContentCompletion completion) override {
    std::thread([completion = std::move(completion)]() { queryContent(completion); }).detach();
  }

  SCStreamRef makeStream(const SCContentFilter& filter, const SCStreamConfiguration& configuration,
                         std::weak_ptr<SCStreamDelegate> delegate) override {
    return std::make_shared<PipeWireStream>(filter, configuration, std::move(delegate));
  }
};

}  // namespace

ScreenCaptureService& pipewireCaptureService() {
  // Never destroyed: the process may end from any thread while a query runs.
  static auto* service = new PipeWireScreenCaptureService();
  return *service;
}

}  // namespace platform
