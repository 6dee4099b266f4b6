// A record stream pinned to one output (see node_capture.h): its node, and its audio path: the
// buffers taken into a ring on the data thread, then on the loop thread stamped by the graph's
// clock, gaps kept as silence.
#include "platform/pipewire/node_capture.h"

#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <thread>

#include "platform/capture/timings.h"

namespace platform::pipewire {
namespace {

using capture::framesBetween;
namespace timings = capture::timings;

// Buffers the stream keeps: the data thread hands each one back at once.
constexpr int kQueuedCycles = 8;
// The ring from the data thread holds at least this much audio (1.4 s at 48 kHz in two channels,
// 512 KiB) and this many cycles (1.4 s of the shortest, 256 frames) for the loop thread: far more
// than a loaded machine was seen to keep that thread waiting (0.17 s).
constexpr size_t kRingSeconds = 1;
constexpr size_t kRingChunks = 256;

}  // namespace

NodeCapture::NodeCapture(PipeWireConnection& connection, std::optional<std::string> monitorOf,
                         int64_t sampleRate, int64_t channelCount, bool joining, std::mutex& audioMutex,
                         Audio audio, std::function<void()> changed, bool input)
    : connection_(connection),
      monitorOf_(std::move(monitorOf)),
      input_(input),
      sampleRate_(sampleRate),
      channelCount_(channelCount),
      audioMutex_(audioMutex),
      audio_(std::move(audio)),
      changed_(std::move(changed)),
      samples_(static_cast<size_t>(std::max<int64_t>(sampleRate, 1) * std::max<int64_t>(channelCount, 1)) *
               kRingSeconds),
      chunks_(kRingChunks),
      clock_(sampleRate_, capture::CaptureClock::Arrivals::byServerClock) {
  if (joining) joining_.emplace(sampleRate_, channelCount_);
}

NodeCapture::~NodeCapture() {
  if (stream_) {
    // Its data thread calls nothing of ours once it is disconnected; what it did before is seen
    // once it has left process().
    live_.store(false, std::memory_order_release);
    pw_stream_disconnect(stream_.get());
    while (inProcess_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    spa_hook_remove(&listener_);
    stream_.reset();
  }
  if (drainEvent_ != nullptr) pw_loop_destroy_source(connection_.loop(), drainEvent_);
}

std::optional<Error> NodeCapture::connect() {
  pw_properties* properties =
      pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE,
                        "Production", PW_KEY_NODE_NAME, "system-audio-recorder", PW_KEY_NODE_LATENCY,
                        timings::kGraphPeriod, PW_KEY_APP_NAME, "system-audio-recorder", nullptr);
  if (monitorOf_) {
    // The output's monitor and nothing else: capture.sink never routes to an input, and the session
    // manager neither moves the node when the default output changes nor to another output when
    // this one goes (it ends the node instead). An input likewise: that one, never another.
    if (!input_) pw_properties_set(properties, PW_KEY_STREAM_CAPTURE_SINK, "true");
    pw_properties_set(properties, PW_KEY_TARGET_OBJECT, monitorOf_->c_str());
    pw_properties_set(properties, PW_KEY_NODE_DONT_RECONNECT, "true");
  } else {
    // The session manager would link it to a monitor, never to another stream: its owner does.
    pw_properties_set(properties, PW_KEY_NODE_AUTOCONNECT, "false");
  }
  drainEvent_ = pw_loop_add_event(connection_.loop(), &NodeCapture::drain, this);
  if (drainEvent_ == nullptr) return makeError(errno, "Cannot watch the record stream");
  pw_stream* stream = pw_stream_new(connection_.core(), "system audio", properties);
  if (stream == nullptr) return makeError(errno, "Cannot create the record stream");
  stream_.reset(stream);
  static const pw_stream_events events = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = &NodeCapture::stateChanged;
    events.process = &NodeCapture::process;
    events.param_changed = &NodeCapture::paramChanged;
    return events;
  }();
  pw_stream_add_listener(stream, &listener_, &events, this);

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
  const auto flags = static_cast<pw_stream_flags>((monitorOf_ ? PW_STREAM_FLAG_AUTOCONNECT : 0) |
                                                  PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
  live_.store(true, std::memory_order_release);  // all the data thread reads is set
  const int result = pw_stream_connect(stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1);
  if (result < 0) return makeError(result, "Cannot connect the record stream");
  return std::nullopt;
}

pw_stream_state NodeCapture::state(const char** error) const {
  return stream_ ? pw_stream_get_state(stream_.get(), error) : PW_STREAM_STATE_UNCONNECTED;
}

uint32_t NodeCapture::node() const { return stream_ ? pw_stream_get_node_id(stream_.get()) : SPA_ID_INVALID; }

void NodeCapture::stateChanged(void* data, pw_stream_state, pw_stream_state, const char*) {
  auto* self = static_cast<NodeCapture*>(data);
  self->connection_.signal();
  if (self->changed_) self->changed_();
}

// Loop thread: once the format is agreed, the buffers the stream keeps.
void NodeCapture::paramChanged(void* data, uint32_t id, const spa_pod* param) {
  auto* self = static_cast<NodeCapture*>(data);
  if (id != SPA_PARAM_Format || param == nullptr) return;
  uint8_t buffer[256];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(kQueuedCycles, 2, kQueuedCycles)))};
  pw_stream_update_params(self->stream_.get(), params, 1);
}

// The stream's real-time data thread, every cycle: the buffers' audio goes to the ring, and the
// buffers straight back to the stream, so that a cycle never finds the stream without a free
// buffer, however late our own threads run; the loop thread takes it from there (drain). No lock,
// no allocation. When the ring is full the audio is dropped, and the graph's position tells the
// loop thread how much went by.
void NodeCapture::process(void* data) {
  auto* self = static_cast<NodeCapture*>(data);
  const InProcess entered(*self);
  if (!self->live_.load(std::memory_order_acquire)) return;
  pw_stream* stream = self->stream_.get();
  Chunk chunk{};
  chunk.arrival = Clock::now();
  pw_time time{};
  chunk.timed = pw_stream_get_time_n(stream, &time, sizeof time) == 0 && time.now > 0;
  chunk.now = time.now;
  chunk.rate = time.rate;
  chunk.ticks = time.ticks;
  chunk.delay = time.delay;
  const auto channels = static_cast<size_t>(self->channelCount_);
  const size_t frameBytes = sizeof(float) * channels;
  std::array<pw_buffer*, kQueuedCycles> buffers{};
  std::array<std::pair<const float*, size_t>, kQueuedCycles> audio{};  // each buffer's samples, frames
  size_t count = 0;
  while (count < buffers.size()) {
    pw_buffer* buffer = pw_stream_dequeue_buffer(stream);
    if (buffer == nullptr) break;
    const spa_data& first = buffer->buffer->datas[0];
    if (first.data != nullptr && first.chunk != nullptr) {
      const uint32_t offset = std::min(first.chunk->offset, first.maxsize);
      const uint32_t size = std::min(first.chunk->size, first.maxsize - offset);
      audio[count] = {reinterpret_cast<const float*>(static_cast<const uint8_t*>(first.data) + offset),
                      size / frameBytes};
    }
    chunk.frames += audio[count].second;
    chunk.newest = audio[count].second;
    buffers[count++] = buffer;
  }
  const bool fits = self->chunks_.writable() > 0 && self->samples_.writable() >= chunk.frames * channels;
  for (size_t i = 0; i < count; ++i) {
    if (fits) self->samples_.write(audio[i].first, audio[i].second * channels);
    pw_stream_queue_buffer(stream, buffers[i]);
  }
  if (chunk.frames == 0 || !fits) return;  // nothing, or dropped
  self->chunks_.write(&chunk, 1);
  pw_loop_signal_event(self->connection_.loop(), self->drainEvent_);
}

// Loop thread: the chunks the data thread took, at the moments the graph's clock says.
void NodeCapture::drain(void* data, uint64_t) {
  auto* self = static_cast<NodeCapture*>(data);
  std::lock_guard audio(self->audioMutex_);
  const auto channels = static_cast<size_t>(self->channelCount_);
  for (size_t ready = self->chunks_.readable(); ready > 0; --ready) {
    Chunk chunk{};
    self->chunks_.read(&chunk, 1);
    self->drained_.resize(chunk.frames * channels);
    self->samples_.read(self->drained_.data(), self->drained_.size());
    // The newest buffer ends where the graph's clock stood at its cycle (less the delay to the
    // device, if any): no frame is stamped later than it reached us, so that a pause or a stop
    // asked for after a buffer arrived never leaves audio of that buffer behind it. The buffers
    // before it come from the cycles before.
    Clock::time_point end = chunk.arrival;
    std::optional<size_t> unseen;
    if (chunk.timed) {
      int64_t delay = 0;
      if (chunk.rate.denom > 0) delay = chunk.delay * 1'000'000'000 * chunk.rate.num / chunk.rate.denom;
      end = std::min(end, Clock::time_point(std::chrono::nanoseconds(chunk.now - delay)));
      unseen = self->unseenFrames(chunk.rate, chunk.ticks, chunk.frames, chunk.newest);
    }
    self->received(self->drained_.data(), chunk.frames, end, unseen);
  }
  self->connection_.signal();  // a stop waits for this audio
}

// Loop thread: how many frames the graph's position says went by, unseen, before this callback's
// newest buffer (cycles whose audio did not reach us: the ring was full), and were not
// counted yet; none when the position is no guide (the first buffers, or a jump beyond
// timings::kMaxStall either way, after which it counts afresh). Counted over the whole capture, since the
// position read may stand a cycle behind the buffers taken (a cycle may end between the two reads): such a
// lag reads as audio ahead of the position, and is made up at the next callback, where a count
// from one callback to the next would take it for a lost cycle.
std::optional<size_t> NodeCapture::unseenFrames(spa_fraction rate, uint64_t ticks, size_t frames,
                                                size_t newest) {
  if (rate.num <= 0 || rate.denom <= 0) return std::nullopt;
  const double framesPerTick = static_cast<double>(sampleRate_) * rate.num / rate.denom;
  const double position = static_cast<double>(ticks) * framesPerTick;  // at the newest buffer
  const auto before = static_cast<double>(receivedFrames_ + frames - newest);
  receivedFrames_ += frames;
  const double unseen = basePosition_ ? position - *basePosition_ - before - filledFrames_ : 0;
  const double longest =
      std::chrono::duration<double>(timings::kMaxStall).count() * static_cast<double>(sampleRate_);
  if (!basePosition_ || std::abs(unseen) > longest) {
    basePosition_ = position - before;
    filledFrames_ = 0;
    return std::nullopt;
  }
  if (unseen < 1) return 0;
  const auto missing = static_cast<size_t>(std::round(unseen));
  filledFrames_ += static_cast<double>(missing);
  return missing;
}

// Loop thread: frames whose last one the graph's clock puts at `arrival`. What went by unseen
// before them (by the graph's position, or else by its clock; the ring was full, or this process was
// held still) is filled with silence first, so that the file's length stays the time recorded: up
// to timings::kMaxStall of it, by the clock from timings::kMinArrivalGap on. A longer jump of the
// position or the clock is the graph's own (its driver changed), not time that went by.
void NodeCapture::received(const float* samples, size_t frames, Clock::time_point arrival,
                           std::optional<size_t> unseen) {
  if (joining_) {
    switch (joining_->add(samples, frames, arrival, unseen)) {
      case capture::JoiningAudio::Step::held:
        return;
      case capture::JoiningAudio::Step::released: {
        const auto& audio = joining_->released();
        place(audio.data(), audio.size() / static_cast<size_t>(channelCount_), joining_->releasedEnd());
        joining_.reset();
        return;
      }
      case capture::JoiningAudio::Step::passed:
        joining_.reset();
        break;
    }
  }
  if (const auto next = clock_.next()) {
    const auto first = arrival - lengthOf(frames);
    size_t missing = unseen.value_or(0);
    if (!unseen && first - *next >= timings::kMinArrivalGap && first - *next <= timings::kMaxStall) {
      missing = framesBetween(*next, first, sampleRate_);
    }
    const size_t piece = capture::framesWithin(timings::kSilencePiece, sampleRate_);
    silence_.assign(std::min(missing, piece) * static_cast<size_t>(channelCount_), 0.0f);
    for (size_t left = missing; left > 0;) {
      const size_t frames = std::min(left, piece);
      left -= frames;
      place(silence_.data(), frames, first - lengthOf(left));
    }
  }
  place(samples, frames, arrival);
}

void NodeCapture::place(const float* samples, size_t frames, Clock::time_point arrival) {
  audio_(samples, frames, clock_.place(frames, arrival).first);
}

}  // namespace platform::pipewire
