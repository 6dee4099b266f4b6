// The recording's file on the system: its descriptor, its contents written through it
// (WritableFile), and its name looked at and synced. Internal to the platform layer.
//
// Thread contract: none of its own; a PosixFile keeps nothing but its descriptor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>

#include "platform/writer/writable_file.h"

namespace platform::av {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { (void)close(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      (void)close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // 0, or the negative errno of a failed close (NFS and the like report write errors only here).
  int close();

 private:
  int fd_ = -1;
};

// The contents of the file open at a descriptor that stays the caller's.
class PosixFile final : public WritableFile {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}

  int write(std::span<const std::uint8_t> bytes) override;
  std::int64_t seek(std::int64_t offset, int whence) override;
  std::int64_t size() override;
  int writeAt(std::span<const std::uint8_t> bytes, std::uint64_t offset) override;
  std::int64_t readAt(std::span<std::uint8_t> bytes, std::uint64_t offset) override;
  int truncate(std::uint64_t size) override;
  int sync() override;

 private:
  const int fd_;
};

// Makes a rename or a creation in the directory durable. Some file systems cannot sync a
// directory; that is no reason to fail the recording.
void syncDirectory(const std::filesystem::path& file);
// Whether the path itself (not what a link there leads to) names the descriptor's file.
bool sameFile(int fd, const std::filesystem::path& path);

}  // namespace platform::av
