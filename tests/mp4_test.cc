// Our own MPEG-4 code, on small recordings built byte by byte: the box reader and writer, the scan
// of a fragmented recording, and the plain file's index built from what the scan found.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/writer/mp4/boxes.h"
#include "platform/writer/mp4/fragment_scan.h"
#include "platform/writer/mp4/plain_index.h"
#include "platform/writer/posix_file.h"
#include "support/mp4_recording.h"

namespace platform::av::mp4_test {
namespace {

// ---- Boxes ----

TEST(Mp4Boxes, ReadBigEndianTakesTheFieldsWidth) {
  // The ninth byte, 0xff, is read alone to show that a byte with its top bit set comes back as 255
  // and is not sign-extended. Width 0 reads nothing and gives 0, and two bytes from index 1 give
  // 0x02 * 256 + 0x03 = 0x0203.
  const Bytes bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xff};
  const struct {
    std::size_t at, width;
    std::uint64_t expected;
  } cases[] = {
      {0, 1, 0x01}, {1, 2, 0x0203}, {0, 4, 0x01020304}, {0, 8, 0x0102030405060708}, {8, 1, 0xff}, {3, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readBigEndian(bytes, c.at, c.width), c.expected) << "at " << c.at << ", width " << c.width;
  }
}

// The bytes hold little more than a header, while the size is held against the limit, so a box can
// be accepted before its payload is in memory. Offset 100 and size 100 end exactly at limit 200
// and pass; size 101 ends at 201 and gives nullopt. A 32-bit size of 1 means that the real size
// follows the type in 8 more bytes, which makes the header 16 bytes long.
TEST(Mp4Boxes, ParseHeaderTakesWholeBoxesWithinTheirLimit) {
  const struct {
    const char* what;
    Bytes bytes;
    // The offset is where the first of the bytes lies in the file, and the limit is an end
    // position on the same scale, not a length. That is why a size of 0 at offset 40 with limit
    // 1000 becomes 960.
    std::uint64_t offset, limit;
    std::optional<Box> expected;  // offset, size, header, type
  } cases[] = {
      {"a 32-bit size", {0, 0, 0, 16, 'f', 'r', 'e', 'e'}, 100, 200, Box{100, 16, 8, fourcc("free")}},
      {"a box that ends at its limit",
       {0, 0, 0, 100, 'm', 'd', 'a', 't'},
       100,
       200,
       Box{100, 100, 8, fourcc("mdat")}},
      {"a header of its own size", {0, 0, 0, 8, 'f', 'r', 'e', 'e'}, 0, 8, Box{0, 8, 8, fourcc("free")}},
      {"a 64-bit size",
       {0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 1, 0, 0, 0, 0x20},
       8,
       0x200000000,
       Box{8, 0x100000020, 16, fourcc("mdat")}},
      {"size 0: to the limit", {0, 0, 0, 0, 'm', 'd', 'a', 't'}, 40, 1000, Box{40, 960, 8, fourcc("mdat")}},
      {"fewer than 8 bytes", {0, 0, 0, 16, 'f', 'r', 'e'}, 0, 100, std::nullopt},
      {"a 64-bit size cut short",
       {0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0, 0, 0, 0},
       0,
       100,
       std::nullopt},
      {"a size within its own header", {0, 0, 0, 7, 'f', 'r', 'e', 'e'}, 0, 100, std::nullopt},
      {"a 64-bit size within its own header",
       {0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0, 0, 0, 0, 15},
       0,
       100,
       std::nullopt},
      {"a box past its limit", {0, 0, 0, 101, 'm', 'd', 'a', 't'}, 100, 200, std::nullopt},
      {"a 64-bit size past the limit",
       {0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 1, 0, 0, 0, 0},
       0,
       0xffffffff,
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto box = parseHeader(c.bytes, c.offset, c.limit);
    // Both sides must agree on whether there is a box before its fields are compared; a refused
    // header has none, so the loop moves on.
    ASSERT_EQ(box.has_value(), c.expected.has_value()) << c.what;
    if (!box) continue;
    EXPECT_EQ(box->offset, c.expected->offset) << c.what;
    EXPECT_EQ(box->size, c.expected->size) << c.what;
    EXPECT_EQ(box->header, c.expected->header) << c.what;
    // Compared as text, so that a failure prints the four characters and not a number.
    EXPECT_EQ(typeName(box->type), typeName(c.expected->type)) << c.what;
  }
}

// "type@offset+size" of each box.
std::string listed(const std::vector<Box>& boxes) {
  std::string text;
  for (const Box& box : boxes) {
    // The space goes between entries and not after them, so an empty list gives an empty string,
    // which is what the cases without children expect.
    if (!text.empty()) text += ' ';
    text += typeName(box.type) + "@" + std::to_string(box.offset) + "+" + std::to_string(box.size);
  }
  return text;
}

// A child that does not fit ends the list without an error, and the children before it are kept.
// In the case past the parent's end, tfhd covers bytes 8 to 16, but trun starts at 16 with size 9
// and would end at 25, beyond the parent's 24. Children start after the parent's real header, so
// at 16 and not 8 when its size is 64-bit.
TEST(Mp4Boxes, ChildrenAreTheWholeBoxesInsideTheParent) {
  const struct {
    const char* what;
    Bytes bytes;  // the parent, header included
    std::string expected;
  } cases[] = {
      {"two boxes",
       {0,   0,   0, 28, 'm', 'o', 'o', 'v', 0,   0,   0, 8, 'm', 'v',
        'h', 'd', 0, 0,  0,   12,  't', 'r', 'a', 'k', 1, 2, 3,   4},
       "mvhd@8+8 trak@16+12"},
      {"no boxes", {0, 0, 0, 8, 'm', 'o', 'o', 'v'}, ""},
      {"a parent with a 64-bit size",
       {0, 0, 0, 1, 'm', 'o', 'o', 'v', 0, 0, 0, 0, 0, 0, 0, 24, 0, 0, 0, 8, 'm', 'v', 'h', 'd'},
       "mvhd@16+8"},
      {"a child with a 64-bit size",
       {0, 0, 0, 32, 'm', 'o', 'o', 'f', 0, 0, 0, 1, 't', 'r', 'a', 'f',
        0, 0, 0, 0,  0,   0,   0,   24,  0, 0, 0, 0, 0,   0,   0,   0},
       "traf@8+24"},
      {"a child of size 0: to the parent's end",
       {0, 0, 0, 20, 't', 'r', 'a', 'f', 0, 0, 0, 0, 't', 'r', 'u', 'n', 9, 9, 9, 9},
       "trun@8+12"},
      {"a child past the parent's end stops the list",
       {0, 0, 0, 24, 't', 'r', 'a', 'f', 0, 0, 0, 8, 't', 'f', 'h', 'd', 0, 0, 0, 9, 't', 'r', 'u', 'n'},
       "tfhd@8+8"},
      {"a child within its own header stops the list",
       {0, 0, 0, 24, 't', 'r', 'a', 'f', 0, 0, 0, 4, 't', 'f', 'h', 'd', 0, 0, 0, 8, 't', 'r', 'u', 'n'},
       ""},
      {"bytes too few for a header at the end",
       {0, 0, 0, 20, 's', 't', 'b', 'l', 0, 0, 0, 8, 's', 't', 's', 'd', 0, 0, 0, 8},
       "stsd@8+8"},
  };
  for (const auto& c : cases) {
    // Parsed at offset 0, so the offsets of the parent and its children are also indexes into the
    // bytes, as the expected strings assume.
    const auto parent = parseHeader(c.bytes, 0, c.bytes.size());
    ASSERT_TRUE(parent) << c.what;
    EXPECT_EQ(listed(children(c.bytes, *parent)), c.expected) << c.what;
  }
}

TEST(Mp4Boxes, FindGivesTheFirstOfItsType) {
  const std::vector<Box> boxes{
      {0, 8, 8, fourcc("mvhd")}, {8, 10, 8, fourcc("trak")}, {18, 12, 8, fourcc("trak")}};
  // Stops the test here on a null result, since the next line dereferences it. Two trak boxes are
  // in the list, at 8 and 18, so offset 8 shows that the first one wins.
  ASSERT_NE(find(boxes, fourcc("trak")), nullptr);
  EXPECT_EQ(find(boxes, fourcc("trak"))->offset, 8u);
  EXPECT_EQ(find(boxes, fourcc("mvex")), nullptr);
  EXPECT_EQ(find({}, fourcc("trak")), nullptr);
}

// The counterpart of readBigEndian: a value wider than its field loses its high bytes without an
// error, so 0x123456 in two bytes leaves 0x34 0x56. Callers have to choose a width that fits.
// Width 0 appends nothing.
TEST(Mp4Boxes, WriterPutsBigEndianFieldsOfTheirWidth) {
  const struct {
    std::uint64_t value;
    std::size_t width;
    Bytes expected;
  } cases[] = {
      {0x01020304, 4, {1, 2, 3, 4}},
      {0x1ff, 2, {1, 0xff}},
      {0x123456, 2, {0x34, 0x56}},  // the high bytes do not fit
      {0x10000000001, 8, {0, 0, 1, 0, 0, 0, 0, 1}},
      {0xff, 0, {}},
  };
  for (const auto& c : cases) {
    BoxWriter out;
    out.put(c.value, c.width);
    // The hex setting stays on for the rest of the message, so the width is printed in hex too.
    EXPECT_EQ(out.bytes, c.expected) << std::hex << c.value << " in " << c.width;
  }
}

TEST(Mp4Boxes, WriterClosesNestedBoxesAtTheirSize) {
  BoxWriter out;
  // What open returns has to be kept for the matching close, which fills in the size once the
  // content is known. Inner boxes are closed before the outer one: moov comes to 8 + 15 + 8 + 10 =
  // 41 bytes, its own header included.
  const std::size_t moov = out.open(fourcc("moov"));
  // A full box has one version byte and three flag bytes after its header, so with the three zeros
  // below mvhd takes 8 + 4 + 3 = 15 bytes.
  const std::size_t mvhd = out.openFull(fourcc("mvhd"), 1, 0x000203);
  out.zeros(3);
  out.close(mvhd);
  const std::size_t trak = out.open(fourcc("trak"));
  out.close(trak);
  // Four bytes of padding put the box at offset 4, so a copy that ignored the offset would show up
  // as leading zeros. The copy takes the ten bytes from there, header included, and leaves them
  // unchanged.
  const Bytes source{0, 0, 0, 0, 0, 0, 0, 10, 'f', 'r', 'e', 'e', 0xaa, 0xbb};
  out.copy(source, Box{4, 10, 8, fourcc("free")});
  out.close(moov);
  const Bytes expected{0,   0,   0,   41, 'm', 'o', 'o', 'v', 0,   0,   0,   15,   'm', 'v',
                       'h', 'd', 1,   0,  2,   3,   0,   0,   0,   0,   0,   0,    8,   't',
                       'r', 'a', 'k', 0,  0,   0,   10,  'f', 'r', 'e', 'e', 0xaa, 0xbb};
  EXPECT_EQ(out.bytes, expected);

  // A day's sample sizes take more than 16 MiB: every byte of the size counts.
  BoxWriter large;
  const std::size_t stsz = large.open(fourcc("stsz"));
  // With the 8-byte header the size is 0x01000008, the smallest round case in which the top byte
  // of the 32-bit size is not zero.
  large.zeros(std::size_t{1} << 24);
  large.close(stsz);
  EXPECT_EQ(readBigEndian(large.bytes, 0, 4), (std::uint64_t{1} << 24) + 8);
}

// ---- The sample table ----

TEST(SampleTable, DurationsAreKeptRunLength) {
  SampleTable table;
  // A sample joins the last run when its duration is the same, and otherwise starts a new one. The
  // final three samples therefore do not join the first run of 1024, although the durations match.
  // The total is 2 * 1024 + 512 + 3 * 1024 = 5632, and the sizes stay one per sample.
  for (const std::uint32_t duration : {1024u, 1024u, 512u, 1024u, 1024u, 1024u}) table.add(300, duration);
  EXPECT_EQ(runsOf(table), (Runs{{2, 1024}, {1, 512}, {3, 1024}}));
  EXPECT_EQ(table.totalDuration, 5632u);
  EXPECT_EQ(table.sizes.size(), 6u);
}

// The last frame's new duration is the end minus that frame's start. With three frames of 1024 and
// an end of 2348 the start is 2048, so the run of three splits into two of 1024 and one of 300.
// The frame may also grow a little, to 1124 in one case. An end that would leave it 0 long, or
// 2049 long in place of 1024, changes nothing.
TEST(SampleTable, EndAtShortensOnlyTheLastFrame) {
  const struct {
    const char* what;
    std::vector<std::uint32_t> durations;
    std::uint64_t end;
    Runs expected;
  } cases[] = {
      {"a short last frame", {1024, 1024, 1024}, 2048 + 300, {{2, 1024}, {1, 300}}},
      {"the end as it is", {1024, 1024, 1024}, 3072, {{3, 1024}}},
      {"a last frame a little long", {1024, 1024}, 2048 + 100, {{1, 1024}, {1, 1124}}},
      {"a last run of one", {1024, 1024, 512}, 2048 + 100, {{2, 1024}, {1, 100}}},
      {"a table of one frame", {1024}, 500, {{1, 500}}},
      {"an end before the last frame drops nothing", {1024, 1024, 1024}, 2048, {{3, 1024}}},
      {"an end far past the last frame", {1024, 1024}, 1024 + 2049, {{2, 1024}}},
      {"an empty table", {}, 500, {}},
  };
  for (const auto& c : cases) {
    SampleTable table;
    for (const std::uint32_t duration : c.durations) table.add(300, duration);
    table.endAt(c.end);
    EXPECT_EQ(runsOf(table), c.expected) << c.what;
    // The end changes a duration and never the number of samples, even where it falls at the start
    // of the last frame.
    EXPECT_EQ(table.sizes.size(), c.durations.size()) << c.what;
    // The total is stored beside the runs, so it is added up again here to show that endAt changed
    // both together. The product is widened first, as two 32-bit factors could overflow.
    std::uint64_t total = 0;
    for (const auto& run : table.durations) total += static_cast<std::uint64_t>(run.count) * run.duration;
    EXPECT_EQ(table.totalDuration, total) << c.what;
  }
}

// ---- The scan ----

const std::filesystem::path kPath = "recording.m4a";

// Each case writes a file type box, an index and some fragments, scans the file once and compares
// the layout with what was written. The cases vary where a sample's size, duration and position
// come from: the run itself, the fragment's defaults or the track's defaults.
TEST(FragmentScan, FindsTheIndexAndEverySample) {
  // Sizes from 100 to 149 in turn. At four bytes each, 300 of them take 1200 bytes in the run,
  // which makes that fragment's header long. The vector has to outlive the cases, because one of
  // the lambdas holds a reference to it.
  std::vector<std::uint32_t> manySizes(300);
  for (std::size_t i = 0; i < manySizes.size(); ++i) manySizes[i] = 100 + static_cast<std::uint32_t>(i % 50);
  const struct {
    const char* what;
    IndexShape index;
    std::function<void(Recording&)> fragments;
    // A run with samples becomes one chunk, so a fragment with two runs gives two. A run without
    // samples gives none: the case that has such runs still expects {1, 1}.
    std::vector<std::uint32_t> chunks;  // samples in each
    // Runs of equal duration go on across chunks and fragments: 40 fragments of two samples give
    // the single run {80, kFrame}.
    Runs durations;
    // These stay the track's own values even when a fragment overrides them. In the case where the
    // fragment's default size is 150, the samples take 150 but the layout still reports 200.
    std::uint32_t defaultDuration = 0, defaultSize = 0;  // the track's
  } cases[] = {
      {"sizes in the run, the fragment's default duration",
       {},
       [](Recording& r) {
         r.fragment({{{300, 301, 302}}});
       },
       {3},
       {{3, kFrame}}},
      {"durations in the run, a short last frame",
       {},
       [](Recording& r) {
         r.fragment({{{300, 301, 302}, {kFrame, kFrame, 300}}});
       },
       {3},
       {{2, kFrame}, {1, 300}}},
      {"the track's defaults where the fragment has none",
       {.trexDuration = 960, .trexSampleSize = 200},
       [](Recording& r) {
         r.fragment({{{200, 200}, {}, false}}, {.defaultDuration = 0});
       },
       {2},
       {{2, 960}},
       960,
       200},
      {"the fragment's defaults over the track's",
       {.trexDuration = 960, .trexSampleSize = 200},
       [](Recording& r) {
         r.fragment({{{150, 150, 150}, {}, false}}, {.defaultSize = 150});
       },
       {3},
       {{3, kFrame}},
       960,
       200},
      {"an explicit base offset",
       {},
       [](Recording& r) {
         r.fragment({{{300, 301}}, {{302}}}, {.baseOffset = true});
       },
       {2, 1},
       {{3, kFrame}}},
      {"a run without an offset follows the one before",
       {},
       [](Recording& r) {
         r.fragment({{{300, 301}}, {{302, 303}, {}, true, false}});
       },
       {2, 2},
       {{4, kFrame}}},
      {"sample flags and composition offsets between the sizes",
       {},
       [](Recording& r) {
         r.fragment({{{300, 301}, {}, true, true, 0x4 | 0x400 | 0x800}});
       },
       {2},
       {{2, kFrame}}},
      {"a run without samples",
       {},
       [](Recording& r) {
         r.fragment({{{300}}, {{}}}).fragment({{{}}}).fragment({{{301}}});
       },
       {1, 1},
       {{2, kFrame}}},
      {"a 64-bit media data size",
       {},
       [](Recording& r) {
         r.fragment({{{300, 301}}}, {.largeData = true}).fragment({{{302}}});
       },
       {2, 1},
       {{3, kFrame}}},
      {"a 64-bit index size",
       {.largeSize = true},
       [](Recording& r) { r.fragment({{{300}}}); },
       {1},
       {{1, kFrame}}},
      {"other boxes between the fragments",
       {},
       [](Recording& r) {
         r.box(fourcc("free"), 20).fragment({{{300}}}).box(fourcc("skip"), 3).fragment({{{301}}});
       },
       {1, 1},
       {{2, kFrame}}},
      {"a fragment's header longer than one read",
       {},
       [&manySizes](Recording& r) { r.fragment({{manySizes}}).fragment({{{300}}}); },
       {300, 1},
       {{301, kFrame}}},
      {"many fragments over several reads",
       {},
       [](Recording& r) {
         for (std::uint32_t i = 0; i < 40; ++i) r.fragment({{{10 + i, 11 + i}}});
       },
       std::vector<std::uint32_t>(40, 2),
       {{80, kFrame}}},
      {"no fragment yet", {}, [](Recording&) {}, {}, {}},
      {"an index after the fragments is not the first",
       {},
       [](Recording& r) { r.fragment({{{300}}}).index().fragment({{{301}}}); },
       {1, 1},
       {{2, kFrame}}},
  };
  for (const auto& c : cases) {
    Recording recording;
    // The file type box goes first so that the index lies at kIndexAt, the offset checked below.
    recording.fileType().index(c.index);
    // Taken before the fragments are added, while the end of the bytes is still the end of the
    // first index. A case that writes a second index later must not move it.
    const std::size_t indexEnd = recording.out.bytes.size();
    c.fragments(recording);
    const Bytes& bytes = recording.out.bytes;
    const FileDescriptor fd = fileOf(bytes);
    PosixFile file(fd.get());
    FragmentedLayout layout;
    const auto failed = scanFragments(file, kPath, &layout);
    // The scan returns an empty value on success and an error otherwise. The message is evaluated
    // only when the assertion fails, so an empty result is not dereferenced.
    ASSERT_FALSE(failed) << c.what << ": " << failed->localizedDescription();

    EXPECT_EQ(layout.fileEnd, bytes.size()) << c.what;
    EXPECT_EQ(layout.firstIndex.offset, kIndexAt) << c.what;
    EXPECT_EQ(layout.firstIndex.end(), indexEnd) << c.what;
    // The layout keeps a whole copy of the index, header included, because buildPlainIndex works
    // from the layout and is not given the file.
    EXPECT_EQ(layout.firstIndexBytes,
              Bytes(bytes.begin() + kIndexAt, bytes.begin() + static_cast<long>(indexEnd)))
        << c.what;
    EXPECT_EQ(layout.trackId, kTrack) << c.what;
    EXPECT_EQ(layout.defaultDuration, c.defaultDuration) << c.what;
    EXPECT_EQ(layout.defaultSize, c.defaultSize) << c.what;
    std::vector<std::uint32_t> chunks;
    for (const auto& chunk : layout.table.chunks) chunks.push_back(chunk.samples);
    EXPECT_EQ(chunks, c.chunks) << c.what;
    EXPECT_EQ(runsOf(layout.table), c.durations) << c.what;
    // Copied into a vector of the type that recording.sizes has, so that the two can be compared.
    // The order matters as well as the values: it has to be the order in which the samples were
    // written.
    EXPECT_EQ(std::vector<std::uint32_t>(layout.table.sizes.begin(), layout.table.sizes.end()),
              recording.sizes)
        << c.what;
    std::uint64_t total = 0;
    for (const auto& [count, duration] : c.durations) total += static_cast<std::uint64_t>(count) * duration;
    EXPECT_EQ(layout.table.totalDuration, total) << c.what;
    // Counts and sizes alone would not catch a wrong chunk offset, so the table is also held
    // against the file's bytes.
    expectSamplesWhereTheTableSays(layout.table, bytes, c.what);
  }
}

// A refusal has to name the step that failed, so that the message tells how far the scan got. A
// missing index is an error, while an index without fragments, in the test above, is not.
TEST(FragmentScan, RefusesWhatItCannotReadWithTheStep) {
  const struct {
    const char* what;
    std::function<void(Recording&)> build;  // after the file type box
    // Compared as part of the message, so the wording has to match the scanner's. Different faults
    // can share a step: a missing track header, a foreign track, too high a sample count and data
    // cut short (300 + 301 bytes against 400) are all reported as reading a fragment's header.
    std::string step;
  } cases[] = {
      {"no index", [](Recording&) {}, "finding the recording's index"},
      {"an empty index", [](Recording& r) { r.box(fourcc("moov"), 0); }, "finding the recording's one track"},
      {"a fragment before the index", [](Recording& r) { r.fragment({{{300}}}).index(); },
       "finding the recording's index"},
      {"an index without a track", [](Recording& r) { r.index({.tracks = 0}); },
       "finding the recording's one track"},
      {"an index of two tracks", [](Recording& r) { r.index({.tracks = 2}); },
       "finding the recording's one track"},
      {"an index without the tracks' defaults", [](Recording& r) { r.index({.extends = false}); },
       "finding the recording's one track"},
      {"the track's defaults cut short", [](Recording& r) { r.index({.trexBytes = 28}); },
       "reading the track's defaults"},
      {"a box past the end of the file",
       [](Recording& r) {
         r.index().raw({0, 0, 0, 100, 'm', 'o', 'o', 'f', 0, 0});
       },
       "reading the recording's layout"},
      {"a header cut short at the end",
       [](Recording& r) {
         r.index().fragment({{{300}}}).raw({0, 0, 0, 8, 'f'});
       },
       "reading the recording's layout"},
      {"a box smaller than its header",
       [](Recording& r) {
         r.index().raw({0, 0, 0, 4, 'f', 'r', 'e', 'e'});
       },
       "reading the recording's layout"},
      {"a 64-bit size smaller than its header",
       [](Recording& r) {
         r.index().raw({0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0, 0, 0, 0, 12});
       },
       "reading the recording's layout"},
      {"a fragment without its header",
       [](Recording& r) { r.index().fragment({{{300}}}, {.header = false}); }, "reading a fragment's header"},
      {"a fragment of another track", [](Recording& r) { r.index().fragment({{{300}}}, {.trackId = 2}); },
       "reading a fragment's header"},
      {"a run that counts more samples than it holds",
       [](Recording& r) {
         r.index().fragment({{{300, 301}}}, {.countedExtra = 1});
       },
       "reading a fragment's header"},
      {"a run of two fields per sample that counts more samples than it holds, before more fragments",
       [](Recording& r) {
         r.index().fragment({{{300}, {}, true, true, 0x800}}, {.countedExtra = 1}).fragment({{{301, 302}}});
       },
       "reading a fragment's header"},
      {"a sample larger than the table holds", [](Recording& r) { r.index().fragment({{{70000}}}); },
       "reading a fragment's header"},
      {"samples past the end of the file",
       [](Recording& r) {
         r.index().fragment({{{300, 301}}}, {.dataBytes = 400});
       },
       "reading a fragment's header"},
  };
  for (const auto& c : cases) {
    Recording recording;
    recording.fileType();
    c.build(recording);
    const FileDescriptor fd = fileOf(recording.out.bytes);
    PosixFile file(fd.get());
    FragmentedLayout layout;
    const auto failed = scanFragments(file, kPath, &layout);
    ASSERT_TRUE(failed) << c.what;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The cause that follows the step is left open here and shown if the test fails.
    EXPECT_EQ(failed->localizedDescription().rfind(
                  "Could not make 'recording.m4a' a plain file: " + c.step + ": ", 0),
              0u)
        << c.what << ": " << failed->localizedDescription();
  }

  FragmentedLayout layout;
  // No file can have descriptor -1, so the first read fails with EBADF. This is the one case that
  // compares the whole message, to show that the system's own text comes after the step.
  PosixFile closed(-1);
  const auto failed = scanFragments(closed, kPath, &layout);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->localizedDescription(),
            "Could not make 'recording.m4a' a plain file: reading the recording: Bad file descriptor");
}

// The writer scans after each write; each scan reads only what came since the one before.
TEST(FragmentScan, GoesOnFromWhereTheLastScanEnded) {
  Recording recording;
  recording.fileType().index();
  const FileDescriptor fd = fileOf(recording.out.bytes);
  PosixFile file(fd.get());
  // One layout is handed to all three scans, since it carries the state between them: the end
  // reached so far, the first index and the samples found. A fresh layout would make the next scan
  // start again from the beginning.
  FragmentedLayout layout;
  ASSERT_FALSE(scanFragments(file, kPath, &layout));
  EXPECT_TRUE(layout.table.chunks.empty());

  // The length already in the file, taken before the recording grows, so that append writes just
  // the new fragment.
  std::size_t from = recording.out.bytes.size();
  recording.fragment({{{300, 301}}});
  append(fd.get(), recording.out.bytes, from);
  ASSERT_FALSE(scanFragments(file, kPath, &layout));
  EXPECT_EQ(layout.table.chunks.size(), 1u);

  from = recording.out.bytes.size();
  recording.fragment({{{302}}}).fragment({{{303, 304, 305}, {kFrame, kFrame, 200}}});
  append(fd.get(), recording.out.bytes, from);
  ASSERT_FALSE(scanFragments(file, kPath, &layout));
  EXPECT_EQ(layout.fileEnd, recording.out.bytes.size());
  // One chunk from the second scan and two from the third. If the third scan went over the old
  // fragment again, there would be four.
  ASSERT_EQ(layout.table.chunks.size(), 3u);
  // The run from the earlier scan is continued and not started anew: 2 + 1 + 2 samples of kFrame,
  // then the last one of 200.
  EXPECT_EQ(runsOf(layout.table), (Runs{{5, kFrame}, {1, 200}}));
  EXPECT_EQ(std::vector<std::uint32_t>(layout.table.sizes.begin(), layout.table.sizes.end()),
            recording.sizes);
  EXPECT_EQ(layout.firstIndex.offset, kIndexAt);
  expectSamplesWhereTheTableSays(layout.table, recording.out.bytes, "three scans");
}

// ---- The plain index ----

TEST(PlainIndex, HoldsEverySampleWhereItLies) {
  constexpr int kRate = 48000;
  // The first offset that does not fit in 32 bits. One less still goes into a 4-byte field, so the
  // cases on either side of it fix where the wider box takes over. The chunks are set by hand, so
  // no file of that size is needed.
  const std::uint64_t beyond32Bits = 0x100000000;
  const struct {
    const char* what;
    IndexShape index;
    std::vector<SampleTable::Chunk> chunks;
    std::vector<std::uint32_t> durations;  // one per sample
    // Frames at the start of the media that are decoded but not played.
    std::int64_t priming;
    // An entry holds from its first chunk, counted from 1, until the next entry's first chunk, so
    // a chunk with as many samples as the one before needs none. Chunks of 2, 2 and 1 samples give
    // {1, 2, 1} and {3, 1, 1}, while 2, 1 and 2 need three entries.
    std::vector<std::array<std::uint32_t, 3>> stsc;  // first chunk, samples, description
    // One offset too large for 32 bits moves the whole table to co64, small offsets included;
    // otherwise it is stco.
    const char* offsets;                             // the chunk offsets' box
  } cases[] = {
      {"one chunk", {}, {{1000, 3}}, {kFrame, kFrame, kFrame}, 1024, {{1, 3, 1}}, "stco"},
      {"equal chunks share an entry",
       {},
       {{1000, 2}, {2000, 2}, {3000, 1}},
       {kFrame, kFrame, kFrame, kFrame, kFrame},
       1024,
       {{1, 2, 1}, {3, 1, 1}},
       "stco"},
      {"a chunk like an earlier one but not the one before",
       {},
       {{1000, 2}, {2000, 1}, {3000, 2}},
       {kFrame, kFrame, kFrame, kFrame, kFrame},
       1024,
       {{1, 2, 1}, {2, 1, 1}, {3, 2, 1}},
       "stco"},
      {"a short last frame", {}, {{1000, 3}}, {kFrame, kFrame, 300}, 1024, {{1, 3, 1}}, "stco"},
      {"no priming", {}, {{1000, 2}}, {kFrame, kFrame}, 0, {{1, 2, 1}}, "stco"},
      {"offsets up to the 32-bit limit",
       {},
       {{1000, 1}, {beyond32Bits - 1, 1}},
       {kFrame, kFrame},
       1024,
       {{1, 1, 1}},
       "stco"},
      {"an offset past the 32-bit limit",
       {},
       {{1000, 1}, {beyond32Bits + 8, 1}},
       {kFrame, kFrame},
       1024,
       {{1, 1, 1}},
       "co64"},
      {"version-1 headers in the first index",
       {.tkhdVersion = 1, .mdhdVersion = 1},
       {{1000, 2}},
       {kFrame, kFrame},
       1024,
       {{1, 2, 1}},
       "stco"},
      {"a track header too short to copy from",
       {.shortTkhd = true},
       {{1000, 2}},
       {kFrame, kFrame},
       1024,
       {{1, 2, 1}},
       "stco"},
      {"an edit list in the first index",
       {.editList = true},
       {{1000, 2}},
       {kFrame, kFrame},
       1024,
       {{1, 2, 1}},
       "stco"},
  };
  for (const auto& c : cases) {
    Recording first;
    first.index(c.index);
    FragmentedLayout layout;
    layout.firstIndexBytes = first.out.bytes;
    const auto firstBox = parseHeader(layout.firstIndexBytes, 0, layout.firstIndexBytes.size());
    ASSERT_TRUE(firstBox) << c.what;
    layout.firstIndex = *firstBox;
    // The box was parsed at 0 in its own bytes, but in a recording it lies after the file type
    // box. Setting the file's offset keeps the two apart: a builder that used it as an index into
    // firstIndexBytes would read the wrong place.
    layout.firstIndex.offset = kIndexAt;
    layout.trackId = kTrack;
    layout.table.chunks = c.chunks;
    // Sizes of 300, 301 and so on differ from sample to sample, so one out of order would show in
    // the stsz check below.
    for (std::size_t i = 0; i < c.durations.size(); ++i)
      layout.table.add(300 + static_cast<std::uint32_t>(i), c.durations[i]);
    // The length that is heard: the whole media less the priming. The movie header, the track
    // header and the edit list carry this number, while the media header keeps the full total.
    const std::int64_t frames = static_cast<std::int64_t>(layout.table.totalDuration) - c.priming;

    const Bytes index = buildPlainIndex(layout, kRate, c.priming, frames);
    const auto top = parseHeader(index, 0, index.size());
    ASSERT_TRUE(top) << c.what;
    // The movie box has to fill the result exactly, with nothing before or after it.
    ASSERT_EQ(top->size, index.size()) << c.what;
    // The tree is the same in each case but for the offsets' box. An edit list in the first index
    // does not lead to a second one, and no mvex is left, which would tell a player to expect
    // fragments.
    EXPECT_EQ(treeOf(index, *top),
              "moov[mvhd trak[tkhd edts[elst] mdia[mdhd hdlr minf[smhd dinf[dref] stbl[stsd "
              "stts stsc stsz " +
                  std::string(c.offsets) + "]]]] udta]")
        << c.what;

    // Times in the movie's scale are in frames: the rate, and the frames after the priming.
    const auto mvhd = payloadAt(index, {"moov", "mvhd"});
    // Version 1 has 64-bit times, which makes the payload 112 bytes and puts the time scale at 20
    // and the duration at 24. The size is asserted first because the reads below use fixed
    // positions.
    ASSERT_EQ(mvhd.size(), 112u) << c.what;
    EXPECT_EQ(mvhd[0], 1) << c.what;
    EXPECT_EQ(readBigEndian(mvhd, 20, 4), static_cast<std::uint64_t>(kRate)) << c.what;
    EXPECT_EQ(readBigEndian(mvhd, 24, 8), static_cast<std::uint64_t>(frames)) << c.what;
    // The next track's id, which has to be higher than the one in use.
    EXPECT_EQ(readBigEndian(mvhd, 108, 4), kTrack + 1) << c.what;

    const auto tkhd = payloadAt(index, {"moov", "trak", "tkhd"});
    ASSERT_EQ(tkhd.size(), 96u) << c.what;
    EXPECT_EQ(readBigEndian(tkhd, 0, 4), 0x01000007u) << c.what;
    EXPECT_EQ(readBigEndian(tkhd, 20, 4), kTrack) << c.what;
    EXPECT_EQ(readBigEndian(tkhd, 28, 8), static_cast<std::uint64_t>(frames)) << c.what;
    // Alternate group, volume, matrix: the first index's, or the usual ones when it has none.
    EXPECT_EQ(readBigEndian(tkhd, 44, 8), c.index.shortTkhd ? 0x0000000001000000u : 0x0000000101000000u)
        << c.what;
    // The matrix is the identity: 0x10000 is 1.0 with 16 fraction bits, and 0x40000000 is 1.0 with
    // 30. The two zeros after its nine values are the width and height.
    EXPECT_EQ(fields(tkhd, 52, 4),
              (std::vector<std::uint64_t>{0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000, 0, 0}))
        << c.what;

    // The edit list hides the priming.
    const auto elst = payloadAt(index, {"moov", "trak", "edts", "elst"});
    ASSERT_EQ(elst.size(), 28u) << c.what;
    EXPECT_EQ(readBigEndian(elst, 0, 4), 0x01000000u) << c.what;
    EXPECT_EQ(readBigEndian(elst, 4, 4), 1u) << c.what;
    EXPECT_EQ(readBigEndian(elst, 8, 8), static_cast<std::uint64_t>(frames)) << c.what;
    // Playback starts this far into the media, in the media's scale, while the duration above is
    // in the movie's. Both scales are the sample rate, so neither number needs converting.
    EXPECT_EQ(readBigEndian(elst, 16, 8), static_cast<std::uint64_t>(c.priming)) << c.what;
    EXPECT_EQ(readBigEndian(elst, 24, 4), 0x00010000u) << c.what;

    const auto mdhd = payloadAt(index, {"moov", "trak", "mdia", "mdhd"});
    ASSERT_EQ(mdhd.size(), 36u) << c.what;
    EXPECT_EQ(mdhd[0], 1) << c.what;
    EXPECT_EQ(readBigEndian(mdhd, 20, 4), static_cast<std::uint64_t>(kRate)) << c.what;
    // The priming is included here, unlike in the movie and track headers, because the media still
    // holds those samples.
    EXPECT_EQ(readBigEndian(mdhd, 24, 8), layout.table.totalDuration) << c.what;
    EXPECT_EQ(readBigEndian(mdhd, 32, 2), 0x55c4u) << c.what;

    const std::vector<const char*> stbl{"moov", "trak", "mdia", "minf", "stbl"};
    // Works on a copy of the path, so each call adds its own last type and leaves the shared
    // prefix as it was.
    auto in = [&stbl](const char* type) {
      auto path = stbl;
      path.push_back(type);
      return path;
    };
    const auto firstStsd = payloadAt(first.out.bytes, in("stsd"));
    // Without this, two missing descriptions would compare as equal and the check would pass.
    ASSERT_FALSE(firstStsd.empty()) << c.what;
    const auto stsd = payloadAt(index, in("stsd"));
    // The sample description must come over byte for byte, as the decoder's setup is in it. With
    // both ends given, std::equal also fails when the lengths differ.
    EXPECT_TRUE(std::equal(stsd.begin(), stsd.end(), firstStsd.begin(), firstStsd.end())) << c.what;

    // The braces make a vector of one element, the entry count; parentheses would make that many
    // zeros. Pairs of count and duration follow, so a short last frame gives 2, 2, kFrame, 1, 300.
    // Reading starts at 4, after the version and flags.
    std::vector<std::uint64_t> stts{layout.table.durations.size()};
    for (const auto& run : layout.table.durations) stts.insert(stts.end(), {run.count, run.duration});
    EXPECT_EQ(fields(payloadAt(index, in("stts")), 4, 4), stts) << c.what;

    std::vector<std::uint64_t> stsc{c.stsc.size()};
    for (const auto& entry : c.stsc) stsc.insert(stsc.end(), entry.begin(), entry.end());
    EXPECT_EQ(fields(payloadAt(index, in("stsc")), 4, 4), stsc) << c.what;

    // The leading 0 says that the samples have no common size, so a count and a size for each
    // follow: 0, 3, 300, 301, 302 for three samples.
    std::vector<std::uint64_t> stsz{0, c.durations.size()};
    for (std::size_t i = 0; i < c.durations.size(); ++i) stsz.push_back(300 + i);
    EXPECT_EQ(fields(payloadAt(index, in("stsz")), 4, 4), stsz) << c.what;

    const auto offsets = payloadAt(index, in(c.offsets));
    ASSERT_GE(offsets.size(), 8u) << c.what;
    EXPECT_EQ(readBigEndian(offsets, 4, 4), c.chunks.size()) << c.what;
    std::vector<std::uint64_t> expected;
    for (const auto& chunk : c.chunks) expected.push_back(chunk.offset);
    // The entries start after the version, flags and count, and are 8 bytes wide in co64 and 4 in
    // stco. The offsets must come through unchanged, since the index points at samples where they
    // already lie in the file.
    EXPECT_EQ(fields(offsets, 8, std::string(c.offsets) == "co64" ? 8 : 4), expected) << c.what;
  }
}

}  // namespace
}  // namespace platform::av::mp4_test
