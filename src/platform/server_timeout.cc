/*
 * Takes a wait from the environment if it is a valid number, and keeps the capture's own wait in
 * one shared atomic.
 */
#include "platform/server_timeout.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

using Duration = std::chrono::steady_clock::duration;

// Initialised once, even under concurrent first calls; a set that comes first still reads the
// environment, then overwrites it.
std::atomic<Duration::rep>& captureTimeout() {
  static std::atomic<Duration::rep> ticks(serverTimeout(std::chrono::seconds(5)).count());
  return ticks;
}

}  // namespace

Duration serverTimeout(Duration standard) {
  const char* text = std::getenv("SAR_SERVER_TIMEOUT_MS");
  if (text == nullptr) return standard;
  long milliseconds = 0;
  const char* end = text + std::strlen(text);
  const auto [last, error] = std::from_chars(text, end, milliseconds);
  // Beyond an hour a wait is no longer a bound (and overflows the libraries' own clocks).
  constexpr long kLongest = 3'600'000;
  // The whole text must be a number: "250" gives 250 ms, while "250ms" stops at the m and falls
  // back.
  if (error != std::errc() || last != end || milliseconds <= 0 || milliseconds > kLongest) return standard;
  return std::chrono::milliseconds(milliseconds);
}

Duration serverTimeout() { return Duration(captureTimeout().load(std::memory_order_relaxed)); }

void setServerTimeout(Duration timeout) {
  // Relaxed is enough, as no other data is published with the value.
  captureTimeout().store(timeout.count(), std::memory_order_relaxed);
}

}  // namespace platform
