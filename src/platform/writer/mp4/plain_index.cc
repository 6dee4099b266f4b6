/*
 * Builds the finished file's moov from two sources: the first index gives the descriptions of the
 * tracks, and the scanned tables give the lengths, sizes and places of the samples. It goes down
 * from moov through trak, mdia and minf to stbl, writes anew the boxes that depend on the samples,
 * and copies most others. Tracks, timings and tables are paired by position, so they must share
 * one order. At least one timing is needed, and a chunk in each track written; finishInPlace makes
 * sure of both before it calls.
 */
#include "platform/writer/mp4/plain_index.h"

#include <algorithm>
#include <limits>
#include <span>

namespace platform::av {
namespace {

// Fixed-point numbers: 0x00010000 is 1.0 with 16 fraction bits, 0x40000000 is 1.0 with 30.
constexpr std::uint32_t kUnityMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

class PlainIndex {
 public:
  PlainIndex(const FragmentedLayout& layout, std::span<const TrackTiming> tracks)
      : layout_(layout), tracks_(tracks), movieRate_(tracks.front().sampleRate) {}

  Bytes build() const {
    const std::span<const std::uint8_t> first = layout_.firstIndexBytes;
    const auto top = children(first, layout_.firstIndexInItsBytes());
    BoxWriter out;
    std::size_t tableBytes = 0;
    std::uint64_t movieFrames = 0;
    std::uint32_t lastTrackId = 0;
    for (std::size_t i = 0; i < tracks_.size(); ++i) {
      const SampleTable& table = layout_.track(i).table;
      // Four bytes in stsz for each sample; for each chunk at most 12 in stsc and 8 in co64. This
      // only sizes the reserve, and the vector still grows if it falls short.
      tableBytes += 4 * table.sizes.size() + 20 * table.chunks.size();
      // The movie lasts as long as its longest track.
      movieFrames = std::max(movieFrames, inMovieScale(i));
      lastTrackId = std::max(lastTrackId, layout_.track(i).trackId);
    }
    out.bytes.reserve(layout_.firstIndexBytes.size() + tableBytes + 1024);
    const std::size_t moov = out.open(fourcc("moov"));

    // Times in the whole movie's scale are in the first track's frames: no rounding for it.
    const std::size_t mvhd = out.openFull(fourcc("mvhd"), 1);
    out.put(0, 8);  // creation
    out.put(0, 8);  // modification
    out.put(static_cast<std::uint32_t>(movieRate_), 4);
    out.put(movieFrames, 8);
    out.put(0x00010000, 4);  // rate
    out.put(0x0100, 2);      // volume
    out.zeros(10);
    for (const std::uint32_t value : kUnityMatrix) out.put(value, 4);
    out.zeros(24);
    out.put(lastTrackId + 1, 4);  // next track ID
    out.close(mvhd);

    // The tracks in the order of the first index, which is the layout's.
    std::size_t track = 0;
    for (const Box& box : top) {
      if (box.type == fourcc("trak") && track < tracks_.size()) writeTrack(out, first, box, track++);
    }
    // mvhd and the tracks are written above. mvex is left out because it announces fragments,
    // which the finished file no longer has.
    for (const Box& box : top) {
      if (box.type != fourcc("mvhd") && box.type != fourcc("trak") && box.type != fourcc("mvex"))
        out.copy(first, box);
    }
    out.close(moov);
    // `bytes` is a member, so without the move the return would copy the whole index.
    return std::move(out.bytes);
  }

 private:
  // Track `track`'s frames after its priming, in the movie's scale.
  std::uint64_t inMovieScale(std::size_t track) const {
    const auto frames = static_cast<std::uint64_t>(tracks_[track].totalFrames);
    const auto rate = static_cast<std::uint64_t>(tracks_[track].sampleRate);
    if (rate == static_cast<std::uint64_t>(movieRate_)) return frames;
    // Half the rate is added to round to the nearest frame: 48001 frames at 48000 in a movie of
    // 44100 are 44100.92, which gives 44101 where plain division would give 44100.
    return (frames * static_cast<std::uint64_t>(movieRate_) + rate / 2) / rate;
  }

  void writeTrack(BoxWriter& out, std::span<const std::uint8_t> first, const Box& trak,
                  std::size_t track) const {
    const auto trackParts =
        children(first.subspan(trak.offset, trak.size), Box{0, trak.size, trak.header, 0});
    // The parts' offsets count from the start of this trak, so they index these bytes and not the
    // whole first index.
    const auto partBytes = first.subspan(trak.offset, trak.size);
    const std::size_t trakAt = out.open(fourcc("trak"));
    for (const Box& part : trackParts) {
      if (part.type == fourcc("tkhd")) {
        writeTrackHeader(out, partBytes.subspan(part.offset, part.size), part.header, track);
        // The edit list goes right after the track header, and an edts from the first index is not
        // copied, so that the track does not get two. With priming 1024 and 48000 frames at the
        // movie's rate, its one entry plays 48000 from media time 1024.
        const std::size_t edts = out.open(fourcc("edts"));
        const std::size_t elst = out.openFull(fourcc("elst"), 1);
        out.put(1, 4);
        out.put(inMovieScale(track), 8);                                 // in the movie's scale
        out.put(static_cast<std::uint64_t>(tracks_[track].priming), 8);  // in the media's scale
        out.put(0x00010000, 4);                                          // rate 1.0
        out.close(elst);
        out.close(edts);
      } else if (part.type == fourcc("mdia")) {
        writeMedia(out, partBytes.subspan(part.offset, part.size), part, track);
      } else if (part.type != fourcc("edts")) {
        out.copy(partBytes, part);
      }
    }
    out.close(trakAt);
  }

  // Writes version 1 whichever version the first index used, with the new duration, and keeps the
  // flags and the fields from the layer on.
  void writeTrackHeader(BoxWriter& out, std::span<const std::uint8_t> tkhd, std::uint32_t header,
                        std::size_t track) const {
    const bool longTimes = tkhd[header] == 1;
    const std::size_t flags = readBigEndian(tkhd, header, 4) & 0xffffff;
    // From the layer on: layer, alternate group, volume, matrix, width, height.
    const std::size_t rest = header + (longTimes ? 44 : 32);
    const std::size_t at = out.openFull(fourcc("tkhd"), 1, static_cast<std::uint32_t>(flags));
    out.put(0, 8);
    out.put(0, 8);
    out.put(layout_.track(track).trackId, 4);
    out.put(0, 4);
    out.put(inMovieScale(track), 8);
    out.put(0, 8);
    // The kept part is 52 bytes: 8 up to the matrix, 36 of matrix, 8 of width and height. If the
    // old box is too short for it, the same 52 bytes are written with default values.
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

  void writeMedia(BoxWriter& out, std::span<const std::uint8_t> mdia, const Box& box,
                  std::size_t track) const {
    const std::size_t at = out.open(fourcc("mdia"));
    for (const Box& part : children(mdia, Box{0, box.size, box.header, 0})) {
      if (part.type == fourcc("mdhd")) {
        // The version decides where the language stands: after 4 + 8 + 8 + 4 + 8 = 32 bytes in
        // version 1, after 20 in version 0.
        const bool longTimes = mdia[part.offset + part.header] == 1;
        const std::uint64_t language =
            readBigEndian(mdia, part.offset + part.header + (longTimes ? 32 : 20), 2);
        const std::size_t mdhd = out.openFull(fourcc("mdhd"), 1);
        out.put(0, 8);
        out.put(0, 8);
        out.put(static_cast<std::uint32_t>(tracks_[track].sampleRate), 4);
        // Unlike the track header's, this duration includes the priming and is in the track's own
        // rate.
        out.put(layout_.track(track).table.totalDuration, 8);
        out.put(language, 2);
        out.put(0, 2);
        out.close(mdhd);
      } else if (part.type == fourcc("minf")) {
        const auto minf = mdia.subspan(part.offset, part.size);
        const std::size_t minfAt = out.open(fourcc("minf"));
        for (const Box& inner : children(minf, Box{0, part.size, part.header, 0})) {
          if (inner.type == fourcc("stbl")) {
            writeSampleTables(out, minf.subspan(inner.offset, inner.size), inner, layout_.track(track).table);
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

  void writeSampleTables(BoxWriter& out, std::span<const std::uint8_t> stbl, const Box& box,
                         const SampleTable& table) const {
    const std::size_t at = out.open(fourcc("stbl"));
    const auto parts = children(stbl, Box{0, box.size, box.header, 0});
    // Only the sample description is kept from the old stbl; the tables that follow are made anew
    // from the scan.
    if (const Box* stsd = find(parts, fourcc("stsd"))) out.copy(stbl, *stsd);

    const std::size_t stts = out.openFull(fourcc("stts"), 0);
    out.put(table.durations.size(), 4);
    for (const auto& run : table.durations) {
      out.put(run.count, 4);
      out.put(run.duration, 4);
    }
    out.close(stts);

    const std::size_t stsc = out.openFull(fourcc("stsc"), 0);
    const std::size_t entries = out.bytes.size();
    // Holds the place of the entry count, which is known only after the loop and is filled in
    // then.
    out.put(0, 4);
    std::uint32_t count = 0;
    for (std::size_t chunk = 0; chunk < table.chunks.size(); ++chunk) {
      // An entry stands for all chunks up to the next entry's. Chunks of 43, 43 and 20 samples
      // give two entries, (1, 43) and (3, 20), with chunks numbered from 1.
      if (chunk > 0 && table.chunks[chunk].samples == table.chunks[chunk - 1].samples) continue;
      out.put(chunk + 1, 4);
      out.put(table.chunks[chunk].samples, 4);
      out.put(1, 4);  // sample description
      ++count;
    }
    for (std::size_t i = 0; i < 4; ++i)
      out.bytes[entries + i] = static_cast<std::uint8_t>(count >> (24 - 8 * i));
    out.close(stsc);

    const std::size_t stsz = out.openFull(fourcc("stsz"), 0);
    out.put(0, 4);  // sizes differ
    out.put(table.sizes.size(), 4);
    for (const std::uint32_t size : table.sizes) out.put(size, 4);
    out.close(stsz);

    // One width serves all chunks, and the last one's offset picks it, which relies on chunks
    // lying in rising order. An offset of 4294967295 still fits stco; one more needs co64. An
    // empty list must not get here.
    const bool longOffsets = table.chunks.back().offset > std::numeric_limits<std::uint32_t>::max();
    const std::size_t stco = out.openFull(longOffsets ? fourcc("co64") : fourcc("stco"), 0);
    out.put(table.chunks.size(), 4);
    for (const auto& chunk : table.chunks) out.put(chunk.offset, longOffsets ? 8 : 4);
    out.close(stco);
    out.close(at);
  }

  const FragmentedLayout& layout_;
  const std::span<const TrackTiming> tracks_;
  const int movieRate_;
};

}  // namespace

Bytes buildPlainIndex(const FragmentedLayout& layout, std::span<const TrackTiming> tracks) {
  return PlainIndex(layout, tracks).build();
}

Bytes buildPlainIndex(const FragmentedLayout& layout, int sampleRate, std::int64_t priming,
                      std::int64_t totalFrames) {
  const TrackTiming track{sampleRate, priming, totalFrames};
  // The span points at the local `track`, which is enough because the index is complete before
  // this returns.
  return buildPlainIndex(layout, std::span(&track, 1));
}

}  // namespace platform::av
