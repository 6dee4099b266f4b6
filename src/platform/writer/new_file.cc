#include "platform/writer/new_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/writer/av_errors.h"

namespace platform::av {
namespace {

// Opening a name that another writer replaces at that moment is retried this often.
constexpr int kOpenAttempts = 8;

// File systems that cannot lock: a recording there goes on without the guard.
bool locksUnsupported(int error) { return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS; }

// What is at a name in place of a regular file.
std::string kindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a directory";
  return "something that is not a regular file";
}

Error beingRecorded(const std::filesystem::path& path) {
  return Error("AVAudioFile", AVERROR(EBUSY),
               "Could not create " + quoted(path) + ": the file is being recorded by another recorder");
}

// An earlier regular file at the name gives way (see createNewFile). None when the name is free to
// be tried again.
std::optional<Error> removeEarlierFile(const std::filesystem::path& path) {
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return creationFailed(path, AVERROR(errno), "looking at what is at its name");
  }
  if (!S_ISREG(named.st_mode))
    return creationFailed(path, AVERROR(EEXIST), kindOf(named.st_mode) + " is at its name");
  // Opened only to test its lock: never blocks, never follows a link that took its place.
  FileDescriptor earlier(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!earlier) {
    if (errno == ENOENT || errno == ELOOP || errno == ENXIO) return std::nullopt;  // it changed meanwhile
    return creationFailed(path, AVERROR(errno), "opening the file at its name");
  }
  if (::flock(earlier.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return beingRecorded(path);
    if (!locksUnsupported(errno)) return creationFailed(path, AVERROR(errno), "locking the file at its name");
  }
  // The lock is only worth something on the file the name still leads to.
  if (sameFile(earlier.get(), path) && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return creationFailed(path, AVERROR(errno), "removing the file at its name");
  }
  return std::nullopt;
}

}  // namespace

std::optional<Error> createNewFile(const std::filesystem::path& path, FileDescriptor* fd) {
  // Only a new file is written, created here: never through a link, into a FIFO or a device, or
  // into another name's data. O_EXCL neither follows nor opens what is at the name.
  FileDescriptor created;
  for (int attempt = 0; !created; ++attempt) {
    if (attempt == kOpenAttempts) return creationFailed(path, AVERROR(EAGAIN), "opening the file");
    created = FileDescriptor(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (created) break;
    if (errno != EEXIST) return creationFailed(path, AVERROR(errno), "opening the file");
    if (auto failed = removeEarlierFile(path)) return failed;
  }
  // A second writer that found this file and locked it first has taken the name over.
  if (::flock(created.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return beingRecorded(path);
    if (!locksUnsupported(errno)) return creationFailed(path, AVERROR(errno), "locking the file");
  }
  *fd = std::move(created);
  return std::nullopt;
}

std::optional<Error> checkStillAtItsName(int fd, const std::filesystem::path& path) {
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) {
    return av::error(AVERROR(errno),
                     "Could not finish " + quoted(path) + ": the file was removed while it was recorded");
  }
  if (!sameFile(fd, path)) {
    return av::error(AVERROR(EEXIST), "Could not finish " + quoted(path) +
                                          ": another file took its name while it was recorded");
  }
  return std::nullopt;
}

}  // namespace platform::av
