// The recording's file with a fault where a test puts it: one call of one operation fails with an
// errno value, or the process is taken as killed there. From a kill on nothing reaches the file,
// and the writer is told that all went well: what is on the disk is what a killed process leaves.
//
// Thread contract: WritableFile's (sync() on the writer's sync thread).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "platform/writer/writable_file.h"

namespace fakes {

class FaultyFile final : public platform::av::WritableFile {
 public:
  // The operations that change the file, each counted apart from the others.
  enum class Operation { kWrite, kWriteAt, kTruncate, kSync };
  struct Fault {
    Operation operation;
    int call;       // the operation's call that meets it, 0 for the first
    int error = 0;  // the errno value that call fails with; 0: the process is killed there
  };

  FaultyFile(std::unique_ptr<platform::av::WritableFile> file, Fault fault)
      : file_(std::move(file)), fault_(fault) {}
  // For AVAudioFile::initForWriting: the writer's file, with `fault`.
  static platform::av::FileWrapper with(Fault fault);

  int write(std::span<const std::uint8_t> bytes) override;
  std::int64_t seek(std::int64_t offset, int whence) override { return file_->seek(offset, whence); }
  std::int64_t size() override { return file_->size(); }
  int writeAt(std::span<const std::uint8_t> bytes, std::uint64_t offset) override;
  std::int64_t readAt(std::span<std::uint8_t> bytes, std::uint64_t offset) override {
    return file_->readAt(bytes, offset);
  }
  int truncate(std::uint64_t size) override;
  int sync() override;

 private:
  // None when this call of `operation` goes ahead; otherwise what it returns instead.
  std::optional<int> meet(Operation operation);

  const std::unique_ptr<platform::av::WritableFile> file_;
  const Fault fault_;
  std::mutex mutex_;
  std::array<int, 4> calls_{};  // guarded by mutex_
  bool killed_ = false;         // guarded by mutex_
};

}  // namespace fakes
