// The final form of a recording, made where it lies, without copying the audio: the complete
// index (moov) is appended to the fragmented MPEG-4 file, then the fragments' headers and the empty
// first index become free boxes of the same sizes, and the index points into the existing media
// data. Internal to the platform layer; called by the writer only, on the thread that finishes
// the file.
//
// Every single write leaves a file that plays, so a kill at any moment does too: up to the
// switch it is the fragmented file (readers skip a second index), and the switch is one write
// that turns the first index into a free box spanning every fragment up to the new index; the
// writes after it only change bytes inside that free box, then shrink it to its first size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/error.h"

namespace platform::av {

// Makes the complete fragmented file open at `fd` (read and write) a plain one. The track starts
// with `priming` frames of encoder delay, which an edit list hides, and holds `totalFrames` frames
// after them. None on success; otherwise the reason, with the file fragmented as it was.
// What was written before is synced together with the index: `endSynced` says 1 once it was, the
// sync's AVERROR if it failed (the audio may not be on the disk), and 0 if the finish ended before.
std::optional<Error> finishInPlace(int fd, const std::filesystem::path& path, int sampleRate,
                                   std::int64_t priming, std::int64_t totalFrames, int* endSynced);

namespace testing {
// Test-only: the in-place finish meets a fault at its write number `write` (0 for the first):
// it stops there as a killed process would, or that write fails with an I/O error.
enum class FinishFault { kNone, kKill, kFail };
void setFinishFault(FinishFault fault, int write);
}  // namespace testing

}  // namespace platform::av
