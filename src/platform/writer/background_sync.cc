/*
 * Runs file syncs on a worker thread driven by one flag under a mutex. run lowers the flag before
 * each sync, so a request that arrives during one raises it again and is not lost.
 */
#include "platform/writer/background_sync.h"

#include "platform/writer/posix_file.h"

namespace platform {

BackgroundSync::BackgroundSync(av::WritableFile& file, std::filesystem::path path)
    : file_(file), path_(std::move(path)), thread_([this](std::stop_token stopping) { run(stopping); }) {}

BackgroundSync::~BackgroundSync() { stop(); }

void BackgroundSync::request() {
  {
    std::lock_guard guard(mutex_);
    requested_ = true;
  }
  wake_.notify_one();
}

int BackgroundSync::takeError() {
  std::lock_guard guard(mutex_);
  const int error = error_;
  error_ = 0;
  return error;
}

void BackgroundSync::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard guard(mutex_);
    // Cleared before the stop request, so the worker's wait ends with the flag down and run
    // returns without another sync.
    requested_ = false;
  }
  thread_.request_stop();
  thread_.join();
}

void BackgroundSync::run(std::stop_token stopping) {
  std::unique_lock lock(mutex_);
  for (bool first = true;; first = false) {
    wake_.wait(lock, stopping, [this] { return requested_; });
    if (!requested_) return;  // stopped
    requested_ = false;
    lock.unlock();
    const int result = file_.sync();
    if (first) av::syncDirectory(path_);
    lock.lock();
    if (result < 0 && error_ == 0) error_ = result;
  }
}

}  // namespace platform
