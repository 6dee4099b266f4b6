// Signal work: one at a time, in the order the signals arrived; the reader of standard output
// going away; delayed work.
#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "platform/dispatch.h"
#include "response/response_handler.h"
#include "support/child_process.h"

using namespace std::chrono_literals;

namespace {

// Sends signo to this process and returns once it is no longer pending, so that the kernel cannot
// merge it with the next instance of the same signal.
void sendReceived(int signo) {
  kill(getpid(), signo);
  sigset_t pending;
  do {
    std::this_thread::sleep_for(1ms);
    sigpending(&pending);
  } while (sigismember(&pending, signo));
}

}  // namespace

TEST(Signals, WorkRunsOneAtATimeInArrivalOrder) {
  auto result = testsupport::runInChild([] {
    platform::receiveSignalsOnOneThread({SIGUSR1, SIGUSR2});
    std::atomic<bool> firstStarted{false};
    std::atomic<int> running{0};
    std::mutex mutex;
    std::string order;
    std::atomic<int> handled{0};
    auto handler = [&](int signo) {
      if (running.fetch_add(1) != 0) std::printf("overlap\n");
      if (!firstStarted.exchange(true)) std::this_thread::sleep_for(100ms);  // the others queue up behind it
      {
        std::lock_guard lock(mutex);
        order += signo == SIGUSR1 ? '1' : '2';
      }
      running.fetch_sub(1);
      handled.fetch_add(1);
    };
    platform::handleSignal(SIGUSR1, handler);
    platform::handleSignal(SIGUSR2, handler);
    kill(getpid(), SIGUSR1);
    while (!firstStarted) std::this_thread::sleep_for(1ms);
    // Each sent once the previous one was received, so that the kernel does not merge two pending
    // SIGUSR1 into one; the work of all three still waits behind the first.
    for (int signo : {SIGUSR1, SIGUSR2, SIGUSR1}) sendReceived(signo);
    for (int i = 0; i < 2000 && handled < 4; ++i) std::this_thread::sleep_for(1ms);
    std::lock_guard lock(mutex);
    std::printf("%s\n", order.c_str());
    ResponseHandler::exitProcess();
  });
  EXPECT_EQ(result.out, "1121\n");
  EXPECT_EQ(result.exitStatus, 0);
}

// Work in order that cannot finish (a line that a controlling program does not read), and more
// queued behind it: the work that goes ahead runs all the same, before anything that waits.
TEST(Signals, AheadWorkDoesNotWaitForWorkInOrder) {
  auto result = testsupport::runInChild([] {
    platform::receiveSignalsOnOneThread({SIGINT, SIGUSR1, SIGUSR2});
    std::atomic<bool> aheadRan{false};
    std::atomic<int> inOrderStarted{0};
    platform::handleSignal(SIGUSR1, [&](int) {
      inOrderStarted.fetch_add(1);
      for (int i = 0; i < 3000 && !aheadRan; ++i) std::this_thread::sleep_for(1ms);
    });
    platform::handleSignal(SIGUSR2, [&](int) { inOrderStarted.fetch_add(1); });
    platform::handleSignal(
        SIGINT,
        [&](int) {
          std::printf("ahead after %d\n", inOrderStarted.load());
          aheadRan = true;
        },
        platform::SignalWork::ahead);
    kill(getpid(), SIGUSR1);
    while (inOrderStarted == 0) std::this_thread::sleep_for(1ms);
    for (int signo : {SIGUSR2, SIGINT}) sendReceived(signo);
    for (int i = 0; i < 5000 && inOrderStarted < 2; ++i) std::this_thread::sleep_for(1ms);
    std::printf("in order %d\n", inOrderStarted.load());
    ResponseHandler::exitProcess();
  });
  EXPECT_EQ(result.out, "ahead after 1\nin order 2\n");
  EXPECT_EQ(result.exitStatus, 0);
}

// A signal that comes before its handler waits for it; a run that handles none lets it take its
// default action.
TEST(Signals, HeldUntilHandled) {
  for (const bool handled : {true, false}) {
    auto result = testsupport::runInChild([handled] {
      platform::receiveSignalsOnOneThread({SIGUSR1, SIGUSR2});
      kill(getpid(), SIGUSR1);
      std::this_thread::sleep_for(200ms);
      std::printf("held\n");
      std::fflush(stdout);
      std::atomic<bool> ran{false};
      if (handled) {
        platform::handleSignal(SIGUSR1, [&](int) { ran = true; });
      } else {
        platform::leaveUnhandledSignalsToTheirDefault();
      }
      for (int i = 0; i < 2000 && !ran; ++i) std::this_thread::sleep_for(1ms);
      std::printf(ran ? "handled\n" : "not handled\n");
    });
    if (handled) {
      EXPECT_EQ(result.out, "held\nhandled\n");
      EXPECT_EQ(result.exitStatus, testsupport::kBodyReturned);
    } else {
      EXPECT_EQ(result.out, "held\n");
      EXPECT_EQ(result.termSignal, SIGUSR1);
    }
  }
}

TEST(Signals, IgnoredAtStartStaysIgnored) {
  auto result = testsupport::runInChild([] {
    signal(SIGHUP, SIG_IGN);  // as nohup leaves it
    platform::receiveSignalsOnOneThread({SIGHUP, SIGTERM});
    std::atomic<int> handled{0};
    auto handler = [&](int signo) {
      std::fprintf(stderr, "handled %d\n", signo);
      handled.fetch_add(1);
    };
    std::fprintf(stderr, "SIGHUP %d SIGTERM %d\n", platform::handleSignalUnlessIgnored(SIGHUP, handler),
                 platform::handleSignalUnlessIgnored(SIGTERM, handler));
    // An ignored signal is discarded when sent, so SIGTERM's work is the first and only.
    kill(getpid(), SIGHUP);
    kill(getpid(), SIGTERM);
    for (int i = 0; i < 2000 && handled < 1; ++i) std::this_thread::sleep_for(1ms);
    ResponseHandler::exitProcess();
  });
  EXPECT_EQ(result.err, "SIGHUP 0 SIGTERM 1\nhandled " + std::to_string(SIGTERM) + "\n");
  EXPECT_EQ(result.exitStatus, 0);
}

// Standard output is one end of a pipe or socket pair; the test plays the controlling program
// at the other end, which goes away. The handler runs once, whoever notices first, and nothing
// dies of SIGPIPE.
TEST(OutputReaderGone, NoticedByTheWatchOrByAWrite) {
  struct Case {
    const char* label;
    bool socket;
    bool shutReadingOnly;  // noticed by a write alone
  };
  for (const Case& c : {Case{"pipe closed", false, false}, Case{"socket closed", true, false},
                        Case{"socket shut for reading", true, true}}) {
    auto result = testsupport::runInChild([&c] {
      signal(SIGPIPE, SIG_IGN);
      platform::receiveSignalsOnOneThread({SIGUSR1});
      int ends[2];
      if ((c.socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, ends) : pipe(ends)) != 0) std::abort();
      const int ours = c.socket ? ends[0] : ends[1], controller = c.socket ? ends[1] : ends[0];
      dup2(ours, STDOUT_FILENO);
      close(ours);
      std::atomic<int> gone{0};
      platform::handleOutputReaderGone([&] { gone.fetch_add(1); });
      std::atomic<bool> marker{false};
      platform::handleSignal(SIGUSR1, [&](int) { marker = true; });

      if (c.shutReadingOnly) {
        shutdown(controller, SHUT_RD);
        ResponseHandler::printLine("Recording paused.");
      } else {
        close(controller);
      }
      for (int i = 0; i < 2000 && gone < 1; ++i) std::this_thread::sleep_for(1ms);
      // Reported again; the work of a later signal runs after whatever that would cause.
      platform::reportOutputWriteError(EPIPE);
      ResponseHandler::returnResponse({{"code", "RECORDING_STOPPED"}}, false);
      kill(getpid(), SIGUSR1);
      for (int i = 0; i < 2000 && !marker; ++i) std::this_thread::sleep_for(1ms);
      std::fprintf(stderr, "gone %d, marked %d\n", gone.load(), platform::outputReaderGone());
      ResponseHandler::exitProcess();
    });
    EXPECT_EQ(result.err, "gone 1, marked 1\n") << c.label;
    EXPECT_TRUE(result.exited) << c.label << ": ended by signal " << result.termSignal;
  }
}

// Work due sooner than the waiting one runs first, none before its time, and each on the pool: one
// that waits for the other does not hold it up. (The second's second is a bound on a hang.)
TEST(DelayedWork, RunsOnThePoolWhenDue) {
  using Clock = std::chrono::steady_clock;
  auto& queue = platform::DispatchQueue::global();
  std::promise<Clock::time_point> laterRan;
  std::shared_future<Clock::time_point> later = laterRan.get_future().share();
  std::promise<std::pair<Clock::time_point, bool>> soonerRan;
  const auto asked = Clock::now();
  queue.asyncAfter(1s, [&] { laterRan.set_value(Clock::now()); });
  queue.asyncAfter(50ms, [&] {
    const auto ran = Clock::now();
    soonerRan.set_value({ran, later.wait_for(5s) == std::future_status::ready});
  });
  const auto [sooner, laterCame] = soonerRan.get_future().get();
  EXPECT_TRUE(laterCame) << "the sooner work held up the later one";
  EXPECT_GE(sooner - asked, 50ms);
  EXPECT_LT(sooner - asked, 1s) << "the sooner work waited for the later one's time";
  EXPECT_GE(later.get() - asked, 1s);
}
