/*
 * Checks the conversions between sample buffers and PCM buffers in both directions, the dropping
 * of leading frames, and the formatting of dates. The two directions differ in ownership:
 * asPCMBuffer gives a view of the sample buffer's own bytes, while asSampleBuffer makes a copy.
 * Input comes from makeSampleBuffer when a complete buffer is wanted and from bufferWith when a
 * part has to be missing.
 */
#include "media/conversions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "fakes/fake_capture.h"
#include "media/date_formatting.h"

using namespace platform;
using fakes::makeSampleBuffer;

namespace {

// Builds a buffer from the given parts, either of which may be null; without data it is marked as
// not ready. The single timing entry serves all frames, each lasting 1/48000 s. A failure is
// recorded with EXPECT because gtest's ASSERT macros need a function returning void, so callers
// check the pointer themselves.
CMSampleBufferRef bufferWith(CMFormatDescriptionRef description, CMBlockBufferRef data, std::int64_t frames) {
  CMSampleTimingInfo timing{CMTimeMake(1, 48000), CMTimeMake(0, 48000), kCMTimeInvalid};
  CMSampleBufferRef buffer;
  EXPECT_EQ(CMSampleBufferCreate(kCFAllocatorDefault, data, data != nullptr, nullptr, nullptr, description,
                                 frames, 1, &timing, 0, nullptr, &buffer),
            noErr);
  return buffer;
}

}  // namespace

TEST(AsPCMBuffer, RefusesWhatIsNotFloatAudio) {
  auto good = makeSampleBuffer(64);
  ASSERT_TRUE(good);
  auto video = std::make_shared<CMFormatDescription>(CMMediaType::video);
  struct Case {
    const char* label;
    CMSampleBufferRef buffer;
  };
  // Each row takes its other part from the good buffer, so a refusal can only come from the one
  // part that is missing or of the wrong kind.
  const Case cases[] = {
      {"no format description", bufferWith(nullptr, good->dataBuffer(), 64)},
      {"not an audio description", bufferWith(video, good->dataBuffer(), 64)},
      {"no buffer list (no data)", bufferWith(good->formatDescription(), nullptr, 64)},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.buffer) << c.label;
    EXPECT_EQ(media::asPCMBuffer(*c.buffer), nullptr) << c.label;
  }
}

TEST(AsPCMBuffer, KeepsTheBuffersOwnRateAndChannels) {
  // Rate and channel count both differ from makeSampleBuffer's defaults of 48000 and 2, so a
  // conversion that assumed those would fail here.
  auto mono = makeSampleBuffer(441, 44100, 1);
  auto pcm = media::asPCMBuffer(*mono);
  ASSERT_TRUE(pcm);
  EXPECT_EQ(pcm->format()->sampleRate(), 44100);
  EXPECT_EQ(pcm->format()->channelCount(), 1u);
  EXPECT_EQ(pcm->format()->commonFormat(), AVAudioPCMFormatFloat32);
  EXPECT_EQ(pcm->frameLength(), 441u);
}

TEST(AsPCMBuffer, SharesTheSampleBuffersBytes) {
  auto stereo = makeSampleBuffer(1024, 48000, 2, 0.5f);
  auto pcm = media::asPCMBuffer(*stereo);
  ASSERT_TRUE(pcm);
  EXPECT_EQ(pcm->frameLength(), 1024u);
  ASSERT_EQ(pcm->audioBufferList()->mNumberBuffers(), 2u);
  EXPECT_FALSE(pcm->format()->isInterleaved());

  // Sharing is tested both ways: sample 7 is written through the PCM buffer and read through the
  // sample buffer, then sample 8 the other way round. Using the second channel also catches a
  // wrong channel offset. The values are exact in binary, so plain equality works.
  float* right = pcm->floatChannelData(1);
  right[7] = -0.75f;
  bool seen = false;
  Error error;
  ASSERT_TRUE(stereo->withAudioBufferList(
      kCFAllocatorDefault, 0,
      [&](AudioBufferList& list, const CMBlockBufferRef&) {
        auto* samples = static_cast<float*>(list.mBuffers[1].mData);
        EXPECT_EQ(samples, right);
        seen = samples[7] == -0.75f;
        samples[8] = 0.125f;
      },
      &error));
  // Also fails if the callback never ran, since seen starts as false.
  EXPECT_TRUE(seen);
  EXPECT_EQ(right[8], 0.125f);
}

TEST(AsSampleBuffer, CopiesAndStampsOneSamplePerFrame) {
  auto format = AVAudioFormat::initStandardFormatWithSampleRate(48000, 2);
  auto pcm = AVAudioPCMBuffer::initWithPCMFormat(format, 1024);
  pcm->setFrameLength(1024);
  for (std::uint32_t c = 0; c < 2; ++c) {
    // Dividing by 1024, a power of two, is exact in float, which lets the checks below compare
    // with ==.
    for (int i = 0; i < 1024; ++i) pcm->floatChannelData(c)[i] = static_cast<float>(i) / 1024;
  }
  // The two clock readings enclose both conversions, so the stamps must be host clock times taken
  // during the calls.
  auto before = CMClockGetTime(CMClockGetHostTimeClock()).seconds();
  auto first = media::asSampleBuffer(*pcm);
  auto second = media::asSampleBuffer(*pcm);
  auto after = CMClockGetTime(CMClockGetHostTimeClock()).seconds();
  ASSERT_TRUE(first && second);

  EXPECT_EQ(first->numSamples(), 1024);
  // The duration is that of one frame, 1/48000 s, not of the whole buffer; the 1024 is carried by
  // numSamples.
  EXPECT_EQ(first->duration().value, 1);
  EXPECT_EQ(first->duration().timescale, 48000);
  EXPECT_FALSE(first->decodeTimeStamp().isValid());
  EXPECT_GE(first->presentationTimeStamp().seconds(), before);
  EXPECT_LE(second->presentationTimeStamp().seconds(), after);
  EXPECT_NE(first->presentationTimeStamp().value, second->presentationTimeStamp().value);

  pcm->floatChannelData(0)[5] = 99.f;  // the sample buffer holds a copy
  auto back = media::asPCMBuffer(*first);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->frameLength(), 1024u);
  EXPECT_EQ(back->floatChannelData(0)[5], 5.f / 1024);
  EXPECT_EQ(back->floatChannelData(1)[1023], 1023.f / 1024);
}

TEST(FramesFrom, CopiesEachChannelFromTheFrameOn) {
  auto format = AVAudioFormat::initStandardFormatWithSampleRate(48000, 2);
  auto pcm = AVAudioPCMBuffer::initWithPCMFormat(format, 10);
  pcm->setFrameLength(10);
  for (std::uint32_t c = 0; c < 2; ++c) {
    // Each value names its channel and frame, so a shift or a swapped channel shows: from frame 3
    // on, the channels must read 3 to 9 and 103 to 109.
    for (int i = 0; i < 10; ++i) pcm->floatChannelData(c)[i] = static_cast<float>(c * 100 + i);
  }
  struct Case {
    std::uint32_t first;
    std::uint32_t frames;
  };
  // Starting at the end (10) or beyond it (12) must give an empty buffer, not null and not a
  // wrapped-around length.
  for (const Case& c : {Case{0, 10}, Case{3, 7}, Case{10, 0}, Case{12, 0}}) {
    auto rest = media::framesFrom(*pcm, c.first);
    ASSERT_TRUE(rest) << c.first;
    ASSERT_EQ(rest->frameLength(), c.frames) << c.first;
    for (std::uint32_t i = 0; i < c.frames; ++i) {
      EXPECT_EQ(rest->floatChannelData(0)[i], static_cast<float>(c.first + i)) << c.first;
      EXPECT_EQ(rest->floatChannelData(1)[i], static_cast<float>(100 + c.first + i)) << c.first;
    }
  }
}

TEST(AsSampleBuffer, TimescaleFromTheRate) {
  struct Case {
    double rate;
    std::optional<std::int32_t> timescale;
  };
  // The standard format refuses rates it cannot play, so the description is made by hand.
  const Case cases[] = {{100.5, 100},        {100.9, 100},
                        {48000, 48000},      {INFINITY, std::nullopt},
                        {NAN, std::nullopt}, {2147483648.0, std::nullopt}};
  for (const Case& c : cases) {
    // Starts from a valid description and changes the rate alone, so the rate decides the outcome.
    AudioStreamBasicDescription asbd =
        *AVAudioFormat::initStandardFormatWithSampleRate(48000, 2)->streamDescription();
    asbd.mSampleRate = c.rate;
    auto format = std::make_shared<AVAudioFormat>(AVAudioPCMFormatFloat32, asbd);
    auto pcm = AVAudioPCMBuffer::initWithPCMFormat(format, 16);
    ASSERT_TRUE(pcm) << c.rate;
    pcm->setFrameLength(16);
    auto sample = media::asSampleBuffer(*pcm);
    if (c.timescale) {
      ASSERT_TRUE(sample) << c.rate;
      EXPECT_EQ(sample->duration().timescale, *c.timescale) << c.rate;
    } else {
      EXPECT_EQ(sample, nullptr) << c.rate;
    }
  }
}

TEST(DateFormatting, FileNameAndTimestamp) {
  // 2024-03-05 13:07:09 UTC, and 2024-07-05 13:07:09 UTC (summer time in Europe).
  const auto winter = std::chrono::system_clock::from_time_t(1709644029) + std::chrono::milliseconds(870);
  const auto summer = std::chrono::system_clock::from_time_t(1720184829);
  struct Case {
    const char* tz;
    const char* winter;
    const char* summer;
  };
  // Every form of TZ that the C library understands.
  const Case cases[] = {
      {"Europe/Berlin", "2024-03-05 14.07.09", "2024-07-05 15.07.09"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-03-05 14.07.09", "2024-07-05 15.07.09"},
      {"<+0530>-5:30", "2024-03-05 18.37.09", "2024-07-05 18.37.09"},
      {"Asia/Kolkata", "2024-03-05 18.37.09", "2024-07-05 18.37.09"},
      {":America/New_York", "2024-03-05 08.07.09", "2024-07-05 09.07.09"},
      {"UTC0", "2024-03-05 13.07.09", "2024-07-05 13.07.09"},
  };
  for (const Case& c : cases) {
    // The environment belongs to the whole process, so the zone must be set before both calls of
    // the row.
    setenv("TZ", c.tz, 1);
    EXPECT_EQ(media::toFormattedFileName(winter), c.winter) << c.tz;
    EXPECT_EQ(media::toFormattedFileName(summer), c.summer) << c.tz;
  }
  EXPECT_EQ(media::toISO8601Timestamp(winter), "2024-03-05T13:07:09Z");
}
