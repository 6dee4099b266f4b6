/*
 * A timer on the mainloop sends a server info request and checks at later beats whether it was
 * answered. At most one request is awaited at a time: its answer empties ping_, and the next beat
 * sends another.
 */
#include "platform/pulse/heartbeat.h"

#include <pulse/rtclock.h>

#include <algorithm>

namespace platform::pulse {
namespace {

// How often: a quarter of the wait for an answer, at most every half second.
pa_usec_t intervalUsec() {
  // A timeout of 1 s gives a beat every 250 ms; one of 4 s would give 1 s and is cut to 500 ms.
  const auto quarter = std::chrono::duration_cast<std::chrono::microseconds>(serverTimeout() / 4);
  return std::min<pa_usec_t>(500 * PA_USEC_PER_MSEC, quarter.count());
}

}  // namespace

std::unique_ptr<Heartbeat> Heartbeat::start(PulseConnection& connection, std::function<void()> onSilent) {
  std::unique_ptr<Heartbeat> heartbeat(new Heartbeat(connection, std::move(onSilent)));
  heartbeat->timer_ = pa_context_rttime_new(connection.context(), pa_rtclock_now() + intervalUsec(),
                                            &Heartbeat::beat, heartbeat.get());
  if (heartbeat->timer_ == nullptr) return nullptr;
  return heartbeat;
}

// The timer and the awaited answer both hold a bare pointer to this object.
Heartbeat::~Heartbeat() {
  if (timer_ != nullptr) pa_threaded_mainloop_get_api(connection_.mainloop())->time_free(timer_);
  if (ping_) pa_operation_cancel(ping_.get());
}

void Heartbeat::beat(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* self = static_cast<Heartbeat*>(userdata);
  const auto now = PulseConnection::Clock::now();
  if (self->ping_ && now - self->pingSent_ >= serverTimeout()) {
    self->onSilent_();  // once: the timer is not restarted
    return;
  }
  // While an answer is awaited pingSent_ stays put, so the silence is measured from the request.
  if (!self->ping_) {
    self->pingSent_ = now;
    self->ping_.reset(pa_context_get_server_info(
        self->connection_.context(),
        [](pa_context*, const pa_server_info*, void* userdata) {
          static_cast<Heartbeat*>(userdata)->ping_.reset();
        },
        self));
  }
  pa_context_rttime_restart(self->connection_.context(), self->timer_, pa_rtclock_now() + intervalUsec());
}

}  // namespace platform::pulse
