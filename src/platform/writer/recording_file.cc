#include "platform/writer/recording_file.h"

#include <unistd.h>

#include <utility>

#include "platform/writer/av_errors.h"
#include "platform/writer/mp4/plain_file.h"
#include "platform/writer/new_file.h"

namespace platform::av {

std::optional<Error> RecordingFile::create(const FileWrapper& wrap) {
  if (auto failed = createNewFile(path_, &fd_)) return failed;
  contents_ = std::make_unique<PosixFile>(fd_.get());
  if (wrap) contents_ = wrap(std::move(contents_));
  return std::nullopt;
}

void RecordingFile::discard() {
  const bool created = fd_ && sameFile(fd_.get(), path_);
  syncer_.reset();
  contents_.reset();
  (void)fd_.close();
  if (created) ::unlink(path_.c_str());
}

void RecordingFile::startSyncing() {
  // The header and the new name reach the disk on the sync thread: a disk busy with other writes
  // would hold the start up for seconds.
  syncer_ = std::make_unique<BackgroundSync>(*contents_, path_);
}

int RecordingFile::pushWritten() {
  if (const int failed = syncer_ ? syncer_->takeError() : 0; failed < 0) return failed;
  if (!unsyncedBytes_) return 0;
  int ret = 0;
  if (syncer_) {
    unsyncedBytes_ = false;
    if (const std::int64_t size = contents_->size(); size >= 0) completeSize_ = size;
    syncer_->request();
  } else {
    ret = syncIfWritten();
  }
  if (ret == 0) scanWritten();
  return ret;
}

void RecordingFile::cutToLastFragment() {
  if (completeSize_ >= 0 && contents_->truncate(static_cast<std::uint64_t>(completeSize_)) != 0) {
    // The failed write's own error is what is reported; its remains are all that is left.
  }
}

int RecordingFile::stopSyncing() {
  int failed = 0;
  if (syncer_) {
    syncer_->stop();
    failed = syncer_->takeError();
    syncer_.reset();
  }
  // Requests the sync thread dropped are served by the finish's own sync.
  unsyncedBytes_ = true;
  return failed;
}

std::optional<Error> RecordingFile::makePlain(std::span<const TrackTiming> tracks) {
  auto failed = finishInPlace(*contents_, path_, std::move(scanned_), tracks, &endSynced_);
  if (endSynced_ > 0) unsyncedBytes_ = false;
  return failed;
}

std::optional<Error> RecordingFile::close(bool complete) {
  std::optional<Error> failed;
  if (complete) {
    const int ret = endSynced_ < 0 ? endSynced_ : syncIfWritten();
    if (ret < 0) failed = error(ret, "Could not write the end of " + quoted(path_));
    if (!failed && fd_) failed = checkStillAtItsName(fd_.get(), path_);
  }
  contents_.reset();
  // The lock goes with the descriptor, once the file has its final form.
  if (const int ret = fd_.close(); ret < 0 && complete && !failed) {
    failed = error(ret, "Could not close " + quoted(path_));
  }
  return failed;
}

int RecordingFile::write(std::span<const std::uint8_t> bytes) {
  unsyncedBytes_ = true;
  return contents_->write(bytes);
}

std::int64_t RecordingFile::seek(std::int64_t offset, int whence) { return contents_->seek(offset, whence); }

std::int64_t RecordingFile::size() { return contents_->size(); }

int RecordingFile::syncIfWritten() {
  if (!unsyncedBytes_) return 0;
  unsyncedBytes_ = false;
  if (const int ret = contents_->sync(); ret < 0) return ret;
  if (const std::int64_t size = contents_->size(); size >= 0) completeSize_ = size;
  return 0;
}

void RecordingFile::scanWritten() {
  if (scanFailed_) return;
  if (scanFragments(*contents_, path_, &scanned_)) {
    scanned_ = FragmentedLayout::ofTracks(tracks_);
    scanFailed_ = true;
  }
}

}  // namespace platform::av
