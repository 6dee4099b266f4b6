#include "response/response_handler.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "platform/signals.h"

namespace ResponseHandler {

namespace {

std::atomic<bool> endingClaimed{false};
std::atomic<bool> closedToOthers{false};
// The thread that claimed the ending; read only once closedToOthers is set.
std::thread::id claimant;

// Whether the reader of standard output is too far behind for a line of this many bytes more.
bool readerBehind(std::size_t bytes) {
  const std::optional<platform::OutputBacklog> backlog = platform::outputBacklog();
  return backlog && backlog->unread + bytes > std::min(kBacklogLimit, backlog->capacity / 4);
}

// Flushed with every line, so that a controlling program reading a pipe sees each as it happens.
// Answers whether the line was written.
bool writeLine(std::string line, bool unlessBehind = false) {
  // Its reader gone, the controlling program is not there to read it; the stop is under way.
  if (platform::outputReaderGone()) return false;
  line.push_back('\n');
  // Written and flushed under the stream's lock: lines from several threads never interleave.
  flockfile(stdout);
  // Looked at under the lock, so that no other thread's line follows the ending's.
  if ((closedToOthers.load() && std::this_thread::get_id() != claimant) ||
      (unlessBehind && readerBehind(line.size()))) {
    funlockfile(stdout);
    return false;
  }
  const bool written =
      std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fflush(stdout) == 0;
  const int error = errno;
  funlockfile(stdout);
  if (!written) platform::reportOutputWriteError(error);
  return written;
}

// The UTF-8 of characters that some line readers take for a line's end although JSON lets them
// stand in a string: NEL (U+0085), LINE SEPARATOR (U+2028), PARAGRAPH SEPARATOR (U+2029).
bool isLineSeparatorAt(std::string_view text, std::size_t at, std::size_t* length) {
  if (text.compare(at, 2, "\xC2\x85") == 0) {
    *length = 2;
    return true;
  }
  if (text.compare(at, 3, "\xE2\x80\xA8") == 0 || text.compare(at, 3, "\xE2\x80\xA9") == 0) {
    *length = 3;
    return true;
  }
  return false;
}

// The code point of the separator at text[at], which isLineSeparatorAt found.
unsigned separatorCodePoint(std::string_view text, std::size_t at) {
  return text[at] == '\xC2' ? 0x85u : 0x2028u + (static_cast<unsigned char>(text[at + 2]) - 0xA8u);
}

void appendUnicodeEscape(std::string& out, unsigned codePoint) {
  char escape[8];
  std::snprintf(escape, sizeof escape, "\\u%04x", codePoint);
  out.append(escape);
}

}  // namespace

std::string withControlCharactersEscaped(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    std::size_t length = 1;
    if (byte == '\n') {
      shown.append("\\n");
    } else if (byte == '\r') {
      shown.append("\\r");
    } else if (byte == '\t') {
      shown.append("\\t");
    } else if (byte < 0x20 || byte == 0x7F) {
      appendUnicodeEscape(shown, byte);
    } else if (byte == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[at + 1]) <= 0x9F) {
      // The C1 controls, NEL among them.
      appendUnicodeEscape(shown, static_cast<unsigned char>(text[at + 1]));
      length = 2;
    } else if (isLineSeparatorAt(text, at, &length)) {
      appendUnicodeEscape(shown, separatorCodePoint(text, at));
    } else {
      shown.push_back(text[at]);
    }
    at += length;
  }
  return shown;
}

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
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : response) {
      std::visit([&, &key = key](const auto& held) { object[key] = held; }, value);
    }
    json = object.dump();  // strict: invalid UTF-8 throws
  } catch (const nlohmann::json::exception&) {
    return std::string(kSerializationFailedText);
  }
  // A "/" and a line separator can only stand inside a string, so every one of them is escaped;
  // the JSON writer has escaped the other control characters already.
  std::string line;
  line.reserve(json.size() + 8);
  for (std::size_t at = 0; at < json.size();) {
    std::size_t length = 1;
    if (json[at] == '/') {
      line.append("\\/");
    } else if (isLineSeparatorAt(json, at, &length)) {
      appendUnicodeEscape(line, separatorCodePoint(json, at));
    } else {
      line.push_back(json[at]);
    }
    at += length;
  }
  return line;
}

void returnResponse(const Response& response, bool shouldExitProcess) {
  writeLine(serializedLine(response));
  if (shouldExitProcess) exitProcess();
}

bool returnResponseUnlessBehind(const Response& response) {
  return writeLine(serializedLine(response), true);
}

void printLine(std::string_view text) {
  writeLine(withControlCharactersEscaped(withInvalidBytesReplaced(text)));
}

bool claimEnding(Others others) {
  if (endingClaimed.exchange(true)) return false;
  claimant = std::this_thread::get_id();
  if (others == Others::silenced) closeToOthers();
  return true;
}

void closeToOthers() { closedToOthers.store(true); }

void exitProcess() {
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace ResponseHandler
