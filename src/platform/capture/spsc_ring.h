// A ring of items from one thread to one other, without locks: for a real-time thread that must
// never wait (a sound server's data thread) handing audio to a thread of ours.
//
// Thread contract: one producer thread calls writable() and write(), one consumer thread calls
// readable() and read(); any two threads. Capacity is fixed at construction (made a power of two).
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <vector>

namespace platform::capture {

template <typename T>
class SpscRing {
 public:
  explicit SpscRing(std::size_t capacity) : items_(std::bit_ceil(std::max<std::size_t>(capacity, 1))) {}

  std::size_t capacity() const { return items_.size(); }
  std::size_t writable() const {
    return items_.size() - (head_.load(std::memory_order_relaxed) - tail_.load(std::memory_order_acquire));
  }
  // Producer: n items, at most writable().
  void write(const T* items, std::size_t n) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    runs(n, head, [&](std::size_t at, std::size_t offset, std::size_t count) {
      std::copy(items + offset, items + offset + count, items_.begin() + static_cast<std::ptrdiff_t>(at));
    });
    head_.store(head + n, std::memory_order_release);
  }

  std::size_t readable() const {
    return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_relaxed);
  }
  // Consumer: n items, at most readable().
  void read(T* items, std::size_t n) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    runs(n, tail, [&](std::size_t at, std::size_t offset, std::size_t count) {
      std::copy(items_.begin() + static_cast<std::ptrdiff_t>(at),
                items_.begin() + static_cast<std::ptrdiff_t>(at + count), items + offset);
    });
    tail_.store(tail + n, std::memory_order_release);
  }

 private:
  // Calls part(place in the ring, place among the n items, count) for the one or two runs that n
  // items from `index` take.
  template <typename Part>
  void runs(std::size_t n, std::size_t index, Part part) {
    const std::size_t at = index & (items_.size() - 1);
    const std::size_t first = std::min(n, items_.size() - at);
    part(at, 0, first);
    if (n > first) part(0, first, n - first);
  }

  std::vector<T> items_;
  std::atomic<std::size_t> head_{0};  // written by the producer
  std::atomic<std::size_t> tail_{0};  // written by the consumer
};

}  // namespace platform::capture
