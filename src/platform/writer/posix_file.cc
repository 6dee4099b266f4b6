/*
 * Turns POSIX file calls into results that carry their own error, a negative errno, so callers
 * need not read errno afterwards. Transfers loop over the span, carrying on after a short count
 * and repeating a call that a signal interrupted. The positioned reads and writes leave alone the
 * file offset that write() and seek() share.
 */
#include "platform/writer/posix_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform::av {

// fd_ becomes -1 before the close, so a second call, such as the destructor's, returns 0. EINTR
// counts as closed: Linux has already freed the number, and a retry could close another thread's
// new file.
int FileDescriptor::close() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return -errno;
  return 0;
}

int PosixFile::write(std::span<const std::uint8_t> bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t written = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return -errno;
    done += static_cast<std::size_t>(written);
  }
  return 0;
}

std::int64_t PosixFile::seek(std::int64_t offset, int whence) {
  const off_t position = ::lseek(fd_, offset, whence);
  return position < 0 ? -errno : position;
}

std::int64_t PosixFile::size() {
  struct stat status {};
  if (::fstat(fd_, &status) != 0) return -errno;
  return status.st_size;
}

int PosixFile::writeAt(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  for (std::size_t done = 0; done < bytes.size();) {
    // If 4 of 10 bytes go out at offset 100, the next call writes the other 6 at 104.
    const ssize_t written =
        ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return -errno;
    done += static_cast<std::size_t>(written);
  }
  return 0;
}

std::int64_t PosixFile::readAt(std::span<std::uint8_t> bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got =
        ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -errno;
    // End of file: asking for 10 bytes where 6 remain returns 6.
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<std::int64_t>(done);
}

int PosixFile::truncate(std::uint64_t size) {
  return ::ftruncate(fd_, static_cast<off_t>(size)) == 0 ? 0 : -errno;
}

int PosixFile::sync() { return ::fdatasync(fd_) == 0 ? 0 : -errno; }

void syncDirectory(const std::filesystem::path& file) {
  // A bare file name has no parent path; its directory is the working one.
  const std::filesystem::path directory = file.has_parent_path() ? file.parent_path() : ".";
  FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

bool sameFile(int fd, const std::filesystem::path& path) {
  struct stat opened {};
  struct stat named {};
  // Inode numbers are unique only within one device, so both must match.
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

}  // namespace platform::av
