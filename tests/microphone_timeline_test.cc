// The microphone against the output on one time line, with simulated devices and a fake clock:
// where its audio lands, how two clocks that run apart stay together over an hour, the silence of
// its gaps and the output's wait for it; and the mix of the two.
#include "media/microphone_timeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "media/microphone_mix.h"

namespace media {
namespace {

using platform::AVAudioFormat;
using platform::AVAudioPCMBuffer;
using platform::AVAudioPCMBufferRef;

constexpr double kRate = 48000;
// The microphone says when it was captured: its signal is a ramp of its capture time, so that each
// placed sample tells how far from its output frame's time it was captured.
constexpr double kRampPeriod = 10;

double ramp(double time) { return std::fmod(time, kRampPeriod) / kRampPeriod; }

// A simulated device: its frames on the host clock, its chunks' stamps and arrivals.
struct Device {
  double rate = kRate;  // nominal
  double ppm = 0;       // its clock against the host's
  double start = 1000;  // host clock seconds of its first frame
  std::uint32_t chunk = 480;
  double latency = 0.005;                            // from a chunk's last frame to its arrival
  double jitter = 0;                                 // stamps off by up to this, either way
  std::vector<std::pair<double, double>> gaps = {};  // host times whose chunks never come

  double timeOf(double frame) const { return start + frame / (rate * (1 + ppm * 1e-6)); }
  bool delivered(std::uint64_t chunkIndex) const {
    const double first = timeOf(static_cast<double>(chunkIndex * chunk));
    return std::none_of(gaps.begin(), gaps.end(),
                        [first](const auto& gap) { return first >= gap.first && first < gap.second; });
  }
};

// Runs the two devices through a timeline until `seconds` of host time, in the order of their
// chunks' arrivals, and checks every placed frame whose time the microphone covers.
struct Simulation {
  Device output;
  Device microphone;
  double seconds = 10;
  double checkFrom = 0;          // seconds after the output's start; errors before are not counted
  std::uint64_t checkEvery = 1;  // output chunks, besides all of the last minute

  struct Outcome {
    double maxError = 0;  // seconds, between a placed sample's capture time and its frame's
    double lastMinuteError = 0;
    std::size_t checked = 0;  // frames with the microphone's audio
    std::size_t silent = 0;   // frames that should be silent, and are
    std::size_t wrong = 0;    // frames silent that should not be, or the reverse
  };

  Outcome run() {
    MicrophoneTimeline timeline(output.rate);
    std::mt19937 random(7);
    std::uniform_real_distribution<double> offBy(-1, 1);
    const auto outputFormat = AVAudioFormat::initStandardFormatWithSampleRate(output.rate, 2);
    const auto microphoneFormat = AVAudioFormat::initStandardFormatWithSampleRate(microphone.rate, 1);
    std::uint64_t outputChunk = 0, microphoneChunk = 0;
    std::vector<std::uint64_t> outputQueue;  // the output chunks given, in order, not yet placed
    Outcome outcome;
    const double end = output.start + seconds;
    auto arrival = [](const Device& device, std::uint64_t chunk) {
      return device.timeOf(static_cast<double>((chunk + 1) * device.chunk)) + device.latency;
    };
    // Whether the microphone's frame (fractional) came in a chunk given to the timeline.
    auto given = [&](double frame) {
      if (frame < 0) return false;
      const auto chunk = static_cast<std::uint64_t>(frame / microphone.chunk);
      return chunk < microphoneChunk && microphone.delivered(chunk);
    };
    const double edge = 0.003 * microphone.rate;
    auto check = [&](const MicrophoneTimeline::Placed& placed, std::uint64_t chunk) {
      const double chunkStart = output.timeOf(static_cast<double>(chunk * output.chunk));
      const bool lastMinute = chunkStart > end - 60;
      if (chunkStart - output.start < checkFrom || (chunk % checkEvery != 0 && !lastMinute)) return;
      const float* voice = placed.microphone->floatChannelData(0);
      for (std::uint32_t i = 0; i < placed.microphone->frameLength(); ++i) {
        const double time = output.timeOf(static_cast<double>(chunk * output.chunk + i));
        const double atMicrophone = (time - microphone.start) * microphone.rate * (1 + microphone.ppm * 1e-6);
        // Near where the microphone's audio begins or ends, and near the ramp's turn, a sample
        // mixes both sides: not counted.
        const bool covered = given(atMicrophone);
        if (given(atMicrophone - edge) != covered || given(atMicrophone + edge) != covered) continue;
        const double phase = ramp(time) * kRampPeriod;
        if (phase < 0.003 || phase > kRampPeriod - 0.003) continue;
        if (!covered || voice[i] == 0) {
          ++(covered == (voice[i] == 0) ? outcome.wrong : outcome.silent);
          continue;
        }
        const double error = std::fabs(voice[i] - ramp(time)) * kRampPeriod;
        outcome.maxError = std::max(outcome.maxError, error);
        if (lastMinute) outcome.lastMinuteError = std::max(outcome.lastMinuteError, error);
        ++outcome.checked;
      }
    };
    auto take = [&](std::vector<MicrophoneTimeline::Placed> placed) {
      for (const auto& item : placed) {
        ASSERT_FALSE(outputQueue.empty());
        check(item, outputQueue.front());
        outputQueue.erase(outputQueue.begin());
      }
    };
    AVAudioPCMBufferRef microphoneBuffer =
        AVAudioPCMBuffer::initWithPCMFormat(microphoneFormat, microphone.chunk);
    microphoneBuffer->setFrameLength(microphone.chunk);
    for (;;) {
      const double outputArrives = arrival(output, outputChunk);
      const double microphoneArrives = arrival(microphone, microphoneChunk);
      const double now = std::min(outputArrives, microphoneArrives);
      if (now > end) break;
      if (outputArrives <= microphoneArrives) {
        if (output.delivered(outputChunk)) {
          auto buffer = AVAudioPCMBuffer::initWithPCMFormat(outputFormat, output.chunk);
          buffer->setFrameLength(output.chunk);
          const double stamp =
              output.timeOf(static_cast<double>(outputChunk * output.chunk)) + output.jitter * offBy(random);
          timeline.addOutput(buffer, stamp, now);
          outputQueue.push_back(outputChunk);
        }
        ++outputChunk;
      } else {
        if (microphone.delivered(microphoneChunk)) {
          float* samples = microphoneBuffer->floatChannelData(0);
          for (std::uint32_t i = 0; i < microphone.chunk; ++i)
            samples[i] = static_cast<float>(
                ramp(microphone.timeOf(static_cast<double>(microphoneChunk * microphone.chunk + i))));
          const double stamp = microphone.timeOf(static_cast<double>(microphoneChunk * microphone.chunk)) +
                               microphone.jitter * offBy(random);
          timeline.addMicrophone(*microphoneBuffer, stamp);
        }
        ++microphoneChunk;
      }
      take(timeline.takeReady(now));
    }
    take(timeline.takeAll());
    return outcome;
  }
};

TEST(MicrophoneTimeline, PlacesTheMicrophoneByItsCaptureTimes) {
  const struct {
    const char* what;
    Simulation simulation;
    double tolerance;    // seconds
    double silence = 0;  // seconds of it at least, where the microphone has no audio
  } cases[] = {
      {"one clock, exact stamps", {.output = {}, .microphone = {.start = 1000.0123}}, 1e-5},
      {"the microphone starts after the output", {.output = {}, .microphone = {.start = 1000.5}}, 1e-5, 0.49},
      {"the microphone starts before the output",
       {.output = {.start = 1001}, .microphone = {.start = 999.7}},
       1e-5},
      {"chunks of other sizes, stamps a millisecond off",
       {.output = {.chunk = 441, .jitter = 0.001},
        .microphone = {.start = 1000.2, .chunk = 256, .jitter = 0.001}},
       0.001},
      {"a microphone at 44.1 kHz", {.output = {}, .microphone = {.rate = 44100, .start = 1000.01}}, 1e-4},
      {"the microphone arrives 0.2 s after the output",
       {.output = {}, .microphone = {.start = 1000.01, .latency = 0.2}},
       1e-5},
      {"chunks of 0.1 s, the output's arriving late",
       {.output = {.chunk = 4800, .latency = 0.08}, .microphone = {.start = 1000.01, .chunk = 4800}},
       1e-5},
      {"gaps in the microphone's audio are silence",
       {.output = {}, .microphone = {.start = 1000.01, .gaps = {{1003, 1003.3}, {1006, 1008.5}}}},
       1e-5,
       2.79},
      {"the output paused for two seconds",
       {.output = {.gaps = {{1004, 1006}}}, .microphone = {.start = 1000.01}},
       1e-5},
      {"the microphone gone for a second, the clocks 500 ppm apart",
       {.output = {.ppm = -100, .jitter = 0.0005},
        .microphone = {.ppm = 400, .start = 1000.01, .jitter = 0.0005, .gaps = {{1005, 1006}}}},
       0.001,
       0.99},
  };
  for (const auto& c : cases) {
    Simulation simulation = c.simulation;
    const Simulation::Outcome outcome = simulation.run();
    EXPECT_GT(outcome.checked, 9 * kRate / 2) << c.what;
    EXPECT_LE(outcome.maxError, c.tolerance) << c.what;
    EXPECT_EQ(outcome.wrong, 0u) << c.what;
    EXPECT_GE(static_cast<double>(outcome.silent), c.silence * kRate) << c.what;
  }
}

// Two devices 500 ppm apart drift 1.8 s in an hour; resampled to the output's clock the microphone
// stays where it was captured. At 8 kHz, for an hour's frames are many: the time line reckons in
// seconds and ppm, whatever the rate.
TEST(MicrophoneTimeline, StaysWithTheOutputOverAnHourOfClocks500PpmApart) {
  constexpr double kHourRate = 8000;
  Simulation simulation{
      .output = {.rate = kHourRate, .ppm = -200, .chunk = 80, .jitter = 0.0005},
      .microphone =
          {.rate = kHourRate, .ppm = 300, .start = 1000.003, .chunk = 73, .latency = 0.02, .jitter = 0.0005},
      .seconds = 3600,
      .checkFrom = 1,
      .checkEvery = 10};
  const Simulation::Outcome outcome = simulation.run();
  RecordProperty("max_error_ms", std::to_string(outcome.maxError * 1000));
  RecordProperty("last_minute_error_ms", std::to_string(outcome.lastMinuteError * 1000));
  EXPECT_EQ(outcome.wrong, 0u);
  EXPECT_GT(outcome.checked, static_cast<std::size_t>(3500 * kHourRate / 10));
  EXPECT_LT(outcome.lastMinuteError, 0.020);
  // Within twice the stamps' own scatter, all along.
  EXPECT_LT(outcome.maxError, 0.001);
}

// An output chunk waits for the microphone's audio of its time, but not forever, and not for a
// microphone that is not there.
TEST(MicrophoneTimeline, OutputWaitsForTheMicrophoneOnlyAsLongAsItMay) {
  const auto stereo = AVAudioFormat::initStandardFormatWithSampleRate(kRate, 2);
  const auto mono = AVAudioFormat::initStandardFormatWithSampleRate(kRate, 1);
  auto chunk = [](const platform::AVAudioFormatRef& format, float value) {
    auto buffer = AVAudioPCMBuffer::initWithPCMFormat(format, 480);
    buffer->setFrameLength(480);
    for (std::uint32_t c = 0; c < format->channelCount(); ++c)
      std::fill_n(buffer->floatChannelData(c), 480, value);
    return buffer;
  };
  const struct {
    const char* what;
    bool available;
    std::optional<double> microphoneArrives;  // its chunk of the output's time, when
    double released;                          // when the output chunk is given
    float voice;                              // what it has of the microphone
  } cases[] = {
      {"the microphone's audio comes", true, 10.05, 10.05, 0.5f},
      {"none comes: silence after the wait", true, std::nullopt, 10.01 + MicrophoneTimeline::kMaxWait, 0},
      {"it comes after the wait: too late", true, 10.5, 10.01 + MicrophoneTimeline::kMaxWait, 0},
      {"no microphone: no wait", false, std::nullopt, 10.01, 0},
  };
  for (const auto& c : cases) {
    MicrophoneTimeline timeline(kRate);
    timeline.setMicrophoneAvailable(c.available);
    timeline.addOutput(chunk(stereo, 0.1f), 10, 10.01);
    std::optional<double> released;
    bool microphoneCame = false;
    for (int step = 0; step < 500 && !released; ++step) {
      const double now = 10.01 + step * 0.002;
      if (c.microphoneArrives && !microphoneCame && now >= *c.microphoneArrives) {
        timeline.addMicrophone(*chunk(mono, 0.5f), 10);
        microphoneCame = true;
      }
      for (const auto& placed : timeline.takeReady(now)) {
        released = now;
        EXPECT_EQ(placed.microphone->frameLength(), 480u) << c.what;
        EXPECT_EQ(placed.microphone->floatChannelData(0)[240], c.voice) << c.what;
        EXPECT_EQ(placed.output->floatChannelData(1)[240], 0.1f) << c.what;
      }
    }
    ASSERT_TRUE(released) << c.what;
    EXPECT_NEAR(*released, c.released, 0.003) << c.what;
  }
}

// With no output to take it (before the start, while paused), the microphone's audio does not pile up.
TEST(MicrophoneTimeline, KeepsLittleOfTheMicrophoneWithoutOutput) {
  MicrophoneTimeline timeline(kRate);
  auto buffer =
      AVAudioPCMBuffer::initWithPCMFormat(AVAudioFormat::initStandardFormatWithSampleRate(kRate, 2), 480);
  buffer->setFrameLength(480);
  for (int i = 0; i < 6000; ++i) timeline.addMicrophone(*buffer, 100 + i * 0.01);
  EXPECT_LE(timeline.heldMicrophoneFrames(), static_cast<std::size_t>(MicrophoneTimeline::kMaxHeld * kRate));
  EXPECT_GE(timeline.heldMicrophoneFrames(),
            static_cast<std::size_t>((MicrophoneTimeline::kMaxHeld - 0.1) * kRate));
}

TEST(MicrophoneMix, LimitsASumPastFullScaleWithoutACorner) {
  const struct {
    float in;
    float low, high;  // the result lies within
  } cases[] = {
      {0, 0, 0},
      {0.5f, 0.5f, 0.5f},
      {-0.9f, -0.9f, -0.9f},
      {0.95f, 0.93f, 0.95f},
      {1.0f, 0.95f, 0.99f},
      {1.5f, 0.99f, 1.0f},
      {-2.0f, -1.0f, -0.999f},
      {1e6f, 1.0f, 1.0f},
  };
  for (const auto& c : cases) {
    const float out = limited(c.in);
    EXPECT_GE(out, c.low) << c.in;
    EXPECT_LE(out, c.high) << c.in;
  }
  // Monotonic, odd, and without a step or a corner at the knee.
  float last = -1;
  for (float x = -3; x <= 3; x += 0.001f) {
    const float y = limited(x);
    EXPECT_GE(y, last) << x;
    EXPECT_EQ(limited(-x), -y) << x;
    last = y;
  }
  const float step = 1e-3f;
  EXPECT_NEAR((limited(kLimiterKnee + step) - limited(kLimiterKnee)) / step, 1.0, 0.02);
}

TEST(MicrophoneMix, PutsTheMicrophoneOnEveryChannel) {
  auto output =
      AVAudioPCMBuffer::initWithPCMFormat(AVAudioFormat::initStandardFormatWithSampleRate(kRate, 2), 4);
  auto microphone =
      AVAudioPCMBuffer::initWithPCMFormat(AVAudioFormat::initStandardFormatWithSampleRate(kRate, 1), 4);
  output->setFrameLength(4);
  microphone->setFrameLength(4);
  const float left[] = {0.1f, -0.5f, 0.8f, -0.8f}, right[] = {0, 0.25f, -0.2f, -0.8f},
              voice[] = {0.2f, 0.1f, 0.8f, -0.8f};
  std::copy_n(left, 4, output->floatChannelData(0));
  std::copy_n(right, 4, output->floatChannelData(1));
  std::copy_n(voice, 4, microphone->floatChannelData(0));
  const auto mixed = mixMicrophone(*output, *microphone);
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*mixed->format(), *output->format());
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(mixed->floatChannelData(0)[i], limited(left[i] + voice[i])) << i;
    EXPECT_EQ(mixed->floatChannelData(1)[i], limited(right[i] + voice[i])) << i;
  }
  EXPECT_LT(mixed->floatChannelData(0)[2], 1.0f);
  EXPECT_GT(mixed->floatChannelData(1)[3], -1.0f);
  // Another shape is refused.
  microphone->setFrameLength(3);
  EXPECT_FALSE(mixMicrophone(*output, *microphone));
  EXPECT_FALSE(mixMicrophone(*output, *output));
}

}  // namespace
}  // namespace media
