// The AAC file writer with two tracks (the output, stereo, and the microphone, mono), judged by
// FFmpeg's own tools: each track's format, name, length and content in the finished file, and both
// tracks in what a killed process, a full disk or an interrupted finish leaves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "fakes/faulty_file.h"
#include "platform/writer/audio_file_types.h"
#include "support/child_process.h"
#include "support/media_probe.h"
#include "support/small_file_system.h"
#include "support/temp_dir.h"

namespace platform::tracks_test {
namespace {

using testsupport::decodeAudioTrack;
using testsupport::probeAudioTracks;
using testsupport::ProbedAudio;
using testsupport::runInChild;
using testsupport::TempDir;
using testsupport::toneFrequency;
using testsupport::topLevelBoxes;

constexpr int kRate = 48000;
constexpr double kFrameSeconds = 1024.0 / kRate;
constexpr double kOutputHz = 1000;
constexpr double kMicrophoneHz = 3000;

AVAudioSettings settingsOf(int channels, int bitRate) {
  return {{AVFormatIDKey, kAudioFormatMPEG4AAC},
          {AVSampleRateKey, kRate},
          {AVNumberOfChannelsKey, channels},
          {AVEncoderBitRateKey, bitRate}};
}

const std::vector<AVAudioFileTrack> kTracks{{settingsOf(2, 128000), "System audio"},
                                            {settingsOf(1, 64000), "Microphone"}};

bool hasBox(const std::filesystem::path& file, const std::string& type) {
  const auto boxes = topLevelBoxes(file);
  return std::find(boxes.begin(), boxes.end(), type) != boxes.end();
}

// Writes a tone to each track in turn, chunk by chunk as a recording does: `chunkFrames` to the
// output's, then as many to the microphone's (fewer towards the end when it is to be shorter).
// Stops at the first failed write; returns the frames written to the first track.
struct TwoTones {
  explicit TwoTones(std::uint32_t chunkFrames)
      : output(AVAudioPCMBuffer::initWithPCMFormat(AVAudioFormat::initStandardFormatWithSampleRate(kRate, 2),
                                                   chunkFrames)),
        microphone(AVAudioPCMBuffer::initWithPCMFormat(
            AVAudioFormat::initStandardFormatWithSampleRate(kRate, 1), chunkFrames)) {}

  std::int64_t write(AVAudioFile& file, std::int64_t frames, std::int64_t microphoneFrames,
                     Error* error = nullptr) {
    std::int64_t written = 0;
    while (written < frames) {
      const auto chunk =
          static_cast<std::uint32_t>(std::min<std::int64_t>(output->frameCapacity(), frames - written));
      fill(*output, kOutputHz, chunk, outputNext);
      if (!file.writeFromBuffer(*output, 0, error)) break;
      const auto microphoneChunk =
          static_cast<std::uint32_t>(std::clamp<std::int64_t>(microphoneFrames - written, 0, chunk));
      if (microphoneChunk > 0) {
        fill(*microphone, kMicrophoneHz, microphoneChunk, microphoneNext);
        if (!file.writeFromBuffer(*microphone, 1, error)) break;
      }
      written += chunk;
    }
    return written;
  }

  // A tone continuing from frame `next` on every channel of `buffer`.
  static void fill(AVAudioPCMBuffer& buffer, double hz, std::uint32_t frames, std::int64_t& next) {
    for (std::uint32_t i = 0; i < frames; ++i, ++next) {
      const auto value = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * next / kRate));
      for (std::uint32_t c = 0; c < buffer.format()->channelCount(); ++c)
        buffer.floatChannelData(c)[i] = value;
    }
    buffer.setFrameLength(frames);
  }

  AVAudioPCMBufferRef output, microphone;
  std::int64_t outputNext = 0, microphoneNext = 0;
};

// The two tracks as the writer makes them, of the given lengths (seconds; 0: not checked) and
// give or take `slack` seconds, each with its tone.
void expectTwoTracks(const std::filesystem::path& file, double outputSeconds, double microphoneSeconds,
                     double slack) {
  const std::vector<ProbedAudio> tracks = probeAudioTracks(file);
  ASSERT_EQ(tracks.size(), 2u);
  const struct {
    int channels;
    long bitRate;
    const char* handler;
    bool isDefault;
    double seconds;
    double hz;
  } expected[] = {{2, 128000, "System audio", true, outputSeconds, kOutputHz},
                  {1, 64000, "Microphone", false, microphoneSeconds, kMicrophoneHz}};
  for (std::size_t t = 0; t < 2; ++t) {
    const ProbedAudio& track = tracks[t];
    const auto& e = expected[t];
    SCOPED_TRACE("track " + std::to_string(t + 1));
    EXPECT_EQ(track.codecName, "aac");
    EXPECT_EQ(track.profile, "LC");
    EXPECT_EQ(track.sampleRate, kRate);
    EXPECT_EQ(track.channels, e.channels);
    EXPECT_EQ(track.handlerName, e.handler);
    EXPECT_EQ(track.isDefault, e.isDefault);
    if (track.bitRate != 0) {
      EXPECT_NEAR(static_cast<double>(track.bitRate), e.bitRate, e.bitRate / 8.0);
    }
    // Each track holds its own source alone; the decoder gives the last frame whole, whose end past
    // the track's is left out.
    std::vector<float> decoded = decodeAudioTrack(file, static_cast<int>(t), 1);
    if (e.seconds > 0) {
      EXPECT_NEAR(track.trackDuration, e.seconds, slack);
      EXPECT_NEAR(static_cast<double>(decoded.size()) / kRate, e.seconds, slack + kFrameSeconds);
      decoded.resize(std::min(decoded.size(), static_cast<std::size_t>(e.seconds * kRate)));
    }
    EXPECT_NEAR(toneFrequency(decoded, 1, 0, kRate), e.hz, 3.0);
  }
}

class AudioFileTracksTest : public ::testing::Test {
 protected:
  std::filesystem::path path(const std::string& name = "call.m4a") const { return dir.path() / name; }

  AVAudioFileRef create(const std::filesystem::path& file, const av::FileWrapper& wrap = nullptr) {
    Error error;
    auto created = AVAudioFile::initForWriting(file, kTracks, AVAudioPCMFormatFloat32, false, &error, wrap);
    EXPECT_TRUE(created) << error.localizedDescription();
    return created;
  }

  TempDir dir;
};

TEST_F(AudioFileTracksTest, FinishedFileHoldsEachSourceOnATrackNamedForIt) {
  const struct {
    const char* what;
    std::int64_t outputFrames, microphoneFrames;
  } cases[] = {
      {"tracks of the same length", 3 * kRate + 777, 3 * kRate + 777},
      {"a microphone's track shorter by a little over a frame", 2 * kRate, 2 * kRate - 1100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto file = path();
    auto writer = create(file);
    ASSERT_TRUE(writer);
    ASSERT_EQ(writer->trackCount(), 2u);
    EXPECT_EQ(writer->processingFormat(1).channelCount(), 1u);
    ASSERT_EQ(TwoTones(441).write(*writer, c.outputFrames, c.microphoneFrames), c.outputFrames);
    EXPECT_EQ(writer->length(0), c.outputFrames);
    EXPECT_EQ(writer->length(1), c.microphoneFrames);
    Error error;
    ASSERT_TRUE(writer->finish(&error)) << error.localizedDescription();
    const auto reason = writer->conversionError();
    EXPECT_FALSE(reason) << reason->localizedDescription();

    EXPECT_EQ(topLevelBoxes(file), (std::vector<std::string>{"ftyp", "mdat", "moov"}));
    // Both start at the file's start and last what was written, to the frame but for rounding.
    expectTwoTracks(file, static_cast<double>(c.outputFrames) / kRate,
                    static_cast<double>(c.microphoneFrames) / kRate, kFrameSeconds / 2);
  }
}

TEST_F(AudioFileTracksTest, RefusesWhatATrackCannotTake) {
  const auto file = path();
  auto writer = create(file);
  ASSERT_TRUE(writer);
  TwoTones tones(480);
  const struct {
    const char* what;
    AVAudioPCMBufferRef buffer;
    std::size_t track;
    std::string expected;
  } cases[] = {
      {"stereo to the microphone's track", tones.output, 1, "buffer of 48000 Hz, 2 channel(s)"},
      {"mono to the output's track", tones.microphone, 0, "buffer of 48000 Hz, 1 channel(s)"},
      {"a third track", tones.output, 2, "track 3 of"},
  };
  for (const auto& c : cases) {
    c.buffer->setFrameLength(480);
    Error error;
    EXPECT_FALSE(writer->writeFromBuffer(*c.buffer, c.track, &error)) << c.what;
    EXPECT_NE(error.localizedDescription().find(c.expected), std::string::npos)
        << c.what << ": " << error.localizedDescription();
  }
  ASSERT_EQ(tones.write(*writer, kRate, kRate), kRate);
  Error error;
  ASSERT_TRUE(writer->finish(&error)) << error.localizedDescription();
  expectTwoTracks(file, 1.0, 1.0, kFrameSeconds / 2);

  std::vector<AVAudioFileTrack> badSecond = kTracks;
  badSecond[1].settings.erase(AVNumberOfChannelsKey);
  EXPECT_FALSE(
      AVAudioFile::initForWriting(path("bad.m4a"), badSecond, AVAudioPCMFormatFloat32, false, &error));
  EXPECT_NE(error.localizedDescription().find("no valid channel count"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path("bad.m4a")));
}

// A plain file cannot hold an empty track: with one, the file keeps its fragmented form, both
// tracks in it.
TEST_F(AudioFileTracksTest, EmptyTrackKeepsTheFileFragmented) {
  const auto file = path();
  auto writer = create(file);
  ASSERT_TRUE(writer);
  ASSERT_EQ(TwoTones(480).write(*writer, kRate, 0), kRate);
  Error error;
  ASSERT_TRUE(writer->finish(&error)) << error.localizedDescription();
  EXPECT_FALSE(writer->conversionError());
  EXPECT_TRUE(hasBox(file, "moof"));
  const auto tracks = probeAudioTracks(file);
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[1].channels, 1);
  EXPECT_EQ(tracks[1].handlerName, "Microphone");
}

TEST_F(AudioFileTracksTest, KilledProcessLeavesBothTracksOfEveryCompletedSecond) {
  const auto file = path();
  constexpr int kSeconds = 5;
  const auto child = runInChild([&] {
    Error error;
    auto writer = AVAudioFile::initForWriting(file, kTracks, AVAudioPCMFormatFloat32, false, &error);
    if (!writer) return;
    TwoTones(480).write(*writer, kSeconds * kRate, kSeconds * kRate);
    raise(SIGKILL);
  });
  ASSERT_EQ(child.termSignal, SIGKILL) << child.out << child.err;
  EXPECT_TRUE(hasBox(file, "moof"));
  // Fragments of one second: all but the last, still open, are on the disk, with both tracks.
  expectTwoTracks(file, kSeconds - 0.5, kSeconds - 0.5, 0.5 + kFrameSeconds);
}

// In a child with a file-size limit (SIGXFSZ ignored, so writes fail with EFBIG).
TEST_F(AudioFileTracksTest, FileSizeLimitFailsTheWriteThatMeetsIt) {
  const auto file = path();
  constexpr rlim_t kLimit = 96 * 1024;  // about 4 s of 128 + 64 kb/s
  const auto child = runInChild([&] {
    testsupport::limitFileSize(kLimit);
    Error error;
    auto writer = AVAudioFile::initForWriting(file, kTracks, AVAudioPCMFormatFloat32, false, &error);
    if (!writer) return;
    TwoTones tones(480);
    const std::int64_t written = tones.write(*writer, 20 * kRate, 20 * kRate, &error);
    std::printf("written=%lld\nwrite=%s\n", static_cast<long long>(written),
                error.localizedDescription().c_str());
    // A failed write fails the other track's writes too.
    std::printf("again=%d\n", writer->writeFromBuffer(*tones.microphone, 1, nullptr) ? 1 : 0);
    std::printf("finished=%d\n", writer->finish(nullptr) ? 1 : 0);
  });
  ASSERT_TRUE(child.exited) << child.err;
  SCOPED_TRACE(child.out);
  std::map<std::string, std::string> report;
  for (const auto& line : child.lines()) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) report[line.substr(0, equals)] = line.substr(equals + 1);
  }
  EXPECT_EQ(report["write"], "Could not write to '" + file.string() + "': File too large");
  EXPECT_EQ(report["again"], "0");
  EXPECT_EQ(report["finished"], "0");
  const double failedAt = std::stod(report["written"]) / kRate;
  EXPECT_GT(failedAt, 2.0);
  EXPECT_LT(failedAt, 6.0);
  EXPECT_LE(std::filesystem::file_size(file), kLimit);
  expectTwoTracks(file, failedAt - 1, failedAt - 1, 1.0);
}

TEST_F(AudioFileTracksTest, FullDiskFailsTheWriteThatMeetsIt) {
  testsupport::SmallFileSystem disk(dir.path() / "disk", "96k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here";
  const auto file = dir.path() / "disk" / "call.m4a";
  auto writer = create(file);
  ASSERT_TRUE(writer);
  Error error;
  const double failedAt =
      static_cast<double>(TwoTones(480).write(*writer, 20 * kRate, 20 * kRate, &error)) / kRate;
  EXPECT_EQ(error.localizedDescription(),
            "Could not write to '" + file.string() + "': No space left on device");
  EXPECT_GT(failedAt, 2.0);
  EXPECT_LT(failedAt, 6.0);
  EXPECT_FALSE(writer->finish(&error));
  expectTwoTracks(file, failedAt - 1, failedAt - 1, 1.0);
}

// The plain form of two tracks, too, needs room only for its index.
TEST_F(AudioFileTracksTest, PlainFormNeedsRoomOnlyForItsIndex) {
  testsupport::SmallFileSystem disk(dir.path() / "disk", "384k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here";
  const auto file = dir.path() / "disk" / "call.m4a";
  const std::int64_t frames = 9 * kRate;  // about 220 kB
  auto writer = create(file);
  ASSERT_TRUE(writer);
  ASSERT_EQ(TwoTones(480).write(*writer, frames, frames), frames);
  Error error;
  EXPECT_TRUE(writer->finish(&error)) << error.localizedDescription();
  const auto reason = writer->conversionError();
  EXPECT_FALSE(reason) << reason->localizedDescription();
  EXPECT_FALSE(hasBox(file, "moof"));
  expectTwoTracks(file, 9.0, 9.0, kFrameSeconds / 2);
}

// A kill at any of the finish's writes (the index, then the switch) leaves both tracks playable:
// fragmented up to the switch, plain from it on; a failed write puts the fragmented file back.
TEST_F(AudioFileTracksTest, FinishInterruptedAtAnyWriteLeavesBothTracksPlaying) {
  using fakes::FaultyFile;
  const std::int64_t frames = 3 * kRate + 300;
  constexpr int kSwitch = 1;  // the write that makes the file plain
  for (const bool killed : {true, false}) {
    for (int write = 0; write <= 2; ++write) {
      const std::string what =
          std::string(killed ? "killed" : "failed") + " at write " + std::to_string(write);
      SCOPED_TRACE(what);
      const auto file = path(std::to_string(write) + ".m4a");
      auto writer =
          create(file, FaultyFile::with({FaultyFile::Operation::kWriteAt, write, killed ? 0 : EIO}));
      ASSERT_TRUE(writer);
      ASSERT_EQ(TwoTones(480).write(*writer, frames, frames), frames);
      Error error;
      ASSERT_TRUE(writer->finish(&error)) << error.localizedDescription();
      const bool plain = write > kSwitch;
      EXPECT_EQ(hasBox(file, "moof"), !plain);
      // Without the plain index the priming stays in the decoded audio: a frame more.
      const double seconds = static_cast<double>(frames) / kRate;
      expectTwoTracks(file, plain ? seconds : 0, plain ? seconds : 0, kFrameSeconds / 2);
      if (!killed && !plain) {
        EXPECT_TRUE(writer->conversionError());
      }
    }
  }
}

}  // namespace
}  // namespace platform::tracks_test
