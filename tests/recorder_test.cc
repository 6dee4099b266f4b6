// The recorder's logic against the fake capture service. Each run happens in a child process,
// since most outcomes end the process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fstream>
#include <iomanip>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "fakes/fake_capture.h"
#include "platform/signals.h"
#include "recorder/recorder_cli.h"
#include "response/response_handler.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using fakes::FakeCaptureService;
using fakes::FakeStream;
using fakes::makeSampleBuffer;
using testsupport::ChildResult;
using testsupport::limitFileSize;
using testsupport::runInChild;
using testsupport::runProgram;
using testsupport::TempDir;

namespace {

struct Scenario {
  std::vector<std::string> arguments;
  std::function<void(FakeCaptureService&)> setUp = [](FakeCaptureService& service) {
    service.displays = FakeCaptureService::makeDisplays(1);
  };
  // Runs on its own thread while the recorder runs; it may end the run with a signal.
  std::function<void(FakeCaptureService&)> drive = [](FakeCaptureService&) {};
};

// Runs the recorder as the program's entry does, with the fake service.
ChildResult run(const Scenario& scenario) {
  ChildResult result = runInChild(
      [&] {
        platform::receiveSignalsOnOneThread({SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2});
        FakeCaptureService service;
        scenario.setUp(service);
        auto recorder = RecorderCLI::init(scenario.arguments, service);
        std::thread([&] { scenario.drive(service); }).detach();
        recorder->executeRecordingProcess();
        ResponseHandler::exitProcess();
      },
      20s);
  EXPECT_EQ(result.err, "") << "nothing goes to standard error (sanitizer reports included)";
  EXPECT_FALSE(result.timedOut);
  return result;
}

std::vector<nlohmann::json> responses(const ChildResult& result) {
  std::vector<nlohmann::json> found;
  for (const auto& line : result.lines()) {
    if (!line.empty() && line[0] == '{') found.push_back(nlohmann::json::parse(line));
  }
  return found;
}

std::vector<std::string> codes(const ChildResult& result) {
  std::vector<std::string> found;
  for (const auto& response : responses(result)) found.push_back(response["code"]);
  return found;
}

int count(const ChildResult& result, const std::string& line) {
  auto lines = result.lines();
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

void waitForFile() {
  for (int i = 0; i < 500 && !RecorderCLI::audioFileForRecording(); ++i) std::this_thread::sleep_for(5ms);
}

// Waits for the capture to start and delivers a first buffer, so that the watchdog sees it working.
std::shared_ptr<FakeStream> deliverFirstBuffer(FakeCaptureService& service) {
  auto stream = service.waitForStream();
  stream->waitForStarts(1);
  stream->deliver(makeSampleBuffer(480));
  return stream;
}

// Delivers a first buffer and waits for the watchdog to create the file.
std::shared_ptr<FakeStream> startRecording(FakeCaptureService& service) {
  auto stream = deliverFirstBuffer(service);
  waitForFile();
  return stream;
}

// Delivers seconds of audio in 10 ms buffers.
void deliverSeconds(FakeStream& stream, double seconds, float value = 0.25f) {
  for (int i = 0; i < static_cast<int>(seconds * 100 + 0.5); ++i)
    stream.deliver(makeSampleBuffer(480, 48000, 2, value));
}

double fileDuration(const std::string& path) {
  ChildResult probe = runProgram(
      {"/usr/bin/ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path});
  return probe.out.empty() ? -1 : std::stod(probe.out);
}

constexpr double kAacFrame = 1024.0 / 48000;

// The recorder installs its SIGINT handler only after the content query has started, so a test
// that interrupts that early waits for the handler; the default action would end the child silently.
void interruptOnceHandled() {
  struct sigaction current {};
  for (int i = 0; i < 2000; ++i) {
    sigaction(SIGINT, nullptr, &current);
    if (current.sa_handler != SIG_DFL) break;
    std::this_thread::sleep_for(1ms);
  }
  kill(getpid(), SIGINT);
}

}  // namespace

TEST(Recorder, NoDisplayEndsTheRun) {
  struct Case {
    const char* label;
    std::optional<int> displays;  // none: the query fails
  };
  for (const Case& c : {Case{"query fails", std::nullopt}, Case{"no display", 0}}) {
    TempDir dir;
    Scenario scenario{{"prog", "--record", dir.str()}};
    scenario.setUp = [&](FakeCaptureService& service) {
      if (c.displays) service.displays = FakeCaptureService::makeDisplays(*c.displays);
    };
    ChildResult result = run(scenario);
    EXPECT_EQ(result.out, "{\"code\":\"NO_DISPLAY_FOUND\"}\n") << c.label;
    EXPECT_EQ(result.exitStatus, 0) << c.label;
  }
}

TEST(Recorder, CapturesTheFirstDisplayWithAudioConfiguration) {
  TempDir dir;
  Scenario scenario{{"prog", "--record", dir.str()}};
  scenario.setUp = [](FakeCaptureService& service) {
    service.displays = FakeCaptureService::makeDisplays(3);
  };
  scenario.drive = [](FakeCaptureService& service) {
    auto stream = service.waitForStream();
    stream->waitForStarts(1);
    const auto& configuration = stream->configuration;
    std::printf("display=%s excluded=%zu excepted=%zu audio=%d rate=%lld channels=%lld registrations=%d\n",
                stream->filter.display()->name.c_str(), stream->filter.excludingApplications().size(),
                stream->filter.exceptingWindows().size(), configuration.capturesAudio(),
                static_cast<long long>(configuration.sampleRate()),
                static_cast<long long>(configuration.channelCount()), stream->outputRegistrations());
    std::fflush(stdout);
    interruptOnceHandled();
  };
  ChildResult result = run(scenario);
  ASSERT_GE(result.lines().size(), 2u) << result.out;
  EXPECT_EQ(result.lines()[0],
            "display=out0 excluded=0 excepted=0 audio=1 rate=48000 channels=2 registrations=1");
  EXPECT_EQ(codes(result), std::vector<std::string>{"RECORDING_STOPPED"});
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "stopped before the watchdog: no file";
}

// The source options choose the filter; a name that no output has ends the run before any file.
TEST(Recorder, TheSourceOptionsChooseTheFilter) {
  struct Case {
    std::vector<std::string> options;
    std::string filter;  // the stream's, or the response when none is made
  };
  const Case cases[] = {
      {{}, "default out0 excluding []"},
      {{"--exclude-application", "Music", "--exclude-application", "chime"},
       "default out0 excluding [Music chime]"},
      {{"--output", "out1", "--output", "out0"}, "display out1"},
      {{"--application", "Call", "--application", "call-helper"}, "applications out0 [Call call-helper]"},
      {{"--output", "headset"}, R"({"code":"OUTPUT_NOT_FOUND","name":"headset"})"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Scenario scenario{{"prog", "--record", dir.str()}};
    scenario.arguments.insert(scenario.arguments.end(), c.options.begin(), c.options.end());
    scenario.setUp = [](FakeCaptureService& service) {
      service.displays = FakeCaptureService::makeDisplays(2);
    };
    scenario.drive = [](FakeCaptureService& service) {
      auto stream = service.waitForStream(2s);
      if (!stream) return;
      const auto& filter = stream->filter;
      const char* source = filter.source() == platform::SCAudioSource::display        ? "display"
                           : filter.source() == platform::SCAudioSource::applications ? "applications"
                                                                                      : "default";
      const auto& names = filter.source() == platform::SCAudioSource::applications
                              ? filter.includingApplications()
                              : filter.excludingApplications();
      std::string line = std::string(source) + " " + filter.display()->name;
      if (filter.source() != platform::SCAudioSource::display) {
        line += filter.source() == platform::SCAudioSource::applications ? " [" : " excluding [";
        for (std::size_t i = 0; i < names.size(); ++i) line += (i > 0 ? " " : "") + names[i];
        line += "]";
      }
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
      interruptOnceHandled();
    };
    ChildResult result = run(scenario);
    ASSERT_FALSE(result.lines().empty()) << c.filter;
    EXPECT_EQ(result.lines()[0], c.filter);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << c.filter;
  }
}

TEST(Recorder, RefusedCaptureEndsWithCaptureFailed) {
  struct Case {
    const char* label;
    bool refuseOutput;
    bool startRequested;
  };
  for (const Case& c : {Case{"output refused", true, false}, Case{"start refused", false, true}}) {
    TempDir dir;
    Scenario scenario{{"prog", "--record", dir.str()}};
    scenario.setUp = [&](FakeCaptureService& service) {
      service.displays = FakeCaptureService::makeDisplays(1);
      service.prepareStream = [&](FakeStream& stream) {
        if (c.refuseOutput) {
          stream.refuseOutput = platform::Error("Fake", 2, "refused");
        } else {
          stream.startOutcomes.push_back(platform::Error("Fake", 3, "refused"));
        }
        stream.onStartRequest = [] { std::printf("start requested\n"); };
      };
    };
    ChildResult result = run(scenario);
    EXPECT_EQ(result.out,
              std::string(c.startRequested ? "start requested\n" : "") + "{\"code\":\"CAPTURE_FAILED\"}\n")
        << c.label;
    EXPECT_EQ(result.exitStatus, 0) << c.label;
  }
}

TEST(Recorder, NoDeliveryBeforeTheDeadline) {
  TempDir dir;
  Scenario scenario{{"prog", "--record", dir.str()}};
  auto started = std::chrono::steady_clock::now();
  ChildResult result = run(scenario);
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(result.out, "{\"code\":\"STREAM_FUNCTION_NOT_CALLED\"}\n");
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_GE(elapsed, 450ms);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(Recorder, RecordsOnlyWhatArrivesAfterTheFileExists) {
  TempDir dir;
  Scenario scenario{{"prog", "--record", dir.str(), "--filename", "take"}};
  scenario.drive = [](FakeCaptureService& service) {
    auto stream = service.waitForStream();
    stream->waitForStarts(1);
    deliverSeconds(*stream, 0.2);  // before the deadline: marks the stream as working only
    stream->deliver(nullptr);
    waitForFile();
    deliverSeconds(*stream, 1.0);
    auto invalid = makeSampleBuffer(480);
    invalid->invalidate();
    stream->deliver(invalid);
    stream->deliver(makeSampleBuffer(480, 48000, 2, 0.f));
    kill(getpid(), SIGINT);
  };
  ChildResult result = run(scenario);
  auto found = responses(result);
  ASSERT_EQ(codes(result), (std::vector<std::string>{"RECORDING_STARTED", "RECORDING_STOPPED"}))
      << result.out;
  const std::string path = dir.str() + "/take.m4a";
  EXPECT_EQ(found[0]["path"], path);
  EXPECT_EQ(count(result, "Invalid sample buffer"), 2);
  EXPECT_NEAR(fileDuration(path), 1.01, kAacFrame);
}

TEST(Recorder, ConcurrentDeliveriesAreAllWritten) {
  TempDir dir;
  Scenario scenario{{"prog", "--record", dir.str(), "--filename", "many"}};
  scenario.drive = [](FakeCaptureService& service) {
    auto stream = startRecording(service);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { deliverSeconds(*stream, 0.5); });
    for (auto& thread : threads) thread.join();
    kill(getpid(), SIGINT);
  };
  ChildResult result = run(scenario);
  EXPECT_EQ(codes(result), (std::vector<std::string>{"RECORDING_STARTED", "RECORDING_STOPPED"}))
      << result.out;
  EXPECT_NEAR(fileDuration(dir.str() + "/many.m4a"), 2.0, kAacFrame);
}

TEST(Recorder, MissingDirectoryFailsAtCreation) {
  TempDir dir;
  const std::string missing = dir.str() + "/missing";
  Scenario scenario{{"prog", "--record", missing, "--filename", "x"}};
  scenario.drive = [](FakeCaptureService& service) { deliverFirstBuffer(service); };
  ChildResult result = run(scenario);
  auto lines = result.lines();
  ASSERT_EQ(lines.size(), 2u) << result.out;
  EXPECT_EQ(lines[0].rfind("Error creating audio file: ", 0), 0u) << lines[0];
  auto response = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(response["code"], "AUDIO_FILE_CREATION_FAILED");
  EXPECT_EQ(response["path"], missing + "/x.m4a");
  EXPECT_EQ(lines[0], "Error creating audio file: " + response["error"].get<std::string>());
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// No response could name such a path as it is: refused before the file is made, and said so.
TEST(Recorder, PathThatIsNotUtf8IsRefused) {
  TempDir dir;
  for (const std::string& directory : {dir.str(), dir.str() + "/missing"}) {
    Scenario scenario{{"prog", "--record", directory, "--filename", "bad\xff\xfename"}};
    scenario.drive = [](FakeCaptureService& service) { deliverFirstBuffer(service); };
    ChildResult result = run(scenario);
    auto lines = result.lines();
    ASSERT_EQ(lines.size(), 2u) << result.out;
    auto response = nlohmann::json::parse(lines[1]);
    EXPECT_EQ(response["code"], "AUDIO_FILE_CREATION_FAILED");
    EXPECT_EQ(response["path"], directory + "/bad\xEF\xBF\xBD\xEF\xBF\xBDname.m4a");
    EXPECT_NE(response["error"].get<std::string>().find("not valid UTF-8"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[0], "Error creating audio file: " + response["error"].get<std::string>());
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << directory;
  }
}

TEST(Recorder, FailedWriteKeepsTheAudioWrittenBefore) {
  TempDir dir;
  Scenario scenario{{"prog", "--record", dir.str(), "--filename", "full"}};
  scenario.drive = [](FakeCaptureService& service) {
    auto stream = startRecording(service);
    limitFileSize(200 * 1024);  // about 12 s of audio at 128 kb/s
    deliverSeconds(*stream, 60);
    std::printf("all written\n");
  };
  ChildResult result = run(scenario);
  auto lines = result.lines();
  ASSERT_EQ(lines.size(), 3u) << result.out;
  EXPECT_EQ(lines[1].rfind("Error writing audio buffer: ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "{\"code\":\"AUDIO_BUFFER_WRITE_FAILED\"}");
  EXPECT_EQ(result.exitStatus, 0);
  double duration = fileDuration(dir.str() + "/full.m4a");
  EXPECT_GT(duration, 5.0);
  EXPECT_LT(duration, 15.0);
}

TEST(Recorder, StreamFailureReportsAndReturns) {
  TempDir dir;
  Scenario scenario{{"prog", "--record", dir.str(), "--filename", "cut"}};
  scenario.drive = [](FakeCaptureService& service) {
    auto stream = startRecording(service);
    deliverSeconds(*stream, 1.0);
    stream->failWith(platform::Error("Fake", 4, "Connection terminated"));
    deliverSeconds(*stream, 0.5);  // after the teardown: dropped
  };
  ChildResult result = run(scenario);
  auto lines = result.lines();
  ASSERT_EQ(lines.size(), 2u) << result.out;
  EXPECT_EQ(lines[1], "{\"code\":\"STREAM_ERROR\"}");
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_NEAR(fileDuration(dir.str() + "/cut.m4a"), 1.0, kAacFrame);
}

// The disk fills as the last samples are written: the end is reported as a failure, never as a
// clean stop, and the audio up to the last complete fragment stays playable.
TEST(Recorder, FailedFinishIsReported) {
  struct Case {
    const char* label;
    bool streamFails;  // otherwise SIGINT
  };
  for (const Case& c : {Case{"interrupted", false}, Case{"stream failed", true}}) {
    TempDir dir;
    const std::string path = dir.str() + "/last.m4a";
    Scenario scenario{{"prog", "--record", dir.str(), "--filename", "last"}};
    scenario.drive = [&](FakeCaptureService& service) {
      auto stream = startRecording(service);
      deliverSeconds(*stream, 1.5);  // one fragment on disk, half a second still to write
      limitFileSize(std::filesystem::file_size(path) + 256);
      if (c.streamFails) {
        stream->failWith(platform::Error("Fake", 4, "Connection terminated"));
      } else {
        kill(getpid(), SIGINT);
      }
    };
    ChildResult result = run(scenario);
    auto lines = result.lines();
    if (c.streamFails) {
      // The ending line comes last: nothing follows it.
      ASSERT_EQ(lines.size(), 3u) << result.out;
      EXPECT_EQ(lines[1].rfind("Error finishing audio file: ", 0), 0u) << lines[1];
      EXPECT_EQ(lines[2], "{\"code\":\"STREAM_ERROR\"}");
    } else {
      ASSERT_EQ(lines.size(), 2u) << result.out;  // no RECORDING_STOPPED for a broken file
      auto response = nlohmann::json::parse(lines[1]);
      EXPECT_EQ(response["code"], "AUDIO_FILE_FINISH_FAILED");
      EXPECT_EQ(response["path"], path);
      EXPECT_NE(response["error"].get<std::string>().find("File too large"), std::string::npos);
      EXPECT_TRUE(response.contains("timestamp"));
    }
    EXPECT_EQ(result.exitStatus, 0) << c.label;
    const double duration = fileDuration(path);
    EXPECT_GE(duration, 0.9) << c.label;
    EXPECT_LT(duration, 1.5) << c.label;
  }
}

TEST(Recorder, PauseAndResume) {
  TempDir dir;
  Scenario scenario{{"prog", "--record", dir.str(), "--filename", "paused"}};
  scenario.drive = [](FakeCaptureService& service) {
    auto stream = startRecording(service);
    deliverSeconds(*stream, 1.0);
    auto capturedBeforeThePause = makeSampleBuffer(14400);  // 0.3 s
    kill(getpid(), SIGUSR1);
    // Each repeat once the first was handled: two pending instances of a signal are one.
    while (stream->stopRequests() < 1) std::this_thread::sleep_for(1ms);
    kill(getpid(), SIGUSR1);                  // ignored
    stream->deliver(capturedBeforeThePause);  // arrives late, but is recorded
    deliverSeconds(*stream, 0.5);             // captured after the pause: not recorded
    kill(getpid(), SIGUSR2);
    stream->waitForStarts(2);
    kill(getpid(), SIGUSR2);  // ignored
    deliverSeconds(*stream, 0.7);
    std::printf("starts=%d stops=%d\n", stream->startRequests(), stream->stopRequests());
    kill(getpid(), SIGINT);  // waits for the restart's line
  };
  ChildResult result = run(scenario);
  auto lines = result.lines();
  ASSERT_EQ(lines.size(), 5u) << result.out;
  EXPECT_EQ(lines[1], "Recording paused.");
  // The restart's line and the test's own come from different threads, in either order.
  EXPECT_EQ(std::set<std::string>(lines.begin() + 2, lines.begin() + 4),
            (std::set<std::string>{"Recording resumed.", "starts=2 stops=1"}));
  EXPECT_EQ(nlohmann::json::parse(lines[4])["code"], "RECORDING_STOPPED");
  EXPECT_NEAR(fileDuration(dir.str() + "/paused.m4a"), 2.0, kAacFrame);
}

// Audio captured before the start that a busy machine delivers once the file exists is not
// recorded: the file begins where the start was announced, as a pause cuts where it was asked.
TEST(Recorder, AudioCapturedBeforeTheStartIsLeftOut) {
  TempDir dir;
  const std::string windowFile = dir.str() + "/window";  // the time between the readings around the start
  Scenario scenario{{"prog", "--record", dir.str(), "--filename", "late"}};
  scenario.drive = [windowFile](FakeCaptureService& service) {
    // The recording starts once its first buffer is in: later than this, however slowly this
    // thread runs (a moment read after the start may be far past it on a loaded machine).
    const double beforeStart = platform::CMClockGetTime(platform::CMClockGetHostTimeClock()).seconds();
    auto stream = startRecording(service);
    const double now = platform::CMClockGetTime(platform::CMClockGetHostTimeClock()).seconds();
    std::ofstream(windowFile) << std::setprecision(17) << now - beforeStart;
    // 0.5 s, ending 0.5 s before the start at the latest
    stream->deliver(makeSampleBuffer(24000, 48000, 2, 0.25f, beforeStart - 1.0));
    // Across the start: from 50 ms before the earliest moment it can have been to 50 ms after
    // the latest; what came before it is cut off.
    const auto across = static_cast<std::uint32_t>((now - beforeStart + 0.1) * 48000);
    stream->deliver(makeSampleBuffer(across, 48000, 2, 0.25f, beforeStart - 0.05));
    deliverSeconds(*stream, 1.0);
    kill(getpid(), SIGINT);
  };
  ChildResult result = run(scenario);
  EXPECT_EQ(codes(result), (std::vector<std::string>{"RECORDING_STARTED", "RECORDING_STOPPED"}))
      << result.out;
  // 1 s, and of the buffer across the start what came after it: 50 ms and at most the time between
  // the readings around the start (the start may come a moment after the second, on a loaded
  // machine). Kept whole, it would add 50 ms more.
  const double duration = fileDuration(dir.str() + "/late.m4a");
  EXPECT_GE(duration, 1.0 - kAacFrame);
  double window = 1;
  std::ifstream(windowFile) >> window;
  EXPECT_LE(duration, 1.05 + window + kAacFrame);
}

// Audio captured before the stop may reach the file slowly (behind writes a busy disk holds up):
// the stop waits for all of it, not for a fixed time.
TEST(Recorder, StopWaitsForTheAudioCapturedBeforeItHoweverSlowItComes) {
  TempDir dir;
  Scenario scenario{{"prog", "--record", dir.str(), "--filename", "slow"}};
  static std::atomic<double> startedAt{0};
  scenario.setUp = [](FakeCaptureService& service) {
    service.displays = FakeCaptureService::makeDisplays(1);
    service.prepareStream = [](FakeStream& stream) {
      stream.onStopRequest = [&stream](platform::Completion completion) {
        for (int i = 0; i < 20; ++i) {  // the second before the stop, over 2 s
          stream.deliver(makeSampleBuffer(2400, 48000, 2, 0.25f, startedAt.load() + i * 0.05));
          std::this_thread::sleep_for(100ms);
        }
        if (completion) completion(std::nullopt);
      };
    };
  };
  scenario.drive = [](FakeCaptureService& service) {
    startRecording(service);
    startedAt.store(platform::CMClockGetTime(platform::CMClockGetHostTimeClock()).seconds());
    std::this_thread::sleep_for(1s);
    kill(getpid(), SIGINT);
  };
  ChildResult result = run(scenario);
  EXPECT_EQ(codes(result), (std::vector<std::string>{"RECORDING_STARTED", "RECORDING_STOPPED"}))
      << result.out;
  EXPECT_NEAR(fileDuration(dir.str() + "/slow.m4a"), 1.0, kAacFrame);
}

// A pause before the first buffer: the recording still starts, holds nothing until the resume,
// and the stream is not stopped, so the start watchdog sees it deliver.
class PauseBeforeTheFirstBuffer : public testing::TestWithParam<bool> {};

TEST_P(PauseBeforeTheFirstBuffer, StartsAndRecordsFromTheResume) {
  const bool streamExists = GetParam();
  TempDir dir;
  Scenario scenario{{"prog", "--record", dir.str(), "--filename", "early"}};
  auto pause = [] {
    kill(getpid(), SIGUSR1);
    while (!RecorderCLI::shared()->isPaused()) std::this_thread::sleep_for(1ms);
  };
  scenario.setUp = [&](FakeCaptureService& service) {
    service.displays = FakeCaptureService::makeDisplays(1);
    if (!streamExists) service.beforeContent = pause;
  };
  scenario.drive = [&](FakeCaptureService& service) {
    auto stream = service.waitForStream();
    stream->waitForStarts(1);
    if (streamExists) pause();
    std::printf("stops=%d\n", stream->stopRequests());
    deliverSeconds(*stream, 0.1);
    waitForFile();
    deliverSeconds(*stream, 1.0);  // paused: the stream runs, nothing is written
    kill(getpid(), SIGUSR2);       // a start request to the running stream
    stream->waitForStarts(2);
    deliverSeconds(*stream, 0.6);
    kill(getpid(), SIGINT);  // waits for the restart's line
  };
  ChildResult result = run(scenario);
  EXPECT_EQ(count(result, "stops=0"), 1) << result.out;
  EXPECT_EQ(count(result, "Recording paused."), 1) << result.out;
  EXPECT_EQ(count(result, "Recording resumed."), 1) << result.out;
  EXPECT_EQ(codes(result), (std::vector<std::string>{"RECORDING_STARTED", "RECORDING_STOPPED"}));
  EXPECT_NEAR(fileDuration(dir.str() + "/early.m4a"), 0.6, kAacFrame);
}

INSTANTIATE_TEST_SUITE_P(Recorder, PauseBeforeTheFirstBuffer, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "AfterTheStreamStarted" : "BeforeTheStreamExists";
                         });

TEST(Recorder, RefusedRestartEndsWithResumeError) {
  TempDir dir;
  Scenario scenario{{"prog", "--record", dir.str(), "--filename", "refused"}};
  scenario.setUp = [](FakeCaptureService& service) {
    service.displays = FakeCaptureService::makeDisplays(1);
    service.prepareStream = [](FakeStream& stream) {
      stream.startOutcomes = {std::nullopt, platform::Error("Fake", 5, "The output is gone")};
    };
  };
  scenario.drive = [](FakeCaptureService& service) {
    auto stream = startRecording(service);
    deliverSeconds(*stream, 1.0);
    kill(getpid(), SIGUSR1);
    while (stream->stopRequests() < 1) std::this_thread::sleep_for(1ms);
    kill(getpid(), SIGUSR2);
  };
  ChildResult result = run(scenario);
  auto lines = result.lines();
  ASSERT_EQ(lines.size(), 4u) << result.out;
  EXPECT_EQ(lines[1], "Recording paused.");
  EXPECT_EQ(lines[2], "Error resuming recording: The output is gone");
  EXPECT_EQ(lines[3], R"({"code":"RESUME_ERROR","error":"The output is gone"})");
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_NEAR(fileDuration(dir.str() + "/refused.m4a"), 1.0, kAacFrame);
}

namespace {

std::vector<nlohmann::json> withCode(const ChildResult& result, std::set<std::string> wanted) {
  std::vector<nlohmann::json> found;
  for (const auto& response : responses(result)) {
    if (wanted.count(response["code"])) found.push_back(response);
  }
  return found;
}

}  // namespace

// A level for each second of what reaches the file, pause left out; the silence counted in recorded
// audio.
TEST(Recorder, LevelsOfTheRecordedAudio) {
  TempDir dir;
  Scenario scenario{
      {"prog", "--record", dir.str(), "--filename", "levels", "--levels", "--silence-after", "1"}};
  scenario.drive = [](FakeCaptureService& service) {
    auto stream = startRecording(service);
    deliverSeconds(*stream, 2.5, 0.25f);
    kill(getpid(), SIGUSR1);
    while (stream->stopRequests() < 1) std::this_thread::sleep_for(1ms);
    deliverSeconds(*stream, 1.0, 0.5f);  // captured after the pause: neither recorded nor measured
    kill(getpid(), SIGUSR2);
    stream->waitForStarts(2);
    deliverSeconds(*stream, 1.5, 0.f);
    std::this_thread::sleep_for(300ms);  // for the lines, which the stop does not wait for
    kill(getpid(), SIGINT);
  };
  ChildResult result = run(scenario);
  auto lines = result.lines();
  ASSERT_GE(lines.size(), 2u) << result.out;
  EXPECT_EQ(nlohmann::json::parse(lines.front())["code"], "RECORDING_STARTED");
  EXPECT_EQ(nlohmann::json::parse(lines.back())["code"], "RECORDING_STOPPED");
  EXPECT_EQ(count(result, "Recording paused."), 1) << result.out;
  EXPECT_EQ(count(result, "Recording resumed."), 1) << result.out;

  const auto found = withCode(result, {"AUDIO_LEVEL", "SILENCE_STARTED", "SILENCE_ENDED"});
  std::vector<std::string> summary;
  for (const auto& response : found) {
    EXPECT_EQ(response["source"], "output");
    EXPECT_TRUE(response["timestamp"].is_string());
    summary.push_back(
        response["code"].get<std::string>() +
        (response.contains("rms") ? " " + response["rms"].dump() + " " + response["peak"].dump() : ""));
  }
  // The third second: half of it 0.25, half silent.
  EXPECT_EQ(summary,
            (std::vector<std::string>{"AUDIO_LEVEL -12.0 -12.0", "AUDIO_LEVEL -12.0 -12.0",
                                      "AUDIO_LEVEL -15.1 -12.0", "SILENCE_STARTED", "AUDIO_LEVEL null null"}))
      << result.out;
  EXPECT_NEAR(fileDuration(dir.str() + "/levels.m4a"), 4.0, kAacFrame);
}

// A controlling program that does not read gets at most a quarter of its pipe (16 KiB at most) of
// level lines; the others are left out, and the lines come again once it reads.
TEST(Recorder, LevelLinesGiveWayToAReaderThatDoesNotRead) {
  TempDir dir;
  static int unread = -1, original = -1;
  Scenario scenario{{"prog", "--record", dir.str(), "--filename", "unread", "--levels"}};
  scenario.setUp = [](FakeCaptureService& service) {
    service.displays = FakeCaptureService::makeDisplays(1);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(fcntl(ends[1], F_SETPIPE_SZ, 4096), 4096);
    original = dup(STDOUT_FILENO);
    dup2(ends[1], STDOUT_FILENO);
    close(ends[1]);
    unread = ends[0];
  };
  scenario.drive = [](FakeCaptureService& service) {
    auto stream = startRecording(service);
    for (int second = 0; second < 20; ++second) stream->deliver(makeSampleBuffer(48000));
    std::this_thread::sleep_for(300ms);
    int waiting = 0;
    ioctl(unread, FIONREAD, &waiting);
    dprintf(original, "unread=%s\n", waiting <= 1024 ? "within the limit" : std::to_string(waiting).c_str());
    // The reader comes back: what waited, then the output itself.
    fcntl(unread, F_SETFL, O_NONBLOCK);
    char bytes[4096];
    for (ssize_t n; (n = read(unread, bytes, sizeof bytes)) > 0;) {
      [[maybe_unused]] ssize_t written = write(original, bytes, static_cast<std::size_t>(n));
    }
    dup2(original, STDOUT_FILENO);
    deliverSeconds(*stream, 2.0);
    std::this_thread::sleep_for(300ms);
    kill(getpid(), SIGINT);
  };
  ChildResult result = run(scenario);
  auto lines = result.lines();
  ASSERT_GE(lines.size(), 3u) << result.out;
  EXPECT_EQ(lines[0], "unread=within the limit");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["code"], "RECORDING_STARTED");
  EXPECT_EQ(nlohmann::json::parse(lines.back())["code"], "RECORDING_STOPPED");
  const std::size_t levels = withCode(result, {"AUDIO_LEVEL"}).size();
  EXPECT_GE(levels, 2u + 5u) << result.out;
  EXPECT_LT(levels, 2u + 20u) << result.out;
  EXPECT_EQ(nlohmann::json::parse(lines[lines.size() - 3])["code"], "AUDIO_LEVEL") << "once read again";
  EXPECT_EQ(nlohmann::json::parse(lines[lines.size() - 2])["code"], "AUDIO_LEVEL") << "once read again";
}

// A stop while level lines come: the stop's line is the last.
TEST(Recorder, NothingFollowsTheStopsLine) {
  TempDir dir;
  Scenario scenario{
      {"prog", "--record", dir.str(), "--filename", "busy", "--levels", "--silence-after", "0.01"}};
  scenario.drive = [](FakeCaptureService& service) {
    auto stream = startRecording(service);
    std::thread([stream] {
      // A second of sound and one of silence: a level and a silence line each second.
      for (int i = 0;; ++i) stream->deliver(makeSampleBuffer(48000, 48000, 2, i % 2 ? 0.25f : 0.f));
    }).detach();
    std::this_thread::sleep_for(300ms);
    kill(getpid(), SIGINT);
  };
  ChildResult result = run(scenario);
  auto lines = result.lines();
  ASSERT_GE(lines.size(), 2u) << result.out;
  EXPECT_GE(withCode(result, {"AUDIO_LEVEL"}).size(), 2u) << result.out;
  EXPECT_EQ(nlohmann::json::parse(lines.back())["code"], "RECORDING_STOPPED") << result.out;
}
