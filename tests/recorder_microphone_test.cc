// The recorder with --microphone against the fake capture service, which delivers the output's and
// the microphone's buffers and says when the microphone goes and comes. Each run happens in a
// child process, since most outcomes end the process.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <numbers>
#include <thread>

#include "fakes/fake_capture.h"
#include "platform/signals.h"
#include "recorder/recorder_cli.h"
#include "response/response_handler.h"
#include "support/child_process.h"
#include "support/media_probe.h"
#include "support/temp_dir.h"

namespace recorder_microphone_test {
namespace {

using namespace std::chrono_literals;
using fakes::FakeCaptureService;
using fakes::FakeStream;
using testsupport::ChildResult;
using testsupport::TempDir;

constexpr double kRate = 48000;
constexpr double kFrame = 1024 / kRate;
constexpr double kOutputHz = 1000;
constexpr double kMicrophoneHz = 3000;

double now() { return platform::CMClockGetTime(platform::CMClockGetHostTimeClock()).seconds(); }

// Runs the recorder as the program's entry does, with the fake service; `drive` runs on a thread
// of its own and may end the run with a signal.
ChildResult record(std::vector<std::string> arguments, std::function<void(FakeStream&)> drive,
                   std::function<void(FakeCaptureService&)> setUp = nullptr) {
  ChildResult result = testsupport::runInChild(
      [&] {
        platform::receiveSignalsOnOneThread({SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2});
        FakeCaptureService service;
        service.displays = FakeCaptureService::makeDisplays(1);
        if (setUp) setUp(service);
        auto recorder = RecorderCLI::init(arguments, service);
        std::thread([&] { drive(*service.waitForStream()); }).detach();
        recorder->executeRecordingProcess();
        ResponseHandler::exitProcess();
      },
      20s);
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(result.timedOut);
  return result;
}

std::vector<std::string> codesOf(const ChildResult& result) {
  std::vector<std::string> found;
  for (const auto& line : result.lines()) {
    if (line.empty() || line[0] != '{') continue;
    const auto response = nlohmann::json::parse(line);
    found.push_back(response["code"]);
    if (found.back().rfind("MICROPHONE_", 0) == 0) {
      EXPECT_EQ(response["timestamp"].get<std::string>().size(), 20u);
    }
  }
  return found;
}

// A buffer of `frames` frames from frame `first` of a tone (0 Hz: silence, and a click of 5 ms at
// frame `click` if given), captured at `capturedAt`.
platform::CMSampleBufferRef toneBuffer(std::uint32_t frames, std::uint32_t channels, double hz,
                                       std::int64_t first, double capturedAt, float level = 0.4f,
                                       std::int64_t click = -1) {
  std::vector<float> interleaved(static_cast<std::size_t>(frames) * channels);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const std::int64_t frame = first + i;
    float value =
        static_cast<float>(level * std::sin(2 * std::numbers::pi * hz * static_cast<double>(frame) / kRate));
    if (click >= 0) value = frame >= click && frame < click + 240 ? 0.8f : 0.0f;
    for (std::uint32_t c = 0; c < channels; ++c) interleaved[i * channels + c] = value;
  }
  return platform::makeAudioSampleBuffer(interleaved.data(), frames, kRate, channels,
                                         platform::CMTimeMake(std::llround(capturedAt * 1e9), 1000000000));
}

// Starts the recording (a first buffer for the watchdog, then the file), and answers when it began
// at the latest, in host clock seconds.
double startRecording(FakeStream& stream) {
  stream.waitForStarts(1);
  stream.deliver(toneBuffer(480, 2, kOutputHz, 0, now()));
  for (int i = 0; i < 500 && !RecorderCLI::audioFileForRecording(); ++i) std::this_thread::sleep_for(5ms);
  return now();
}

// `seconds` of both sources in 10 ms chunks captured from `from` on, each chunk of the output
// followed by the microphone's of the same time (none with `microphone` false).
void deliverBoth(FakeStream& stream, double from, double seconds, bool microphone = true) {
  for (int i = 0; i < static_cast<int>(seconds * 100 + 0.5); ++i) {
    const double at = from + i * 0.01;
    stream.deliver(toneBuffer(480, 2, kOutputHz, i * 480, at));
    if (microphone) stream.deliverMicrophone(toneBuffer(480, 1, kMicrophoneHz, i * 480, at));
  }
}

// The level of a tone of `hz` in a mono signal (Goertzel), over frames [from, to).
double levelOf(const std::vector<float>& samples, double hz, std::size_t from, std::size_t to) {
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * hz / kRate);
  double previous = 0, before = 0;
  for (std::size_t i = from; i < std::min(to, samples.size()); ++i) {
    const double next = samples[i] + coefficient * previous - before;
    before = previous;
    previous = next;
  }
  const double power = previous * previous + before * before - coefficient * previous * before;
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(to - from);
}

TEST(RecorderMicrophone, OptionTakesMixOrTrackOnly) {
  const struct {
    std::vector<std::string> arguments;
    std::string out;
  } cases[] = {
      {{"prog", "--record", "DIR"}, "mode=none\n"},
      {{"prog", "--record", "DIR", "--microphone", "mix"}, "mode=mix\n"},
      {{"prog", "--microphone", "track", "--record", "DIR"}, "mode=track\n"},
      {{"prog", "--record", "DIR", "--microphone", "track", "--microphone", "x"}, "mode=track\n"},
      {{"prog", "--record", "DIR", "--microphone"}, "{\"code\":\"INVALID_ARGUMENTS\"}\n"},
      {{"prog", "--record", "DIR", "--microphone", "MIX"}, "{\"code\":\"INVALID_ARGUMENTS\"}\n"},
      {{"prog", "--record", "DIR", "--microphone", "both"}, "{\"code\":\"INVALID_ARGUMENTS\"}\n"},
      {{"prog", "--record", "DIR", "--microphone", ""}, "{\"code\":\"INVALID_ARGUMENTS\"}\n"},
      {{"prog", "--microphone", "--record", "DIR"}, "{\"code\":\"INVALID_ARGUMENTS\"}\n"},
      {{"prog", "--check-permissions", "--microphone"}, "{\"code\":\"INVALID_ARGUMENTS\"}\n"},
  };
  for (const auto& c : cases) {
    const ChildResult result = testsupport::runInChild([&] {
      FakeCaptureService service;
      auto recorder = RecorderCLI::init(c.arguments, service);
      const auto mode = recorder->microphoneMode();
      std::printf("mode=%s\n", !mode ? "none" : *mode == RecorderCLI::MicrophoneMode::mix ? "mix" : "track");
    });
    EXPECT_EQ(result.out, c.out) << c.arguments.back();
    EXPECT_EQ(result.exitStatus, c.out[0] == '{' ? 0 : testsupport::kBodyReturned) << c.arguments.back();
  }
}

// Only the option brings the microphone in: without it the stream is asked for none, and no
// output is registered for it.
TEST(RecorderMicrophone, StreamCapturesTheMicrophoneOnlyWhenAsked) {
  for (const bool asked : {false, true}) {
    TempDir dir;
    std::vector<std::string> arguments{"prog", "--record", dir.str(), "--filename", "x"};
    if (asked) arguments.insert(arguments.end(), {"--microphone", "mix"});
    const ChildResult result = record(arguments, [](FakeStream& stream) {
      startRecording(stream);
      std::printf("captureMicrophone=%d registrations=%d\n", stream.configuration.captureMicrophone(),
                  stream.microphoneRegistrations());
      kill(getpid(), SIGINT);
    });
    EXPECT_EQ(codesOf(result), (std::vector<std::string>{"RECORDING_STARTED", "RECORDING_STOPPED"}))
        << result.out;
    EXPECT_NE(result.out.find(asked ? "captureMicrophone=1 registrations=1"
                                    : "captureMicrophone=0 registrations=0"),
              std::string::npos)
        << result.out;
  }
}

// Track 1 holds the output alone and track 2 the microphone alone, named for them, of one length.
TEST(RecorderMicrophone, TrackPutsEachSourceOnATrackOfItsOwn) {
  TempDir dir;
  const ChildResult result = record(
      {"prog", "--record", dir.str(), "--filename", "call", "--microphone", "track"}, [](FakeStream& stream) {
        deliverBoth(stream, startRecording(stream), 2.0);
        kill(getpid(), SIGINT);
      });
  EXPECT_EQ(codesOf(result), (std::vector<std::string>{"RECORDING_STARTED", "RECORDING_STOPPED"}))
      << result.out;
  const auto file = dir.path() / "call.m4a";
  const auto tracks = testsupport::probeAudioTracks(file);
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0].channels, 2);
  EXPECT_EQ(tracks[0].handlerName, "System audio");
  EXPECT_TRUE(tracks[0].isDefault);
  EXPECT_EQ(tracks[1].channels, 1);
  EXPECT_EQ(tracks[1].handlerName, "Microphone");
  EXPECT_NEAR(tracks[0].trackDuration, 2.0, kFrame);
  EXPECT_NEAR(tracks[1].trackDuration, tracks[0].trackDuration, kFrame);
  const auto output = testsupport::decodeAudioTrack(file, 0, 1);
  const auto microphone = testsupport::decodeAudioTrack(file, 1, 1);
  const std::size_t from = 4800, to = 90000;
  EXPECT_GT(levelOf(output, kOutputHz, from, to), 0.3);
  EXPECT_LT(levelOf(output, kMicrophoneHz, from, to), 0.01);
  EXPECT_GT(levelOf(microphone, kMicrophoneHz, from, to), 0.3);
  EXPECT_LT(levelOf(microphone, kOutputHz, from, to), 0.01);
}

// The microphone lands where it was captured, whatever its chunks' sizes and its first chunk's
// moment: a click that both sources captured at one instant is at one place on both tracks.
TEST(RecorderMicrophone, TracksAreAlignedByCaptureTime) {
  TempDir dir;
  const ChildResult result = record(
      {"prog", "--record", dir.str(), "--filename", "click", "--microphone", "track"},
      [](FakeStream& stream) {
        const double start = startRecording(stream);
        const double microphoneFrom = start + 0.0537;  // a later start, in chunks of 441 frames
        const double clickAt = start + 1.0;
        std::int64_t microphoneFrame = 0;
        for (int i = 0; i < 200; ++i) {
          const double at = start + i * 0.01;
          stream.deliver(toneBuffer(480, 2, 0, i * 480, at, 0, std::llround((clickAt - start) * kRate)));
          while (microphoneFrom + static_cast<double>(microphoneFrame) / kRate < at + 0.01) {
            stream.deliverMicrophone(toneBuffer(441, 1, 0, microphoneFrame,
                                                microphoneFrom + static_cast<double>(microphoneFrame) / kRate,
                                                0, std::llround((clickAt - microphoneFrom) * kRate)));
            microphoneFrame += 441;
          }
        }
        kill(getpid(), SIGINT);
      });
  ASSERT_EQ(codesOf(result), (std::vector<std::string>{"RECORDING_STARTED", "RECORDING_STOPPED"}))
      << result.out;
  auto onset = [](const std::vector<float>& samples) {
    for (std::size_t i = 0; i < samples.size(); ++i) {
      if (std::fabs(samples[i]) > 0.4f) return static_cast<double>(i) / kRate;
    }
    return -1.0;
  };
  const double output = onset(testsupport::decodeAudioTrack(dir.path() / "click.m4a", 0, 1));
  const double microphone = onset(testsupport::decodeAudioTrack(dir.path() / "click.m4a", 1, 1));
  EXPECT_NEAR(output, 1.0, 0.002);
  EXPECT_NEAR(microphone, output, 0.001);
}

// Mixed, both sources are in both channels of the one track.
TEST(RecorderMicrophone, MixPutsTheMicrophoneIntoBothChannels) {
  TempDir dir;
  const ChildResult result = record(
      {"prog", "--record", dir.str(), "--filename", "mixed", "--microphone", "mix"}, [](FakeStream& stream) {
        deliverBoth(stream, startRecording(stream), 2.0);
        kill(getpid(), SIGINT);
      });
  EXPECT_EQ(codesOf(result), (std::vector<std::string>{"RECORDING_STARTED", "RECORDING_STOPPED"}))
      << result.out;
  const auto file = dir.path() / "mixed.m4a";
  const auto tracks = testsupport::probeAudioTracks(file);
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].channels, 2);
  EXPECT_NEAR(tracks[0].trackDuration, 2.0, kFrame);
  const auto stereo = testsupport::decodeAudioTrack(file, 0, 2);
  for (std::size_t channel = 0; channel < 2; ++channel) {
    std::vector<float> one;
    for (std::size_t i = channel; i < stereo.size(); i += 2) one.push_back(stereo[i]);
    EXPECT_GT(levelOf(one, kOutputHz, 4800, 90000), 0.3) << channel;
    EXPECT_GT(levelOf(one, kMicrophoneHz, 4800, 90000), 0.3) << channel;
  }
}

// Without a microphone the recording goes on, its track silent, and the lines say when it is gone
// and when it is back.
TEST(RecorderMicrophone, MissingMicrophoneIsSilenceAndSaidSo) {
  const struct {
    const char* what;
    bool refused;             // the stream cannot capture one
    bool goneBeforeTheStart;  // the platform says so before the first buffer
    bool goneAndBack;         // during the recording
    std::vector<std::string> codes;
  } cases[] = {
      {"the stream cannot capture one",
       true,
       false,
       false,
       {"RECORDING_STARTED", "MICROPHONE_UNAVAILABLE", "RECORDING_STOPPED"}},
      {"none at the start, then one",
       false,
       true,
       false,
       {"RECORDING_STARTED", "MICROPHONE_UNAVAILABLE", "MICROPHONE_AVAILABLE", "RECORDING_STOPPED"}},
      {"gone and back while recording",
       false,
       false,
       true,
       {"RECORDING_STARTED", "MICROPHONE_UNAVAILABLE", "MICROPHONE_AVAILABLE", "RECORDING_STOPPED"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const ChildResult result = record(
        {"prog", "--record", dir.str(), "--filename", "alone", "--microphone", "track"},
        [&c](FakeStream& stream) {
          if (c.goneBeforeTheStart) stream.setMicrophoneAvailable(false);
          const double start = startRecording(stream);
          deliverBoth(stream, start, 1.0, false);
          if (c.goneAndBack) stream.setMicrophoneAvailable(false);
          if (!c.refused) stream.setMicrophoneAvailable(true);
          // A second back is no change: no line.
          if (!c.refused) stream.setMicrophoneAvailable(true);
          deliverBoth(stream, start + 1.0, 1.0, !c.refused);
          kill(getpid(), SIGINT);
        },
        [&c](FakeCaptureService& service) {
          service.prepareStream = [&c](FakeStream& stream) { stream.refuseMicrophone = c.refused; };
        });
    EXPECT_EQ(codesOf(result), c.codes) << c.what << "\n" << result.out;
    const auto file = dir.path() / "alone.m4a";
    const auto tracks = testsupport::probeAudioTracks(file);
    ASSERT_EQ(tracks.size(), 2u) << c.what;
    EXPECT_NEAR(tracks[0].trackDuration, 2.0, kFrame) << c.what;
    EXPECT_NEAR(tracks[1].trackDuration, tracks[0].trackDuration, kFrame) << c.what;
    const auto microphone = testsupport::decodeAudioTrack(file, 1, 1);
    EXPECT_LT(levelOf(microphone, kMicrophoneHz, 4800, 43200), 0.01) << c.what;  // its first second
    if (!c.refused) {
      EXPECT_GT(levelOf(microphone, kMicrophoneHz, 52800, 91200), 0.3) << c.what;
    }
  }
}

// A pause cuts the output and the microphone at the same capture time, and so does the resume.
TEST(RecorderMicrophone, PauseCutsBothSourcesAtOnce) {
  TempDir dir;
  const ChildResult result =
      record({"prog", "--record", dir.str(), "--filename", "paused", "--microphone", "track"},
             [](FakeStream& stream) {
               const double start = startRecording(stream);
               std::this_thread::sleep_for(1100ms);  // what follows was captured before the pause
               deliverBoth(stream, start, 1.0);
               kill(getpid(), SIGUSR1);
               while (stream.stopRequests() < 1) std::this_thread::sleep_for(1ms);
               deliverBoth(stream, now(), 0.5);  // captured while paused: left out of both
               kill(getpid(), SIGUSR2);
               stream.waitForStarts(2);
               deliverBoth(stream, now(), 0.7);
               kill(getpid(), SIGINT);
             });
  EXPECT_EQ(codesOf(result), (std::vector<std::string>{"RECORDING_STARTED", "RECORDING_STOPPED"}))
      << result.out;
  const auto tracks = testsupport::probeAudioTracks(dir.path() / "paused.m4a");
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_NEAR(tracks[0].trackDuration, 1.7, kFrame);
  EXPECT_NEAR(tracks[1].trackDuration, tracks[0].trackDuration, kFrame);
  const auto microphone = testsupport::decodeAudioTrack(dir.path() / "paused.m4a", 1, 1);
  EXPECT_GT(levelOf(microphone, kMicrophoneHz, 4800, 43200), 0.3);
  EXPECT_GT(levelOf(microphone, kMicrophoneHz, 52800, 76800), 0.3);
}

}  // namespace
}  // namespace recorder_microphone_test
