#include "response/response_handler.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/signals.h"

namespace ResponseHandler {

namespace {

// Flushed with every line, so that a controlling program reading a pipe sees each as it happens.
void writeLine(std::string line) {
  // Its reader gone, the controlling program is not there to read it; the stop is under way.
  if (platform::outputReaderGone()) return;
  line.push_back('\n');
  // Written and flushed under the stream's lock: lines from several threads never interleave.
  flockfile(stdout);
  const bool written =
      std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fflush(stdout) == 0;
  const int error = errno;
  funlockfile(stdout);
  if (!written) platform::reportOutputWriteError(error);
}

}  // namespace

std::string withInvalidBytesReplaced(std::string_view text) {
  std::string valid;
  valid.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80   ? 1
                               : lead < 0xC2 ? 0
                               : lead < 0xE0 ? 2
                               : lead < 0xF0 ? 3
                               : lead < 0xF5 ? 4
                                             : 0;
    bool whole = length > 0 && at + length <= text.size();
    for (std::size_t k = 1; whole && k < length; ++k) {
      // The second byte's range also rules out overlong forms, surrogates and values above U+10FFFF.
      unsigned char low = 0x80, high = 0xBF;
      if (k == 1 && lead == 0xE0) low = 0xA0;
      if (k == 1 && lead == 0xED) high = 0x9F;
      if (k == 1 && lead == 0xF0) low = 0x90;
      if (k == 1 && lead == 0xF4) high = 0x8F;
      const auto next = static_cast<unsigned char>(text[at + k]);
      whole = next >= low && next <= high;
    }
    if (whole) {
      valid.append(text.substr(at, length));
      at += length;
    } else {
      valid.append("\xEF\xBF\xBD");  // U+FFFD for this one byte; the next is looked at afresh
      ++at;
    }
  }
  return valid;
}

std::string serializedLine(const Response& response) {
  std::string json;
  try {
    json = nlohmann::json(response).dump();  // strict: invalid UTF-8 throws
  } catch (const nlohmann::json::exception&) {
    return std::string(kSerializationFailedText);
  }
  // A "/" can only stand inside a string, so every one of them is escaped.
  std::string line;
  line.reserve(json.size() + 8);
  for (char c : json) {
    if (c == '/') line.push_back('\\');
    line.push_back(c);
  }
  return line;
}

void returnResponse(const Response& response, bool shouldExitProcess) {
  writeLine(serializedLine(response));
  if (shouldExitProcess) exitProcess();
}

void printLine(std::string_view text) { writeLine(std::string(text)); }

void exitProcess() {
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace ResponseHandler
