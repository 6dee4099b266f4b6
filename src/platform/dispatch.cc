#include "platform/dispatch.h"

#include <algorithm>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <thread>

namespace platform {

DispatchQueue::DispatchQueue(std::size_t threads) : threads_(threads), work_(context_.get_executor()) {
  // The timers' reactor and its descriptors are made now, where a failure (no descriptor left) is
  // the caller's to report, not inside the first timer's work on the pool.
  asio::steady_timer timers(context_);
}

void DispatchQueue::start() {
  // Threads of our own rather than asio's thread_pool, whose constructor waits forever for the
  // threads it made when it cannot make the next one.
  for (std::size_t made = 0; made < threads_; ++made) std::thread([this] { context_.run(); }).detach();
}

DispatchQueue& DispatchQueue::global() {
  // Never destroyed: a thread may end the process while others still run work on the pool.
  // Four threads leave the recording's work room beside its bounded waits; more than eight only
  // cost memory (a stack each) on a large machine.
  static DispatchQueue* queue = [] {
    auto* made = new DispatchQueue(std::clamp(std::thread::hardware_concurrency(), 4u, 8u));
    made->start();  // a failure leaves it to the threads already running
    return made;
  }();
  return *queue;
}

void DispatchQueue::async(std::function<void()> work) { asio::post(context_, std::move(work)); }

// Delayed work waits on a thread of its own, not as a timer of the pool's event loop: the loop's
// timers fire only when the thread asleep in its epoll_wait is woken, which a loaded machine can
// leave for seconds, and the start's watchdog is delayed work.
void DispatchQueue::asyncAfter(std::chrono::steady_clock::duration delay, std::function<void()> work) {
  const TimePoint due = std::chrono::steady_clock::now() + delay;
  std::lock_guard lock(delayedMutex_);
  delayed_.emplace(due, std::move(work));
  if (!delayedThread_.joinable()) {
    delayedThread_ = std::jthread([this](std::stop_token stop) { runDelayed(stop); });
  }
  delayedChanged_.notify_one();
}

void DispatchQueue::runDelayed(std::stop_token stop) {
  std::unique_lock lock(delayedMutex_);
  while (!stop.stop_requested()) {
    if (delayed_.empty()) {
      delayedChanged_.wait(lock, stop, [&] { return !delayed_.empty(); });
      continue;
    }
    const TimePoint due = delayed_.begin()->first;
    if (std::chrono::steady_clock::now() < due) {
      // Woken early by work due sooner, or by the stop.
      delayedChanged_.wait_until(lock, stop, due, [&] { return delayed_.begin()->first < due; });
      continue;
    }
    asio::post(context_, std::move(delayed_.begin()->second));
    delayed_.erase(delayed_.begin());
  }
}

DispatchQueue::Executor DispatchQueue::executor() { return context_.get_executor(); }

void detachTask(Task<> task) {
  asio::co_spawn(DispatchQueue::global().executor(), std::move(task), asio::detached);
}

Task<std::optional<Error>> awaitCompletion(std::function<void(Completion)> start) {
  auto initiation = [start = std::move(start)](auto handler) mutable {
    // The completion may be copied by whoever holds it; the handler runs once.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    start([shared](std::optional<Error> error) {
      asio::post(DispatchQueue::global().executor(),
                 [shared, error = std::move(error)]() mutable { (*shared)(std::move(error)); });
    });
  };
  // Named, not a temporary of the co_await expression: g++ 12 may destroy such temporaries twice.
  auto completed = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<Error>)>(
      std::move(initiation), asio::use_awaitable);
  co_return co_await std::move(completed);
}

}  // namespace platform
