/*
 * Walks a recording's top-level boxes from where the last scan ended to the file's present end,
 * and gathers in the layout what an index of its samples needs. The first moov must come before
 * any moof, because it gives the track IDs and defaults by which fragments are read. Each run of a
 * fragment then goes into the table of the track that its traf names. The tables and fileEnd carry
 * over from scan to scan, so a later scan reads only new boxes; after a failure they may be half
 * advanced.
 */
#include "platform/writer/mp4/fragment_scan.h"

#include <algorithm>
#include <limits>
#include <span>

#include "platform/writer/av_errors.h"

namespace platform::av {

Error plainFileError(const std::filesystem::path& path, int code, const std::string& step) {
  return error(code, "Could not make " + quoted(path) + " a plain file: " + step);
}

// Equal durations in a row share one entry: 1024, 1024, 512 becomes {2, 1024}, {1, 512}. The size
// is cut to 16 bits here, so the caller has to check it first, as readRun does.
void SampleTable::add(std::uint32_t size, std::uint32_t duration) {
  sizes.push_back(static_cast<std::uint16_t>(size));
  if (durations.empty() || durations.back().duration != duration) durations.push_back({0, duration});
  ++durations.back().count;
  totalDuration += duration;
}

// Makes the last sample reach from its start to `end`. With ten samples of 1024 and an end of
// 9700, the last one starts at 9216 and becomes 484 long, which leaves {9, 1024}, {1, 484}. An
// empty table, or an end not past that start, changes nothing.
void SampleTable::endAt(std::uint64_t end) {
  if (sizes.empty() || end <= totalDuration - durations.back().duration) return;
  const std::uint64_t last = end - (totalDuration - durations.back().duration);
  // An end too far off is not taken for the last sample's: after a sample of 1024, a length above
  // 2048 leaves the table as it is.
  if (last > 2 * static_cast<std::uint64_t>(std::max<std::uint32_t>(durations.back().duration, 1024))) return;
  // The sample is taken out and added again, so that the runs, the sizes and the total stay in
  // step. A run left with no samples has to go, or add could not compare with the run before it.
  totalDuration -= durations.back().duration;
  if (--durations.back().count == 0) durations.pop_back();
  const std::uint32_t size = sizes.back();
  sizes.pop_back();
  add(size, static_cast<std::uint32_t>(last));
}

FragmentedLayout FragmentedLayout::ofTracks(std::size_t tracks) {
  FragmentedLayout layout;
  // The first track lives in the layout itself, so three tracks need two entries here; the test
  // keeps 0 from wrapping around.
  layout.laterTracks.resize(tracks > 1 ? tracks - 1 : 0);
  return layout;
}

namespace {

// Read at each top-level box: its header, and the whole of a fragment's header box (moof) as
// this writer makes them.
constexpr std::size_t kHeadRead = 1024;

class FragmentScan {
 public:
  FragmentScan(WritableFile& file, const std::filesystem::path& path, FragmentedLayout& layout)
      : file_(file), path_(path), layout_(layout) {}

  // Finds the first index and reads each fragment's header as it comes. One read covers a
  // fragment's header and the header of its media data after it: one read per fragment.
  std::optional<Error> scan() {
    const std::int64_t size = file_.size();
    if (size < 0) return fail(static_cast<int>(size), "reading the recording");
    // The old end has to be taken before fileEnd gets the new size, which then bounds the boxes
    // and runs of this scan.
    const std::uint64_t from = layout_.fileEnd;
    layout_.fileEnd = static_cast<std::uint64_t>(size);
    int code = 0;
    Bytes window(kHeadRead);
    std::uint64_t windowAt = 0;
    std::uint64_t windowSize = 0;
    for (std::uint64_t at = from; at < layout_.fileEnd;) {
      // The box's header, and a fragment's whole header box, from the window or a new read.
      auto inWindow = [&](std::uint64_t bytes) {
        return at >= windowAt && at + bytes <= windowAt + windowSize;
      };
      // Sixteen bytes cover the longer form of a header; near the end of the file fewer may be
      // left, and parseHeader decides whether they are enough.
      if (!inWindow(std::min<std::uint64_t>(16, layout_.fileEnd - at))) {
        windowAt = at;
        windowSize = std::min<std::uint64_t>(kHeadRead, layout_.fileEnd - at);
        if (!readInto(std::span(window).first(windowSize), at, &code))
          return fail(code, "reading the recording's layout");
      }
      const auto here =
          std::span<const std::uint8_t>(window).subspan(at - windowAt, windowAt + windowSize - at);
      const auto box = parseHeader(here, at, layout_.fileEnd);
      // A box that runs past the file's end fails here too, so a scan has to come when the last
      // box is whole.
      if (!box) return fail(AVERROR_INVALIDDATA, "reading the recording's layout");
      // Only the first moov is kept. A later one is stepped over by its size, as media data is,
      // without reading its contents.
      if (box->type == fourcc("moov") && layout_.firstIndex.size == 0) {
        layout_.firstIndex = *box;
        layout_.firstIndexBytes.resize(box->size);
        if (!readInto(layout_.firstIndexBytes, at, &code)) return fail(code, "reading the recording's index");
        if (auto failed = readTrackDefaults()) return failed;
      } else if (box->type == fourcc("moof")) {
        if (layout_.firstIndex.size == 0) return fail(AVERROR_INVALIDDATA, "finding the recording's index");
        Bytes whole;
        // A moof longer than what the window still holds, say one of 3000 bytes, is read on its
        // own; the window stays as it was for the next header.
        if (!inWindow(box->size)) {
          whole.resize(box->size);
          if (!readInto(whole, at, &code)) return fail(code, "reading a fragment's header");
        }
        const std::span<const std::uint8_t> moof = whole.empty() ? here.first(box->size) : whole;
        // Inside the fragment, offsets count from the moof's first byte, hence the box at 0. Its
        // place in the file goes along separately, as the base for sample data.
        if (!readFragment(moof, Box{0, box->size, box->header, box->type}, at))
          return fail(AVERROR_INVALIDDATA, "reading a fragment's header");
      }
      at = box->end();
    }
    // The size is still 0 if no moov was found. The 16 bytes are also what the finish may
    // overwrite at the switch, and what its undo puts back.
    if (layout_.firstIndex.size < 16) return fail(AVERROR_INVALIDDATA, "finding the recording's index");
    return std::nullopt;
  }

 private:
  // Fills `bytes` from the file at `offset`; false with the AVERROR in `code` when it cannot.
  bool readInto(std::span<std::uint8_t> bytes, std::uint64_t offset, int* code) {
    // A short read is a failure as well; it carries no error of its own, so it is reported as
    // invalid data.
    const std::int64_t got = file_.readAt(bytes, offset);
    if (got == static_cast<std::int64_t>(bytes.size())) return true;
    *code = got < 0 ? static_cast<int>(got) : AVERROR_INVALIDDATA;
    return false;
  }

  std::optional<Error> readTrackDefaults() {
    const std::span<const std::uint8_t> bytes = layout_.firstIndexBytes;
    const auto top = children(bytes, layout_.firstIndexInItsBytes());
    const Box* trak = find(top, fourcc("trak"));
    const Box* mvex = find(top, fourcc("mvex"));
    const auto tracks = static_cast<std::size_t>(
        std::count_if(top.begin(), top.end(), [](const Box& box) { return box.type == fourcc("trak"); }));
    // The count must match exactly, since timings and layouts are later paired by position.
    // Without mvex there are no defaults to read.
    if (trak == nullptr || mvex == nullptr || tracks != layout_.trackCount()) {
      return fail(AVERROR_INVALIDDATA,
                  layout_.trackCount() == 1
                      ? std::string("finding the recording's one track")
                      : "finding the recording's " + std::to_string(layout_.trackCount()) + " tracks");
    }
    // Each track's defaults, in the order of the tracks.
    const auto extends =
        children(bytes.subspan(mvex->offset, mvex->size), Box{0, mvex->size, mvex->header, 0});
    // The first trex fills the first track, and so on; the track's ID is taken from the trex
    // itself. One that is too short ends the loop, and the count after it then refuses the index.
    std::size_t track = 0;
    for (const Box& trex : extends) {
      if (trex.type != fourcc("trex") || track == layout_.trackCount()) continue;
      if (trex.size < 32) break;
      // trex.offset counts from the start of mvex, while `bytes` is the whole index, so both
      // offsets are added.
      const std::uint64_t at = mvex->offset + trex.offset + trex.header;
      TrackLayout& layout = layout_.track(track++);
      layout.trackId = static_cast<std::uint32_t>(readBigEndian(bytes, at + 4, 4));
      layout.defaultDuration = static_cast<std::uint32_t>(readBigEndian(bytes, at + 12, 4));
      layout.defaultSize = static_cast<std::uint32_t>(readBigEndian(bytes, at + 16, 4));
    }
    if (track != layout_.trackCount()) return fail(AVERROR_INVALIDDATA, "reading the track's defaults");
    return std::nullopt;
  }

  // The track of a fragment's track ID, or none.
  TrackLayout* trackOf(std::uint64_t trackId) {
    for (std::size_t i = 0; i < layout_.trackCount(); ++i) {
      if (layout_.track(i).trackId == trackId) return &layout_.track(i);
    }
    return nullptr;
  }

  bool readFragment(std::span<const std::uint8_t> bytes, const Box& moof, std::uint64_t moofOffset) {
    for (const Box& traf : children(bytes, moof)) {
      if (traf.type != fourcc("traf")) continue;
      const auto parts = children(bytes.subspan(traf.offset, traf.size), Box{0, traf.size, traf.header, 0});
      const Box* tfhd = find(parts, fourcc("tfhd"));
      if (tfhd == nullptr || tfhd->size < 16) return false;
      std::uint64_t at = traf.offset + tfhd->payload();
      const std::uint64_t tfhdEnd = traf.offset + tfhd->end();
      const auto flags = static_cast<std::uint32_t>(readBigEndian(bytes, at, 4) & 0xffffff);
      TrackLayout* track = trackOf(readBigEndian(bytes, at + 4, 4));
      if (track == nullptr) return false;
      at += 8;
      // The optional fields stand one after another, each there only if its flag is set, so the
      // calls below must keep the file's order. The description index is read though unused: with
      // flags 0xa, the duration lies 4 bytes further on because of it.
      auto field = [&](std::uint32_t flag, std::size_t width, std::uint64_t otherwise) {
        if ((flags & flag) == 0) return otherwise;
        if (at + width > tfhdEnd) return otherwise;
        const std::uint64_t value = readBigEndian(bytes, at, width);
        at += width;
        return value;
      };
      // Without a base of its own, the fragment's data offsets count from the start of its moof.
      const std::uint64_t base = field(0x1, 8, moofOffset);
      std::uint64_t next = base;
      (void)field(0x2, 4, 0);  // sample description index
      const auto duration = static_cast<std::uint32_t>(field(0x8, 4, track->defaultDuration));
      const auto size = static_cast<std::uint32_t>(field(0x10, 4, track->defaultSize));
      for (const Box& trun : parts) {
        if (trun.type != fourcc("trun")) continue;
        // `next` is carried from run to run, so a run without a data offset goes on where the one
        // before it ended.
        if (!readRun(bytes.subspan(traf.offset + trun.offset, trun.size), trun, duration, size, base, &next,
                     track->table))
          return false;
      }
    }
    return true;
  }

  // Adds one run to the table as a chunk and its samples, and moves `dataOffset` past their data.
  // False may come after part of the run was added, so the table is of no use then.
  bool readRun(std::span<const std::uint8_t> bytes, const Box& trun, std::uint32_t defaultDuration,
               std::uint32_t defaultSize, std::uint64_t base, std::uint64_t* dataOffset, SampleTable& table) {
    std::uint64_t at = trun.header;
    if (at + 8 > trun.size) return false;
    const auto flags = static_cast<std::uint32_t>(readBigEndian(bytes, at, 4) & 0xffffff);
    const auto count = static_cast<std::uint32_t>(readBigEndian(bytes, at + 4, 4));
    at += 8;
    // The offset is signed and relative to the base: with a moof at 5000, a value of 300 puts the
    // run's data at 5300.
    if ((flags & 0x1) != 0) {
      *dataOffset = base + static_cast<std::uint64_t>(static_cast<std::int64_t>(
                               static_cast<std::int32_t>(readBigEndian(bytes, at, 4))));
      at += 4;
    }
    if ((flags & 0x4) != 0) at += 4;  // first sample's flags
    // Bytes each sample takes in the run, 4 for each field present: flags 0x300 give 8, so 43
    // samples need 344.
    const std::uint64_t perSample =
        4 * static_cast<std::uint64_t>(((flags & 0x100) != 0) + ((flags & 0x200) != 0) +
                                       ((flags & 0x400) != 0) + ((flags & 0x800) != 0));
    // Checked once for all samples, so the loop needs no test of its own. The product is 64 bits
    // wide and cannot overflow with a 32-bit count.
    if (at + perSample * count > trun.size) return false;
    if (count == 0) return true;
    // The chunk takes the offset before the loop moves it on. Empty runs have returned already, so
    // no chunk is without samples.
    table.chunks.push_back({*dataOffset, count});
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint32_t duration = defaultDuration;
      std::uint32_t size = defaultSize;
      if ((flags & 0x100) != 0) duration = static_cast<std::uint32_t>(readBigEndian(bytes, (at += 4) - 4, 4));
      if ((flags & 0x200) != 0) size = static_cast<std::uint32_t>(readBigEndian(bytes, (at += 4) - 4, 4));
      // Sample flags and composition offsets are not kept, but must be stepped over to reach the
      // next sample's fields.
      at += 4 * static_cast<std::uint64_t>(((flags & 0x400) != 0) + ((flags & 0x800) != 0));
      // The table holds sizes in 16 bits; a larger one would be cut and shift the samples after
      // it.
      if (size > std::numeric_limits<std::uint16_t>::max()) return false;
      table.add(size, duration);
      *dataOffset += size;
    }
    // The media data must lie before the new index.
    return *dataOffset <= layout_.fileEnd;
  }

  Error fail(int code, const std::string& step) const { return plainFileError(path_, code, step); }

  WritableFile& file_;
  const std::filesystem::path& path_;
  FragmentedLayout& layout_;
};

}  // namespace

std::optional<Error> scanFragments(WritableFile& file, const std::filesystem::path& path,
                                   FragmentedLayout* layout) {
  return FragmentScan(file, path, *layout).scan();
}

}  // namespace platform::av
