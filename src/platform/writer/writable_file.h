// The operations on the recording's open file that the writer makes: the muxer's stream of bytes,
// and the reads, writes in place, truncation and syncs of the scans and the finish. PosixFile
// (posix_file.h) makes them on the file; tests put a fake that meets faults in its place.
// Internal to the platform layer.
//
// Results: 0, or a size, position or count, on success; a negative errno value on failure (which
// is FFmpeg's AVERROR(errno) too).
//
// Thread contract: sync() may run on a thread of its own while the writer's thread makes the other
// calls; those run on one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace platform::av {

// The muxer's output: its bytes in order, and the seeks and size that its container may ask for.
class OutputStream {
 public:
  // Writes all of `bytes` at the position, which moves past them.
  virtual int write(std::span<const std::uint8_t> bytes) = 0;
  // Moves the position as lseek() does; the new position.
  virtual std::int64_t seek(std::int64_t offset, int whence) = 0;
  virtual std::int64_t size() = 0;

 protected:
  ~OutputStream() = default;
};

class WritableFile : public OutputStream {
 public:
  virtual ~WritableFile() = default;

  // Writes all of `bytes` at `offset`; the position stays.
  virtual int writeAt(std::span<const std::uint8_t> bytes, std::uint64_t offset) = 0;
  // Fills `bytes` from `offset`: the count read, less than asked only at the file's end.
  virtual std::int64_t readAt(std::span<std::uint8_t> bytes, std::uint64_t offset) = 0;
  virtual int truncate(std::uint64_t size) = 0;
  // Pushes the data written so far to the disk.
  virtual int sync() = 0;
};

// Given the real file, what the writer writes it through instead: a test's fake that meets faults.
using FileWrapper = std::function<std::unique_ptr<WritableFile>(std::unique_ptr<WritableFile>)>;

}  // namespace platform::av
