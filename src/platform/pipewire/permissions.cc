// The right to record what the machine plays, on PipeWire: granted when the daemon shows at least
// one output and lets us make a record stream of outputs.
#include <chrono>

#include "platform/capture_backend.h"
#include "platform/pipewire/connection.h"
#include "platform/pipewire/graph_watch.h"
#include "platform/server_timeout.h"

namespace platform {
namespace {

using pipewire::PipeWireConnection;
using Clock = std::chrono::steady_clock;

// With the lock held: whether the daemon makes the node of a record stream of output. Inactive:
// the check needs the daemon's consent, not audio.
bool canRecord(PipeWireConnection& connection, const std::string& output, Clock::time_point deadline) {
  pipewire::StreamPtr stream(
      pw_stream_new(connection.core(), "access check",
                    pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                      PW_KEY_STREAM_CAPTURE_SINK, "true", PW_KEY_TARGET_OBJECT,
                                      output.c_str(), PW_KEY_NODE_DONT_RECONNECT, "true", nullptr)));
  if (!stream) return false;
  spa_hook listener{};
  static const pw_stream_events events = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = [](void* data, pw_stream_state, pw_stream_state, const char*) {
      static_cast<PipeWireConnection*>(data)->signal();
    };
    return events;
  }();
  pw_stream_add_listener(stream.get(), &listener, &events, &connection);
  const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_INACTIVE);
  bool made = false;
  if (pw_stream_connect(stream.get(), PW_DIRECTION_INPUT, PW_ID_ANY, flags, nullptr, 0) == 0) {
    connection.waitUntil(
        [&] {
          const auto state = pw_stream_get_state(stream.get(), nullptr);
          return state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_PAUSED ||
                 state == PW_STREAM_STATE_STREAMING;
        },
        deadline);
    const auto state = pw_stream_get_state(stream.get(), nullptr);
    made = state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING;
  }
  spa_hook_remove(&listener);
  return made;
}

}  // namespace

bool pipewireOutputCanBeRecorded(Clock::time_point deadline) {
  Error error;
  auto connection = PipeWireConnection::connect(deadline - Clock::now(), &error);
  if (!connection) return false;
  PipeWireConnection::Lock lock(*connection);
  auto graph = pipewire::GraphWatch::start(*connection, nullptr, deadline, &error);
  if (!graph) return false;
  for (const auto& output : graph->outputs()) {
    if (canRecord(*connection, output.name, deadline)) return true;
    if (connection->failed() || Clock::now() >= deadline) return false;
  }
  return false;
}

}  // namespace platform
