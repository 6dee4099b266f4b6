/*
 * Sits between the writer and its real file: each changing call first asks meet(), and goes on to
 * the file only when that answers none.
 */
#include "fakes/faulty_file.h"

#include <utility>

namespace fakes {

platform::av::FileWrapper FaultyFile::with(Fault fault) {
  return [fault](std::unique_ptr<platform::av::WritableFile> file) {
    return std::make_unique<FaultyFile>(std::move(file), fault);
  };
}

std::optional<int> FaultyFile::meet(Operation operation) {
  std::lock_guard lock(mutex_);
  // Numbers the calls of each operation from 0: with {kSync, 1, 5} the first sync passes, the
  // second returns -5 and the third passes again.
  const int call = calls_[static_cast<std::size_t>(operation)]++;
  // After a kill this holds for all four operations, not just the one at fault.
  if (killed_) return 0;
  if (operation != fault_.operation || call != fault_.call) return std::nullopt;
  if (fault_.error != 0) return -fault_.error;
  killed_ = true;
  return 0;
}

int FaultyFile::write(std::span<const std::uint8_t> bytes) {
  if (const auto instead = meet(Operation::kWrite)) return *instead;
  return file_->write(bytes);
}

int FaultyFile::writeAt(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  if (const auto instead = meet(Operation::kWriteAt)) return *instead;
  return file_->writeAt(bytes, offset);
}

int FaultyFile::truncate(std::uint64_t size) {
  if (const auto instead = meet(Operation::kTruncate)) return *instead;
  return file_->truncate(size);
}

int FaultyFile::sync() {
  if (const auto instead = meet(Operation::kSync)) return *instead;
  return file_->sync();
}

}  // namespace fakes
