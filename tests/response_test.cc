#include <gtest/gtest.h>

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

TEST(ResponseLine, InvalidUtf8GivesTheFallbackText) {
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

TEST(ResponseChannel, ExitsOrReturnsAsAsked) {
  ChildResult exiting = runInChild([] {
    ResponseHandler::printLine("Recording paused.");
    ResponseHandler::returnResponse({{"code", "A"}});
    ResponseHandler::printLine("never");
  });
  EXPECT_TRUE(exiting.exited);
  EXPECT_EQ(exiting.exitStatus, 0);
  EXPECT_EQ(exiting.out, "Recording paused.\n{\"code\":\"A\"}\n");

  ChildResult returning = runInChild([] {
    ResponseHandler::returnResponse({{"code", "B"}}, false);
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
    for (auto& thread : threads) thread.join();
  });
  auto lines = result.lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const auto& line : lines) {
    if (line.rfind("plain ", 0) == 0) {
      EXPECT_EQ(line.size(), 6 + 1 + 1 + 300u) << line;
    } else {
      auto parsed = nlohmann::json::parse(line);
      EXPECT_EQ(parsed["pad"].get<std::string>().size(), 300u);
    }
  }
}
