// The plain file's index (moov), for the in-place finish (plain_file.h): the fragmented file's
// first index with its sample tables filled in from the fragments, the durations set, an edit
// list that hides the encoder's priming, and no fragment defaults. Internal to the platform layer.
//
// Thread contract: none of its own; no shared state.
#pragma once

#include <cstdint>

#include "platform/writer/mp4/boxes.h"
#include "platform/writer/mp4/fragment_scan.h"

namespace platform::av {

// The index of a track of `totalFrames` frames at `sampleRate` after `priming` frames of encoder
// delay, laid out as `layout` says (a complete scan: a track, and at least one chunk).
Bytes buildPlainIndex(const FragmentedLayout& layout, int sampleRate, std::int64_t priming,
                      std::int64_t totalFrames);

}  // namespace platform::av
