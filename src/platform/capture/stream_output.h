// The one output a capture stream delivers its audio to, and the rule for registering it: audio
// only, with a queue, one output per stream. Any backend's stream keeps one.
//
// Thread contract: none of its own; the stream guards its StreamOutput with a lock of its own.
#pragma once

#include <asio/strand.hpp>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch.h"
#include "platform/screen_capture.h"

namespace platform::capture {

// On a strand of the queue it was registered with: one delivery at a time, in the order posted.
struct StreamOutput {
  std::weak_ptr<SCStreamOutput> receiver;
  asio::strand<DispatchQueue::Executor> strand;
};

// Makes output current's, or says why it is refused.
inline std::optional<std::string> registerOutput(std::optional<StreamOutput>& current,
                                                 std::weak_ptr<SCStreamOutput> output,
                                                 SCStreamOutputType type, DispatchQueue* queue) {
  if (type != SCStreamOutputType::audio) return "Only audio output is supported";
  if (queue == nullptr || output.expired()) return "No output or queue given";
  if (current) return "An audio output is already registered";
  current.emplace(StreamOutput{std::move(output), asio::make_strand(queue->executor())});
  return std::nullopt;
}

}  // namespace platform::capture
