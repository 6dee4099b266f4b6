// The microphone beside the output, against private PulseAudio and PipeWire servers whose inputs
// carry what plays into their feeds (tests/support/sound-server --inputs).
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "platform/capture_service.h"
#include "support/capture_probe.h"
#include "support/sound_server.h"

namespace {

using namespace std::chrono_literals;
using platform::SCContentFilter;
using platform::SCStreamConfiguration;
using platform::SCStreamOutputType;
using testsupport::RecordingDelegate;
using testsupport::RecordingOutput;
using testsupport::SoundServer;
using testsupport::SoundServerKind;

constexpr double kToneA = 440;
constexpr double kToneC = 523.25;
constexpr double kToneD = 587.33;

// The power of one frequency in the last `seconds` of samples at 48 kHz (Goertzel).
double powerOver(const std::vector<float>& samples, double frequency, double seconds = 0.5) {
  const auto n = std::min(samples.size(), static_cast<std::size_t>(seconds * 48000));
  const double coefficient = 2 * std::cos(2 * M_PI * frequency / 48000);
  double previous = 0, beforePrevious = 0;
  for (std::size_t i = samples.size() - n; i < samples.size(); ++i) {
    const double next = samples[i] + coefficient * previous - beforePrevious;
    beforePrevious = previous;
    previous = next;
  }
  return previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
}

// Whether the last half second holds `frequency` far above the others.
bool holdsAlone(const std::vector<float>& samples, double frequency, std::vector<double> others) {
  if (samples.size() < 24000) return false;
  const double wanted = powerOver(samples, frequency);
  for (const double other : others) {
    if (wanted < 100 * powerOver(samples, other)) return false;
  }
  return wanted > 1;
}

class MicrophoneCaptureTest : public testing::TestWithParam<SoundServerKind> {
 protected:
  void startServer(int inputs) {
    ASSERT_TRUE(server_.start(GetParam(), 1, -1, inputs));
    server_.setProcessEnvironment();
  }

  // A stream on "out", with the microphone when asked.
  platform::SCStreamRef makeStream(bool microphone) {
    auto answer = testsupport::queryContent();
    if (!answer || !answer->content || answer->content->displays().empty()) {
      ADD_FAILURE() << "no output";
      return nullptr;
    }
    SCStreamConfiguration configuration;
    configuration.setCapturesAudio(true);
    configuration.setCaptureMicrophone(microphone);
    auto stream = platform::ScreenCaptureService::system().makeStream(
        SCContentFilter::onlyDisplay(answer->content->displays().front()), configuration, delegate_);
    platform::Error error("", 0, "");
    EXPECT_TRUE(stream->addStreamOutput(output_, SCStreamOutputType::audio,
                                        &platform::DispatchQueue::global(), &error))
        << error.description();
    const bool added = stream->addStreamOutput(microphone_, SCStreamOutputType::microphone,
                                               &platform::DispatchQueue::global(), &error);
    EXPECT_EQ(added, microphone) << error.description();
    return stream;
  }

  SoundServer server_;
  std::shared_ptr<RecordingOutput> output_ = std::make_shared<RecordingOutput>();
  std::shared_ptr<RecordingOutput> microphone_ = std::make_shared<RecordingOutput>();
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
};

double hostNow() { return platform::CMClockGetTime(platform::CMClockGetHostTimeClock()).seconds(); }

// Tone A on the output, C on the default input, D on another: the output holds A alone, the
// microphone (mono float, its own type) C alone, then D once the default input is switched, with
// no word of unavailability; the stop's completion follows both sources' audio up to it.
TEST_P(MicrophoneCaptureTest, CapturesTheDefaultInputBesideTheOutputAndFollowsIt) {
  startServer(2);
  testsupport::TonePlayer a(server_, "out", kToneA, 48000, 2, 200);
  testsupport::TonePlayer c(server_, "in.feed", kToneC, 48000, 2, 200);
  testsupport::TonePlayer d(server_, "in2.feed", kToneD, 48000, 2, 200);
  auto stream = makeStream(true);
  ASSERT_TRUE(stream);
  auto started = testsupport::startAndWait(*stream);
  ASSERT_TRUE(started && !*started);

  EXPECT_TRUE(microphone_->waitForSamples(
      [](const std::vector<float>& s) {
        return holdsAlone(s, kToneC, {kToneA, kToneD});
      },
      15s))
      << "no tone C on the microphone";
  EXPECT_TRUE(output_->waitForSamples(
      [](const std::vector<float>& s) {
        return holdsAlone(s, kToneA, {kToneC, kToneD});
      },
      15s))
      << "no tone A alone on the output";
  server_.pactl({"set-default-source", "in2"});
  EXPECT_TRUE(microphone_->waitForSamples(
      [](const std::vector<float>& s) {
        return holdsAlone(s, kToneD, {kToneA, kToneC});
      },
      15s))
      << "the microphone did not follow the default input";

  const double stopAsked = hostNow();
  auto stopped = testsupport::stopAndWait(*stream);
  ASSERT_TRUE(stopped && !*stopped);
  const double stopAnswered = hostNow();
  constexpr double kSlack = 0.02;
  for (const auto* output : {output_.get(), microphone_.get()}) {
    ASSERT_TRUE(output->waitForDelivery([&](const auto& d) { return d.end >= stopAsked - 0.001; }))
        << "the audio up to the stop never came";
    for (const auto& delivery : output->deliveries()) {
      EXPECT_LE(delivery.end, stopAnswered + kSlack) << "captured after the stop";
    }
  }
  for (const auto& delivery : microphone_->deliveries()) {
    ASSERT_EQ(delivery.type, SCStreamOutputType::microphone);
    ASSERT_EQ(delivery.channels, 1u);
    ASSERT_EQ(delivery.sampleRate, 48000);
    ASSERT_TRUE(delivery.buffersMatchFrames);
  }
  for (const auto& delivery : output_->deliveries()) ASSERT_EQ(delivery.type, SCStreamOutputType::audio);
  EXPECT_FALSE(microphone_->overlapped());
  EXPECT_TRUE(delegate_->availability().empty());
  EXPECT_EQ(delegate_->calls(), 0);
}

// No input at the start: told so, the microphone's time goes on as silence; an input that comes
// is told and captured, one that goes is told again; the output is never stopped for it.
TEST_P(MicrophoneCaptureTest, AnInputThatIsMissingComesAndGoesIsTold) {
  startServer(0);
  auto stream = makeStream(true);
  ASSERT_TRUE(stream);
  auto started = testsupport::startAndWait(*stream);
  ASSERT_TRUE(started && !*started);
  ASSERT_TRUE(delegate_->waitForAvailability(1));
  EXPECT_EQ(delegate_->availability(), std::vector<bool>{false});
  const auto before = microphone_->count();
  EXPECT_TRUE(microphone_->waitFor(before + 3)) << "no silence while there is no input";

  server_.pactl({"load-module", "module-null-sink", "sink_name=mic.feed"});
  const auto input =
      server_.pactl({"load-module", "module-remap-source", "source_name=mic", "master=mic.feed.monitor"});
  testsupport::TonePlayer c(server_, "mic.feed", kToneC, 48000, 2, 200);
  ASSERT_TRUE(delegate_->waitForAvailability(2));
  EXPECT_TRUE(microphone_->waitForSamples(
      [](const std::vector<float>& s) { return holdsAlone(s, kToneC, {kToneA}); }, 15s))
      << "the input that came is not captured";

  server_.pactl({"unload-module", input});
  ASSERT_TRUE(delegate_->waitForAvailability(3));
  EXPECT_EQ(delegate_->availability(), (std::vector<bool>{false, true, false}));
  const auto after = microphone_->count();
  EXPECT_TRUE(microphone_->waitFor(after + 3)) << "the microphone's time stopped with its input";
  EXPECT_EQ(delegate_->calls(), 0);
}

// Without the option no input is ever recorded, and a microphone output is refused.
TEST_P(MicrophoneCaptureTest, WithoutTheOptionNoInputIsOpened) {
  startServer(1);
  testsupport::TonePlayer c(server_, "in.feed", kToneC, 48000, 2, 200);
  auto stream = makeStream(false);
  ASSERT_TRUE(stream);
  auto started = testsupport::startAndWait(*stream);
  ASSERT_TRUE(started && !*started);
  ASSERT_TRUE(output_->waitFor(10));
  std::string inputIndex;
  std::istringstream sources(server_.pactl({"list", "short", "sources"}));
  for (std::string line; std::getline(sources, line);) {
    std::istringstream fields(line);
    std::string index, name;
    fields >> index >> name;
    if (name == "in") inputIndex = index;
  }
  ASSERT_FALSE(inputIndex.empty());
  // The remapping itself records its feed's monitor; nothing records the input.
  std::istringstream recorders(server_.pactl({"list", "short", "source-outputs"}));
  for (std::string line; std::getline(recorders, line);) {
    std::istringstream fields(line);
    std::string index, source;
    fields >> index >> source;
    EXPECT_NE(source, inputIndex) << line;
  }
  EXPECT_EQ(microphone_->count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Servers, MicrophoneCaptureTest,
                         testing::Values(SoundServerKind::pulse, SoundServerKind::pipewire_pulse,
                                         SoundServerKind::pipewire),
                         [](const auto& info) { return testsupport::toString(info.param); });

}  // namespace
