// A connection to the sound server: a pa_threaded_mainloop (its own thread) and a pa_context.
// Internal to the platform layer; nothing outside src/platform/ sees libpulse.
//
// Thread contract: the pa_* calls on context() and on objects made from it need the mainloop
// lock (Lock), except inside libpulse callbacks, which run on the mainloop thread with the lock
// already held. Never destroy a PulseConnection on its own mainloop thread (it would wait for
// itself). Failure handlers run on the mainloop thread.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/server_timeout.h"

namespace platform::pulse {

inline constexpr const char* kErrorDomain = "PulseAudio";

// An error with libpulse's own text for code (a PA_ERR_* value).
Error makeError(int code, const std::string& what);

// Whether a server's name (pa_server_info's server_name) is that of PipeWire's pulse server.
bool namesPipeWire(std::string_view serverName);

using platform::serverTimeout;

struct MainloopDeleter {
  void operator()(pa_threaded_mainloop* mainloop) const;
};
struct ContextDeleter {
  void operator()(pa_context* context) const;
};
struct OperationDeleter {
  void operator()(pa_operation* operation) const;
};
using OperationPtr = std::unique_ptr<pa_operation, OperationDeleter>;

class PulseConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects to the server libpulse finds the usual way and waits until the context is ready or
  // until timeout has passed. None, with *error saying why, when that fails.
  static std::unique_ptr<PulseConnection> connect(bool autospawn, Clock::duration timeout, Error* error);

  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;
  // Disconnects and stops the mainloop thread.
  ~PulseConnection();

  pa_threaded_mainloop* mainloop() const { return mainloop_.get(); }
  pa_context* context() const { return context_.get(); }

  // Holds the mainloop lock for its lifetime.
  class Lock {
   public:
    explicit Lock(const PulseConnection& connection) : mainloop_(connection.mainloop()) {
      pa_threaded_mainloop_lock(mainloop_);
    }
    ~Lock() { pa_threaded_mainloop_unlock(mainloop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* mainloop_;
  };

  // With the lock held: waits until done() is true, the context failed, or deadline. True when
  // done() became true. Callbacks that change what done() looks at must call signal().
  bool waitUntil(const std::function<bool()>& done, Clock::time_point deadline);
  // With the lock held: waits for operation to finish, bounded by deadline. False on timeout
  // or a failed context (the operation is then cancelled).
  bool waitFor(OperationPtr operation, Clock::time_point deadline);
  // Wakes the waiters; for libpulse callbacks (mainloop thread).
  void signal() const { pa_threaded_mainloop_signal(mainloop_.get(), 0); }

  // Called on the mainloop thread once, when the context fails or terminates after connect()
  // succeeded: each of the handlers, one per owner (several users share a connection). Set it with
  // the lock held; a null handler removes the owner's.
  void onFailure(const void* owner, std::function<void(const Error&)> handler);

  // With the lock held: asks the server for an answer (its server info); answered runs on the
  // mainloop thread once it came. Nothing runs when the context fails first.
  void ping(std::function<void()> answered);

  // With the lock held: whether the server is PipeWire's pulse server (false when it does not say
  // by deadline).
  bool isPipeWire(Clock::time_point deadline);

  // With the lock held: the context's last error as an Error.
  Error lastError(const std::string& what) const;
  // The error of a connection that failed to reach its server (a resource error when the process
  // ran out of descriptors).
  Error connectionError() const;
  bool failed() const;

 private:
  PulseConnection() = default;
  static void contextStateChanged(pa_context* context, void* userdata);

  std::unique_ptr<pa_threaded_mainloop, MainloopDeleter> mainloop_;
  std::unique_ptr<pa_context, ContextDeleter> context_;
  std::map<const void*, std::function<void(const Error&)>> failureHandlers_;
  std::deque<std::function<void()>> pings_;  // answered in order
  bool ready_ = false;
  bool failureReported_ = false;
};

}  // namespace platform::pulse
