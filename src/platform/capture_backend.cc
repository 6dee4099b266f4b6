#include "platform/capture_backend.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "platform/pipewire/connection.h"
#include "platform/pipewire/graph_watch.h"
#include "platform/pulse/connection.h"
#include "platform/server_timeout.h"

namespace platform {
namespace {

using pipewire::PipeWireConnection;

// The socket path of the first server a PULSE_SERVER value names ("unix:/run/…/native", a bare
// path, optionally after a "{machine id}"); empty for a network server.
std::string unixSocketOf(std::string servers) {
  const auto first = servers.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  std::string server = servers.substr(first, servers.find(' ', first) - first);
  if (!server.empty() && server.front() == '{') {
    const auto close = server.find('}');
    server = close == std::string::npos ? "" : server.substr(close + 1);
  }
  if (server.rfind("unix:", 0) == 0) return server.substr(5);
  return !server.empty() && server.front() == '/' ? server : "";
}

// The process that listens on a unix socket, or 0.
pid_t listenerOf(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return 0;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  pid_t pid = 0;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) pid = credentials.pid;
  }
  close(fd);
  return pid;
}

// Whether the pulse server that PULSE_SERVER names says it is PipeWire's; false when it does not
// answer by deadline.
bool namedPulseServerIsPipeWire(std::chrono::steady_clock::time_point deadline) {
  Error failure;
  auto connection =
      pulse::PulseConnection::connect(false, deadline - std::chrono::steady_clock::now(), &failure);
  if (!connection) return false;
  pulse::PulseConnection::Lock lock(*connection);
  return connection->isPipeWire(deadline);
}

// A named pulse server decides first: PulseAudio, or a server on another machine, is recorded through
// the pulse protocol without a word to PipeWire's daemon, which may not answer at all. Only PipeWire's
// own pulse server leads to the daemon.
CaptureBackend choose(std::chrono::steady_clock::time_point deadline) {
  if (const char* forced = std::getenv(kCaptureBackendVariable)) {
    if (std::strcmp(forced, "pipewire") == 0) return CaptureBackend::pipewire;
    if (std::strcmp(forced, "pulse") == 0) return CaptureBackend::pulse;
  }
  const char* pulseServer = std::getenv("PULSE_SERVER");
  const bool named = pulseServer != nullptr && *pulseServer != '\0';  // blanks: unset at start
  const std::string socket = named ? unixSocketOf(pulseServer) : "";
  if (named && socket.empty()) return CaptureBackend::pulse;
  // The daemon's own pulse server: the socket in the daemon's runtime directory (where a service
  // manager may hold it for the server), or one that a client of the daemon listens on.
  const char* runtime = std::getenv("PIPEWIRE_RUNTIME_DIR");
  if (runtime == nullptr) runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code error;
  const bool daemonsOwn =
      named && runtime != nullptr &&
      std::filesystem::equivalent(socket, std::filesystem::path(runtime) / "pulse" / "native", error);
  pid_t listener = 0;
  if (named && !daemonsOwn) {
    listener = listenerOf(socket);
    if (listener == 0 || !namedPulseServerIsPipeWire(deadline)) return CaptureBackend::pulse;
  }
  Error failure;
  auto connection = PipeWireConnection::connect(deadline - std::chrono::steady_clock::now(), &failure);
  if (!connection) return CaptureBackend::pulse;
  if (!named || daemonsOwn) return CaptureBackend::pipewire;
  PipeWireConnection::Lock lock(*connection);
  auto graph = pipewire::GraphWatch::start(*connection, nullptr, deadline, &failure);
  return graph && graph->hasClient(listener) ? CaptureBackend::pipewire : CaptureBackend::pulse;
}

// Chooses at the first content query, on the query's own thread, not when the program starts.
class ChosenCaptureService : public ScreenCaptureService {
 public:
  void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                           ContentCompletion completion) override {
    if (!detachThread([=]() mutable {
          chosen().getShareableContent(excludingDesktopWindows, onScreenWindowsOnly, std::move(completion));
        })) {
      completion(nullptr, Error(kResourceErrorDomain, EAGAIN, "Cannot start a thread for the output query"));
    }
  }

  SCStreamRef makeStream(const SCContentFilter& filter, const SCStreamConfiguration& configuration,
                         std::weak_ptr<SCStreamDelegate> delegate) override {
    return chosen().makeStream(filter, configuration, std::move(delegate));
  }

 private:
  static ScreenCaptureService& chosen() {
    return captureBackend() == CaptureBackend::pipewire ? pipewireCaptureService() : pulseCaptureService();
  }
};

}  // namespace

bool atResourceLimit() {
  // A few descriptors: a connection needs a socket, event descriptors and the files it reads (the
  // cookie).
  constexpr int kDescriptors = 4;
  int made[kDescriptors];
  int count = 0;
  while (count < kDescriptors && (made[count] = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)) >= 0) ++count;
  const bool noDescriptor = count < kDescriptors && errno == EMFILE;
  for (int i = 0; i < count; ++i) close(made[i]);
  // Room for a pulse client's shared memory pool and its server's, 64 MiB each, reserved and given
  // back: a connection that failed to map them has released its own by now.
  constexpr std::size_t kPool = 128u << 20;
  void* pool = mmap(nullptr, kPool, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (pool != MAP_FAILED) munmap(pool, kPool);
  return noDescriptor || pool == MAP_FAILED;
}

void treatBlankServerNamesAsUnset() {
  // libpulse takes a value of blanks for a list of no servers and connects to none.
  const char* pulseServer = std::getenv("PULSE_SERVER");
  if (pulseServer != nullptr &&
      std::string_view(pulseServer).find_first_not_of(" \t") == std::string_view::npos) {
    ::unsetenv("PULSE_SERVER");
  }
}

CaptureBackend captureBackend(std::chrono::steady_clock::time_point deadline) {
  static const CaptureBackend backend = choose(deadline);
  return backend;
}

CaptureBackend captureBackend() {
  return captureBackend(std::chrono::steady_clock::now() + serverTimeout(std::chrono::seconds(5)));
}

std::chrono::steady_clock::duration accessAnswerTimeout() { return serverTimeout(std::chrono::seconds(2)); }

ScreenCaptureService& ScreenCaptureService::system() {
  // Never destroyed: the process may end from any thread while a query runs.
  static auto* service = new ChosenCaptureService();
  return *service;
}

bool CGPreflightScreenCaptureAccess(std::chrono::steady_clock::time_point deadline) {
  return captureBackend(deadline) == CaptureBackend::pipewire ? pipewireOutputCanBeRecorded(deadline)
                                                              : pulseOutputCanBeRecorded(false, deadline);
}

bool CGPreflightScreenCaptureAccess() {
  return CGPreflightScreenCaptureAccess(std::chrono::steady_clock::now() + accessAnswerTimeout());
}

bool CGRequestScreenCaptureAccess(std::chrono::steady_clock::time_point deadline) {
  return captureBackend(deadline) == CaptureBackend::pipewire ? pipewireOutputCanBeRecorded(deadline)
                                                              : pulseOutputCanBeRecorded(true, deadline);
}

bool CGRequestScreenCaptureAccess() {
  return CGRequestScreenCaptureAccess(std::chrono::steady_clock::now() + accessAnswerTimeout());
}

}  // namespace platform
