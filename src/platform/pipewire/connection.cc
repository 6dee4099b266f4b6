/*
 * Opens a connection to the PipeWire daemon, lets callers wait for its answers and tears the
 * connection down again. A caller sends a request with the loop lock held and sleeps in waitUntil;
 * the loop thread runs coreDone or coreError, which record the outcome in lastDone_ or failure_
 * and signal, so that the waiter looks again. The loop lock guards those two fields. A recorded
 * failure is final: later waits whose condition is not yet met give up at once. The first connect
 * also routes libpipewire's messages to the system log.
 */
#include "platform/pipewire/connection.h"

#include <syslog.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace platform::pipewire {

// Takes either sign because libpipewire returns negative codes while errno is positive: -EPIPE
// with "Read" gives code EPIPE and "Read: Broken pipe".
Error makeError(int errnum, const std::string& what) {
  const int code = errnum < 0 ? -errnum : errnum;
  std::string message = std::strerror(code);
  if (!what.empty()) message = what + ": " + message;
  return Error(kErrorDomain, code, message);
}

Error resourceError(int errnum, const std::string& what) {
  const Error error = makeError(errnum, what);
  return Error(kResourceErrorDomain, error.code(), error.localizedDescription());
}

namespace {

int syslogPriority(spa_log_level level) {
  switch (level) {
    case SPA_LOG_LEVEL_ERROR:
      return LOG_ERR;
    case SPA_LOG_LEVEL_WARN:
      return LOG_WARNING;
    case SPA_LOG_LEVEL_INFO:
      return LOG_INFO;
    default:
      return LOG_DEBUG;
  }
}

void logv(void*, spa_log_level level, const char*, int, const char*, const char* format, va_list arguments) {
  vsyslog(syslogPriority(level), format, arguments);
}

void log(void* object, spa_log_level level, const char* file, int line, const char* function,
         const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  logv(object, level, file, line, function, format, arguments);
  va_end(arguments);
}

// Nothing is written to standard error, where libpipewire's own logger writes: its messages go to
// the system log, as libpulse's do. A log file the user chose (PIPEWIRE_LOG) stays.
void keepLogOffStandardError() {
  const char* file = std::getenv("PIPEWIRE_LOG");
  // The value /dev/null counts as no choice, since keepLibraryLogsOffStandardError sets it where
  // the user set nothing.
  if (file != nullptr && std::string_view(file) != "/dev/null") return;
  static const spa_log_methods methods = [] {
    spa_log_methods methods{};
    methods.version = 0;  // libpipewire falls back to log() for a logger without topics
    methods.log = &log;
    methods.logv = &logv;
    return methods;
  }();
  // Static, like the methods, because libpipewire keeps the pointer and logs through it after this
  // function returns.
  static spa_log logger{};
  logger.iface = SPA_INTERFACE_INIT(SPA_TYPE_INTERFACE_Log, 0, &methods, nullptr);
  // Takes over the level libpipewire has by now, so this must run after pw_init.
  logger.level = pw_log_level;
  pw_log_set(&logger);
}

}  // namespace

void ThreadLoopDeleter::operator()(pw_thread_loop* loop) const {
  pw_thread_loop_stop(loop);
  pw_thread_loop_destroy(loop);
}

void ContextDeleter::operator()(pw_context* context) const { pw_context_destroy(context); }

void CoreDeleter::operator()(pw_core* core) const { pw_core_disconnect(core); }

std::unique_ptr<PipeWireConnection> PipeWireConnection::connect(Clock::duration timeout, Error* error) {
  static std::once_flag initialised;
  std::call_once(initialised, [] {
    pw_init(nullptr, nullptr);
    keepLogOffStandardError();
  });
  // Fixed before the setup, which therefore uses up part of the timeout: of 2 s, a setup of 0.3 s
  // leaves 1.7 s for the daemon's answer.
  const auto deadline = Clock::now() + timeout;
  std::unique_ptr<PipeWireConnection> connection(new PipeWireConnection());
  connection->threadLoop_.reset(pw_thread_loop_new("sar-pipewire", nullptr));
  if (!connection->threadLoop_) {
    *error = resourceError(errno, "Cannot create the sound server's event loop");
    return nullptr;
  }
  // client-rt.conf, as PipeWire's own recorder: the context's data thread, which must answer every
  // cycle of the graph (else that cycle's audio is lost to us), runs at real-time priority where the
  // system allows it. Our own work runs on the loop thread, with buffers queued for it.
  connection->context_.reset(pw_context_new(
      connection->loop(), pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0));
  if (!connection->context_) {
    *error = resourceError(errno, "Cannot create a sound server context");
    return nullptr;
  }
  if (pw_thread_loop_start(connection->threadLoop()) < 0) {
    *error = resourceError(errno, "Cannot start the sound server's event loop");
    return nullptr;
  }
  // Declared after connection, so every return below unlocks before the connection can be
  // destroyed; its destructor stops the loop thread, which must not be done with the lock held.
  Lock lock(*connection);
  connection->core_.reset(pw_context_connect(connection->context_.get(),
                                             pw_properties_new(PW_KEY_APP_NAME, "system-audio-recorder",
                                                               PW_KEY_REMOTE_INTENTION, "generic", nullptr),
                                             0));
  if (!connection->core_) {
    // Saved first, since atResourceLimit() may change errno before the error is made.
    const int cause = errno;
    // Out of descriptors or memory, the daemon was never asked.
    *error = cause == EMFILE || cause == ENFILE || cause == ENOMEM || atResourceLimit()
                 ? resourceError(cause, "Cannot connect to the sound server")
                 : makeError(cause, "Cannot connect to the sound server");
    return nullptr;
  }
  static const pw_core_events events = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.done = &PipeWireConnection::coreDone;
    events.error = &PipeWireConnection::coreError;
    return events;
  }();
  // The hook and the data pointer refer to the heap object, so they stay valid when the unique_ptr
  // is handed to the caller.
  pw_core_add_listener(connection->core(), &connection->coreListener_, &events, connection.get());
  if (!connection->roundtrip(deadline)) {
    *error = connection->failed() ? *connection->failure_
                                  : makeError(ETIMEDOUT, "The sound server did not answer");
    return nullptr;
  }
  return connection;
}

// The new core gets no listener here, so its errors never reach failure_ or the failure handler.
CorePtr PipeWireConnection::connectAside() const {
  return CorePtr(pw_context_connect(context_.get(),
                                    pw_properties_new(PW_KEY_APP_NAME, "system-audio-recorder", nullptr), 0));
}

PipeWireConnection::~PipeWireConnection() {
  // Stopped first, so that no callback runs while the rest goes. Then each part goes before the
  // one it was made from: hook, core, context, loop. The checks cover a connect() that gave up
  // halfway.
  if (threadLoop_) pw_thread_loop_stop(threadLoop_.get());
  if (core_) spa_hook_remove(&coreListener_);
  core_.reset();
  context_.reset();
  threadLoop_.reset();
}

bool PipeWireConnection::waitUntil(const std::function<bool()>& done, Clock::time_point deadline) {
  // The condition is tested before failure and deadline, so an answer that arrived in time counts
  // even if the connection was lost just after. Signals are shared by all waiters, hence the loop.
  while (!done()) {
    if (failed()) return false;
    // Worked out anew on each pass, so a wakeup meant for another waiter does not extend the
    // deadline.
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    timespec abstime{};
    pw_thread_loop_get_time(threadLoop(), &abstime,
                            std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
    // Releases the lock while asleep, which lets the loop thread run the callbacks that change the
    // condition.
    pw_thread_loop_timed_wait_full(threadLoop(), &abstime);
  }
  return true;
}

bool PipeWireConnection::roundtrip(Clock::time_point deadline) {
  const int seq = ping();
  // At least, not equal: if this ping is 5 and the answer to 6 is recorded before this thread
  // wakes, 5 has been answered too. The initial -1 stands for no answer yet.
  return waitUntil([&] { return lastDone_ >= seq; }, deadline);
}

int PipeWireConnection::ping() { return pw_core_sync(core(), PW_ID_CORE, 0); }

Error PipeWireConnection::lastError(const std::string& what) const {
  // Without a recorded failure, as after a plain timeout, the result is a general input/output
  // error.
  if (!failure_) return makeError(EIO, what);
  return Error(kErrorDomain, failure_->code(), what + ": " + failure_->localizedDescription());
}

void PipeWireConnection::coreDone(void* data, uint32_t id, int seq) {
  auto* self = static_cast<PipeWireConnection*>(data);
  if (id != PW_ID_CORE) return;
  self->lastDone_ = seq;
  if (self->doneHandler_) self->doneHandler_(seq);
  self->signal();
}

void PipeWireConnection::coreError(void* data, uint32_t id, int, int res, const char* message) {
  auto* self = static_cast<PipeWireConnection*>(data);
  // Only a lost connection ends it: the daemon reports other objects' faults on the core too (a
  // request to a node it had just destroyed), and they are theirs to report.
  if (id != PW_ID_CORE || res != -EPIPE || self->failure_) return;
  // Recorded before the handler runs, so failed() is already true inside it; the check above keeps
  // the first failure and calls the handler at most once.
  self->failure_ = Error(kErrorDomain, -res,
                         std::string("The connection to the sound server was lost") + (message ? ": " : "") +
                             (message ? message : ""));
  if (self->failureHandler_) self->failureHandler_(*self->failure_);
  self->signal();
}

}  // namespace platform::pipewire
