// The process entry: one recorder for the whole process.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "platform/capture_backend.h"
#include "platform/library_log.h"
#include "platform/signals.h"
#include "recorder/recorder_cli.h"
#include "response/response_handler.h"

namespace {
std::shared_ptr<RecorderCLI> app;

// A launcher may leave standard input, output or error closed. Each is opened on /dev/null, so
// that no pipe, socket or file of the program takes its number: the signal relay's pipe on 0 and
// 1 would read the program's own lines back as signals.
void openClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower ones are open by now, so open() gives this one.
    [[maybe_unused]] const int opened = open("/dev/null", O_RDWR);
  }
}
// A stop or a pause sent while the program starts waits for its handler instead of ending the
// process by the default action. Held before the libraries' constructors run, which take most of
// the time before main.
void holdSignalsUntilHandled(int, char**, char**) {
  platform::receiveSignalsOnOneThread({SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2});
}
[[gnu::section(".preinit_array"), gnu::used]] void (*const kHoldSignals)(int, char**,
                                                                         char**) = &holdSignalsUntilHandled;
}  // namespace

int main(int argc, char** argv) {
  // Two malloc arenas, not one per thread: each reserves 64 MiB of address space, which a memory
  // limit (ulimit -v) counts, for a program whose threads mostly wait.
  mallopt(M_ARENA_MAX, 2);
  openClosedStandardDescriptors();
  // A file-size limit shows as a failed write of the recording, never as a kill (libpulse's
  // shared memory meets it first, at start).
  std::signal(SIGXFSZ, SIG_IGN);
  // A write to a controlling program that has gone fails with EPIPE instead of killing the
  // process mid-recording; the recording is then stopped and its file finished.
  std::signal(SIGPIPE, SIG_IGN);
  platform::keepLibraryLogsOffStandardError();
  platform::treatBlankServerNamesAsUnset();
  try {
    app = RecorderCLI::init(std::vector<std::string>(argv, argv + argc));
    app->executeRecordingProcess();
  } catch (const std::exception&) {
    // The machine's limits (no thread or memory to be had) at start: the capture cannot run.
    if (ResponseHandler::claimEnding()) {
      ResponseHandler::returnResponse({{"code", "CAPTURE_FAILED"}});
    }
    for (;;) pause();  // another ending ends the process
  }
  // The stream failed and the recording was torn down: end with status 0, flushing the output
  // but without static destructors, since the capture service's threads still run.
  ResponseHandler::exitProcess();
}
