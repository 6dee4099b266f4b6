// The AAC encoder on FFmpeg: planar float samples gathered into the encoder's frames, each frame
// encoded and its packets handed to the muxer, and the encoder drained at the end. Internal to the
// platform layer.
//
// Thread contract: one thread at a time (the writer's lock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "platform/error.h"
#include "platform/writer/av_fragmenting_muxer.h"
#include "platform/writer/av_handles.h"

namespace platform::av {

class AacEncoder {
 public:
  // `path` names the file in errors; it outlives the encoder. Its packets go to the muxer's track
  // `track`.
  explicit AacEncoder(const std::filesystem::path& path, std::size_t track = 0)
      : path_(path), track_(track) {}

  // `globalHeader`: the container keeps the decoder configuration in its header, not in each packet.
  std::optional<Error> open(int sampleRate, int channels, std::optional<std::int64_t> bitRate,
                            bool globalHeader);
  // The codec's settings, for the muxer's track.
  const AVCodecContext& context() const { return *context_; }
  // Frames of encoder delay at the start of the track.
  std::int64_t priming() const { return priming_; }

  // Appends `frames` samples of each channel's plane (one per channel); each whole frame is encoded
  // and its packets go to `muxer`.
  std::optional<Error> encode(std::span<const float* const> planes, std::uint32_t frames,
                              FragmentingMuxer& muxer);
  // Encodes what is left, a short last frame, and drains the encoder into `muxer`.
  std::optional<Error> finish(FragmentingMuxer& muxer);
  // Frees the encoder and its buffers.
  void release();

 private:
  std::optional<Error> encodePending(FragmentingMuxer& muxer);
  // Sends what the encoder gives back to the muxer. None once the encoder wants more input.
  std::optional<Error> send(const AVFrame* input, FragmentingMuxer& muxer);
  Error encodingFailed(int code) const;

  const std::filesystem::path& path_;
  const std::size_t track_;
  CodecContextPtr context_;
  FramePtr frame_;
  PacketPtr packet_;
  int pending_ = 0;           // samples in frame_ not yet sent to the encoder
  std::int64_t nextPts_ = 0;  // in samples
  std::int64_t priming_ = 0;
};

}  // namespace platform::av
