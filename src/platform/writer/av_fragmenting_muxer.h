// The fragmenting MPEG-4 muxer on FFmpeg: one audio track or more, fragments of about a second
// (each holding every track's samples of its time), each written out whole as soon as it is
// complete, into an OutputStream (the recording's file).
// Internal to the platform layer.
//
// Thread contract: one thread at a time (the writer's lock); the output is called inside.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/writer/av_handles.h"
#include "platform/writer/writable_file.h"

namespace platform::av {

class FragmentingMuxer {
 public:
  // The container follows the extension of `path`, which also names the file in errors; it
  // outlives the muxer.
  explicit FragmentingMuxer(const std::filesystem::path& path) : path_(path) {}

  std::optional<Error> open();
  // Whether the container keeps the decoder configuration in its header (MPEG-4 does).
  bool needsGlobalHeader() const;
  std::optional<Error> addTrack(const AVCodecContext& encoder);
  // A track whose handler name names its source; the first track added is the default one.
  std::optional<Error> addTrack(const AVCodecContext& encoder, const std::string& handlerName);
  // Writes the header into `output`, which takes every byte from here on and outlives the muxer's
  // release().
  std::optional<Error> writeHeader(OutputStream& output);
  // A packet of the encoder of track `track` (in the order added), whose times are in `timeBase`.
  std::optional<Error> write(AVPacket& packet, AVRational timeBase, std::size_t track = 0);
  // The last fragment written out; the file then holds no fragment index of its own.
  std::optional<Error> finish();
  void release();

 private:
  static int writeOutput(void* opaque, std::uint8_t* data, int size);
  static std::int64_t seekOutput(void* opaque, std::int64_t offset, int whence);
  int ioError() const { return context_->pb->error; }

  const std::filesystem::path& path_;
  CustomIoPtr io_;
  MuxerPtr context_;
  std::vector<AVStream*> tracks_;  // context_'s
};

}  // namespace platform::av
