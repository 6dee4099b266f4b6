// Reads a fragmented MPEG-4 recording as the writer makes it, for the in-place finish
// (av_plain_file.h): where its first index (moov) lies and what it holds, its one track's
// defaults, and the samples its fragments (moof) lay out. Internal to the platform layer.
//
// Thread contract: on the thread that finishes the file, which uses the descriptor for nothing
// else meanwhile (the scan moves its offset).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/av_mp4_boxes.h"
#include "platform/error.h"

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
  std::vector<std::uint32_t> sizes;
  std::vector<Durations> durations;  // run-length, as the index keeps them
  std::vector<Chunk> chunks;
  std::uint64_t totalDuration = 0;

  void add(std::uint32_t size, std::uint32_t duration);
  // The last sample ends at `end` when it is only a short frame (the encoder's last).
  void endAt(std::uint64_t end);
};

// What the scan found.
struct FragmentedLayout {
  std::uint64_t fileEnd = 0;
  Box firstIndex;  // in the file
  Bytes firstIndexBytes;
  std::uint32_t trackId = 0;
  std::uint32_t defaultDuration = 0;
  std::uint32_t defaultSize = 0;
  SampleTable table;

  // The first index as a box of firstIndexBytes.
  Box firstIndexInItsBytes() const { return Box{0, firstIndex.size, firstIndex.header, firstIndex.type}; }
};

// Fills `layout` from the file at `fd` (its table may have room reserved already). None on success;
// otherwise the reason, as plainFileError for `path`.
std::optional<Error> scanFragments(int fd, const std::filesystem::path& path, FragmentedLayout* layout);

}  // namespace platform::av
