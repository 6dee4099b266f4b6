#include "platform/server_timeout.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace platform {

std::chrono::steady_clock::duration serverTimeout(std::chrono::steady_clock::duration standard) {
  const char* text = std::getenv("SAR_SERVER_TIMEOUT_MS");
  if (text == nullptr) return standard;
  long milliseconds = 0;
  const char* end = text + std::strlen(text);
  const auto [last, error] = std::from_chars(text, end, milliseconds);
  if (error != std::errc() || last != end || milliseconds <= 0) return standard;
  return std::chrono::milliseconds(milliseconds);
}

}  // namespace platform
