#include "platform/writer/mp4/plain_file.h"

#include <cerrno>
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
                std::span<const TrackTiming> tracks, int* endSynced)
      : file_(file), path_(path), tracks_(tracks), layout_(std::move(scanned)), endSynced_(endSynced) {}

  std::optional<Error> run() {
    if (tracks_.size() != layout_.trackCount())
      return fail(AVERROR(EINVAL), "finding the length of every track");
    if (auto failed = scanFragments(file_, path_, &layout_)) return failed;
    for (std::size_t i = 0; i < tracks_.size(); ++i) {
      SampleTable& table = layout_.track(i).table;
      const std::uint64_t end = static_cast<std::uint64_t>(tracks_[i].priming + tracks_[i].totalFrames);
      // The index is written only if it holds every frame that was written.
      if (table.totalDuration < end || table.chunks.empty())
        return fail(AVERROR_INVALIDDATA, "finding every written frame in the recording");
      table.endAt(end);
    }
    const Bytes index = buildPlainIndex(layout_, tracks_);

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
  const std::span<const TrackTiming> tracks_;
  FragmentedLayout layout_;
  int* const endSynced_;
};

}  // namespace

std::optional<Error> finishInPlace(WritableFile& file, const std::filesystem::path& path,
                                   FragmentedLayout scanned, std::span<const TrackTiming> tracks,
                                   int* endSynced) {
  *endSynced = 0;
  return InPlaceFinish(file, path, std::move(scanned), tracks, endSynced).run();
}

}  // namespace platform::av
