// The response channel: every outcome the controlling program acts on is one compact JSON line
// on standard output; a few progress and error lines are plain text on the same stream.
//
// May be called from any thread. Each line is written and flushed as one unit, so lines never
// interleave. Once the reader of standard output has gone, nothing more is written.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <variant>

namespace ResponseHandler {

// A value in a response: text, a number, a yes-or-no answer or null.
using ResponseValue = std::variant<std::string, double, bool, std::nullptr_t>;
using Response = std::map<std::string, ResponseValue>;

// How much may wait unread on standard output before returnResponseUnlessBehind leaves its lines out
// (a quarter of a smaller pipe).
inline constexpr std::size_t kBacklogLimit = 16 * 1024;

// Written when a response cannot be serialised (a value that is not UTF-8).
inline constexpr std::string_view kSerializationFailedText = R"({"code": "JSON_SERIALIZATION_FAILED"})";

// text with each byte that is not part of valid UTF-8 replaced by U+FFFD, so that it can stand
// in a response; text itself when it is valid.
std::string withInvalidBytesReplaced(std::string_view text);

// text with every control character (C0, DEL, C1) and line separator (U+2028, U+2029) written as
// a JSON string writes it (\n, \u001b, \u2028, ...), so that no text from outside can begin a
// line of its own.
std::string withControlCharactersEscaped(std::string_view text);

// The response's line: compact JSON with every "/" written as "\/"; the fallback text when it
// cannot be serialised. No line feed.
std::string serializedLine(const Response& response);

// Writes the response's line and flushes; with shouldExitProcess the process then ends with
// status 0 and the call does not return.
void returnResponse(const Response& response, bool shouldExitProcess = true);

// As returnResponse without ending the process, for a line that may be left out: it is not written
// while standard output's reader is behind (see kBacklogLimit), so that such lines never fill the
// pipe of a controlling program that does not read, nor wait for it. Answers whether it was written.
bool returnResponseUnlessBehind(const Response& response);

// A plain text line, flushed like a response: one line whatever text holds (invalid bytes shown as
// U+FFFD, control characters escaped).
void printLine(std::string_view text);

// A run has one ending: its last line or lines (the code that ends it, and what belongs to that
// code). claimEnding answers whether the calling thread is the first to claim it; a thread whose
// claim fails writes nothing of its ending and leaves the end to the claimant. From the claim on
// only the claimant writes lines, or with Others::heardUntilClosed from its closeToOthers() on (a
// stop lets the requests that acted say so first).
enum class Others { silenced, heardUntilClosed };
bool claimEnding(Others others = Others::silenced);
// REQUIRES: claimEnding() answered true on this thread.
void closeToOthers();

// Ends the process with status 0 after flushing standard output, without running static
// destructors that would race threads still at work.
[[noreturn]] void exitProcess();

}  // namespace ResponseHandler
