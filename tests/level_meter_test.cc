#include "media/level_meter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

using media::LevelMeter;
using namespace platform;

namespace {

// A stretch of a recording: a 1 kHz sine of this peak amplitude (whole periods at 48 kHz, so its
// RMS is amplitude / sqrt 2), or a constant.
struct Segment {
  double seconds;
  float amplitude;
  bool sine = true;
};

AVAudioPCMBufferRef pcmBuffer(std::uint32_t frames, double rate = 48000, std::uint32_t channels = 2) {
  AVAudioPCMBufferRef buffer = AVAudioPCMBuffer::initWithPCMFormat(
      AVAudioFormat::initStandardFormatWithSampleRate(rate, channels), frames);
  buffer->setFrameLength(frames);
  return buffer;
}

constexpr double kFirstCapture = 100;  // when the first frame was captured, host clock seconds

// Feeds the segments to the meter as one recording captured without a break from kFirstCapture on, in
// buffers of chunk frames; answers every event.
std::vector<LevelMeter::Event> feed(LevelMeter& meter, const std::vector<Segment>& segments,
                                    std::uint32_t chunk = 480) {
  std::vector<float> samples;
  for (const Segment& segment : segments) {
    for (int i = 0; i < static_cast<int>(segment.seconds * 48000 + 0.5); ++i) {
      samples.push_back(segment.sine ? static_cast<float>(segment.amplitude *
                                                          std::sin(2 * std::numbers::pi * 1000 * i / 48000.0))
                                     : segment.amplitude);
    }
  }
  std::vector<LevelMeter::Event> events;
  for (std::size_t at = 0; at < samples.size(); at += chunk) {
    const auto frames = static_cast<std::uint32_t>(std::min<std::size_t>(chunk, samples.size() - at));
    AVAudioPCMBufferRef buffer = pcmBuffer(frames);
    for (std::uint32_t c = 0; c < 2; ++c) std::copy_n(&samples[at], frames, buffer->floatChannelData(c));
    for (auto& event : meter.measure(*buffer, kFirstCapture + static_cast<double>(at) / 48000))
      events.push_back(event);
  }
  return events;
}

std::vector<LevelMeter::Level> levels(const std::vector<LevelMeter::Event>& events) {
  std::vector<LevelMeter::Level> found;
  for (const auto& event : events) {
    if (const auto* level = std::get_if<LevelMeter::Level>(&event)) found.push_back(*level);
  }
  return found;
}

// The silences as text, each with its instant relative to kFirstCapture, to the millisecond.
std::vector<std::string> silences(const std::vector<LevelMeter::Event>& events) {
  std::vector<std::string> found;
  char text[64];
  for (const auto& event : events) {
    if (const auto* started = std::get_if<LevelMeter::SilenceStarted>(&event)) {
      std::snprintf(text, sizeof text, "started %.3f", started->at - kFirstCapture);
      found.push_back(text);
    } else if (const auto* ended = std::get_if<LevelMeter::SilenceEnded>(&event)) {
      std::snprintf(text, sizeof text, "ended %.3f", ended->at - kFirstCapture);
      found.push_back(text);
    }
  }
  return found;
}

}  // namespace

TEST(LevelMeter, DecibelsRoundToOneDecimal) {
  struct Case {
    double amplitude;
    std::optional<double> dbfs;
  };
  const Case cases[] = {
      {1.0, 0.0},
      {0.5, -6.0},
      {0.25, -12.0},
      {0.001, -60.0},
      {2.0, 6.0},
      {1e-10, -200.0},
      {0.70795, -3.0},
      {0.7063, -3.0},
      {0.7, -3.1},
      {0.99999, 0.0},
      {0.0, std::nullopt},
      {-0.5, std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<double> dbfs = media::toDBFS(c.amplitude);
    ASSERT_EQ(dbfs.has_value(), c.dbfs.has_value()) << c.amplitude;
    if (!dbfs) continue;
    EXPECT_EQ(*dbfs, *c.dbfs) << c.amplitude;
    EXPECT_FALSE(std::signbit(*dbfs) && *dbfs == 0) << c.amplitude << ": no -0.0";
  }
}

TEST(LevelMeter, EachSecondOverAllChannels) {
  struct Case {
    const char* label;
    std::vector<Segment> segments;
    std::optional<double> rms, peak;
  };
  const Case cases[] = {
      {"a sine at -6 dBFS", {{2, 0.5f}}, -9.0, -6.0},
      {"a constant", {{2, 0.25f, false}}, -12.0, -12.0},
      {"digital silence", {{2, 0.f, false}}, std::nullopt, std::nullopt},
      // Below the silence threshold, and still a level.
      {"a whisper", {{2, 0.0001f}}, -83.0, -80.0},
  };
  for (const Case& c : cases) {
    LevelMeter meter(10);
    // Buffers that do not divide a second: a second ends inside one.
    const auto found = levels(feed(meter, c.segments, 1000));
    ASSERT_EQ(found.size(), 2u) << c.label;
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].rms, c.rms) << c.label;
      EXPECT_EQ(found[i].peak, c.peak) << c.label;
      EXPECT_NEAR(found[i].endedAt, kFirstCapture + static_cast<double>(i + 1), 1e-9) << c.label;
    }
  }
}

TEST(LevelMeter, ChannelsAndRatesOfTheBuffer) {
  // One channel at full scale, the other silent: the peak is the loudest sample, the RMS over both.
  LevelMeter stereo(10);
  AVAudioPCMBufferRef buffer = pcmBuffer(48000);
  std::fill_n(buffer->floatChannelData(0), 48000, 1.0f);
  auto found = levels(stereo.measure(*buffer, kFirstCapture));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].peak, 0.0);
  EXPECT_EQ(found[0].rms, -3.0);

  // A second is the buffer's own rate of frames.
  LevelMeter mono(10);
  AVAudioPCMBufferRef slow = pcmBuffer(44100 + 100, 44100, 1);
  std::fill_n(slow->floatChannelData(0), 44100 + 100, 0.5f);
  found = levels(mono.measure(*slow, kFirstCapture));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].rms, -6.0);
  EXPECT_NEAR(found[0].endedAt, kFirstCapture + 1, 1e-9);
}

TEST(LevelMeter, SamplesThatAreNotFiniteCountAsNothing) {
  LevelMeter meter(0.5);
  AVAudioPCMBufferRef buffer = pcmBuffer(48000);
  for (std::uint32_t c = 0; c < 2; ++c) std::fill_n(buffer->floatChannelData(c), 48000, 0.25f);
  // Over half a second of broken frames: silence, without a word about it in the level.
  for (std::uint32_t i = 1000; i < 30000; ++i) {
    buffer->floatChannelData(0)[i] = std::numeric_limits<float>::quiet_NaN();
    buffer->floatChannelData(1)[i] = i % 2 ? std::numeric_limits<float>::infinity() : 0.25f;
  }
  const auto events = meter.measure(*buffer, kFirstCapture);
  const auto found = levels(events);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].rms, -12.0);
  EXPECT_EQ(found[0].peak, -12.0);
  EXPECT_EQ(silences(events), (std::vector<std::string>{"started 0.021", "ended 0.625"}));
}

TEST(LevelMeter, SilenceAfterItsTime) {
  struct Case {
    const char* label;
    double silenceAfter;
    std::vector<Segment> segments;
    std::vector<std::string> silences;
  };
  const Case cases[] = {
      {"silent from the first frame", 2, {{3, 0.f, false}}, {"started 0.000"}},
      {"shorter than its time", 2, {{1, 0.5f}, {1.99, 0.f, false}, {1, 0.5f}}, {}},
      {"tone, silence, tone", 2, {{1, 0.5f}, {2.5, 0.f, false}, {1, 0.5f}}, {"started 1.000", "ended 3.500"}},
      {"twice",
       0.5,
       {{1, 0.5f}, {1, 0.f}, {1, 0.5f}, {1, 0.f}},
       {"started 1.000", "ended 2.000", "started 3.000"}},
      {"a sine just below -60 dBFS", 1, {{2, 0.00099f}}, {"started 0.000"}},
      // Only its peaks reach the threshold, but twice a period.
      {"a sine at -60 dBFS is sound", 1, {{2, 0.001f}}, {}},
      {"a fraction of a second", 0.25, {{0.5, 0.5f}, {0.3, 0.f, false}}, {"started 0.500"}},
  };
  for (const Case& c : cases) {
    LevelMeter meter(c.silenceAfter);
    EXPECT_EQ(silences(feed(meter, c.segments)), c.silences) << c.label;
  }
}

// The silence is reported once the recorded audio has been silent for its time, whenever that audio
// was captured (a pause cuts the capture times), with the instant of its first silent frame.
TEST(LevelMeter, SilenceAcrossAPause) {
  LevelMeter meter(2);
  auto buffer = [](std::uint32_t frames, float value) {
    AVAudioPCMBufferRef made = pcmBuffer(frames);
    for (std::uint32_t c = 0; c < 2; ++c) std::fill_n(made->floatChannelData(c), frames, value);
    return made;
  };
  EXPECT_TRUE(silences(meter.measure(*buffer(48000, 0.5f), kFirstCapture)).empty());
  EXPECT_TRUE(silences(meter.measure(*buffer(72000, 0.f), kFirstCapture + 1)).empty());  // 1.5 s
  // The pause: captured 60 s later.
  EXPECT_TRUE(silences(meter.measure(*buffer(23999, 0.f), kFirstCapture + 60)).empty());
  EXPECT_EQ(silences(meter.measure(*buffer(1, 0.f), kFirstCapture + 60.5)),
            std::vector<std::string>{"started 1.000"});
  EXPECT_EQ(silences(meter.measure(*buffer(480, 0.5f), kFirstCapture + 61)),
            std::vector<std::string>{"ended 61.000"});
}
