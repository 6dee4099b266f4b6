/*
 * Turns a fragmented MPEG-4 recording into a plain one without moving its audio. finishInPlace()
 * builds an InPlaceFinish and calls run(), which scans the boxes into a sample table, builds a
 * complete index from the old one and that table, and appends it behind the fragments. Only after
 * that index is synced does run() overwrite the old index's header with a media data header
 * reaching up to the new index. Until that second write the fragmented file still reads as before,
 * so a failure is undone by restoring 16 bytes and cutting the appended tail.
 */
#include "platform/av_plain_file.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <span>
#include <vector>

#include "platform/av_handles.h"

namespace platform::av {

namespace testing {
namespace {
// Writes are numbered from 0, so -1 matches no write under kFail, while under kKill, which tests
// for this number or later, it matches the first one.
std::atomic<FinishFault> finishFault{FinishFault::kNone};
std::atomic<int> finishFaultWrite{-1};
}  // namespace

// The two values are stored one after the other and not as a unit, so set them before a finish
// starts.
void setFinishFault(FinishFault fault, int write) {
  finishFault = fault;
  finishFaultWrite = write;
}
}  // namespace testing

namespace {

using Bytes = std::vector<std::uint8_t>;

// The array has five elements because the literal's terminator counts. Each character passes
// through an unsigned byte so that a negative char cannot smear ones over the higher bits. "moov"
// becomes 0x6d6f6f76, the value a big-endian read of the file gives.
constexpr std::uint32_t fourcc(const char (&name)[5]) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(name[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(name[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(name[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(name[3]));
}

// Needs at + width to lie inside `bytes`, which is not checked here, and a width of at most 8, or
// the first bytes are shifted out.
std::uint64_t readBigEndian(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = value << 8 | bytes[at + i];
  return value;
}

struct Box {
  std::uint64_t offset = 0;  // of its header, in the file or in its parent's bytes
  std::uint64_t size = 0;    // header included
  std::uint32_t header = 0;  // 8, or 16 with a 64-bit size
  std::uint32_t type = 0;
  std::uint64_t end() const { return offset + size; }
  std::uint64_t payload() const { return offset + header; }
};

// The box whose header starts `bytes` (at `offset`), if it is whole and ends by `limit`.
std::optional<Box> parseHeader(std::span<const std::uint8_t> bytes, std::uint64_t offset,
                               std::uint64_t limit) {
  // `offset` must not lie past `limit`: the room left is taken as limit - offset, which would
  // wrap.
  if (bytes.size() < 8) return std::nullopt;
  Box box{offset, readBigEndian(bytes, 0, 4), 8, static_cast<std::uint32_t>(readBigEndian(bytes, 4, 4))};
  // A 32-bit size of 1 means that the real size follows the type as 64 bits, which makes the
  // header 16 bytes long.
  if (box.size == 1) {
    if (bytes.size() < 16) return std::nullopt;
    box.size = readBigEndian(bytes, 8, 8);
    box.header = 16;
  } else if (box.size == 0) {
    box.size = limit - offset;  // runs to the end
  }
  // Compared by subtraction because offset + size could overflow with a damaged 64-bit size. The
  // lower bound also guarantees that a walk from box to box moves forward by at least 8 bytes.
  if (box.size < box.header || box.size > limit - offset) return std::nullopt;
  return box;
}

// The boxes inside `parent`, whose bytes (header included) are `bytes`; offsets are into `bytes`.
std::vector<Box> children(std::span<const std::uint8_t> bytes, const Box& parent) {
  std::vector<Box> found;
  std::uint64_t at = parent.header;
  while (at < parent.size) {
    const auto box =
        parseHeader(bytes.subspan(at, std::min<std::uint64_t>(16, parent.size - at)), at, parent.size);
    // A damaged child ends the walk without an error. The boxes before it are kept, so a caller
    // has to check for those it needs.
    if (!box) break;
    found.push_back(*box);
    at = box->end();
  }
  return found;
}

// The first box of that type, or null. The pointer goes into `boxes`, so that vector must outlive
// it.
const Box* find(const std::vector<Box>& boxes, std::uint32_t type) {
  const auto found =
      std::find_if(boxes.begin(), boxes.end(), [type](const Box& box) { return box.type == type; });
  return found == boxes.end() ? nullptr : &*found;
}

// Appends big-endian fields and boxes.
class BoxWriter {
 public:
  // Writes a size of 0 as a placeholder and returns the box's position. close() needs that
  // position to fill in the size once the contents, inner boxes included, have been appended.
  std::size_t open(std::uint32_t type) {
    const std::size_t at = bytes.size();
    put(0, 4);
    put(type, 4);
    return at;
  }
  std::size_t openFull(std::uint32_t type, std::uint8_t version, std::uint32_t flags = 0) {
    const std::size_t at = open(type);
    // The version takes the top byte and the flags the lower three: version 1 with flags 7 gives
    // 0x01000007.
    put(static_cast<std::uint64_t>(version) << 24 | flags, 4);
    return at;
  }
  void close(std::size_t at) {
    // The size runs from the box's start to the current end of the bytes, so inner boxes must be
    // closed before outer ones, and nothing more may be added to a box after its close().
    const std::uint64_t size = bytes.size() - at;
    for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
  }
  void zeros(std::size_t count) { bytes.insert(bytes.end(), count, 0); }
  // `width` bytes, at most 8.
  void put(std::uint64_t value, std::size_t width) {
    for (std::size_t i = width; i-- > 0;) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  // `box` must have been parsed from `from` itself, since its offset counts from there. The header
  // is copied too.
  void copy(std::span<const std::uint8_t> from, const Box& box) {
    bytes.insert(bytes.end(), from.begin() + static_cast<std::ptrdiff_t>(box.offset),
                 from.begin() + static_cast<std::ptrdiff_t>(box.end()));
  }

  Bytes bytes;
};

// The identity transform in the order the format stores it: 16.16 fixed point, except the last
// column, which is 2.30, so 1.0 is 0x40000000 there.
constexpr std::uint32_t kUnityMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

// The track's samples as the fragments lay them out: each run of a fragment is one chunk.
struct SampleTable {
  struct Chunk {
    std::uint64_t offset;
    std::uint32_t samples;
  };
  struct Durations {
    std::uint32_t count;
    std::uint32_t duration;
  };
  std::vector<std::uint32_t> sizes;
  std::vector<Durations> durations;  // run-length, as the index keeps them
  std::vector<Chunk> chunks;
  std::uint64_t totalDuration = 0;

  void add(std::uint32_t size, std::uint32_t duration) {
    sizes.push_back(size);
    // A new run starts at a count of 0 because the next line counts this sample. Durations 1024,
    // 1024, 476 become the runs {2, 1024} and {1, 476}.
    if (durations.empty() || durations.back().duration != duration) durations.push_back({0, duration});
    ++durations.back().count;
    totalDuration += duration;
  }
  // The last sample ends at `end` when it is only a short frame (the encoder's last).
  void endAt(std::uint64_t end) {
    // If `end` falls at or before the start of the last sample, more than that sample would have
    // to go, so the table stays as it is. The subtraction gives the last sample's start: with 48
    // samples of 1024 that is 48128, and an end of 49024 leaves it 896.
    if (sizes.empty() || end <= totalDuration - durations.back().duration) return;
    const std::uint64_t last = end - (totalDuration - durations.back().duration);
    if (last > 2 * static_cast<std::uint64_t>(std::max<std::uint32_t>(durations.back().duration, 1024)))
      return;
    totalDuration -= durations.back().duration;
    // The sample is taken out and added again, so that the run-length list and the total stay in
    // step. A run that drops to 0 is removed, as it would otherwise be written as an empty entry.
    if (--durations.back().count == 0) durations.pop_back();
    const std::uint32_t size = sizes.back();
    sizes.pop_back();
    add(size, static_cast<std::uint32_t>(last));
  }
};

// Negative, so the ret < 0 checks catch it like an error, yet distinct enough for undo() to tell
// it apart and leave the file untouched.
constexpr int kKilledByTest = std::numeric_limits<int>::min();
// Read at each top-level box: its header, and the whole of a fragment's header box (moof) as
// this writer makes them.
constexpr std::size_t kHeadRead = 1024;

// Serves a single run(): scan() sets the file's end, the old index and the table, buildIndex()
// reads them, and undo() relies on the same saved values. It neither opens nor closes the
// descriptor.
class InPlaceFinish {
 public:
  InPlaceFinish(int fd, const std::filesystem::path& path, int sampleRate, std::int64_t priming,
                std::int64_t totalFrames, int* endSynced)
      : fd_(fd),
        path_(path),
        sampleRate_(sampleRate),
        priming_(priming),
        totalFrames_(totalFrames),
        endSynced_(endSynced) {}

  std::optional<Error> run() {
    // About one sample per AAC frame and one chunk per second: the tables grow only once.
    table_.sizes.reserve(static_cast<std::size_t>((priming_ + totalFrames_) / 1024 + 2));
    // The sample rate must be above zero because of this division.
    table_.chunks.reserve(static_cast<std::size_t>(totalFrames_ / sampleRate_ + 2));
    if (auto failed = scan()) return failed;
    // The end in the media's own time, where the encoder's priming comes before the real frames:
    // 1024 of priming and 48000 frames end at 49024.
    const std::uint64_t end = static_cast<std::uint64_t>(priming_ + totalFrames_);
    // The index is written only if it holds every frame that was written.
    if (table_.totalDuration < end || table_.chunks.empty())
      return fail(AVERROR_INVALIDDATA, "finding every written frame in the recording");
    table_.endAt(end);
    const Bytes index = buildIndex();

    // Up to the switch, a failure leaves the fragmented file as it was.
    if (const int ret = write(index, fileEnd_); ret < 0) return undo(ret, "writing the index");
    // The new index must be on the disk before the old one is hidden. In the other order a power
    // cut could leave a file with no usable index.
    if (const int ret = sync(); ret < 0) {
      // The caller reads three states from this: 0 when the sync was not reached, the negative
      // error when it failed, and 1 when it succeeded. A simulated kill leaves the 0.
      if (ret != kKilledByTest) *endSynced_ = ret;
      return undo(ret, "writing the index");
    }
    *endSynced_ = 1;
    // The switch: everything from the first index up to the new one becomes one media data box,
    // which holds the audio where it lies (and the old headers, which nothing reads any more).
    BoxWriter media;
    const std::uint64_t mediaSize = fileEnd_ - firstIndex_.offset;
    // The size counts the header itself. Past 32 bits the header grows to 16 bytes, which still
    // fits over the old index because scan() refuses one smaller than 16.
    if (mediaSize <= std::numeric_limits<std::uint32_t>::max()) {
      media.put(mediaSize, 4);
      media.put(fourcc("mdat"), 4);
    } else {
      media.put(1, 4);
      media.put(fourcc("mdat"), 4);
      media.put(mediaSize, 8);
    }
    // The step that makes the file plain. It changes only the first 8 or 16 bytes of the old
    // index, and undo() can put those back from the copy in memory.
    if (const int ret = write(media.bytes, firstIndex_.offset); ret < 0)
      return undo(ret, "switching to the index");
    // The file is plain from here on, on the disk or not: a failed sync changes nothing.
    (void)sync();
    return std::nullopt;
  }

 private:
  Error fail(int code, const std::string& step) const {
    return error(code, "Could not make " + quoted(path_) + " a plain file: " + step);
  }

  // Fills `bytes` from the file at `offset`; false with the AVERROR in `code` when it cannot.
  bool readInto(std::span<std::uint8_t> bytes, std::uint64_t offset, int* code) const {
    // pread may return fewer bytes than asked, hence the loop. A return of 0 means that the file
    // ended early, which counts as invalid data since errno says nothing then.
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t got =
          ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        *code = got < 0 ? AVERROR(errno) : AVERROR_INVALIDDATA;
        return false;
      }
      done += static_cast<std::size_t>(got);
    }
    return true;
  }

  // Finds the first index and reads each fragment's header as it comes. One read covers a
  // fragment's header and the header of its media data after it: one read per fragment.
  std::optional<Error> scan() {
    // This moves the descriptor's offset, which does no harm here because the reads and writes
    // below name their own positions.
    const off_t size = ::lseek(fd_, 0, SEEK_END);
    if (size < 0) return fail(AVERROR(errno), "reading the recording");
    fileEnd_ = static_cast<std::uint64_t>(size);
    int code = 0;
    Bytes window(kHeadRead);
    std::uint64_t windowAt = 0;
    std::uint64_t windowSize = 0;
    for (std::uint64_t at = 0; at < fileEnd_;) {
      // The box's header, and a fragment's whole header box, from the window or a new read.
      auto inWindow = [&](std::uint64_t bytes) {
        return at >= windowAt && at + bytes <= windowAt + windowSize;
      };
      // The longest header is 16 bytes; near the end of the file fewer may be left. If a read at
      // 5000 fetches 1024 bytes and the fragment's header box is 400 long, the next header at 5400
      // is already in the window and needs no read.
      if (!inWindow(std::min<std::uint64_t>(16, fileEnd_ - at))) {
        windowAt = at;
        windowSize = std::min<std::uint64_t>(kHeadRead, fileEnd_ - at);
        if (!readInto(std::span(window).first(windowSize), at, &code))
          return fail(code, "reading the recording's layout");
      }
      const auto here =
          std::span<const std::uint8_t>(window).subspan(at - windowAt, windowAt + windowSize - at);
      const auto box = parseHeader(here, at, fileEnd_);
      if (!box) return fail(AVERROR_INVALIDDATA, "reading the recording's layout");
      // Only the first index counts; a later one is stepped over like an unknown box. The defaults
      // are read at once because the fragments after it depend on them.
      if (box->type == fourcc("moov") && firstIndex_.size == 0) {
        firstIndex_ = *box;
        firstIndexBytes_.resize(box->size);
        if (!readInto(firstIndexBytes_, at, &code)) return fail(code, "reading the recording's index");
        if (auto failed = readTrackDefaults()) return failed;
      } else if (box->type == fourcc("moof")) {
        if (firstIndex_.size == 0) return fail(AVERROR_INVALIDDATA, "finding the recording's index");
        Bytes whole;
        // A header box that reaches beyond the window is read whole into its own buffer. Otherwise
        // `whole` stays empty and the window's bytes are used without a copy.
        if (!inWindow(box->size)) {
          whole.resize(box->size);
          if (!readInto(whole, at, &code)) return fail(code, "reading a fragment's header");
        }
        const std::span<const std::uint8_t> moof = whole.empty() ? here.first(box->size) : whole;
        // The box is rebased to 0 to match the span, so its place in the file is passed
        // separately: data offsets may count from there.
        if (!readFragment(moof, Box{0, box->size, box->header, box->type}, at))
          return fail(AVERROR_INVALIDDATA, "reading a fragment's header");
      }
      at = box->end();
    }
    // Also catches a file without an index, whose size is still 0. The 16 bytes are what the
    // switch may overwrite and what undo() writes back.
    if (firstIndex_.size < 16) return fail(AVERROR_INVALIDDATA, "finding the recording's index");
    return std::nullopt;
  }

  // Insists on exactly one track, since the sample table has no way to tell tracks apart.
  std::optional<Error> readTrackDefaults() {
    const std::span<const std::uint8_t> bytes = firstIndexBytes_;
    const auto top = children(bytes, firstIndexInItsBytes());
    const Box* trak = find(top, fourcc("trak"));
    const Box* mvex = find(top, fourcc("mvex"));
    if (trak == nullptr || mvex == nullptr || std::count_if(top.begin(), top.end(), [](const Box& box) {
                                                return box.type == fourcc("trak");
                                              }) != 1) {
      return fail(AVERROR_INVALIDDATA, "finding the recording's one track");
    }
    const auto extends =
        children(bytes.subspan(mvex->offset, mvex->size), Box{0, mvex->size, mvex->header, 0});
    const Box* trex = find(extends, fourcc("trex"));
    // 32 is an 8-byte header, 4 bytes of version and flags, and five 4-byte fields.
    if (trex == nullptr || trex->size < 32) return fail(AVERROR_INVALIDDATA, "reading the track's defaults");
    // The inner offset counts from the start of mvex, so both are added. With mvex at 500 and trex
    // 8 bytes into it, the contents start at 516, the track ID is at 520, the duration at 528 and
    // the size at 532.
    const std::uint64_t at = mvex->offset + trex->offset + trex->header;
    trackId_ = static_cast<std::uint32_t>(readBigEndian(bytes, at + 4, 4));
    defaultDuration_ = static_cast<std::uint32_t>(readBigEndian(bytes, at + 12, 4));
    defaultSize_ = static_cast<std::uint32_t>(readBigEndian(bytes, at + 16, 4));
    return std::nullopt;
  }

  // Adds the fragment's runs to the table. False means a damaged box or another track's ID, and
  // scan() then gives up on the whole file, because a skipped run would leave a gap in the index.
  bool readFragment(std::span<const std::uint8_t> bytes, const Box& moof, std::uint64_t moofOffset) {
    for (const Box& traf : children(bytes, moof)) {
      if (traf.type != fourcc("traf")) continue;
      const auto parts = children(bytes.subspan(traf.offset, traf.size), Box{0, traf.size, traf.header, 0});
      const Box* tfhd = find(parts, fourcc("tfhd"));
      if (tfhd == nullptr || tfhd->size < 16) return false;
      std::uint64_t at = traf.offset + tfhd->payload();
      const std::uint64_t tfhdEnd = traf.offset + tfhd->end();
      const auto flags = static_cast<std::uint32_t>(readBigEndian(bytes, at, 4) & 0xffffff);
      if (readBigEndian(bytes, at + 4, 4) != trackId_) return false;
      at += 8;
      // Reads an optional field if its flag is set, and only then moves on. The fields have a
      // fixed order in the file, so the calls below must keep it, even for a value that nobody
      // uses.
      auto field = [&](std::uint32_t flag, std::size_t width, std::uint64_t otherwise) {
        if ((flags & flag) == 0) return otherwise;
        if (at + width > tfhdEnd) return otherwise;
        const std::uint64_t value = readBigEndian(bytes, at, width);
        at += width;
        return value;
      };
      const std::uint64_t base = field(0x1, 8, moofOffset);
      // Carried from run to run: a run without an offset of its own begins where the one before it
      // ended.
      std::uint64_t next = base;
      (void)field(0x2, 4, 0);  // sample description index
      const auto duration = static_cast<std::uint32_t>(field(0x8, 4, defaultDuration_));
      const auto size = static_cast<std::uint32_t>(field(0x10, 4, defaultSize_));
      for (const Box& trun : parts) {
        if (trun.type != fourcc("trun")) continue;
        if (!readRun(bytes.subspan(traf.offset + trun.offset, trun.size), trun, duration, size, base, &next))
          return false;
      }
    }
    return true;
  }

  // Fills in what the run leaves out from the defaults, and leaves *dataOffset just past the run's
  // last sample for the next run.
  bool readRun(std::span<const std::uint8_t> bytes, const Box& trun, std::uint32_t defaultDuration,
               std::uint32_t defaultSize, std::uint64_t base, std::uint64_t* dataOffset) {
    std::uint64_t at = trun.header;
    if (at + 8 > trun.size) return false;
    const auto flags = static_cast<std::uint32_t>(readBigEndian(bytes, at, 4) & 0xffffff);
    const auto count = static_cast<std::uint32_t>(readBigEndian(bytes, at + 4, 4));
    at += 8;
    // The offset is signed and relative to `base`, so it is widened with its sign before the
    // addition. A base of 5000 and an offset of 408 put the data at 5408.
    if ((flags & 0x1) != 0) {
      *dataOffset = base + static_cast<std::uint64_t>(static_cast<std::int64_t>(
                               static_cast<std::int32_t>(readBigEndian(bytes, at, 4))));
      at += 4;
    }
    if ((flags & 0x4) != 0) at += 4;  // first sample's flags
    // Each of the four flags adds one 4-byte field to every sample. Flags 0x300 mean a duration
    // and a size, so 43 samples need 8 * 43 = 344 bytes. The arithmetic is 64-bit, so a huge count
    // cannot wrap past the check below.
    const std::uint64_t perSample =
        4 * static_cast<std::uint64_t>(((flags & 0x100) != 0) + ((flags & 0x200) != 0) +
                                       ((flags & 0x400) != 0) + ((flags & 0x800) != 0));
    if (at + perSample * count > trun.size) return false;
    // An empty run gets no chunk, since a chunk entry in the index must hold samples.
    if (count == 0) return true;
    table_.chunks.push_back({*dataOffset, count});
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint32_t duration = defaultDuration;
      std::uint32_t size = defaultSize;
      // Steps past the field first, then reads it from 4 bytes back. This keeps the per-sample
      // fields in file order: duration, size, then the two skipped on the line after next.
      if ((flags & 0x100) != 0) duration = static_cast<std::uint32_t>(readBigEndian(bytes, (at += 4) - 4, 4));
      if ((flags & 0x200) != 0) size = static_cast<std::uint32_t>(readBigEndian(bytes, (at += 4) - 4, 4));
      at += 4 * static_cast<std::uint64_t>(((flags & 0x400) != 0) + ((flags & 0x800) != 0));
      table_.add(size, duration);
      *dataOffset += size;
    }
    // The media data must lie before the new index.
    return *dataOffset <= fileEnd_;
  }

  // The plain file's index: the first index's descriptions, with the sample tables filled in, the
  // durations set, an edit list that hides the encoder's priming and no fragment defaults.
  Bytes buildIndex() const {
    const std::span<const std::uint8_t> first = firstIndexBytes_;
    const auto top = children(first, firstIndexInItsBytes());
    // Cannot be null: readTrackDefaults() has already refused an index without a track. The
    // reference points into `top`, which must stay alive and unchanged.
    const Box& trak = *find(top, fourcc("trak"));
    BoxWriter out;
    // 4 bytes for each size, and for each chunk at most 12 in the sample-to-chunk table plus 8 for
    // a 64-bit offset.
    out.bytes.reserve(firstIndexBytes_.size() + 4 * table_.sizes.size() + 20 * table_.chunks.size() + 1024);
    const std::size_t moov = out.open(fourcc("moov"));
    const auto frames = static_cast<std::uint64_t>(totalFrames_);

    // Times in the whole movie's scale are in frames: no rounding.
    const std::size_t mvhd = out.openFull(fourcc("mvhd"), 1);
    out.put(0, 8);  // creation
    out.put(0, 8);  // modification
    out.put(static_cast<std::uint32_t>(sampleRate_), 4);
    out.put(frames, 8);
    out.put(0x00010000, 4);  // rate
    out.put(0x0100, 2);      // volume
    out.zeros(10);
    for (const std::uint32_t value : kUnityMatrix) out.put(value, 4);
    out.zeros(24);
    out.put(trackId_ + 1, 4);  // next track ID
    out.close(mvhd);

    const auto trackParts =
        children(first.subspan(trak.offset, trak.size), Box{0, trak.size, trak.header, 0});
    const std::size_t trakAt = out.open(fourcc("trak"));
    // The edit list goes right behind the track header, and an old one is dropped further down, so
    // the track ends up with a single list.
    for (const Box& part : trackParts) {
      const auto partBytes = first.subspan(trak.offset, trak.size);
      if (part.type == fourcc("tkhd")) {
        writeTrackHeader(out, partBytes.subspan(part.offset, part.size), part.header);
        const std::size_t edts = out.open(fourcc("edts"));
        const std::size_t elst = out.openFull(fourcc("elst"), 1);
        out.put(1, 4);
        out.put(frames, 8);                                // in the movie's scale
        // Playback starts this far into the media, which skips the priming, while the duration
        // above counts only the real frames.
        out.put(static_cast<std::uint64_t>(priming_), 8);  // in the media's scale
        out.put(0x00010000, 4);                            // rate 1.0
        out.close(elst);
        out.close(edts);
      } else if (part.type == fourcc("mdia")) {
        writeMedia(out, partBytes.subspan(part.offset, part.size), part);
      } else if (part.type != fourcc("edts")) {
        out.copy(partBytes, part);
      }
    }
    out.close(trakAt);
    // The fragment defaults are left out because their presence announces fragments, and a reader
    // would go on looking for them.
    for (const Box& box : top) {
      if (box.type != fourcc("mvhd") && box.type != fourcc("trak") && box.type != fourcc("mvex"))
        out.copy(first, box);
    }
    out.close(moov);
    // `bytes` is a member of a local object, so without the move the return would copy the whole
    // index.
    return std::move(out.bytes);
  }

  void writeTrackHeader(BoxWriter& out, std::span<const std::uint8_t> tkhd, std::uint32_t header) const {
    const bool longTimes = tkhd[header] == 1;
    const std::size_t flags = readBigEndian(tkhd, header, 4) & 0xffffff;
    // From the layer on: layer, alternate group, volume, matrix, width, height.
    const std::size_t rest = header + (longTimes ? 44 : 32);
    const std::size_t at = out.openFull(fourcc("tkhd"), 1, static_cast<std::uint32_t>(flags));
    out.put(0, 8);
    out.put(0, 8);
    out.put(trackId_, 4);
    out.put(0, 4);
    out.put(static_cast<std::uint64_t>(totalFrames_), 8);
    out.put(0, 8);
    // The 52 bytes are copied unchanged. A shorter box gets defaults of the same length, 4 + 2 + 2
    // + 36 + 8, so the new header's layout does not change.
    if (rest + 52 <= tkhd.size()) {
      out.bytes.insert(out.bytes.end(), tkhd.begin() + static_cast<std::ptrdiff_t>(rest),
                       tkhd.begin() + static_cast<std::ptrdiff_t>(rest + 52));
    } else {
      out.put(0, 4);
      out.put(0x0100, 2);
      out.put(0, 2);
      for (const std::uint32_t value : kUnityMatrix) out.put(value, 4);
      out.put(0, 8);
    }
    out.close(at);
  }

  // Rewrites the media header and the sample tables, and copies the other boxes as they are, also
  // those beside the tables in minf.
  void writeMedia(BoxWriter& out, std::span<const std::uint8_t> mdia, const Box& box) const {
    const std::size_t at = out.open(fourcc("mdia"));
    for (const Box& part : children(mdia, Box{0, box.size, box.header, 0})) {
      if (part.type == fourcc("mdhd")) {
        const bool longTimes = mdia[part.offset + part.header] == 1;
        // The language follows the times, the scale and the duration, and so lies at 32 with
        // 64-bit times and at 20 with 32-bit ones.
        const std::uint64_t language =
            readBigEndian(mdia, part.offset + part.header + (longTimes ? 32 : 20), 2);
        const std::size_t mdhd = out.openFull(fourcc("mdhd"), 1);
        out.put(0, 8);
        out.put(0, 8);
        out.put(static_cast<std::uint32_t>(sampleRate_), 4);
        // Includes the priming, unlike the movie's and the track's durations, because the edit
        // list cuts it from this timeline.
        out.put(table_.totalDuration, 8);
        out.put(language, 2);
        out.put(0, 2);
        out.close(mdhd);
      } else if (part.type == fourcc("minf")) {
        const auto minf = mdia.subspan(part.offset, part.size);
        const std::size_t minfAt = out.open(fourcc("minf"));
        for (const Box& inner : children(minf, Box{0, part.size, part.header, 0})) {
          if (inner.type == fourcc("stbl")) {
            writeSampleTables(out, minf.subspan(inner.offset, inner.size), inner);
          } else {
            out.copy(minf, inner);
          }
        }
        out.close(minfAt);
      } else {
        out.copy(mdia, part);
      }
    }
    out.close(at);
  }

  // Of the old tables only the sample descriptions are kept. The others are written anew from the
  // samples the scan collected.
  void writeSampleTables(BoxWriter& out, std::span<const std::uint8_t> stbl, const Box& box) const {
    const std::size_t at = out.open(fourcc("stbl"));
    const auto parts = children(stbl, Box{0, box.size, box.header, 0});
    if (const Box* stsd = find(parts, fourcc("stsd"))) out.copy(stbl, *stsd);

    const std::size_t stts = out.openFull(fourcc("stts"), 0);
    out.put(table_.durations.size(), 4);
    for (const auto& run : table_.durations) {
      out.put(run.count, 4);
      out.put(run.duration, 4);
    }
    out.close(stts);

    const std::size_t stsc = out.openFull(fourcc("stsc"), 0);
    const std::size_t entries = out.bytes.size();
    // The number of entries is known only after the loop, so its place is held here and filled in
    // afterwards.
    out.put(0, 4);
    std::uint32_t count = 0;
    for (std::size_t chunk = 0; chunk < table_.chunks.size(); ++chunk) {
      // An entry holds until the next one, so only a change is written. Chunks of 43, 43 and 20
      // samples give two entries: from chunk 1 on 43, from chunk 3 on 20. Chunk numbers start at
      // 1.
      if (chunk > 0 && table_.chunks[chunk].samples == table_.chunks[chunk - 1].samples) continue;
      out.put(chunk + 1, 4);
      out.put(table_.chunks[chunk].samples, 4);
      out.put(1, 4);  // sample description
      ++count;
    }
    for (std::size_t i = 0; i < 4; ++i)
      out.bytes[entries + i] = static_cast<std::uint8_t>(count >> (24 - 8 * i));
    out.close(stsc);

    const std::size_t stsz = out.openFull(fourcc("stsz"), 0);
    out.put(0, 4);  // sizes differ
    out.put(table_.sizes.size(), 4);
    for (const std::uint32_t size : table_.sizes) out.put(size, 4);
    out.close(stsz);

    // One table has one width, chosen by the last chunk's offset. run() has refused an empty chunk
    // list, so back() is valid.
    const bool longOffsets = table_.chunks.back().offset > std::numeric_limits<std::uint32_t>::max();
    const std::size_t stco = out.openFull(longOffsets ? fourcc("co64") : fourcc("stco"), 0);
    out.put(table_.chunks.size(), 4);
    // The offsets are positions in the file and are still right after the finish, because the
    // media data does not move.
    for (const auto& chunk : table_.chunks) out.put(chunk.offset, longOffsets ? 8 : 4);
    out.close(stco);
    out.close(at);
  }

  // One write of the finish; a test may stop the finish there or fail it.
  int write(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    // The index is write 0 and the switch is write 1.
    const int number = writes_++;
    const auto fault = testing::finishFault.load();
    // Once killed, this object neither writes nor syncs again, as if the process had died here.
    // kFail, in contrast, spoils a single write and lets undo() run.
    if (killed_ || (fault == testing::FinishFault::kKill && number >= testing::finishFaultWrite)) {
      killed_ = true;
      return kKilledByTest;
    }
    if (fault == testing::FinishFault::kFail && number == testing::finishFaultWrite) return AVERROR(EIO);
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t put =
          ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return AVERROR(errno);
      done += static_cast<std::size_t>(put);
    }
    return 0;
  }

  // fdatasync also flushes the file's new length, which is needed to find the appended index
  // again.
  int sync() const { return killed_ ? kKilledByTest : (::fdatasync(fd_) == 0 ? 0 : AVERROR(errno)); }

  // Back to the fragmented file: the first index's header as it was, nothing after the fragments.
  Error undo(int code, const std::string& step) {
    // A killed process could not clean up, so the file stays just as the kill left it.
    if (code == kKilledByTest) return fail(AVERROR_EXIT, step);
    // The header comes back before the tail is cut: in the other order a failure in between could
    // leave a file with no index at all. After a failure before the switch, this writes the same
    // bytes over themselves.
    const bool restored =
        ::pwrite(fd_, firstIndexBytes_.data(), 16, static_cast<off_t>(firstIndex_.offset)) == 16 &&
        ::ftruncate(fd_, static_cast<off_t>(fileEnd_)) == 0 && ::fdatasync(fd_) == 0;
    return fail(code, restored ? step : step + " (and the fragmented file could not be restored)");
  }

  // The index's position in the file does not apply to its copy in memory, which starts at 0.
  Box firstIndexInItsBytes() const { return Box{0, firstIndex_.size, firstIndex_.header, firstIndex_.type}; }

  const int fd_;
  // A reference, so the caller's path must outlive this object.
  const std::filesystem::path& path_;
  const int sampleRate_;
  const std::int64_t priming_;
  const std::int64_t totalFrames_;
  int* const endSynced_;

  // The file's length as scan() found it: the new index starts here, sample data may not reach
  // beyond it, and undo() cuts the file back to it.
  std::uint64_t fileEnd_ = 0;
  Box firstIndex_;  // in the file
  // Kept until the end, both as the source of the new index and as the bytes undo() restores.
  Bytes firstIndexBytes_;
  std::uint32_t trackId_ = 0;
  std::uint32_t defaultDuration_ = 0;
  std::uint32_t defaultSize_ = 0;
  SampleTable table_;
  int writes_ = 0;
  bool killed_ = false;
};

}  // namespace

// `endSynced` must not be null, as it is written even when the finish fails at once. `priming` and
// `totalFrames` are counted in frames at `sampleRate`.
std::optional<Error> finishInPlace(int fd, const std::filesystem::path& path, int sampleRate,
                                   std::int64_t priming, std::int64_t totalFrames, int* endSynced) {
  *endSynced = 0;
  return InPlaceFinish(fd, path, sampleRate, priming, totalFrames, endSynced).run();
}

}  // namespace platform::av
