/*
 * Wraps encoded packets in a fragmented MPEG-4 container and passes the bytes to an OutputStream
 * through FFmpeg's custom I/O callbacks. The calls go in order: open picks the container, addTrack
 * adds each stream, writeHeader connects the output and fixes the options, write takes the
 * packets, and finish ends the file. The I/O context keeps the error of a failed output write, so
 * the header, packet and trailer steps check it even when FFmpeg's own call reports success.
 */
#include "platform/writer/av_fragmenting_muxer.h"

#include <cerrno>
#include <span>
#include <string_view>

#include "platform/writer/av_errors.h"

namespace platform::av {
namespace {

// No fragment index at the end: the plain file's index goes there.
constexpr const char* kFragmentedMovFlags = "+frag_keyframe+empty_moov+default_base_moof+skip_trailer";
// In microseconds, so one second; it is text because dictionary values are strings.
constexpr const char* kFragmentDurationMicroseconds = "1000000";
// Small, so that a fragment leaves FFmpeg's buffer at once and an I/O error shows at its write.
constexpr int kIoBufferSize = 32 * 1024;

}  // namespace

std::optional<Error> FragmentingMuxer::open() {
  silenceLibraryLog();
  AVFormatContext* raw = nullptr;
  const int ret = avformat_alloc_output_context2(&raw, nullptr, nullptr, path_.c_str());
  if (ret < 0) return creationFailed(path_, ret, "finding a container for its extension");
  context_.reset(raw);
  // FFmpeg guessed the container from the extension; .m4a, for example, gives "ipod".
  const std::string_view containerName = context_->oformat->name;
  // The fragmenting options exist only in the MPEG-4 family.
  if (containerName != "ipod" && containerName != "mp4" && containerName != "mov") {
    return creationFailed(path_, AVERROR(EINVAL), "its extension names no MPEG-4 container");
  }
  return std::nullopt;
}

bool FragmentingMuxer::needsGlobalHeader() const {
  return (context_->oformat->flags & AVFMT_GLOBALHEADER) != 0;
}

std::optional<Error> FragmentingMuxer::addTrack(const AVCodecContext& encoder) {
  AVStream* track = avformat_new_stream(context_.get(), nullptr);
  if (track == nullptr) return creationFailed(path_, AVERROR(ENOMEM), "adding the audio track");
  // The position here is the track number that write() takes. The stream itself belongs to
  // context_.
  tracks_.push_back(track);
  const int ret = avcodec_parameters_from_context(track->codecpar, &encoder);
  if (ret < 0) return creationFailed(path_, ret, "configuring the audio track");
  // Only a wish: avformat_write_header may choose another time base, so write() rescales to
  // whatever the track ends up with.
  track->time_base = encoder.time_base;
  return std::nullopt;
}

std::optional<Error> FragmentingMuxer::addTrack(const AVCodecContext& encoder,
                                                const std::string& handlerName) {
  if (auto failed = addTrack(encoder)) return failed;
  AVStream* track = tracks_.back();
  // Without a default, the container enables the first track of each kind: said outright, so that
  // players start with the first and a file's tracks keep their roles.
  if (tracks_.size() == 1) track->disposition |= AV_DISPOSITION_DEFAULT;
  if (const int ret = av_dict_set(&track->metadata, "handler_name", handlerName.c_str(), 0); ret < 0)
    return creationFailed(path_, ret, "naming the audio track");
  return std::nullopt;
}

std::optional<Error> FragmentingMuxer::writeHeader(OutputStream& output) {
  auto* ioBuffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
  if (ioBuffer == nullptr) return creationFailed(path_, AVERROR(ENOMEM), "allocating buffers");
  // The output's address becomes the opaque pointer both callbacks cast back. The 1 makes the
  // context writable, and there is no read callback.
  io_.reset(avio_alloc_context(ioBuffer, kIoBufferSize, 1, &output, nullptr, &writeOutput, &seekOutput));
  if (!io_) {
    // The buffer passes to the I/O context only on success, so here it is still ours to free.
    av_free(ioBuffer);
    return creationFailed(path_, AVERROR(ENOMEM), "allocating buffers");
  }
  context_->pb = io_.get();
  context_->flags |= AVFMT_FLAG_CUSTOM_IO;

  // Without any of these options the file would be a plain one, which a kill leaves unplayable.
  Dictionary options;
  int ret = options.set("movflags", kFragmentedMovFlags);
  if (ret >= 0) ret = options.set("frag_duration", kFragmentDurationMicroseconds);
  if (ret >= 0) ret = options.set("flush_packets", "1");
  if (ret < 0) return creationFailed(path_, ret, "setting up fragmenting");
  ret = avformat_write_header(context_.get(), options.get());
  if (ret >= 0 && ioError() < 0) ret = ioError();
  if (ret < 0) return creationFailed(path_, ret, "writing the header");
  // FFmpeg removes the options it used, so anything left over was not applied.
  if (options.count() != 0) return creationFailed(path_, AVERROR_OPTION_NOT_FOUND, "setting up fragmenting");
  // Pushes the header out of the buffer now, so that a failing output shows here and not at the
  // first packet.
  avio_flush(context_->pb);
  if (ioError() < 0) return creationFailed(path_, ioError(), "writing the header");
  return std::nullopt;
}

std::optional<Error> FragmentingMuxer::write(AVPacket& packet, AVRational timeBase, std::size_t track) {
  packet.stream_index = tracks_[track]->index;
  // With packet times in 1/48000 and a track in 1/1000, a pts of 48000 becomes 1000.
  av_packet_rescale_ts(&packet, timeBase, tracks_[track]->time_base);
  // May hold packets back to order several tracks by time. It takes over the packet's reference
  // and leaves it blank, so the encoder can fill the same packet again.
  int ret = av_interleaved_write_frame(context_.get(), &packet);
  if (ret >= 0 && ioError() < 0) ret = ioError();
  if (ret < 0) return writingFailed(path_, ret);
  return std::nullopt;
}

std::optional<Error> FragmentingMuxer::finish() {
  int ret = av_write_trailer(context_.get());
  if (ret >= 0 && ioError() < 0) ret = ioError();
  if (ret >= 0) {
    avio_flush(context_->pb);
    ret = ioError();
  }
  if (ret < 0) return error(ret, "Could not write the end of " + quoted(path_));
  return std::nullopt;
}

void FragmentingMuxer::release() {
  // The muxer goes before the I/O context its pb points to. ioError() reads through context_, so
  // nothing may be written after this.
  context_.reset();
  io_.reset();
  tracks_.clear();
}

int FragmentingMuxer::writeOutput(void* opaque, std::uint8_t* data, int size) {
  // Any result that is not negative counts as the whole block written.
  const int ret = static_cast<OutputStream*>(opaque)->write(std::span(data, static_cast<std::size_t>(size)));
  return ret < 0 ? ret : size;
}

std::int64_t FragmentingMuxer::seekOutput(void* opaque, std::int64_t offset, int whence) {
  auto* output = static_cast<OutputStream*>(opaque);
  // AVSEEK_SIZE asks for the size without moving. AVSEEK_FORCE is a hint added to whence and is
  // masked off before the real seek.
  if ((whence & AVSEEK_SIZE) != 0) return output->size();
  return output->seek(offset, whence & ~AVSEEK_FORCE);
}

}  // namespace platform::av
