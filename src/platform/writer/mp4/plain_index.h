// The plain file's index (moov), for the in-place finish (plain_file.h): the fragmented file's
// first index with each track's sample tables filled in from the fragments, the durations set, an
// edit list per track that hides its encoder's priming, and no fragment defaults. Internal to the
// platform layer.
//
// Thread contract: none of its own; no shared state.
#pragma once

#include <cstdint>
#include <span>

#include "platform/writer/mp4/boxes.h"
#include "platform/writer/mp4/fragment_scan.h"

namespace platform::av {

// A track's length: `totalFrames` frames at `sampleRate` after `priming` frames of encoder delay.
struct TrackTiming {
  int sampleRate = 0;
  std::int64_t priming = 0;
  std::int64_t totalFrames = 0;
};

// The index of the tracks laid out as `layout` says (a complete scan: each track with at least one
// chunk), one timing per track in the layout's order. The movie's time scale is the first track's
// rate; its duration the longest track's.
Bytes buildPlainIndex(const FragmentedLayout& layout, std::span<const TrackTiming> tracks);
// The index of a recording of one track.
Bytes buildPlainIndex(const FragmentedLayout& layout, int sampleRate, std::int64_t priming,
                      std::int64_t totalFrames);

}  // namespace platform::av
