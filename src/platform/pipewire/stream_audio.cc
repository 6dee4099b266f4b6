// The capture stream's audio path (see stream.h): the buffers taken on the loop thread, stamped by
// the graph's clock, gaps kept as silence, cut by the delivery gate, batched and posted to the
// output.
#include <spa/pod/builder.h>

#include <algorithm>
#include <array>
#include <asio/post.hpp>
#include <cmath>

#include "platform/pipewire/stream.h"

namespace platform::pipewire {
namespace {

using capture::framesBetween;

// Audio that went by without reaching us is kept as silence, so that the file's length stays the
// time recorded: up to kMaxGap of it; by the graph's clock (where its position is no guide) from
// kMinGap on, shorter gaps being the clock's jitter.
constexpr auto kMinGap = std::chrono::milliseconds(10);
constexpr auto kMaxGap = std::chrono::seconds(1);
// Buffers of this many graph cycles may wait for the loop thread.
constexpr int kQueuedCycles = 32;

}  // namespace

// Loop thread: once the format is agreed, room for the buffers of kQueuedCycles cycles of the
// graph. This thread is not a real-time one: on a busy machine it may run a few cycles late, and a
// cycle that finds no free buffer loses its audio.
void PipeWireStream::paramChanged(void* data, uint32_t id, const spa_pod* param) {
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
void PipeWireStream::process(void* data) {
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
std::optional<size_t> PipeWireStream::unseenFrames(const pw_time& time, size_t frames, size_t newest) {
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
void PipeWireStream::received(const float* samples, size_t frames, Clock::time_point arrival,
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

void PipeWireStream::cut(const float* samples, size_t frames, Clock::time_point arrival) {
  const auto first = clock_.place(frames, arrival).first;
  const auto channels = static_cast<size_t>(channelCount_);
  gate_.cut(first, frames, sampleRate_, [&](size_t begin, size_t end, Clock::time_point captured) {
    std::lock_guard guard(outputMutex_);
    if (output_) batcher_.add(samples + begin * channels, end - begin, captured);
  });
}

// With outputMutex_ held and an output: hands a sample buffer to it on its strand.
void PipeWireStream::post(const float* samples, size_t frames, Clock::time_point captured) {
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

}  // namespace platform::pipewire
