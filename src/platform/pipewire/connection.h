// A connection to the PipeWire daemon: a pw_thread_loop (its own thread), a pw_context and a
// pw_core. Internal to the platform layer; nothing outside src/platform/ sees libpipewire.
//
// Thread contract: pw_* calls on core() and on the proxies and streams made from it need the loop
// lock (Lock), except inside libpipewire callbacks, which run on the loop thread with the lock
// already held. Never destroy a PipeWireConnection on its own loop thread (it would wait for
// itself). The failure handler runs on the loop thread.
#pragma once

#include <pipewire/pipewire.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"

namespace platform::pipewire {

inline constexpr const char* kErrorDomain = "PipeWire";

// An error with the system's text for errno (positive or negative), after what.
Error makeError(int errnum, const std::string& what);
// As makeError, in the domain of the program's own resources (kResourceErrorDomain).
Error resourceError(int errnum, const std::string& what);

struct ThreadLoopDeleter {
  void operator()(pw_thread_loop* loop) const;
};
struct ContextDeleter {
  void operator()(pw_context* context) const;
};
struct CoreDeleter {
  void operator()(pw_core* core) const;
};
using CorePtr = std::unique_ptr<pw_core, CoreDeleter>;
struct ProxyDeleter {
  void operator()(pw_proxy* proxy) const { pw_proxy_destroy(proxy); }
};
using ProxyPtr = std::unique_ptr<pw_proxy, ProxyDeleter>;
struct PropertiesDeleter {
  void operator()(pw_properties* properties) const { pw_properties_free(properties); }
};
using PropertiesPtr = std::unique_ptr<pw_properties, PropertiesDeleter>;
struct StreamDeleter {
  void operator()(pw_stream* stream) const { pw_stream_destroy(stream); }
};
using StreamPtr = std::unique_ptr<pw_stream, StreamDeleter>;

class PipeWireConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects to the daemon libpipewire finds the usual way (PIPEWIRE_REMOTE,
  // PIPEWIRE_RUNTIME_DIR, XDG_RUNTIME_DIR) and waits for its first answer until timeout. None,
  // with *error saying why, when nothing listens, the connection fails or nothing answers.
  static std::unique_ptr<PipeWireConnection> connect(Clock::duration timeout, Error* error);

  PipeWireConnection(const PipeWireConnection&) = delete;
  PipeWireConnection& operator=(const PipeWireConnection&) = delete;
  // Disconnects and stops the loop thread. Everything made from core() must be gone by then.
  ~PipeWireConnection();

  pw_thread_loop* threadLoop() const { return threadLoop_.get(); }
  pw_loop* loop() const { return pw_thread_loop_get_loop(threadLoop_.get()); }
  pw_core* core() const { return core_.get(); }
  // With the lock held: another connection to the daemon on the same loop, for requests that may
  // hold it up (the daemon reads nothing more from a client while another owes it an answer).
  // None when it cannot connect.
  CorePtr connectAside() const;

  // Holds the loop lock for its lifetime.
  class Lock {
   public:
    explicit Lock(const PipeWireConnection& connection) : loop_(connection.threadLoop()) {
      pw_thread_loop_lock(loop_);
    }
    ~Lock() { pw_thread_loop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pw_thread_loop* loop_;
  };

  // With the lock held: waits until done() is true, the connection failed, or deadline. True
  // when done() became true. Callbacks that change what done() looks at must call signal().
  bool waitUntil(const std::function<bool()>& done, Clock::time_point deadline);
  // With the lock held: waits until the daemon has handled everything sent before. False on
  // timeout or failure.
  bool roundtrip(Clock::time_point deadline);
  // With the lock held: asks the daemon for an answer; done(seq) is then called on the loop
  // thread with the returned number. For the follow rule's pings.
  int ping();
  void onDone(std::function<void(int seq)> handler) { doneHandler_ = std::move(handler); }
  // Wakes the waiters; for callbacks (loop thread).
  void signal() const { pw_thread_loop_signal(threadLoop_.get(), false); }

  // Called on the loop thread once, when the connection to the daemon fails after connect()
  // succeeded. Set it with the lock held.
  void onFailure(std::function<void(const Error&)> handler) { failureHandler_ = std::move(handler); }
  // With the lock held.
  bool failed() const { return failure_.has_value(); }
  Error lastError(const std::string& what) const;

 private:
  PipeWireConnection() = default;
  static void coreDone(void* data, uint32_t id, int seq);
  static void coreError(void* data, uint32_t id, int seq, int res, const char* message);

  std::unique_ptr<pw_thread_loop, ThreadLoopDeleter> threadLoop_;
  std::unique_ptr<pw_context, ContextDeleter> context_;
  CorePtr core_;
  spa_hook coreListener_{};
  std::function<void(const Error&)> failureHandler_;
  std::function<void(int)> doneHandler_;
  std::optional<Error> failure_;
  int lastDone_ = -1;
};

}  // namespace platform::pipewire
