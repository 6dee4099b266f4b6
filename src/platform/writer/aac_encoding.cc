// The AAC file writer's encoder and muxer (audio_file_impl.h): the AAC encoder, the fragmenting
// MPEG-4 muxer and its header, each frame encoded and its packets muxed, and the end of both.
#include <cerrno>
#include <string_view>

#include "platform/writer/audio_file_impl.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace platform {

using namespace av;

namespace {

// No fragment index at the end: the plain file's index goes there.
constexpr const char* kFragmentedMovFlags = "+frag_keyframe+empty_moov+default_base_moof+skip_trailer";
constexpr const char* kFragmentDurationMicroseconds = "1000000";

}  // namespace

std::optional<Error> AVAudioFile::Impl::openMuxer() {
  AVFormatContext* rawMuxer = nullptr;
  const int ret = avformat_alloc_output_context2(&rawMuxer, nullptr, nullptr, path.c_str());
  if (ret < 0) return creationFailed(ret, "finding a container for its extension");
  muxer.reset(rawMuxer);
  container = muxer->oformat;
  const std::string_view containerName = container->name;
  // The fragmenting options exist only in the MPEG-4 family.
  if (containerName != "ipod" && containerName != "mp4" && containerName != "mov") {
    return creationFailed(AVERROR(EINVAL), "its extension names no MPEG-4 container");
  }
  return std::nullopt;
}

std::optional<Error> AVAudioFile::Impl::openEncoder(int sampleRate, int channels,
                                                    std::optional<std::int64_t> bitRate) {
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (codec == nullptr) return creationFailed(AVERROR_ENCODER_NOT_FOUND, "finding the AAC encoder");
  encoder.reset(avcodec_alloc_context3(codec));
  if (!encoder) return creationFailed(AVERROR(ENOMEM), "allocating the AAC encoder");
  encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
  encoder->sample_rate = sampleRate;
  av_channel_layout_default(&encoder->ch_layout, channels);
  if (bitRate) encoder->bit_rate = *bitRate;
  encoder->time_base = AVRational{1, sampleRate};
  // MPEG-4 keeps the decoder configuration in the header, not in each packet.
  if ((container->flags & AVFMT_GLOBALHEADER) != 0) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  const int ret = avcodec_open2(encoder.get(), codec, nullptr);
  if (ret < 0) return creationFailed(ret, "opening the AAC encoder");
  priming = encoder->initial_padding;
  return std::nullopt;
}

std::optional<Error> AVAudioFile::Impl::addStream() {
  stream = avformat_new_stream(muxer.get(), nullptr);
  if (stream == nullptr) return creationFailed(AVERROR(ENOMEM), "adding the audio track");
  const int ret = avcodec_parameters_from_context(stream->codecpar, encoder.get());
  if (ret < 0) return creationFailed(ret, "configuring the audio track");
  stream->time_base = encoder->time_base;
  return std::nullopt;
}

std::optional<Error> AVAudioFile::Impl::allocateBuffers(int sampleRate) {
  frame.reset(av_frame_alloc());
  packet.reset(av_packet_alloc());
  if (!frame || !packet) return creationFailed(AVERROR(ENOMEM), "allocating buffers");
  frame->nb_samples = encoder->frame_size;
  frame->format = encoder->sample_fmt;
  frame->sample_rate = sampleRate;
  int ret = av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout);
  if (ret >= 0) ret = av_frame_get_buffer(frame.get(), 0);
  if (ret < 0) return creationFailed(ret, "allocating buffers");
  return std::nullopt;
}

std::optional<Error> AVAudioFile::Impl::writeHeader() {
  // Without any of these options the file would be a plain one, which a kill leaves unplayable.
  Dictionary options;
  int ret = options.set("movflags", kFragmentedMovFlags);
  if (ret >= 0) ret = options.set("frag_duration", kFragmentDurationMicroseconds);
  if (ret >= 0) ret = options.set("flush_packets", "1");
  if (ret < 0) return creationFailed(ret, "setting up fragmenting");
  ret = avformat_write_header(muxer.get(), options.get());
  if (ret >= 0 && ioError() < 0) ret = ioError();
  if (ret < 0) return creationFailed(ret, "writing the header");
  if (options.count() != 0) return creationFailed(AVERROR_OPTION_NOT_FOUND, "setting up fragmenting");
  avio_flush(muxer->pb);
  if (ioError() < 0) return creationFailed(ioError(), "writing the header");
  // The header and the new name reach the disk on the sync thread: a disk busy with other writes
  // would hold the start up for seconds.
  syncer = std::make_unique<BackgroundSync>(fd.get(), path);
  ret = pushWritten();
  if (ret < 0) return creationFailed(ret, "writing the header");
  return std::nullopt;
}

// Sends what the encoder gives back to the muxer. None once the encoder wants more input.
std::optional<Error> AVAudioFile::Impl::sendToEncoder(const AVFrame* input) {
  int ret = avcodec_send_frame(encoder.get(), input);
  if (ret < 0) return encodingFailed(ret);
  for (;;) {
    ret = avcodec_receive_packet(encoder.get(), packet.get());
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return std::nullopt;
    if (ret < 0) return encodingFailed(ret);
    packet->stream_index = stream->index;
    av_packet_rescale_ts(packet.get(), encoder->time_base, stream->time_base);
    ret = av_interleaved_write_frame(muxer.get(), packet.get());
    if (ret >= 0 && ioError() < 0) ret = ioError();
    if (ret < 0) return writingFailed(ret);
  }
}

std::optional<Error> AVAudioFile::Impl::encodePending() {
  frame->nb_samples = pending;
  frame->pts = nextPts;
  nextPts += pending;
  pending = 0;
  std::optional<Error> failed = sendToEncoder(frame.get());
  frame->nb_samples = encoder->frame_size;
  return failed;
}

std::optional<Error> AVAudioFile::Impl::finishEncoding() {
  if (pending > 0) {
    if (auto failed = encodePending()) return failed;
  }
  if (auto failed = sendToEncoder(nullptr)) return failed;
  int ret = av_write_trailer(muxer.get());
  if (ret >= 0 && ioError() < 0) ret = ioError();
  if (ret >= 0) {
    avio_flush(muxer->pb);
    ret = ioError();
  }
  if (ret < 0) return av::error(ret, "Could not write the end of " + quoted(path));
  unsyncedBytes = true;  // synced by finish(), with the index where there is one
  return std::nullopt;
}

void AVAudioFile::Impl::releaseEncoding() {
  muxer.reset();
  io.reset();
  frame.reset();
  packet.reset();
  encoder.reset();
}

}  // namespace platform
