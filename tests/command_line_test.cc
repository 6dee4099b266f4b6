/*
 * Checks how the command line is read, by comparing exit status and captured output of child
 * processes. Most cases call RecorderCLI::init on a fake capture service inside runInChild, where
 * a body that gets past init prints the stored values and ends with kBodyReturned. Where init
 * answers by itself, the child ends with status 0 and its JSON lines are the only output. The last
 * test starts the built program through runProgram and also compares standard error.
 */
#include <gtest/gtest.h>

#include "fakes/fake_capture.h"
#include "recorder/recorder_cli.h"
#include "support/child_process.h"

using testsupport::ChildResult;
using testsupport::kBodyReturned;
using testsupport::runInChild;
using testsupport::runProgram;

namespace {

// Parses arguments in a child; a recording run prints what was stored instead of recording.
ChildResult parse(std::vector<std::string> arguments) {
  // init ends the process on bad arguments, which in the test process itself would stop the whole
  // run. Only printed text and the exit status come back from the child.
  return runInChild([arguments] {
    fakes::FakeCaptureService service;
    auto recorder = RecorderCLI::init(arguments, service);
    std::printf("path=%s filename=%s\n", recorder->recordingPath().value_or("<none>").c_str(),
                recorder->recordingFilename().value_or("<none>").c_str());
  });
}

// As parse, printing what --levels and --silence-after asked for.
ChildResult parseLevels(std::vector<std::string> arguments) {
  return runInChild([arguments] {
    fakes::FakeCaptureService service;
    auto options = RecorderCLI::init(arguments, service)->levelOptions();
    // Empty options mean that neither --levels nor --silence-after was recognised. %g drops
    // trailing zeros, so ten seconds prints as "10" and a quarter as "0.25".
    if (options) {
      std::printf("levels=%d silence-after=%g\n", options->levels, options->silenceAfter);
    } else {
      std::printf("none\n");
    }
  });
}

}  // namespace

TEST(CommandLine, StoresDirectoryAndFileName) {
  struct Case {
    std::vector<std::string> arguments;
    std::string stored;
  };
  // The element after --record is its value even when it looks like an option: "--record
  // --filename NAME" stores "--filename" as path and still finds NAME as filename. The first
  // --record wins over a repeat, unknown options are passed over, and a trailing --filename
  // without a value counts as not given.
  const Case cases[] = {
      {{"prog", "--record", "DIR"}, "path=DIR filename=<none>"},
      {{"prog", "--record", "DIR", "--filename", "NAME"}, "path=DIR filename=NAME"},
      {{"prog", "--filename", "NAME", "--record", "DIR"}, "path=DIR filename=NAME"},
      {{"prog", "--record", "--filename", "NAME"}, "path=--filename filename=NAME"},
      {{"prog", "--record", ""}, "path= filename=<none>"},
      {{"prog", "--record", "A", "--record", "B"}, "path=A filename=<none>"},
      {{"prog", "--record", "DIR", "--check-permissions"}, "path=DIR filename=<none>"},
      {{"prog", "--record", "DIR", "--filename"}, "path=DIR filename=<none>"},
      {{"prog", "--record", "DIR", "--filname", "x", "-r"}, "path=DIR filename=<none>"},
      {{"--record", "DIR"}, "path=DIR filename=<none>"},  // element 0 is searched too
      // A later --output is ignored, whatever it holds.
      {{"prog", "--record", "DIR", "--output", "a", "--output", ""}, "path=DIR filename=<none>"},
  };
  for (const Case& c : cases) {
    ChildResult result = parse(c.arguments);
    // Status 0 here would mean that init ended the process instead of returning a recorder.
    EXPECT_EQ(result.exitStatus, kBodyReturned) << c.stored;
    EXPECT_EQ(result.out, c.stored + "\n");
  }
}

TEST(CommandLine, ErrorsEndTheProcessWithOneLine) {
  struct Case {
    std::vector<std::string> arguments;
    std::string line;
  };
  // Option names must match exactly, so "--Record" and "--record=DIR" give the same answer as no
  // mode at all. A --record in last place has its own code, even if a directory stands earlier in
  // the list. Each --application value is checked, so an empty second one is an error, unlike a
  // repeated --output.
  const Case cases[] = {
      {{"prog"}, R"({"code":"INVALID_ARGUMENTS"})"},
      {{}, R"({"code":"INVALID_ARGUMENTS"})"},
      {{"prog", "--filename", "NAME"}, R"({"code":"INVALID_ARGUMENTS"})"},
      {{"prog", "--Record", "DIR"}, R"({"code":"INVALID_ARGUMENTS"})"},
      {{"prog", "--record=DIR"}, R"({"code":"INVALID_ARGUMENTS"})"},
      {{"prog", "--record"}, R"({"code":"NO_PATH_SPECIFIED"})"},
      {{"prog", "DIR", "--filename", "N", "--record"}, R"({"code":"NO_PATH_SPECIFIED"})"},
      // The source options: a name that is missing, empty or not UTF-8, or options that exclude
      // each other.
      {{"prog", "--record", "DIR", "--output"}, R"({"code":"INVALID_ARGUMENTS"})"},
      {{"prog", "--record", "DIR", "--output", ""}, R"({"code":"INVALID_ARGUMENTS"})"},
      {{"prog", "--record", "DIR", "--output", "out\xff"}, R"({"code":"INVALID_ARGUMENTS"})"},
      {{"prog", "--record", "DIR", "--application", "a", "--application", ""},
       R"({"code":"INVALID_ARGUMENTS"})"},
      {{"prog", "--record", "DIR", "--exclude-application"}, R"({"code":"INVALID_ARGUMENTS"})"},
      {{"prog", "--record", "DIR", "--application", "a", "--output", "out"},
       R"({"code":"INVALID_ARGUMENTS"})"},
      {{"prog", "--record", "DIR", "--exclude-application", "b", "--application", "a"},
       R"({"code":"INVALID_ARGUMENTS"})"},
  };
  for (const Case& c : cases) {
    ChildResult result = parse(c.arguments);
    EXPECT_TRUE(result.exited);
    // An error still exits with 0, so a caller can tell it only by the line. Had init returned,
    // parse would have added its "path=" line and the status would be kBodyReturned.
    EXPECT_EQ(result.exitStatus, 0) << c.line;
    EXPECT_EQ(result.out, c.line + "\n");
  }
}

// --silence-after without --levels asks for the silences alone.
TEST(CommandLine, StoresLevelOptions) {
  struct Case {
    std::vector<std::string> arguments;
    std::string stored;
  };
  // --levels alone brings a silence time of 10 seconds. The first --silence-after wins and a later
  // one is not even checked, so the "x" after 86400 does no harm. Forms with "=" are not
  // recognised, which leaves "none".
  const Case cases[] = {
      {{"prog", "--record", "DIR"}, "none"},
      {{"prog", "--record", "DIR", "--levels"}, "levels=1 silence-after=10"},
      {{"prog", "--levels", "--record", "DIR", "--silence-after", "2"}, "levels=1 silence-after=2"},
      {{"prog", "--record", "DIR", "--silence-after", "0.25"}, "levels=0 silence-after=0.25"},
      {{"prog", "--record", "DIR", "--silence-after", "86400", "--silence-after", "x"},
       "levels=0 silence-after=86400"},
      {{"prog", "--record", "DIR", "--levels=1", "--silence-after=x"}, "none"},
  };
  for (const Case& c : cases) {
    ChildResult result = parseLevels(c.arguments);
    EXPECT_EQ(result.exitStatus, kBodyReturned) << c.stored;
    EXPECT_EQ(result.out, c.stored + "\n");
  }
}

TEST(CommandLine, BadSilenceAfterIsInvalid) {
  // A value needs plain decimal digits, with digits on both sides of any point, and must be above
  // 0 and at most 86400. "1e3" would be in range as a number but fails on its form, while "0.000"
  // and "86400.5" are well formed but out of range.
  const std::string bad[] = {"",    "x",     "-1",  "0",    "0.000", "86400.5",
                             "1e3", "inf",   "nan", "2s",   " 2",    "1.",
                             ".5",  "1.2.3", "+2",  "0x10", "1,5",   "99999999999999999999"};
  for (const std::string& value : bad) {
    ChildResult result = parseLevels({"prog", "--record", "DIR", "--levels", "--silence-after", value});
    EXPECT_EQ(result.exitStatus, 0) << value;
    EXPECT_EQ(result.out, "{\"code\":\"INVALID_ARGUMENTS\"}\n") << value;
  }
  // A missing value is an error here, whereas a trailing --filename is ignored.
  ChildResult missing = parseLevels({"prog", "--record", "DIR", "--silence-after"});
  EXPECT_EQ(missing.out, "{\"code\":\"INVALID_ARGUMENTS\"}\n");
}

// --list-outputs: a line per output as the query gives them, the default marked; without an answer
// about the outputs, the code a recording would end with.
TEST(CommandLine, ListOutputsGivesALinePerOutputThenEnds) {
  struct Case {
    const char* label;
    std::optional<int> displays;  // none: the query fails
    std::string out;
  };
  // An answer with zero outputs prints nothing at all, which differs from a query that fails and
  // prints a code.
  const Case cases[] = {
      {"two outputs", 2,
       R"({"code":"OUTPUT","default":true,"description":"Output 0","name":"out0"})"
       "\n"
       R"({"code":"OUTPUT","default":false,"description":"Output 1","name":"out1"})"
       "\n"},
      {"no output", 0, ""},
      {"no server", std::nullopt, "{\"code\":\"NO_DISPLAY_FOUND\"}\n"},
  };
  for (const Case& c : cases) {
    ChildResult result = runInChild([&] {
      fakes::FakeCaptureService service;
      // For nullopt the fake keeps its initial displays, and the "no server" case relies on that
      // state making the query fail.
      if (c.displays) service.displays = fakes::FakeCaptureService::makeDisplays(*c.displays);
      // The body prints nothing itself, so all the output compared below comes from init. The
      // extra --filename has no effect on the listing.
      RecorderCLI::init({"prog", "--list-outputs", "--filename", "x"}, service);
    });
    EXPECT_TRUE(result.exited) << c.label;
    EXPECT_EQ(result.exitStatus, 0) << c.label;
    EXPECT_EQ(result.out, c.out) << c.label;
  }
}

// The real program, as a controlling program starts it: the answer on standard output; a person
// who gave no mode also gets the usage (or the version he asked for) on standard error.
TEST(CommandLine, ProgramAnswersOnStandardOutput) {
  // Points PulseAudio clients at a socket path meant not to exist, so the result does not depend
  // on a sound server running on the test machine.
  const std::map<std::string, std::string> nowhere = {{"PULSE_SERVER", "unix:/nonexistent/socket"}};
  // Compared in full with standard error, so any change to the program's usage text has to be
  // repeated here.
  const std::string usage =
      "Usage: system-audio-recorder --record DIR [--filename NAME] [--levels] [--silence-after SECONDS]\n"
      "       system-audio-recorder --check-permissions\n"
      "       system-audio-recorder --list-outputs\n"
      "Sources, with --record: --output NAME | --application NAME... | --exclude-application NAME...\n"
      "  and --microphone mix|track for the default input too\n"
      "Answers with JSON lines on standard output; SIGUSR1 pauses, SIGUSR2 resumes, SIGINT stops.\n"
      "Manual: man system-audio-recorder (in a build tree: man -l build/system-audio-recorder.1)\n";
  struct Case {
    std::vector<std::string> arguments;
    std::string out;
    std::string err;
  };
  // --version is answered only when no mode is given: beside --check-permissions the mode wins and
  // standard error stays empty. SAR_VERSION is joined to its neighbours at compile time, so it
  // must be a string literal.
  const Case cases[] = {
      {{SAR_PROGRAM}, "{\"code\":\"INVALID_ARGUMENTS\"}\n", usage},
      {{SAR_PROGRAM, "--help"}, "{\"code\":\"INVALID_ARGUMENTS\"}\n", usage},
      {{SAR_PROGRAM, "--version"},
       "{\"code\":\"INVALID_ARGUMENTS\"}\n",
       "system-audio-recorder " SAR_VERSION "\n"},
      {{SAR_PROGRAM, "--record"}, "{\"code\":\"NO_PATH_SPECIFIED\"}\n", ""},
      {{SAR_PROGRAM, "--check-permissions", "--version"}, "{\"code\":\"PERMISSION_DENIED\"}\n", ""},
  };
  for (const Case& c : cases) {
    auto started = std::chrono::steady_clock::now();
    ChildResult result = runProgram(c.arguments, nowhere);
    // The time limit covers the whole run of the program, so a slow attempt to reach the absent
    // server fails the test even if the answer is right.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.out;
    EXPECT_TRUE(result.exited) << c.out;
    EXPECT_EQ(result.exitStatus, 0) << c.out;
    EXPECT_EQ(result.out, c.out);
    // Labelled with the last argument because the first three cases share the same standard
    // output.
    EXPECT_EQ(result.err, c.err) << c.arguments.back();
  }
}
