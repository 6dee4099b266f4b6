// Pushes a file's written data to the disk on a thread of its own.
//
// Thread contract: request(), takeError() and stop() may be called from any thread, one at a
// time (the file writer calls them under its own lock). The sync itself runs on the object's
// thread, which stop() or the destructor ends after the sync under way.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>

#include "platform/writer/writable_file.h"

namespace platform {

// A disk busy with other writes can hold a sync for seconds; the audio behind it must not wait,
// or a stop finds it still queued. Requests made while a sync runs are served by one more sync.
class BackgroundSync {
 public:
  // `file` stays the caller's and open until stop() has returned. After the first sync, the
  // directory of `path` is synced too, so that the new file's name is on the disk as well.
  BackgroundSync(av::WritableFile& file, std::filesystem::path path);
  ~BackgroundSync();
  BackgroundSync(const BackgroundSync&) = delete;
  BackgroundSync& operator=(const BackgroundSync&) = delete;

  // What was written so far is to be synced.
  void request();
  // The first failed sync's error (a negative errno value), once; 0 when none failed.
  int takeError();
  // Waits for the sync under way, if any; requests not yet served are dropped: the caller syncs
  // the file itself from here on.
  void stop();

 private:
  void run(std::stop_token stopping);

  av::WritableFile& file_;
  const std::filesystem::path path_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  bool requested_ = false;  // guarded by mutex_
  int error_ = 0;           // guarded by mutex_
  std::jthread thread_;     // last: starts once the members above exist
};

}  // namespace platform
