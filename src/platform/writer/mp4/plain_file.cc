#include "platform/writer/mp4/plain_file.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <span>
#include <utility>

#include "platform/writer/handles.h"
#include "platform/writer/mp4/boxes.h"
#include "platform/writer/mp4/fragment_scan.h"
#include "platform/writer/mp4/plain_index.h"

namespace platform::av {

namespace testing {
namespace {
std::atomic<FinishFault> finishFault{FinishFault::kNone};
std::atomic<int> finishFaultWrite{-1};
}  // namespace

void setFinishFault(FinishFault fault, int write) {
  finishFault = fault;
  finishFaultWrite = write;
}
}  // namespace testing

namespace {

constexpr int kKilledByTest = std::numeric_limits<int>::min();

class InPlaceFinish {
 public:
  InPlaceFinish(int fd, const std::filesystem::path& path, FragmentedLayout scanned, int sampleRate,
                std::int64_t priming, std::int64_t totalFrames, int* endSynced)
      : fd_(fd),
        path_(path),
        sampleRate_(sampleRate),
        priming_(priming),
        totalFrames_(totalFrames),
        layout_(std::move(scanned)),
        endSynced_(endSynced) {}

  std::optional<Error> run() {
    if (auto failed = scanFragments(fd_, path_, &layout_)) return failed;
    const std::uint64_t end = static_cast<std::uint64_t>(priming_ + totalFrames_);
    // The index is written only if it holds every frame that was written.
    if (layout_.table.totalDuration < end || layout_.table.chunks.empty())
      return fail(AVERROR_INVALIDDATA, "finding every written frame in the recording");
    layout_.table.endAt(end);
    const Bytes index = buildPlainIndex(layout_, sampleRate_, priming_, totalFrames_);

    // Up to the switch, a failure leaves the fragmented file as it was.
    if (const int ret = write(index, layout_.fileEnd); ret < 0) return undo(ret, "writing the index");
    if (const int ret = sync(); ret < 0) {
      if (ret != kKilledByTest) *endSynced_ = ret;
      return undo(ret, "writing the index");
    }
    *endSynced_ = 1;
    // The switch: everything from the first index up to the new one becomes one media data box,
    // which holds the audio where it lies (and the old headers, which nothing reads any more).
    BoxWriter media;
    const std::uint64_t mediaSize = layout_.fileEnd - layout_.firstIndex.offset;
    if (mediaSize <= std::numeric_limits<std::uint32_t>::max()) {
      media.put(mediaSize, 4);
      media.put(fourcc("mdat"), 4);
    } else {
      media.put(1, 4);
      media.put(fourcc("mdat"), 4);
      media.put(mediaSize, 8);
    }
    if (const int ret = write(media.bytes, layout_.firstIndex.offset); ret < 0)
      return undo(ret, "switching to the index");
    // The file is plain from here on, on the disk or not: a failed sync changes nothing.
    (void)sync();
    return std::nullopt;
  }

 private:
  Error fail(int code, const std::string& step) const { return plainFileError(path_, code, step); }

  // One write of the finish; a test may stop the finish there or fail it.
  int write(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    const int number = writes_++;
    const auto fault = testing::finishFault.load();
    if (killed_ || (fault == testing::FinishFault::kKill && number >= testing::finishFaultWrite)) {
      killed_ = true;
      return kKilledByTest;
    }
    if (fault == testing::FinishFault::kFail && number == testing::finishFaultWrite) return AVERROR(EIO);
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t put =
          ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return AVERROR(errno);
      done += static_cast<std::size_t>(put);
    }
    return 0;
  }

  int sync() const { return killed_ ? kKilledByTest : (::fdatasync(fd_) == 0 ? 0 : AVERROR(errno)); }

  // Back to the fragmented file: the first index's header as it was, nothing after the fragments.
  Error undo(int code, const std::string& step) {
    if (code == kKilledByTest) return fail(AVERROR_EXIT, step);
    const bool restored = ::pwrite(fd_, layout_.firstIndexBytes.data(), 16,
                                   static_cast<off_t>(layout_.firstIndex.offset)) == 16 &&
                          ::ftruncate(fd_, static_cast<off_t>(layout_.fileEnd)) == 0 && ::fdatasync(fd_) == 0;
    return fail(code, restored ? step : step + " (and the fragmented file could not be restored)");
  }

  const int fd_;
  const std::filesystem::path& path_;
  const int sampleRate_;
  const std::int64_t priming_;
  const std::int64_t totalFrames_;
  FragmentedLayout layout_;
  int* const endSynced_;

  int writes_ = 0;
  bool killed_ = false;
};

}  // namespace

std::optional<Error> finishInPlace(int fd, const std::filesystem::path& path, FragmentedLayout scanned,
                                   int sampleRate, std::int64_t priming, std::int64_t totalFrames,
                                   int* endSynced) {
  *endSynced = 0;
  return InPlaceFinish(fd, path, std::move(scanned), sampleRate, priming, totalFrames, endSynced).run();
}

}  // namespace platform::av
