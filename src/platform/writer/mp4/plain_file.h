// The final form of a recording, made where it lies, without copying the audio: the complete
// index (moov) is appended to the fragmented MPEG-4 file, pointing into the fragments' media data,
// and then one write turns the empty first index into the header of a single media data box
// (mdat) that spans the fragments, old headers and all, up to the new index. Readers see the
// file type, the audio and the index: no fragment is left. Internal to the platform layer; called
// by the writer only, on the thread that finishes the file.
//
// Each write leaves a file that plays, so a kill at any moment does too: before the switch it is
// the fragmented file (readers skip a second index), after it the plain one. The index is synced
// before the switch, so that a power loss leaves one of the two as well.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "platform/error.h"
#include "platform/writer/mp4/fragment_scan.h"
#include "platform/writer/mp4/plain_index.h"
#include "platform/writer/writable_file.h"

namespace platform::av {

// Makes the complete fragmented `file` a plain one; `scanned` is what the writer's scans read of it
// so far (the finish reads the rest). Each track starts with its timing's priming frames of encoder
// delay, which an edit list hides, and holds its totalFrames frames after them; one timing per track
// of `scanned`, in its order. None on success; otherwise the reason, with the file fragmented as it
// was.
// What was written before is synced together with the index: `endSynced` says 1 once it was, the
// sync's AVERROR if it failed (the audio may not be on the disk), and 0 if the finish ended before.
std::optional<Error> finishInPlace(WritableFile& file, const std::filesystem::path& path,
                                   FragmentedLayout scanned, std::span<const TrackTiming> tracks,
                                   int* endSynced);

}  // namespace platform::av
