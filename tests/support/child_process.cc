/*
 * Runs a forked child with its output in two pipes, reads both until they close and then reaps the
 * child. The two entry points differ only in what the child executes: the given body itself, or a
 * step that sets the environment and calls execv. One deadline, fixed just after the fork, covers
 * both the reading and the wait for the child's end, and missing it brings SIGKILL.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace testsupport {

// A last line without a line feed still counts, and empty lines are kept; empty output gives no
// lines.
std::vector<std::string> ChildResult::lines() const {
  std::vector<std::string> result;
  std::istringstream stream(out);
  for (std::string line; std::getline(stream, line);) result.push_back(line);
  return result;
}

namespace {

// Forks; the child runs childMain with its output in pipes, the parent collects it.
ChildResult collect(const std::function<void()>& childMain, std::chrono::milliseconds timeLimit) {
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) std::abort();
  // Text still buffered at the fork would be copied into the child and turn up in its captured
  // output as well.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    close(outPipe[0]);
    close(outPipe[1]);
    close(errPipe[0]);
    close(errPipe[1]);
    childMain();
    // _exit does not flush stdio, and it skips the exit handlers that the child inherited from the
    // test process.
    std::fflush(stdout);
    _exit(kBodyReturned);
  }
  // While the parent held a write end, read would never report the end of the output and the loop
  // would run into the deadline.
  close(outPipe[1]);
  close(errPipe[1]);

  ChildResult result;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  const auto deadline = std::chrono::steady_clock::now() + timeLimit;
  int open = 2;
  while (open > 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP can come while data is still in the pipe, so it leads to a read too; the pipe is
      // closed only when read brings nothing more.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  // Output pipes close before the process is gone; give it the rest of the time to end.
  int status = 0;
  // Polls instead of blocking, so that the deadline also holds for a child that closed its output
  // but runs on. Until waitpid reaps the child its pid cannot be reused, so a second kill after
  // the one above hits no other process.
  while (true) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    usleep(2000);
  }
  result.exited = WIFEXITED(status) && !result.timedOut;
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
  return result;
}

}  // namespace

ChildResult runInChild(const std::function<void()>& body, std::chrono::milliseconds timeLimit) {
  return collect(body, timeLimit);
}

void limitFileSize(std::uint64_t bytes) {
  signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{bytes, bytes};
  setrlimit(RLIMIT_FSIZE, &limit);
}

ChildResult runProgram(const std::vector<std::string>& arguments,
                       const std::map<std::string, std::string>& setEnv,
                       std::chrono::milliseconds timeLimit) {
  return collect(
      [&] {
        for (const auto& [name, value] : setEnv) {
          if (value.empty()) {
            unsetenv(name.c_str());
          } else {
            setenv(name.c_str(), value.c_str(), 1);
          }
        }
        // The pointers refer to the strings in arguments, which must hold at least the program's
        // path; execv does not search PATH.
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv failed; 127 is the shell's status for a command not found.
        _exit(127);
      },
      timeLimit);
}

}  // namespace testsupport
