// The one output a capture stream delivers its audio to, the rule for registering it (of the
// stream's type, with a queue, one output per stream) and the hand-over of audio to it. Any
// backend's stream keeps one.
//
// Thread contract: none of its own; the stream guards its StreamOutput with a lock of its own.
#pragma once

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <memory>
#include <optional>
#include <string>

#include "platform/capture/frames.h"
#include "platform/capture_service.h"
#include "platform/dispatch.h"
#include "platform/sample_buffer_types.h"

namespace platform::capture {

// On a strand of the queue it was registered with: one delivery at a time, in the order posted.
struct StreamOutput {
  std::weak_ptr<SCStreamOutput> receiver;
  asio::strand<DispatchQueue::Executor> strand;
};

// Makes output current's, or says why it is refused.
inline std::optional<std::string> registerOutput(std::optional<StreamOutput>& current,
                                                 std::weak_ptr<SCStreamOutput> output,
                                                 SCStreamOutputType type, DispatchQueue* queue,
                                                 SCStreamOutputType accepted = SCStreamOutputType::audio) {
  if (type != accepted) {
    return accepted == SCStreamOutputType::audio ? "Only audio output is supported"
                                                 : "Only microphone output is supported";
  }
  if (queue == nullptr || output.expired()) return "No output or queue given";
  if (current) return "An output of this type is already registered";
  current.emplace(StreamOutput{std::move(output), asio::make_strand(queue->executor())});
  return std::nullopt;
}

// Hands interleaved frames, the first captured at `captured`, to the output on its strand as one
// sample buffer of type, delivered while `stream` lives.
template <typename Stream>
void postAudio(const StreamOutput& output, std::weak_ptr<Stream> stream, const float* samples,
               std::size_t frames, std::int64_t sampleRate, std::int64_t channels, Clock::time_point captured,
               SCStreamOutputType type = SCStreamOutputType::audio) {
  const auto pts = std::chrono::duration_cast<std::chrono::nanoseconds>(captured.time_since_epoch());
  auto buffer =
      makeAudioSampleBuffer(samples, frames, static_cast<double>(sampleRate),
                            static_cast<std::uint32_t>(channels), CMTimeMake(pts.count(), 1'000'000'000));
  if (!buffer) return;
  asio::post(output.strand,
             [stream = std::move(stream), receiver = output.receiver, buffer = std::move(buffer), type]() {
               auto self = stream.lock();
               auto delivered = receiver.lock();
               if (self && delivered) delivered->stream(*self, buffer, type);
             });
}

}  // namespace platform::capture
