// Small MPEG-4 recordings built byte by byte as the writer's muxer lays them out, and readers of
// boxes, for the tests of our own MPEG-4 code (mp4_test.cc, mp4_tracks_test.cc).
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/writer/mp4/boxes.h"
#include "platform/writer/mp4/fragment_scan.h"
#include "platform/writer/posix_file.h"

namespace platform::av::mp4_test {

// A box type as its four characters.
inline std::string typeName(std::uint32_t type) {
  return {static_cast<char>(type >> 24), static_cast<char>(type >> 16), static_cast<char>(type >> 8),
          static_cast<char>(type)};
}

// Run-length durations as (count, duration).
using Runs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

inline Runs runsOf(const SampleTable& table) {
  Runs runs;
  for (const auto& run : table.durations) runs.emplace_back(run.count, run.duration);
  return runs;
}

// ---- Recordings built by hand ----

constexpr std::uint32_t kTrack = 1;
constexpr std::uint32_t kFrame = 1024;
constexpr std::uint64_t kIndexAt = 28;  // after the file type box

// The first index's shape: as the writer's muxer makes it unless a case says otherwise.
struct IndexShape {
  int tracks = 1;                // track i has ID kTrack + i
  int trackDefaults = 1;         // trex boxes, for tracks kTrack, kTrack + 1, ...
  bool extends = true;           // mvex, which holds the track's defaults (trex)
  std::uint32_t trexBytes = 32;  // fewer: the defaults cut short
  std::uint32_t trexDuration = 0;
  std::uint32_t trexSampleSize = 0;
  bool largeSize = false;  // a 64-bit size in the index's header
  bool editList = false;
  std::uint8_t tkhdVersion = 0;
  std::uint8_t mdhdVersion = 0;
  bool shortTkhd = false;  // ends before its volume and matrix
};

// A run (trun) of a fragment.
struct Run {
  std::vector<std::uint32_t> sizes;
  std::vector<std::uint32_t> durations = {};  // none: the default
  bool sizesInRun = true;                     // otherwise each is the default
  bool dataOffset = true;                     // otherwise the data follows the run before
  std::uint32_t moreFlags = 0;                // first-sample flags, sample flags, composition offsets
};

struct FragmentShape {
  std::uint32_t trackId = kTrack;
  bool header = true;                      // tfhd
  bool baseOffset = false;                 // an explicit base data offset, in place of the moof's
  std::uint32_t defaultDuration = kFrame;  // 0: none in the fragment
  std::uint32_t defaultSize = 0;           // 0: none in the fragment
  bool largeData = false;                  // a 64-bit size in the mdat's header
  std::int64_t dataBytes = -1;             // the mdat's payload; -1: what the runs hold
  std::uint32_t countedExtra = 0;          // samples a run counts beyond those it holds
};

// The runs of one track's part (traf) of a fragment.
struct TrackRuns {
  std::uint32_t trackId;
  std::vector<Run> runs;
};

// What each byte of the n-th sample (from 1) of a track holds.
inline std::uint8_t sampleMarker(std::uint32_t trackId, std::uint32_t n) {
  return static_cast<std::uint8_t>((n + 50 * (trackId - kTrack)) % 251);
}

// A recording laid out as the writer's muxer lays it out: ftyp, the empty first index, then
// fragments (moof, mdat). Each sample's bytes all hold its number in its track (mod 251, and
// offset by track), so that where the scan says a sample lies can be checked against the file.
struct Recording {
  Recording& fileType() {
    const std::size_t ftyp = out.open(fourcc("ftyp"));
    for (const std::uint32_t brand : {fourcc("M4A "), 0x200u, fourcc("M4A "), fourcc("isom"), fourcc("iso2")})
      out.put(brand, 4);
    out.close(ftyp);
    return *this;
  }

  Recording& index(const IndexShape& shape = {}) {
    const std::size_t moov = out.bytes.size();
    out.put(shape.largeSize ? 1 : 0, 4);
    out.put(fourcc("moov"), 4);
    if (shape.largeSize) out.put(0, 8);
    const std::size_t mvhd = out.openFull(fourcc("mvhd"), 0);
    out.zeros(96);
    out.close(mvhd);
    for (int i = 0; i < shape.tracks; ++i) track(shape, kTrack + static_cast<std::uint32_t>(i));
    if (shape.extends) {
      const std::size_t mvex = out.open(fourcc("mvex"));
      for (int i = 0; i < shape.trackDefaults; ++i) {
        const std::size_t trex = out.openFull(fourcc("trex"), 0);
        out.put(kTrack + static_cast<std::uint32_t>(i), 4);
        out.put(1, 4);  // sample description
        out.put(shape.trexDuration, 4);
        out.put(shape.trexSampleSize, 4);
        out.put(0, 4);  // sample flags
        out.bytes.resize(trex + shape.trexBytes);
        out.close(trex);
      }
      out.close(mvex);
    }
    const std::size_t udta = out.open(fourcc("udta"));
    out.put(0x75756964, 4);
    out.close(udta);
    const std::uint64_t size = out.bytes.size() - moov;
    if (shape.largeSize) {
      for (std::size_t i = 0; i < 8; ++i)
        out.bytes[moov + 8 + i] = static_cast<std::uint8_t>(size >> (56 - 8 * i));
    } else {
      out.close(moov);
    }
    return *this;
  }

  Recording& fragment(const std::vector<Run>& runs, const FragmentShape& shape = {}) {
    return fragmentOfTracks({{shape.trackId, runs}}, shape);
  }

  // A fragment with a part for each track, in the order given; their data follow one another in its
  // media data. The shape's track ID is not used.
  Recording& fragmentOfTracks(const std::vector<TrackRuns>& parts, const FragmentShape& shape = {}) {
    const std::uint64_t moofAt = out.bytes.size();
    const std::size_t moof = out.open(fourcc("moof"));
    const std::size_t mfhd = out.openFull(fourcc("mfhd"), 0);
    out.put(++sequence, 4);
    out.close(mfhd);
    std::vector<std::size_t> baseFields;                 // each part's, or 0 without one
    std::vector<std::vector<std::size_t>> offsetFields;  // each part's runs', or 0 without one
    for (const TrackRuns& part : parts) {
      const std::size_t traf = out.open(fourcc("traf"));
      baseFields.push_back(0);
      if (shape.header) {
        const std::uint32_t flags = 0x020000 | 0x20 | (shape.baseOffset ? 0x1 : 0) |
                                    (shape.defaultDuration != 0 ? 0x8 : 0) |
                                    (shape.defaultSize != 0 ? 0x10 : 0);
        const std::size_t tfhd = out.openFull(fourcc("tfhd"), 0, flags);
        out.put(part.trackId, 4);
        if (shape.baseOffset) {
          baseFields.back() = out.bytes.size();
          out.put(0, 8);
        }
        if (shape.defaultDuration != 0) out.put(shape.defaultDuration, 4);
        if (shape.defaultSize != 0) out.put(shape.defaultSize, 4);
        out.put(0x02000000, 4);  // sample flags
        out.close(tfhd);
      }
      const std::size_t tfdt = out.openFull(fourcc("tfdt"), 1);
      out.put(0, 8);
      out.close(tfdt);
      offsetFields.emplace_back();
      for (const Run& run : part.runs) {
        const std::uint32_t flags = (run.dataOffset ? 0x1 : 0) | run.moreFlags |
                                    (run.durations.empty() ? 0 : 0x100) | (run.sizesInRun ? 0x200 : 0);
        const std::size_t trun = out.openFull(fourcc("trun"), 0, flags);
        out.put(run.sizes.size() + shape.countedExtra, 4);
        offsetFields.back().push_back(run.dataOffset ? out.bytes.size() : 0);
        if (run.dataOffset) out.put(0, 4);
        if ((flags & 0x4) != 0) out.put(0x02000000, 4);
        for (std::size_t i = 0; i < run.sizes.size(); ++i) {
          if (!run.durations.empty()) out.put(run.durations[i], 4);
          if (run.sizesInRun) out.put(run.sizes[i], 4);
          if ((flags & 0x400) != 0) out.put(0x01010000, 4);
          if ((flags & 0x800) != 0) out.put(0, 4);
        }
        out.close(trun);
      }
      out.close(traf);
    }
    out.close(moof);

    std::uint64_t runBytes = 0;
    for (const TrackRuns& part : parts)
      for (const Run& run : part.runs)
        for (const std::uint32_t size : run.sizes) runBytes += size;
    const std::uint64_t payload =
        shape.dataBytes < 0 ? runBytes : static_cast<std::uint64_t>(shape.dataBytes);
    const std::uint64_t header = shape.largeData ? 16 : 8;
    out.put(shape.largeData ? 1 : header + payload, 4);
    out.put(fourcc("mdat"), 4);
    if (shape.largeData) out.put(header + payload, 8);
    const std::uint64_t dataAt = out.bytes.size();
    std::uint64_t at = dataAt;
    for (std::size_t p = 0; p < parts.size(); ++p) {
      // An explicit base is where the part's data begin.
      const std::uint64_t base = shape.baseOffset ? at : moofAt;
      if (shape.baseOffset) patch(baseFields[p], base, 8);
      std::vector<std::uint32_t>& trackSizes = sizesOf(parts[p].trackId);
      for (std::size_t r = 0; r < parts[p].runs.size(); ++r) {
        if (offsetFields[p][r] != 0) patch(offsetFields[p][r], at - base, 4);
        for (const std::uint32_t size : parts[p].runs[r].sizes) {
          trackSizes.push_back(size);
          out.bytes.insert(out.bytes.end(), size,
                           sampleMarker(parts[p].trackId, static_cast<std::uint32_t>(trackSizes.size())));
          at += size;
        }
      }
    }
    out.bytes.resize(dataAt + payload);
    return *this;
  }

  std::vector<std::uint32_t>& sizesOf(std::uint32_t trackId) {
    return trackId == kTrack ? sizes : laterSizes[trackId];
  }

  Recording& box(std::uint32_t type, std::size_t payload) {
    const std::size_t at = out.open(type);
    out.zeros(payload);
    out.close(at);
    return *this;
  }

  Recording& raw(const Bytes& bytes) {
    out.bytes.insert(out.bytes.end(), bytes.begin(), bytes.end());
    return *this;
  }

  void patch(std::size_t at, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i)
      out.bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
  }

  void track(const IndexShape& shape, std::uint32_t trackId) {
    const std::size_t trak = out.open(fourcc("trak"));
    const std::size_t tkhd = out.openFull(fourcc("tkhd"), shape.tkhdVersion, 0x7);
    const std::size_t times = shape.tkhdVersion == 1 ? 8 : 4;
    out.put(0, times);
    out.put(0, times);
    out.put(trackId, 4);
    out.put(0, 4);
    out.put(0, times);  // duration
    out.zeros(8);
    if (!shape.shortTkhd) {
      out.put(0, 2);       // layer
      out.put(1, 2);       // alternate group
      out.put(0x0100, 2);  // volume
      out.put(0, 2);
      for (const std::uint32_t value : {0x10000u, 0u, 0u, 0u, 0x10000u, 0u, 0u, 0u, 0x40000000u})
        out.put(value, 4);
      out.put(0, 8);  // width, height
    }
    out.close(tkhd);
    if (shape.editList) {
      const std::size_t edts = out.open(fourcc("edts"));
      const std::size_t elst = out.openFull(fourcc("elst"), 0);
      out.put(1, 4);
      out.put(0, 4);
      out.put(2048, 4);
      out.put(0x10000, 4);
      out.close(elst);
      out.close(edts);
    }
    const std::size_t mdia = out.open(fourcc("mdia"));
    const std::size_t mdhd = out.openFull(fourcc("mdhd"), shape.mdhdVersion);
    const std::size_t mdhdTimes = shape.mdhdVersion == 1 ? 8 : 4;
    out.put(0, mdhdTimes);
    out.put(0, mdhdTimes);
    out.put(48000, 4);
    out.put(0, mdhdTimes);
    out.put(0x55c4, 2);  // "und"
    out.put(0, 2);
    out.close(mdhd);
    box(fourcc("hdlr"), 25);
    const std::size_t minf = out.open(fourcc("minf"));
    box(fourcc("smhd"), 8);
    const std::size_t dinf = out.open(fourcc("dinf"));
    box(fourcc("dref"), 20);
    out.close(dinf);
    const std::size_t stbl = out.open(fourcc("stbl"));
    const std::size_t stsd = out.openFull(fourcc("stsd"), 0);
    out.put(1, 4);
    const std::size_t mp4a = out.open(fourcc("mp4a"));
    for (std::uint8_t i = 0; i < 28; ++i) out.put(i, 1);
    out.close(mp4a);
    out.close(stsd);
    for (const std::uint32_t empty : {fourcc("stts"), fourcc("stsc"), fourcc("stco")}) {
      const std::size_t at = out.openFull(empty, 0);
      out.put(0, 4);
      out.close(at);
    }
    out.close(stbl);
    out.close(minf);
    out.close(mdia);
    out.close(trak);
  }

  BoxWriter out;
  std::vector<std::uint32_t> sizes;  // of every sample of track kTrack, in order
  std::map<std::uint32_t, std::vector<std::uint32_t>> laterSizes;  // of the other tracks'
  std::uint32_t sequence = 0;
};

// The bytes in a file open for reading and writing, as the writer's is.
inline FileDescriptor fileOf(const Bytes& bytes) {
  const int fd = memfd_create("recording", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  return FileDescriptor(fd);
}

inline void append(int fd, const Bytes& bytes, std::size_t from) {
  EXPECT_EQ(::pwrite(fd, bytes.data() + from, bytes.size() - from, static_cast<off_t>(from)),
            static_cast<ssize_t>(bytes.size() - from));
}

// Each chunk's samples are where the scan says they are: their bytes hold their numbers.
inline void expectSamplesWhereTheTableSays(const SampleTable& table, const Bytes& file,
                                           const std::string& what, std::uint32_t trackId = kTrack) {
  std::size_t sample = 0;
  for (const auto& chunk : table.chunks) {
    std::uint64_t at = chunk.offset;
    for (std::uint32_t i = 0; i < chunk.samples; ++i, ++sample) {
      const std::uint32_t size = table.sizes[sample];
      ASSERT_LE(at + size, file.size()) << what << ": sample " << sample;
      const auto marker = sampleMarker(trackId, static_cast<std::uint32_t>(sample + 1));
      for (std::uint32_t b = 0; b < size; ++b)
        ASSERT_EQ(file[at + b], marker) << what << ": sample " << sample << ", byte " << b;
      at += size;
    }
  }
  EXPECT_EQ(sample, table.sizes.size()) << what;
}

// ---- Reading the boxes ----

// The box tree as "type[child child]"; "!" marks a container that its children do not fill.
inline std::string treeOf(std::span<const std::uint8_t> bytes, const Box& box) {
  static const std::vector<std::uint32_t> containers{fourcc("moov"), fourcc("trak"), fourcc("edts"),
                                                     fourcc("mdia"), fourcc("minf"), fourcc("dinf"),
                                                     fourcc("stbl")};
  std::string text = typeName(box.type);
  if (std::find(containers.begin(), containers.end(), box.type) == containers.end()) return text;
  const auto inside = bytes.subspan(box.offset, box.size);
  const auto parts = children(inside, Box{0, box.size, box.header, box.type});
  text += '[';
  std::uint64_t end = box.header;
  for (const Box& part : parts) {
    if (end != box.header) text += ' ';
    text += treeOf(inside, part);
    end = part.end();
  }
  if (end != box.size) text += '!';
  return text + ']';
}

// The payload of the box at `path` (each a type inside the one before), or none.
inline std::span<const std::uint8_t> payloadAt(std::span<const std::uint8_t> bytes,
                                               std::vector<const char*> path) {
  Box box = *parseHeader(bytes, 0, bytes.size());
  for (std::size_t i = 0;; ++i) {
    if (typeName(box.type) != path[i]) return {};
    if (i + 1 == path.size()) return bytes.subspan(box.payload(), box.size - box.header);
    const auto parts = children(bytes.subspan(box.offset, box.size), Box{0, box.size, box.header, box.type});
    bytes = bytes.subspan(box.offset, box.size);
    const auto found = std::find_if(parts.begin(), parts.end(),
                                    [&](const Box& part) { return typeName(part.type) == path[i + 1]; });
    if (found == parts.end()) return {};
    box = *found;
  }
}

inline std::vector<std::uint64_t> fields(std::span<const std::uint8_t> bytes, std::size_t from,
                                         std::size_t width) {
  std::vector<std::uint64_t> values;
  for (std::size_t at = from; at + width <= bytes.size(); at += width)
    values.push_back(readBigEndian(bytes, at, width));
  return values;
}

}  // namespace platform::av::mp4_test
