// Where work runs: the process-wide global concurrent queue (a thread pool), one-shot delayed
// work on it, a counting semaphore, fire-and-forget asynchronous tasks (coroutines on the pool).
// Signals are in platform/signals.h.
//
// The pool lives until the process ends and is never destroyed, so that ending the process from
// any thread cannot race its shutdown.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <system_error>
#include <thread>

#include "platform/error.h"

namespace platform {

class DispatchQueue {
 public:
  using Executor = asio::io_context::executor_type;

  // The global concurrent queue of default priority. Created on first use; throws
  // std::system_error when its threads or descriptors cannot be made.
  static DispatchQueue& global();

  void async(std::function<void()> work);
  // Runs work once, delay from now on the monotonic clock.
  void asyncAfter(std::chrono::steady_clock::duration delay, std::function<void()> work);
  Executor executor();
  std::size_t threads() const { return threads_; }

  // Makes the queue's event loop; start() gives it its threads.
  explicit DispatchQueue(std::size_t threads);
  // Throws std::system_error when a thread cannot be made; those made run on, so the queue must
  // then never be destroyed.
  void start();

 private:
  using TimePoint = std::chrono::steady_clock::time_point;

  // The delayed work's own thread: hands each work to the pool when its time comes.
  void runDelayed(std::stop_token stop);

  std::size_t threads_;
  asio::io_context context_;
  // Keeps the threads in the loop while there is no work.
  asio::executor_work_guard<Executor> work_;
  std::mutex delayedMutex_;
  std::condition_variable_any delayedChanged_;
  std::multimap<TimePoint, std::function<void()>> delayed_;  // guarded by delayedMutex_
  // Started by the first asyncAfter; declared last, so that it stops first.
  std::jthread delayedThread_;
};

class DispatchSemaphore {
 public:
  explicit DispatchSemaphore(std::ptrdiff_t count) : semaphore_(count) {}
  void signal() { semaphore_.release(); }
  void wait() { semaphore_.acquire(); }
  // False when the timeout passed first.
  bool wait(std::chrono::steady_clock::duration timeout) { return semaphore_.try_acquire_for(timeout); }

 private:
  std::counting_semaphore<> semaphore_;
};

// An asynchronous task: a coroutine that runs on the global queue.
template <typename T = void>
using Task = asio::awaitable<T>;

// Runs work on a thread of its own, detached. False, with nothing run, when the system cannot make
// a thread (a memory or process limit).
template <typename Work>
bool detachThread(Work&& work) {
  try {
    std::thread(std::forward<Work>(work)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Starts task on the global queue and returns at once; nobody waits for it.
void detachTask(Task<> task);

// A platform completion that reports success (no error) or an error, once.
using Completion = std::function<void(std::optional<Error>)>;

// Suspends the calling task until the completion handed to start has been called, then resumes
// it on the global queue (never on the caller of the completion) with the completion's error.
Task<std::optional<Error>> awaitCompletion(std::function<void(Completion)> start);

}  // namespace platform
