// Reads a fragmented MPEG-4 recording as the writer makes it, for the in-place finish
// (plain_file.h): where its first index (moov) lies and what it holds, its tracks' defaults, and
// the samples its fragments (moof) lay out for each track. The writer scans each fragment as it
// is written, while its pages are still in memory; the finish then reads only the last ones.
// Internal to the platform layer.
//
// Thread contract: on the thread that writes or finishes the file, which writes nothing to it
// while a scan runs.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/writer/mp4/boxes.h"
#include "platform/writer/writable_file.h"

namespace platform::av {

// The in-place finish's error: `step`, then FFmpeg's text for `code`.
Error plainFileError(const std::filesystem::path& path, int code, const std::string& step);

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
  // An AAC frame takes at most 768 bytes per channel: two bytes hold its size. A deque grows
  // without copying an hour's table, and without a doubled one's spare room.
  std::deque<std::uint16_t> sizes;
  std::vector<Durations> durations;  // run-length, as the index keeps them
  std::vector<Chunk> chunks;
  std::uint64_t totalDuration = 0;

  void add(std::uint32_t size, std::uint32_t duration);
  // The last sample ends at `end` when it is only a short frame (the encoder's last).
  void endAt(std::uint64_t end);
};

// One track's defaults and samples.
struct TrackLayout {
  std::uint32_t trackId = 0;
  std::uint32_t defaultDuration = 0;
  std::uint32_t defaultSize = 0;
  SampleTable table;
};

// What the scan found. The first track's layout is the object's own, so that a recording of one
// track reads as it always did; the tracks after it are laterTracks.
struct FragmentedLayout : TrackLayout {
  // A layout for a recording of `tracks` tracks (at least one), before its first scan.
  static FragmentedLayout ofTracks(std::size_t tracks);

  std::uint64_t fileEnd = 0;  // where the last scan ended; the next one goes on from there
  Box firstIndex;             // in the file
  Bytes firstIndexBytes;
  // As many as the recording has beyond the first: the scan refuses an index of another count.
  std::vector<TrackLayout> laterTracks;

  std::size_t trackCount() const { return 1 + laterTracks.size(); }
  TrackLayout& track(std::size_t index) { return index == 0 ? *this : laterTracks[index - 1]; }
  const TrackLayout& track(std::size_t index) const { return index == 0 ? *this : laterTracks[index - 1]; }
  // The first index as a box of firstIndexBytes.
  Box firstIndexInItsBytes() const { return Box{0, firstIndex.size, firstIndex.header, firstIndex.type}; }
};

// Adds to `layout` what `file` holds beyond its fileEnd, up to the file's end now. None on success;
// otherwise the reason, as plainFileError for `path`, and `layout` is to be dropped.
std::optional<Error> scanFragments(WritableFile& file, const std::filesystem::path& path,
                                   FragmentedLayout* layout);

}  // namespace platform::av
