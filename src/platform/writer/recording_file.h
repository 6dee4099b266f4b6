// The recording's file: a new file made at its name and locked (new_file.h), the muxer's bytes
// written to it, each completed fragment pushed to the disk on the sync thread and scanned for the
// finish, and the finish itself: the plain form made where the file lies (mp4/plain_file.h), the
// last sync, and the check that the name still leads to the file. Internal to the platform layer.
//
// Thread contract: one thread at a time (the writer's lock); the muxer writes inside those calls.
// The sync thread syncs on its own, from startSyncing() until stopSyncing().
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "platform/error.h"
#include "platform/writer/background_sync.h"
#include "platform/writer/mp4/fragment_scan.h"
#include "platform/writer/mp4/plain_index.h"
#include "platform/writer/posix_file.h"
#include "platform/writer/writable_file.h"

namespace platform::av {

class RecordingFile final : public OutputStream {
 public:
  // `path` outlives the file, which holds `tracks` tracks.
  explicit RecordingFile(const std::filesystem::path& path, std::size_t tracks = 1)
      : path_(path), tracks_(tracks), scanned_(FragmentedLayout::ofTracks(tracks)) {}

  // Makes the new file at the path, locked (createNewFile); its contents are written through
  // `wrap` of the real file when given.
  std::optional<Error> create(const FileWrapper& wrap);
  // For a file whose writer could not be set up: closes it and removes it from its name, if the
  // name still leads to it.
  void discard();

  // From here on, what is written goes to the disk on the sync thread.
  void startSyncing();
  // After a write: a completed fragment is marked as the file's sound end, goes to the disk on the
  // sync thread and is scanned. 0, or the error of this or an earlier sync that failed.
  int pushWritten();
  // A failed write can leave part of a fragment behind, which decoders read as a damaged end.
  void cutToLastFragment();

  // The sync thread ends after the sync under way: the finish syncs the file itself. 0, or the
  // error of a sync that failed meanwhile (audio may not have reached the disk).
  int stopSyncing();
  // Makes the complete fragmented file a plain one, each track as long as its timing says (one per
  // track, in order); none, or why it stays fragmented.
  std::optional<Error> makePlain(std::span<const TrackTiming> tracks);
  // Closes the file, which gives up its lock. When `complete`, what is written is synced first and
  // the name must still lead to the file; none, or why not.
  std::optional<Error> close(bool complete);

  // OutputStream: the muxer's bytes.
  int write(std::span<const std::uint8_t> bytes) override;
  std::int64_t seek(std::int64_t offset, int whence) override;
  std::int64_t size() override;

 private:
  // Syncs what was written; the file then ends with a complete fragment.
  int syncIfWritten();
  // Adds the fragments written since the last scan to scanned_.
  void scanWritten();

  const std::filesystem::path& path_;
  const std::size_t tracks_;
  FileDescriptor fd_;                       // holds the file's lock until the file has its final form
  std::unique_ptr<WritableFile> contents_;  // over fd_
  std::unique_ptr<BackgroundSync> syncer_;  // while recording; ended before fd_ closes
  bool unsyncedBytes_ = false;
  off_t completeSize_ = -1;  // the file's size when it last ended with a complete fragment
  int endSynced_ = 0;        // makePlain()'s sync of what was written: 1 done, 0 none, or its error
  // The fragments' sample tables, read while their pages are fresh, for the finish: the stop then
  // reads back only the last fragments. Two bytes per AAC frame, 0.34 MB an hour for each track.
  // Emptied if a scan fails; the finish scans again.
  FragmentedLayout scanned_;
  bool scanFailed_ = false;
};

}  // namespace platform::av
