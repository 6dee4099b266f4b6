/*
 * Connects to the sound server through libpulse, whose event loop runs on a thread of its own, and
 * turns its callbacks into blocking waits with a deadline. State changes, finished operations and
 * expired timers each signal the loop, and waitUntil then tests its condition again. The context,
 * the pings and the failure handlers are shared with the loop thread, so callers hold the loop's
 * lock while they use them. Once the connection is ready, its loss is told to the registered
 * handlers, a single time.
 */
#include "platform/pulse/connection.h"

#include <pulse/rtclock.h>

#include <vector>

#include "platform/server_timeout.h"

namespace platform::pulse {

// An empty `what` leaves libpulse's text alone, as contextStateChanged wants for its handlers;
// otherwise the text follows `what` and a colon.
Error makeError(int code, const std::string& what) {
  const char* text = pa_strerror(code);
  std::string message = text != nullptr ? text : "Unknown error";
  if (!what.empty()) message = what + ": " + message;
  return Error(kErrorDomain, code, message);
}

bool namesPipeWire(std::string_view serverName) {
  return serverName.find("PipeWire") != std::string_view::npos;
}

// Stopping joins the loop thread, so this must run without the loop's lock and not on that thread,
// or it would deadlock.
void MainloopDeleter::operator()(pa_threaded_mainloop* mainloop) const {
  pa_threaded_mainloop_stop(mainloop);
  pa_threaded_mainloop_free(mainloop);
}

// The callback goes first: disconnecting changes the state, which would otherwise call
// contextStateChanged on a connection being destroyed.
void ContextDeleter::operator()(pa_context* context) const {
  pa_context_set_state_callback(context, nullptr, nullptr);
  pa_context_disconnect(context);
  pa_context_unref(context);
}

void OperationDeleter::operator()(pa_operation* operation) const { pa_operation_unref(operation); }

std::unique_ptr<PulseConnection> PulseConnection::connect(bool autospawn, Clock::duration timeout,
                                                          Error* error) {
  const auto deadline = Clock::now() + timeout;
  std::unique_ptr<PulseConnection> connection(new PulseConnection());
  connection->mainloop_.reset(pa_threaded_mainloop_new());
  if (!connection->mainloop_) {
    *error = Error(kResourceErrorDomain, PA_ERR_INTERNAL, "Cannot create the sound server's event loop");
    return nullptr;
  }
  connection->context_.reset(
      pa_context_new(pa_threaded_mainloop_get_api(connection->mainloop()), "system-audio-recorder"));
  if (!connection->context_) {
    *error = Error(kResourceErrorDomain, PA_ERR_INTERNAL, "Cannot create a sound server context");
    return nullptr;
  }
  // Set before the connection is begun, since waitUntil below depends on the signal sent at each
  // state change.
  pa_context_set_state_callback(connection->context(), &PulseConnection::contextStateChanged,
                                connection.get());
  if (pa_threaded_mainloop_start(connection->mainloop()) < 0) {
    *error = Error(kResourceErrorDomain, PA_ERR_INTERNAL, "Cannot start the sound server's event loop");
    return nullptr;
  }

  // Declared after `connection`, so an early return releases the lock before the destructor runs
  // and takes it again.
  Lock lock(*connection);
  const auto flags = autospawn ? PA_CONTEXT_NOFLAGS : PA_CONTEXT_NOAUTOSPAWN;
  if (pa_context_connect(connection->context(), nullptr, flags, nullptr) < 0) {
    *error = connection->connectionError();
    return nullptr;
  }
  auto state = [&] { return pa_context_get_state(connection->context()); };
  const bool settled = connection->waitUntil([&] { return state() == PA_CONTEXT_READY; }, deadline);
  if (!settled) {
    *error = state() == PA_CONTEXT_FAILED || state() == PA_CONTEXT_TERMINATED
                 ? connection->connectionError()
                 : makeError(PA_ERR_TIMEOUT, "The sound server did not answer");
    return nullptr;
  }
  // Until here a failure goes to the caller through `error`; from here on it goes to the handlers.
  connection->ready_ = true;
  return connection;
}

Error PulseConnection::connectionError() const {
  const Error error = lastError("Cannot connect to the sound server");
  // With its descriptors held, a connection that failed for want of one more shows it.
  if (atResourceLimit()) return Error(kResourceErrorDomain, error.code(), error.localizedDescription());
  return error;
}

// The context is dropped under the lock because the loop thread may be using it; the loop itself
// is stopped only after the lock is released, as its thread may need the lock to finish.
PulseConnection::~PulseConnection() {
  if (!mainloop_) return;
  {
    Lock lock(*this);
    failureHandlers_.clear();
    pings_.clear();
    context_.reset();
  }
  mainloop_.reset();
}

void PulseConnection::contextStateChanged(pa_context* context, void* userdata) {
  auto* self = static_cast<PulseConnection*>(userdata);
  const auto state = pa_context_get_state(context);
  if ((state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) && self->ready_ &&
      !self->failureReported_) {
    self->failureReported_ = true;
    const auto error = self->lastError("");
    // Looked up one by one: a handler may remove handlers.
    std::vector<const void*> owners;
    for (const auto& entry : self->failureHandlers_) owners.push_back(entry.first);
    for (const void* owner : owners) {
      const auto found = self->failureHandlers_.find(owner);
      if (found == self->failureHandlers_.end()) continue;
      const auto handler = found->second;  // it may remove itself
      handler(error);
    }
  }
  self->signal();
}

// Each owner has one handler: a second replaces the first, and an empty one removes it. One added
// after the failure was reported is not called.
void PulseConnection::onFailure(const void* owner, std::function<void(const Error&)> handler) {
  if (handler) {
    failureHandlers_[owner] = std::move(handler);
  } else {
    failureHandlers_.erase(owner);
  }
}

// Answers are matched to pings by order, oldest first. When libpulse refuses the request,
// `answered` is dropped without being called.
void PulseConnection::ping(std::function<void()> answered) {
  OperationPtr asked(pa_context_get_server_info(
      context(),
      [](pa_context*, const pa_server_info*, void* userdata) {
        auto* self = static_cast<PulseConnection*>(userdata);
        if (self->pings_.empty()) return;
        auto answered = std::move(self->pings_.front());
        // Removed before the call, so that the handler may ping again.
        self->pings_.pop_front();
        answered();
      },
      this));
  if (asked) pings_.push_back(std::move(answered));
}

// False also when the server did not answer in time.
bool PulseConnection::isPipeWire(Clock::time_point deadline) {
  bool pipewire = false;
  OperationPtr query(pa_context_get_server_info(
      context(),
      [](pa_context*, const pa_server_info* info, void* userdata) {
        if (info != nullptr && info->server_name != nullptr) {
          *static_cast<bool*>(userdata) = namesPipeWire(info->server_name);
        }
      },
      &pipewire));
  waitFor(std::move(query), deadline);
  return pipewire;
}

bool PulseConnection::failed() const {
  const auto state = pa_context_get_state(context());
  return state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED;
}

Error PulseConnection::lastError(const std::string& what) const {
  int code = pa_context_errno(context());
  // A context that ends without an error code still ended the connection.
  if (code == PA_OK && failed()) code = PA_ERR_CONNECTIONTERMINATED;
  return makeError(code, what);
}

// Call with the lock held and not on the loop thread, which has to run for the wait to end. A lost
// connection ends it early, and the result is whatever `done` says at the end, so a condition met
// just as the timer expires still counts.
bool PulseConnection::waitUntil(const std::function<bool()>& done, Clock::time_point deadline) {
  struct Timer {
    PulseConnection* connection;
    bool expired = false;
  } timer{this};
  const auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  // Less than a microsecond left is cut to 0 and gets no wait, just one test.
  if (remaining.count() <= 0) return done();
  // libpulse's waits have no timeout of their own: a timer on the mainloop wakes us instead.
  pa_time_event* event = pa_context_rttime_new(
      context(), pa_rtclock_now() + static_cast<pa_usec_t>(remaining.count()),
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
        auto* timer = static_cast<Timer*>(userdata);
        timer->expired = true;
        timer->connection->signal();
      },
      &timer);
  // Without its timer the wait would have no deadline: give up instead.
  if (event == nullptr) return done();
  while (!done() && !failed() && !timer.expired) pa_threaded_mainloop_wait(mainloop());
  // The event points at `timer` on this stack, so it must be freed before returning.
  pa_threaded_mainloop_get_api(mainloop())->time_free(event);
  return done();
}

// True only for an operation that completed: a null, cancelled or late one gives false.
bool PulseConnection::waitFor(OperationPtr operation, Clock::time_point deadline) {
  if (!operation) return false;
  pa_operation_set_state_callback(
      operation.get(),
      [](pa_operation*, void* userdata) { static_cast<PulseConnection*>(userdata)->signal(); }, this);
  const bool finished =
      waitUntil([&] { return pa_operation_get_state(operation.get()) != PA_OPERATION_RUNNING; }, deadline);
  pa_operation_set_state_callback(operation.get(), nullptr, nullptr);
  // Once cancelled, a late answer can no longer write to the caller's variables, such as the flag
  // in isPipeWire.
  if (!finished) pa_operation_cancel(operation.get());
  return finished && pa_operation_get_state(operation.get()) == PA_OPERATION_DONE;
}

}  // namespace platform::pulse
