#include "platform/writer/mp4/plain_file.h"

#include <limits>
#include <span>
#include <utility>

#include "platform/writer/av_errors.h"
#include "platform/writer/mp4/boxes.h"
#include "platform/writer/mp4/fragment_scan.h"
#include "platform/writer/mp4/plain_index.h"

namespace platform::av {
namespace {

class InPlaceFinish {
 public:
  InPlaceFinish(WritableFile& file, const std::filesystem::path& path, FragmentedLayout scanned,
                int sampleRate, std::int64_t priming, std::int64_t totalFrames, int* endSynced)
      : file_(file),
        path_(path),
        sampleRate_(sampleRate),
        priming_(priming),
        totalFrames_(totalFrames),
        layout_(std::move(scanned)),
        endSynced_(endSynced) {}

  std::optional<Error> run() {
    if (auto failed = scanFragments(file_, path_, &layout_)) return failed;
    const std::uint64_t end = static_cast<std::uint64_t>(priming_ + totalFrames_);
    // The index is written only if it holds every frame that was written.
    if (layout_.table.totalDuration < end || layout_.table.chunks.empty())
      return fail(AVERROR_INVALIDDATA, "finding every written frame in the recording");
    layout_.table.endAt(end);
    const Bytes index = buildPlainIndex(layout_, sampleRate_, priming_, totalFrames_);

    // Up to the switch, a failure leaves the fragmented file as it was.
    if (const int ret = file_.writeAt(index, layout_.fileEnd); ret < 0) return undo(ret, "writing the index");
    if (const int ret = file_.sync(); ret < 0) {
      *endSynced_ = ret;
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
    if (const int ret = file_.writeAt(media.bytes, layout_.firstIndex.offset); ret < 0)
      return undo(ret, "switching to the index");
    // The file is plain from here on, on the disk or not: a failed sync changes nothing.
    (void)file_.sync();
    return std::nullopt;
  }

 private:
  Error fail(int code, const std::string& step) const { return plainFileError(path_, code, step); }

  // Back to the fragmented file: the first index's header as it was, nothing after the fragments.
  Error undo(int code, const std::string& step) {
    const bool restored =
        file_.writeAt(std::span(layout_.firstIndexBytes).first(16), layout_.firstIndex.offset) == 0 &&
        file_.truncate(layout_.fileEnd) == 0 && file_.sync() == 0;
    return fail(code, restored ? step : step + " (and the fragmented file could not be restored)");
  }

  WritableFile& file_;
  const std::filesystem::path& path_;
  const int sampleRate_;
  const std::int64_t priming_;
  const std::int64_t totalFrames_;
  FragmentedLayout layout_;
  int* const endSynced_;
};

}  // namespace

std::optional<Error> finishInPlace(WritableFile& file, const std::filesystem::path& path,
                                   FragmentedLayout scanned, int sampleRate, std::int64_t priming,
                                   std::int64_t totalFrames, int* endSynced) {
  *endSynced = 0;
  return InPlaceFinish(file, path, std::move(scanned), sampleRate, priming, totalFrames, endSynced).run();
}

}  // namespace platform::av
