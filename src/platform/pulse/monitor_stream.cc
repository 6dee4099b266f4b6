#include "platform/pulse/monitor_stream.h"

#include <algorithm>

#include "platform/capture/timings.h"

namespace platform::pulse {
namespace {

using Clock = MonitorStream::Clock;

namespace timings = capture::timings;

pa_usec_t usecOf(std::chrono::milliseconds duration) {
  return static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(duration).count());
}

// The formats this process converts itself; others the server converts to float.
std::optional<capture::SampleFormat> convertible(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_S16LE:
      return capture::SampleFormat::s16le;
    case PA_SAMPLE_S24LE:
      return capture::SampleFormat::s24le;
    case PA_SAMPLE_S24_32LE:
      return capture::SampleFormat::s24_32le;
    case PA_SAMPLE_S32LE:
      return capture::SampleFormat::s32le;
    case PA_SAMPLE_FLOAT32LE:
      return capture::SampleFormat::float32le;
    default:
      return std::nullopt;
  }
}

}  // namespace

MonitorStream::MonitorStream(std::shared_ptr<PulseConnection> connection, std::string sinkName,
                             std::string monitorName, int64_t sampleRate, int64_t channelCount,
                             AudioHandler onAudio, FailureHandler onFailure,
                             ServerChangeHandler onServerChange, std::optional<uint32_t> sinkInput)
    : given_(std::move(connection)),
      sinkName_(std::move(sinkName)),
      monitorName_(std::move(monitorName)),
      sinkInput_(sinkInput),
      sampleRate_(sampleRate),
      channelCount_(channelCount),
      onAudio_(std::move(onAudio)),
      onFailure_(std::move(onFailure)),
      onServerChange_(std::move(onServerChange)),
      clock_(sampleRate),
      filler_(sampleRate, channelCount,
              [this](const float* samples, size_t frames, Clock::time_point first) {
                deliver(samples, frames, first);
              }),
      steadyFragmentUsec_(usecOf(timings::kPulseSteadyFragment)) {}

std::optional<Error> MonitorStream::open() {
  if (monitorName_.empty()) {
    return makeError(PA_ERR_INVALID, "The filter names no output");
  }
  if (sampleRate_ <= 0 || sampleRate_ > PA_RATE_MAX || channelCount_ <= 0 ||
      channelCount_ > PA_CHANNELS_MAX) {
    return makeError(PA_ERR_INVALID, "Unsupported sample rate or channel count");
  }
  auto connection = given_;
  if (!connection) {
    Error connectError(kErrorDomain, PA_OK, "");
    connection = PulseConnection::connect(true, serverTimeout(), &connectError);
    if (!connection) return connectError;
  }
  std::optional<Error> error;
  {
    PulseConnection::Lock lock(*connection);
    connection_ = connection.get();
    enter(State::connecting);
    connection_->onFailure(this, [this](const Error& failure) { fail(failure); });
    error = connectStream();
    if (error) {
      release();
      enter(State::idle);
    }
  }
  // A refused stream starts afresh next time; a connection of its own stops its mainloop thread
  // without the lock.
  if (!error) connectionOwner_ = std::move(connection);
  return error;
}

// With the lock held: nothing of this stream is left on the connection.
void MonitorStream::release() {
  connection_->onFailure(this, nullptr);
  if (onServerChange_) pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
  wake_.reset();
  stream_.reset();
  connection_ = nullptr;
}

MonitorStream::State MonitorStream::state() const {
  std::lock_guard guard(stateMutex_);
  return state_;
}

void MonitorStream::drain(Clock::time_point until) {
  if (!connectionOwner_) return;
  PulseConnection::Lock lock(*connectionOwner_);
  if (!clock_.next()) return;  // nothing was captured yet
  draining_ = true;
  connection_->waitUntil(
      [&] {
        const State current = state();
        return current != State::running || (clock_.next() && *clock_.next() >= until);
      },
      Clock::now() + timings::kDrainWait);
  draining_ = false;
  filler_.flush();
}

void MonitorStream::ping(std::function<void()> answered) {
  if (!connectionOwner_) return;
  PulseConnection::Lock lock(*connectionOwner_);
  connectionOwner_->ping(std::move(answered));
}

void MonitorStream::close() {
  if (!connectionOwner_) {
    enter(State::closed);
    return;
  }
  {
    PulseConnection::Lock lock(*connectionOwner_);
    enter(State::closed);
    release();
  }
  connectionOwner_.reset();
}

void MonitorStream::enter(State next) {
  State previous;
  {
    std::lock_guard guard(stateMutex_);
    previous = state_;
    if (previous == State::closed || (previous == State::failed && next != State::closed)) return;
    state_ = next;
  }
  if (next == State::failed && previous == State::running && failure_) {
    onFailure_(*failure_);
  }
}

std::optional<Error> MonitorStream::connectStream() {
  const auto deadline = Clock::now() + serverTimeout();
  // The monitor's own sample format costs the server no conversion; this process converts.
  pa_sample_spec spec{monitorFormat(deadline), static_cast<uint32_t>(sampleRate_),
                      static_cast<uint8_t>(channelCount_)};
  pa_channel_map map;
  pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
  stream_.reset(pa_stream_new(connection_->context(), "system audio", &spec, &map));
  if (!stream_) return connection_->lastError("Cannot create the record stream");
  converter_.emplace(*convertible(spec.format), spec.channels);
  pa_stream_set_state_callback(stream_.get(), &MonitorStream::streamStateChanged, this);
  pa_stream_set_read_callback(stream_.get(), &MonitorStream::readable, this);
  if (sinkInput_ && pa_stream_set_monitor_stream(stream_.get(), *sinkInput_) < 0) {
    return connection_->lastError("Cannot record the application's stream");
  }

  pa_buffer_attr attributes;
  attributes.maxlength = static_cast<uint32_t>(-1);
  attributes.tlength = static_cast<uint32_t>(-1);
  attributes.prebuf = static_cast<uint32_t>(-1);
  attributes.minreq = static_cast<uint32_t>(-1);
  attributes.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(usecOf(timings::kPulseFragment), &spec));
  // DONT_MOVE: a vanished output must end the capture, not turn into another source's recording.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                                                    PA_STREAM_START_UNMUTED);
  if (auto error =
          connectRecordStream(*connection_, stream_.get(), monitorName_, &attributes, flags, deadline)) {
    return error;
  }
  const char* device = pa_stream_get_device_name(stream_.get());
  if (device == nullptr || monitorName_ != device) {
    return makeError(PA_ERR_NOENTITY, "The sound server recorded another source");
  }
  setFullVolume();
  wake_ = std::make_unique<IdleOutputWake>(
      connection_->context(), sinkName_, pa_stream_get_index(stream_.get()), [this](bool pipewire) {
        if (pipewire) steadyFragmentUsec_ = usecOf(timings::kPipeWirePulseSteadyFragment);
      });
  listenToServer();
  enter(State::running);
  return std::nullopt;
}

// This connection hears of the server's changes as well: a second ear beside the output watch's
// connection, which PipeWire may leave deaf.
void MonitorStream::listenToServer() {
  if (!onServerChange_) return;
  pa_context_set_subscribe_callback(
      connection_->context(),
      [](pa_context*, pa_subscription_event_type_t event, uint32_t, void* userdata) {
        if ((event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER) {
          static_cast<MonitorStream*>(userdata)->onServerChange_();
        }
      },
      this);
  OperationPtr(pa_context_subscribe(connection_->context(), PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr));
}

// Whatever the server restored for this application, capture what the output plays as it is.
void MonitorStream::setFullVolume() {
  pa_cvolume volume;
  pa_cvolume_set(&volume, static_cast<unsigned>(channelCount_), PA_VOLUME_NORM);
  OperationPtr(pa_context_set_source_output_volume(connection_->context(), pa_stream_get_index(stream_.get()),
                                                   &volume, nullptr, nullptr));
}

// The monitor's sample format where this process can convert it to float, else float (the server
// converts).
pa_sample_format_t MonitorStream::monitorFormat(Clock::time_point deadline) {
  pa_sample_format_t format = PA_SAMPLE_FLOAT32LE;
  OperationPtr query(pa_context_get_source_info_by_name(
      connection_->context(), monitorName_.c_str(),
      [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
        if (eol != 0 || info == nullptr || !convertible(info->sample_spec.format)) return;
        *static_cast<pa_sample_format_t*>(userdata) = info->sample_spec.format;
      },
      &format));
  connection_->waitFor(std::move(query), deadline);
  return format;
}

void MonitorStream::streamStateChanged(pa_stream* stream, void* userdata) {
  auto* self = static_cast<MonitorStream*>(userdata);
  if (pa_stream_get_state(stream) == PA_STREAM_FAILED) {
    const int code = pa_context_errno(pa_stream_get_context(stream));
    self->fail(code == PA_ERR_KILLED || code == PA_ERR_NOENTITY
                   ? makeError(code, "The captured output is gone")
                   : self->connection_->lastError("The capture failed"));
  }
  self->connection_->signal();
}

// While connecting, open() reports the failure itself.
void MonitorStream::fail(const Error& error) {
  if (state() != State::running) return;
  failure_ = error;
  enter(State::failed);
}

// Each chunk the server hands over, less what was captured while corked.
void MonitorStream::readable(pa_stream* stream, size_t, void* userdata) {
  auto* self = static_cast<MonitorStream*>(userdata);
  for (;;) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
    // A hole (no data) must be dropped as well; the time it stands for passed all the same, and is
    // silence.
    if (data != nullptr) {
      self->received(static_cast<const std::byte*>(data), bytes);
    } else if (const auto from = self->clock_.next()) {
      const size_t frames = bytes / self->converter_->frameBytes();
      self->clock_.skip(frames);
      self->filler_.hole(*from, frames);
    }
    pa_stream_drop(stream);
  }
  if (self->draining_) self->connection_->signal();  // a stop waits for this audio
}

void MonitorStream::received(const std::byte* data, size_t bytes) {
  if (state() != State::running) return;
  const auto arrival = Clock::now();
  auto [samples, frames] = converter_->convert(data, bytes);
  const auto channels = static_cast<size_t>(channelCount_);
  if (!clock_.next()) {
    // PipeWire's pulse server begins about half of its record streams with 256 frames of silence
    // that no output played: at a switch they were a silent seam in the recording. A capture's
    // audio begins at its first sound, if its first chunk has any.
    const size_t padding = capture::leadingSilence(samples, frames, channels);
    samples += padding * channels;
    frames -= padding;
  }
  if (frames == 0) return;
  const auto expected = clock_.next();
  const auto placed = clock_.place(frames, arrival);
  if (placed.grow) growFragments();
  // Time that went by without audio (a suspended output, or PipeWire's pulse server dropping what it
  // could not hand over) is kept as silence, once the audio after it shows it was no hold-up.
  filler_.add(samples, frames, placed.first, expected);
}

void MonitorStream::deliver(const float* samples, size_t frames, Clock::time_point first) {
  onAudio_(samples, frames, first);
}

// PulseAudio sizes a monitor's fragments by the output's latency: while a player of lower latency
// plays, they stay small all the same.
void MonitorStream::growFragments() {
  const pa_buffer_attr* current = pa_stream_get_buffer_attr(stream_.get());
  if (current == nullptr) return;
  pa_buffer_attr attributes = *current;
  attributes.fragsize =
      static_cast<uint32_t>(pa_usec_to_bytes(steadyFragmentUsec_, pa_stream_get_sample_spec(stream_.get())));
  OperationPtr(pa_stream_set_buffer_attr(stream_.get(), &attributes, nullptr, nullptr));
}

}  // namespace platform::pulse
