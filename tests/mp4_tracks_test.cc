// Our own MPEG-4 code on recordings of two tracks (the output, and the microphone beside it): the
// scan finds each track's samples in fragments that hold both, and the plain index gives each
// track its own tables, length and edit list.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/writer/mp4/fragment_scan.h"
#include "platform/writer/mp4/plain_index.h"
#include "support/mp4_recording.h"

namespace platform::av::mp4_tracks_test {
namespace {

using namespace mp4_test;

// The scan reads through a descriptor and gets this name only for its messages. The refusal test
// spells 'recording.m4a' out in its expected text, so the two must change together.
const std::filesystem::path kTracksPath = "recording.m4a";
// The refusal test uses the literal id 3 for a track the index lacks, so neither this id nor
// kTrack may become 3.
constexpr std::uint32_t kSecondTrack = kTrack + 1;

// Leaves out the chunk offsets, which depend on the sizes of the boxes before them. The check of
// the table against the recording's bytes covers those.
std::vector<std::uint32_t> chunkSamples(const SampleTable& table) {
  std::vector<std::uint32_t> samples;
  for (const auto& chunk : table.chunks) samples.push_back(chunk.samples);
  return samples;
}

std::vector<std::uint32_t> sizesIn(const SampleTable& table) {
  return {table.sizes.begin(), table.sizes.end()};
}

// Each case writes a recording, scans it through a real file and compares both tables with what
// the case and the writer recorded. A sample credited to the wrong track therefore shows up in two
// tables.
TEST(FragmentScanOfTracks, FindsEachTracksSamples) {
  const struct {
    const char* what;
    std::function<void(Recording&)> fragments;
    // A chunk comes from a run of samples, not from a fragment: two runs of one track in one
    // fragment, of 2 samples and 1, give {2, 1}.
    std::vector<std::uint32_t> firstChunks, secondChunks;  // samples in each
    // Neighbouring samples of equal duration share a run even across fragments, so chunks of 2 and
    // 1 samples still give the single run {3, kFrame}.
    Runs firstDurations, secondDurations;
  } cases[] = {
      {"both tracks in each fragment",
       [](Recording& r) {
         r.fragmentOfTracks({{kTrack, {{{300, 301}}}}, {kSecondTrack, {{{100, 101}}}}})
             .fragmentOfTracks({{kTrack, {{{302}}}}, {kSecondTrack, {{{102}}}}});
       },
       {2, 1},
       {2, 1},
       {{3, kFrame}},
       {{3, kFrame}}},
      {"the second track's part first",
       [](Recording& r) {
         // The parts stand in the opposite order to the index's tracks. Matching them by position
         // instead of by track id would swap the expected 1 and 3 samples.
         r.fragmentOfTracks({{kSecondTrack, {{{100, 101, 102}}}}, {kTrack, {{{300}}}}});
       },
       {1},
       {3},
       {{1, kFrame}},
       {{3, kFrame}}},
      {"a fragment with one track's part only, and short last frames of each",
       [](Recording& r) {
         // The second track skips the last fragment and the first track the middle one, so their
         // chunks are {1, 2} and {2, 1}. A run's second list gives its durations: samples 101 and
         // 102 last kFrame and 500.
         r.fragmentOfTracks({{kTrack, {{{300, 301}}}}, {kSecondTrack, {{{100}}}}})
             .fragmentOfTracks({{kSecondTrack, {{{101, 102}, {kFrame, 500}}}}})
             .fragmentOfTracks({{kTrack, {{{302}, {200}}}}});
       },
       {2, 1},
       {1, 2},
       {{2, kFrame}, {1, 200}},
       {{2, kFrame}, {1, 500}}},
      {"an explicit base offset in each part",
       [](Recording& r) {
         r.fragmentOfTracks({{kTrack, {{{300, 301}}, {{302}}}}, {kSecondTrack, {{{100}}}}},
                            {.baseOffset = true});
       },
       {2, 1},
       {1},
       {{3, kFrame}},
       {{1, kFrame}}},
  };
  for (const auto& c : cases) {
    Recording recording;
    recording.fileType().index({.tracks = 2, .trackDefaults = 2});
    c.fragments(recording);
    // fd keeps ownership and is declared before file, so the descriptor stays open for as long as
    // file uses it.
    const FileDescriptor fd = fileOf(recording.out.bytes);
    PosixFile file(fd.get());
    FragmentedLayout layout = FragmentedLayout::ofTracks(2);
    const auto failed = scanFragments(file, kTracksPath, &layout);
    // A set result means failure. The streamed message is evaluated only when the assertion fails,
    // so failed is not dereferenced after a good scan.
    ASSERT_FALSE(failed) << c.what << ": " << failed->localizedDescription();
    ASSERT_EQ(layout.trackCount(), 2u) << c.what;
    EXPECT_EQ(layout.track(0).trackId, kTrack) << c.what;
    EXPECT_EQ(layout.track(1).trackId, kSecondTrack) << c.what;
    EXPECT_EQ(chunkSamples(layout.track(0).table), c.firstChunks) << c.what;
    EXPECT_EQ(chunkSamples(layout.track(1).table), c.secondChunks) << c.what;
    EXPECT_EQ(runsOf(layout.track(0).table), c.firstDurations) << c.what;
    EXPECT_EQ(runsOf(layout.track(1).table), c.secondDurations) << c.what;
    // The writer keeps the first track's sizes in sizes and those of further tracks in laterSizes,
    // under the track's id.
    EXPECT_EQ(sizesIn(layout.track(0).table), recording.sizes) << c.what;
    EXPECT_EQ(sizesIn(layout.track(1).table), recording.laterSizes[kSecondTrack]) << c.what;
    expectSamplesWhereTheTableSays(layout.track(0).table, recording.out.bytes, c.what, kTrack);
    expectSamplesWhereTheTableSays(layout.track(1).table, recording.out.bytes, c.what, kSecondTrack);
  }
}

TEST(FragmentScanOfTracks, RefusesARecordingOfAnotherShape) {
  const struct {
    const char* what;
    std::size_t tracks;                     // that the writer made
    std::function<void(Recording&)> build;  // after the file type box
    // The stage that must refuse the recording. It is part of the expected message, so a refusal
    // for another reason fails the case.
    std::string step;
  } cases[] = {
      {"an index of one track", 2, [](Recording& r) { r.index(); }, "finding the recording's 2 tracks"},
      {"an index of three tracks", 2, [](Recording& r) { r.index({.tracks = 3, .trackDefaults = 3}); },
       "finding the recording's 2 tracks"},
      {"an index of two tracks for a recording of one", 1,
       [](Recording& r) { r.index({.tracks = 2, .trackDefaults = 2}); }, "finding the recording's one track"},
      {"no defaults for the second track", 2, [](Recording& r) { r.index({.tracks = 2}); },
       "reading the track's defaults"},
      {"the second track's defaults cut short", 2,
       [](Recording& r) { r.index({.tracks = 2, .trackDefaults = 2, .trexBytes = 28}); },
       "reading the track's defaults"},
      {"a part of a track that the index does not have", 2,
       [](Recording& r) {
         // The index itself is acceptable here, so the scan gets as far as the fragment before it
         // meets the unknown id 3.
         r.index({.tracks = 2, .trackDefaults = 2}).fragmentOfTracks({{kTrack, {{{300}}}}, {3, {{{100}}}}});
       },
       "reading a fragment's header"},
  };
  for (const auto& c : cases) {
    Recording recording;
    recording.fileType();
    c.build(recording);
    const FileDescriptor fd = fileOf(recording.out.bytes);
    PosixFile file(fd.get());
    FragmentedLayout layout = FragmentedLayout::ofTracks(c.tracks);
    const auto failed = scanFragments(file, kTracksPath, &layout);
    ASSERT_TRUE(failed) << c.what;
    // rfind from position 0 can match only at the very start, so this tests a prefix. The detail
    // after the step's colon is left open.
    EXPECT_EQ(failed->localizedDescription().rfind(
                  "Could not make 'recording.m4a' a plain file: " + c.step + ": ", 0),
              0u)
        << c.what << ": " << failed->localizedDescription();
  }
}

// The bytes of each trak box of a moov, in order.
std::vector<std::span<const std::uint8_t>> tracksIn(std::span<const std::uint8_t> moov) {
  // The spans point into moov and are valid only as long as its buffer. The header is dereferenced
  // unchecked, so callers must first make sure that it parses.
  std::vector<std::span<const std::uint8_t>> found;
  const auto top = parseHeader(moov, 0, moov.size());
  for (const Box& box : children(moov, *top)) {
    if (box.type == fourcc("trak")) found.push_back(moov.subspan(box.offset, box.size));
  }
  return found;
}

// Fills the layout by hand instead of scanning, builds the index and reads the fields back from
// its bytes.
TEST(PlainIndexOfTracks, GivesEachTrackItsOwnTablesAndLength) {
  constexpr int kRate = 48000;
  struct Track {
    // Rate, priming and length without priming, in the track's own frames. In the first case three
    // frames of 1024 and one of 300 make 3372; less 1024 of priming that leaves 2348.
    TrackTiming timing;
    // Offset and sample count of each chunk. The counts must add up to the number of durations, as
    // 2 + 2 does for four.
    std::vector<SampleTable::Chunk> chunks;
    std::vector<std::uint32_t> durations;  // one per sample
  };
  const struct {
    const char* what;
    std::array<Track, 2> tracks;
    std::uint64_t movieFrames;
    // Lengths converted to the first track's rate: 1025 frames at 24000 are 2050 at 48000. The
    // longer of the two is movieFrames.
    std::array<std::uint64_t, 2> inMovieScale;  // each track's length
  } cases[] = {
      {"tracks of the same length",
       {Track{{kRate, 1024, 2048 + 300}, {{1000, 2}, {3000, 2}}, {kFrame, kFrame, kFrame, 300}},
        Track{{kRate, 1024, 2048 + 300}, {{2000, 2}, {4000, 2}}, {kFrame, kFrame, kFrame, 300}}},
       2048 + 300,
       {2048 + 300, 2048 + 300}},
      {"a second track a frame longer, without priming",
       {Track{{kRate, 1024, 2048}, {{1000, 3}}, {kFrame, kFrame, kFrame}},
        Track{{kRate, 0, 3072}, {{2000, 3}}, {kFrame, kFrame, kFrame}}},
       3072,
       {2048, 3072}},
      {"a second track at half the rate, in the movie's scale",
       {Track{{kRate, 1024, 4096}, {{1000, 5}}, {kFrame, kFrame, kFrame, kFrame, kFrame}},
        Track{{kRate / 2, 1024, 1025}, {{2000, 2}, {3000, 1}}, {kFrame, kFrame, kFrame}}},
       4096,
       {4096, 2050}},
  };
  for (const auto& c : cases) {
    Recording first;
    first.index({.tracks = 2, .trackDefaults = 2});
    FragmentedLayout layout = FragmentedLayout::ofTracks(2);
    layout.firstIndexBytes = first.out.bytes;
    layout.firstIndex = *parseHeader(layout.firstIndexBytes, 0, layout.firstIndexBytes.size());
    // Parsing gave offset 0, because these bytes begin with the index. The layout needs its place
    // in the recording instead.
    layout.firstIndex.offset = kIndexAt;
    std::vector<TrackTiming> timings;
    for (std::size_t t = 0; t < 2; ++t) {
      layout.track(t).trackId = kTrack + static_cast<std::uint32_t>(t);
      layout.track(t).table.chunks = c.tracks[t].chunks;
      // Sizes run from 100 in the first track and from 200 in the second, so exchanged tables
      // cannot compare equal.
      for (std::size_t i = 0; i < c.tracks[t].durations.size(); ++i)
        layout.track(t).table.add(static_cast<std::uint32_t>(100 * (t + 1) + i), c.tracks[t].durations[i]);
      // Timings carry no track id, so they must be in the order of the layout's tracks.
      timings.push_back(c.tracks[t].timing);
    }

    const Bytes index = buildPlainIndex(layout, timings);
    const auto top = parseHeader(index, 0, index.size());
    ASSERT_TRUE(top) << c.what;
    ASSERT_EQ(top->size, index.size()) << c.what;
    // No mvex may remain, since that box announces fragments. The edit list is expected even for a
    // track without priming.
    const std::string track =
        "trak[tkhd edts[elst] mdia[mdhd hdlr minf[smhd dinf[dref] stbl[stsd stts stsc stsz stco]]]]";
    EXPECT_EQ(treeOf(index, *top), "moov[mvhd " + track + " " + track + " udta]") << c.what;

    // The movie's scale is the first track's rate; its length the longer track's.
    const auto mvhd = payloadAt(index, {"moov", "mvhd"});
    // These offsets are those of a version 1 header, whose two 64-bit times put the scale at 20
    // and a 64-bit length at 24.
    EXPECT_EQ(readBigEndian(mvhd, 20, 4), static_cast<std::uint64_t>(kRate)) << c.what;
    EXPECT_EQ(readBigEndian(mvhd, 24, 8), c.movieFrames) << c.what;
    // The next free track id, which must lie above the ids in use.
    EXPECT_EQ(readBigEndian(mvhd, 108, 4), kSecondTrack + 1) << c.what;

    const auto traks = tracksIn(index);
    ASSERT_EQ(traks.size(), 2u) << c.what;
    for (std::size_t t = 0; t < 2; ++t) {
      const std::string what = std::string(c.what) + ", track " + std::to_string(t + 1);
      const TrackTiming& timing = c.tracks[t].timing;
      const SampleTable& table = layout.track(t).table;
      const auto tkhd = payloadAt(traks[t], {"trak", "tkhd"});
      EXPECT_EQ(readBigEndian(tkhd, 20, 4), kTrack + t) << what;
      // The track header and the edit list count in the movie's scale, while the edit's start and
      // the media header below use the track's own.
      EXPECT_EQ(readBigEndian(tkhd, 28, 8), c.inMovieScale[t]) << what;
      const auto elst = payloadAt(traks[t], {"trak", "edts", "elst"});
      EXPECT_EQ(readBigEndian(elst, 8, 8), c.inMovieScale[t]) << what;
      // Starting the edit at the priming makes players skip those frames.
      EXPECT_EQ(readBigEndian(elst, 16, 8), static_cast<std::uint64_t>(timing.priming)) << what;
      const auto mdhd = payloadAt(traks[t], {"trak", "mdia", "mdhd"});
      EXPECT_EQ(readBigEndian(mdhd, 20, 4), static_cast<std::uint64_t>(timing.sampleRate)) << what;
      // The media length still includes the priming: 3372 in the first case, where the edit lasts
      // 2348.
      EXPECT_EQ(readBigEndian(mdhd, 24, 8), table.totalDuration) << what;

      auto in = [](const char* type) {
        return std::vector<const char*>{"trak", "mdia", "minf", "stbl", type};
      };
      // Braces around one number make a vector holding that number, not one of that length. Here
      // it is the entry count that precedes the pairs of count and duration.
      std::vector<std::uint64_t> stts{table.durations.size()};
      for (const auto& run : table.durations) stts.insert(stts.end(), {run.count, run.duration});
      EXPECT_EQ(fields(payloadAt(traks[t], in("stts")), 4, 4), stts) << what;
      // The leading 0 says that the samples have no common size, so a list follows: {0, 4, 100,
      // 101, 102, 103} for the first case's first track.
      std::vector<std::uint64_t> stsz{0, table.sizes.size()};
      stsz.insert(stsz.end(), table.sizes.begin(), table.sizes.end());
      EXPECT_EQ(fields(payloadAt(traks[t], in("stsz")), 4, 4), stsz) << what;
      // The chunk offsets must reach the index unchanged: {2, 1000, 3000} for that same track.
      std::vector<std::uint64_t> stco{table.chunks.size()};
      for (const auto& chunk : table.chunks) stco.push_back(chunk.offset);
      EXPECT_EQ(fields(payloadAt(traks[t], in("stco")), 4, 4), stco) << what;
    }
  }
}

}  // namespace
}  // namespace platform::av::mp4_tracks_test
