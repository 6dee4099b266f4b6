/*
 * Gathers planar float samples into one reusable frame and turns each full frame into AAC packets
 * that go straight to the muxer. open has to succeed first, since encode and finish work on the
 * codec context, frame and packet it makes. Both pass through encodePending, which stamps the
 * frame's time, and then send, which hands on whatever packets are ready. Samples short of a full
 * frame stay pending between calls, so blocks may have any length until finish sends the
 * remainder.
 */
#include "platform/writer/av_aac_encoder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/writer/av_errors.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace platform::av {

std::optional<Error> AacEncoder::open(int sampleRate, int channels, std::optional<std::int64_t> bitRate,
                                      bool globalHeader) {
  silenceLibraryLog();
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (codec == nullptr) return creationFailed(path_, AVERROR_ENCODER_NOT_FOUND, "finding the AAC encoder");
  context_.reset(avcodec_alloc_context3(codec));
  if (!context_) return creationFailed(path_, AVERROR(ENOMEM), "allocating the AAC encoder");
  context_->sample_fmt = AV_SAMPLE_FMT_FLTP;
  context_->sample_rate = sampleRate;
  av_channel_layout_default(&context_->ch_layout, channels);
  if (bitRate) context_->bit_rate = *bitRate;
  // One tick is one sample, so a frame's pts is simply the count of samples before it.
  context_->time_base = AVRational{1, sampleRate};
  if (globalHeader) context_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  int ret = avcodec_open2(context_.get(), codec, nullptr);
  if (ret < 0) return creationFailed(path_, ret, "opening the AAC encoder");
  priming_ = context_->initial_padding;

  frame_.reset(av_frame_alloc());
  packet_.reset(av_packet_alloc());
  if (!frame_ || !packet_) return creationFailed(path_, AVERROR(ENOMEM), "allocating buffers");
  // Length, format and layout must be set before av_frame_get_buffer, which sizes the planes from
  // them.
  frame_->nb_samples = context_->frame_size;
  frame_->format = context_->sample_fmt;
  frame_->sample_rate = sampleRate;
  ret = av_channel_layout_copy(&frame_->ch_layout, &context_->ch_layout);
  if (ret >= 0) ret = av_frame_get_buffer(frame_.get(), 0);
  if (ret < 0) return creationFailed(path_, ret, "allocating buffers");
  return std::nullopt;
}

std::optional<Error> AacEncoder::encode(std::span<const float* const> planes, std::uint32_t frames,
                                        FragmentingMuxer& muxer) {
  // The samples are copied once, straight into the encoder's next frame, which takes whole frames.
  for (std::uint32_t done = 0; done < frames;) {
    if (pending_ == 0) {
      // The encoder may still hold the last frame's buffer.
      if (const int ret = av_frame_make_writable(frame_.get()); ret < 0) return encodingFailed(ret);
    }
    // With a frame size of 1024, 1000 samples pending and 100 new ones, the first pass takes 24
    // and encodes, and the second takes the other 76 and leaves them pending.
    const auto take = std::min(frames - done, static_cast<std::uint32_t>(context_->frame_size - pending_));
    for (std::size_t channel = 0; channel < planes.size(); ++channel) {
      std::memcpy(reinterpret_cast<float*>(frame_->extended_data[channel]) + pending_, planes[channel] + done,
                  take * sizeof(float));
    }
    pending_ += static_cast<int>(take);
    done += take;
    if (pending_ == context_->frame_size) {
      if (auto failed = encodePending(muxer)) return failed;
    }
  }
  return std::nullopt;
}

std::optional<Error> AacEncoder::finish(FragmentingMuxer& muxer) {
  if (pending_ > 0) {
    if (auto failed = encodePending(muxer)) return failed;
  }
  // A null frame starts draining: the encoder gives up its delayed packets until AVERROR_EOF and
  // accepts no more input.
  return send(nullptr, muxer);
}

void AacEncoder::release() {
  frame_.reset();
  packet_.reset();
  context_.reset();
}

std::optional<Error> AacEncoder::encodePending(FragmentingMuxer& muxer) {
  frame_->nb_samples = pending_;
  frame_->pts = nextPts_;
  nextPts_ += pending_;
  pending_ = 0;
  std::optional<Error> failed = send(frame_.get(), muxer);
  // Back to the full length, because av_frame_make_writable sizes a replacement buffer from
  // nb_samples.
  frame_->nb_samples = context_->frame_size;
  return failed;
}

std::optional<Error> AacEncoder::send(const AVFrame* input, FragmentingMuxer& muxer) {
  int ret = avcodec_send_frame(context_.get(), input);
  if (ret < 0) return encodingFailed(ret);
  for (;;) {
    ret = avcodec_receive_packet(context_.get(), packet_.get());
    // Reading until EAGAIN leaves the encoder ready to accept the next frame; EOF ends a drain.
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return std::nullopt;
    if (ret < 0) return encodingFailed(ret);
    if (auto failed = muxer.write(*packet_, context_->time_base, track_)) return failed;
  }
}

Error AacEncoder::encodingFailed(int code) const {
  return error(code, "Could not encode the audio for " + quoted(path_));
}

}  // namespace platform::av
