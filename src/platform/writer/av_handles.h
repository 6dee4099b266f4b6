// Owners of the FFmpeg handles that the encoder and the muxer hold, and FFmpeg's log kept quiet.
// Internal to the platform layer.
#pragma once

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

namespace platform::av {

struct CodecContextDeleter {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct CustomIoDeleter {
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
// An output context whose pb is a custom one owned elsewhere.
struct MuxerDeleter {
  void operator()(AVFormatContext* context) const { avformat_free_context(context); }
};

using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using CustomIoPtr = std::unique_ptr<AVIOContext, CustomIoDeleter>;
using MuxerPtr = std::unique_ptr<AVFormatContext, MuxerDeleter>;

class Dictionary {
 public:
  Dictionary() = default;
  ~Dictionary() { av_dict_free(&entries_); }
  Dictionary(const Dictionary&) = delete;
  Dictionary& operator=(const Dictionary&) = delete;
  // 0, or the AVERROR of a failed set.
  [[nodiscard]] int set(const char* key, const char* value) { return av_dict_set(&entries_, key, value, 0); }
  AVDictionary** get() { return &entries_; }
  // Options still here after a call that takes them were not recognised by it.
  int count() const { return av_dict_count(entries_); }

 private:
  AVDictionary* entries_ = nullptr;
};

// The program's only output channel is its standard output; FFmpeg must not print on stderr.
// Called before a writer's first call into FFmpeg.
void silenceLibraryLog();

}  // namespace platform::av
