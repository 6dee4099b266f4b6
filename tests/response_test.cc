/*
 * Pins down the exact text that ResponseHandler writes: one JSON object per line, a fixed fallback
 * for invalid UTF-8, and the escaping or replacement of awkward characters. The ResponseLine tests
 * call the string-building functions in process and compare the text or parse it back. The
 * ResponseChannel tests run their bodies through runInChild, because returnResponse ends the
 * process unless its second argument is false, and then check the child's exit status and captured
 * output.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "response/response_handler.h"
#include "support/child_process.h"

using testsupport::ChildResult;
using testsupport::kBodyReturned;
using testsupport::runInChild;

TEST(ResponseLine, EscapesAndParsesBack) {
  struct Case {
    const char* label;
    std::string value;
    const char* mustContain;
  };
  const Case cases[] = {
      {"slashes", "/tmp/dir/a b.m4a", R"(\/tmp\/dir\/a b.m4a)"},
      {"line feed", "one\ntwo", R"(one\ntwo)"},
      {"quote and backslash", "say \"hi\" \\ bye", R"(say \"hi\" \\ bye)"},
      {"non-ASCII as UTF-8", "Café 会議 🎙", "Café 会議 🎙"},
  };
  for (const Case& c : cases) {
    // Two checks are needed per case: the raw text shows that the escaping was applied, and
    // parsing shows that it did not change the value.
    std::string line = ResponseHandler::serializedLine({{"code", "X"}, {"path", c.value}});
    EXPECT_EQ(line.find('\n'), std::string::npos) << c.label;
    EXPECT_NE(line.find(c.mustContain), std::string::npos) << c.label << ": " << line;
    auto parsed = nlohmann::json::parse(line);
    EXPECT_EQ(parsed["path"], c.value) << c.label;
    EXPECT_EQ(parsed["code"], "X") << c.label;
  }
  EXPECT_EQ(ResponseHandler::serializedLine({{"code", "RECORDING_STOPPED"}}),
            R"({"code":"RECORDING_STOPPED"})");
  // A yes-or-no answer is a JSON boolean, not text.
  EXPECT_EQ(ResponseHandler::serializedLine({{"code", "OUTPUT"}, {"default", true}, {"name", "a/b"}}),
            R"({"code":"OUTPUT","default":true,"name":"a\/b"})");
}

TEST(ResponseLine, NumbersAndNull) {
  // Keys come out in alphabetical order, whatever the order in the call. A whole double keeps its
  // fraction, so -6.0 is written as -6.0 and not as -6.
  EXPECT_EQ(
      ResponseHandler::serializedLine(
          {{"code", "X"}, {"rms", -23.4}, {"peak", nullptr}, {"whole", -6.0}, {"zero", 0.0}, {"at", "a/b"}}),
      R"({"at":"a\/b","code":"X","peak":null,"rms":-23.4,"whole":-6.0,"zero":0.0})");
}

TEST(ResponseLine, InvalidUtf8GivesTheFallbackText) {
  // The three inputs are a byte that UTF-8 never uses, a lead byte with nothing after it, and an
  // encoded surrogate. One bad value replaces the entire line, so the code X is lost too. The
  // fallback has a space after its colon, unlike the other lines, and the comparison is on exact
  // text.
  for (std::string bad : {std::string("\xff"), std::string("ab\xc3"), std::string("\xed\xa0\x80")}) {
    EXPECT_EQ(ResponseHandler::serializedLine({{"code", "X"}, {"path", bad}}),
              R"({"code": "JSON_SERIALIZATION_FAILED"})");
  }
}

TEST(ResponseLine, InvalidBytesReplacedOneByOne) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* label;
    std::string text;
    std::string replaced;
  };
  // Each invalid byte gets its own U+FFFD, so the cut sequence E2 82 gives two marks and not one
  // for the pair. The literal "a\x80" is split from "b" because a hex escape takes in every hex
  // digit that follows it, and b is one.
  const Case cases[] = {
      {"valid, U+FFFD included", "Café 会議 🎙 " + fffd, "Café 会議 🎙 " + fffd},
      {"bytes that never start a character", "bad\xff\xfename", "bad" + fffd + fffd + "name"},
      {"a stray continuation byte",
       "a\x80"
       "b",
       "a" + fffd + "b"},
      {"a sequence cut short", "\xe2\x82x \xe2\x82", fffd + fffd + "x " + fffd + fffd},
      {"overlong forms", "\xc0\xaf \xe0\x80\xaf", fffd + fffd + " " + fffd + fffd + fffd},
      {"a surrogate", "\xed\xa0\x80", fffd + fffd + fffd},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80 \xf4\x8f\xbf\xbf",
       fffd + fffd + fffd + fffd + " \xf4\x8f\xbf\xbf"},
  };
  for (const Case& c : cases) {
    const std::string replaced = ResponseHandler::withInvalidBytesReplaced(c.text);
    EXPECT_EQ(replaced, c.replaced) << c.label;
    // What comes out can always be written.
    EXPECT_EQ(
        nlohmann::json::parse(ResponseHandler::serializedLine({{"code", "X"}, {"path", replaced}}))["path"],
        c.replaced)
        << c.label;
  }
}

// Nothing quoted in a line can end it: every C0 control, DEL, every C1 control and the Unicode
// separators are written escaped, in plain lines as in JSON lines.
TEST(ResponseLine, NoTextEndsALine) {
  struct Case {
    const char* label;
    std::string text;
    const char* shown;
  };
  // The last case sits just past the escaped ranges: U+00A0 follows the C1 controls and U+202A
  // follows U+2029. Its slash also stays as it is, whereas a JSON line would escape it.
  const Case cases[] = {
      {"line feed and return", "a\nb\rc", R"(a\nb\rc)"},
      {"tab", "a\tb", R"(a\tb)"},
      {"escape and bell", "\x1b[2J\x07", R"(\u001b[2J\u0007)"},
      {"vertical tab, form feed, separators", "\x0b\x0c\x1c\x1d\x1e", R"(\u000b\u000c\u001c\u001d\u001e)"},
      {"DEL", "\x7f", R"(\u007f)"},
      {"C1: NEL and CSI", "\xc2\x85\xc2\x9b", R"(\u0085\u009b)"},
      {"line and paragraph separators", "x\xe2\x80\xa8y\xe2\x80\xa9z", R"(x\u2028y\u2029z)"},
      {"what is no control stays", "Café \xc2\xa0 会議 \xe2\x80\xaa /", "Café \xc2\xa0 会議 \xe2\x80\xaa /"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResponseHandler::withControlCharactersEscaped(c.text), c.shown) << c.label;
  }
  std::string every;
  for (int c = 1; c < 0x20; ++c) every.push_back(static_cast<char>(c));
  every += "\x7f\xe2\x80\xa8\xe2\x80\xa9";
  // In UTF-8 a C1 control is C2 followed by a byte equal to its code point, so U+0085 is C2 85.
  for (int c = 0x80; c < 0xa0; ++c) every += std::string("\xc2") + static_cast<char>(c);
  const std::string shown = ResponseHandler::withControlCharactersEscaped(every);
  // Bytes from 0x80 up fail this test whether char is signed or not: they are either negative or
  // above 0x7f.
  EXPECT_TRUE(std::all_of(shown.begin(), shown.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) << shown;
  // The JSON lines leave the separators that JSON allows in a string escaped too, and parse back.
  const std::string line = ResponseHandler::serializedLine({{"code", "X"}, {"path", every}});
  // Without the cast, bytes from 0x80 up would count as negative where char is signed and fail the
  // check.
  EXPECT_TRUE(
      std::all_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x20; }));
  EXPECT_EQ(line.find("\xe2\x80\xa8"), std::string::npos) << line;
  EXPECT_EQ(line.find("\xc2\x85"), std::string::npos) << line;
  EXPECT_EQ(nlohmann::json::parse(line)["path"], every);
}

TEST(ResponseChannel, ExitsOrReturnsAsAsked) {
  ChildResult exiting = runInChild([] {
    ResponseHandler::printLine("Recording paused.");
    ResponseHandler::returnResponse({{"code", "A"}});
    ResponseHandler::printLine("never");
  });
  // Exit status 0 together with the missing "never" shows that returnResponse itself ended the
  // process.
  EXPECT_TRUE(exiting.exited);
  EXPECT_EQ(exiting.exitStatus, 0);
  EXPECT_EQ(exiting.out, "Recording paused.\n{\"code\":\"A\"}\n");

  ChildResult returning = runInChild([] {
    ResponseHandler::returnResponse({{"code", "B"}}, false);
    // Text that can't be serialized still yields one line, the fallback, and control returns to
    // the caller as for any other response.
    ResponseHandler::returnResponse({{"code", "\xff"}}, false);
    ResponseHandler::printLine("after");
  });
  EXPECT_EQ(returning.exitStatus, kBodyReturned);
  EXPECT_EQ(returning.out, "{\"code\":\"B\"}\n{\"code\": \"JSON_SERIALIZATION_FAILED\"}\nafter\n");
  EXPECT_EQ(returning.err, "");
}

TEST(ResponseChannel, LinesFromManyThreadsComeOutWhole) {
  constexpr int kThreads = 8, kLines = 200;
  ChildResult result = runInChild([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because t changes while the threads are running.
      threads.emplace_back([t] {
        const std::string padding(300, 'x');
        for (int i = 0; i < kLines; ++i) {
          if (i % 2) {
            ResponseHandler::printLine("plain " + std::to_string(t) + " " + padding);
          } else {
            ResponseHandler::returnResponse({{"code", "T"}, {"thread", std::to_string(t)}, {"pad", padding}},
                                            false);
          }
        }
      });
    }
    // The threads must be joined before the vector goes away, since destroying a joinable
    // std::thread terminates the process.
    for (auto& thread : threads) thread.join();
  });
  auto lines = result.lines();
  // A lost, split or merged line would change the total of 8 * 200 = 1600.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const auto& line : lines) {
    if (line.rfind("plain ", 0) == 0) {
      // "plain " is 6 characters, then one digit, one space and 300 of padding, 308 in all. This
      // holds only while thread numbers have a single digit, so kThreads can't go above 10.
      EXPECT_EQ(line.size(), 6 + 1 + 1 + 300u) << line;
    } else {
      // A JSON line mixed with another thread's text makes parse throw, which fails the test.
      auto parsed = nlohmann::json::parse(line);
      EXPECT_EQ(parsed["pad"].get<std::string>().size(), 300u);
    }
  }
}
