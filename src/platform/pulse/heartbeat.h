// Asks the server regularly whether it still answers: a server that stops answering (frozen, or
// cut off without the connection closing) would otherwise leave a recording waiting for audio
// forever.
//
// Thread contract: create and destroy it with the connection's lock held. onSilent runs on the
// mainloop thread, once, when an answer has been awaited for serverTimeout().
#pragma once

#include <functional>

#include "platform/pulse_connection.h"

namespace platform::pulse {

class Heartbeat {
 public:
  // None made (nullptr) when the mainloop gives no timer.
  static std::unique_ptr<Heartbeat> start(PulseConnection& connection, std::function<void()> onSilent);
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;
  ~Heartbeat();

 private:
  Heartbeat(PulseConnection& connection, std::function<void()> onSilent)
      : connection_(connection), onSilent_(std::move(onSilent)) {}
  static void beat(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata);

  PulseConnection& connection_;
  const std::function<void()> onSilent_;
  pa_time_event* timer_ = nullptr;
  OperationPtr ping_;  // the server's answer still awaited
  PulseConnection::Clock::time_point pingSent_;
};

}  // namespace platform::pulse
