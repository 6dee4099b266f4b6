// The AAC file writer on FFmpeg. While recording the file is fragmented MPEG-4 with every completed
// fragment pushed to the disk, so that whatever happens to the process the file plays up to its
// last second; finish() turns it into a plain file where it lies (mp4/plain_file.cc). Only a new
// file of the writer's own is ever written, never what a name led to before, and it is locked
// while it is written, so that a second writer cannot replace a recording in progress.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>

#include "platform/writer/audio_file_impl.h"
#include "platform/writer/audio_file_types.h"
#include "platform/writer/handles.h"
#include "platform/writer/mp4/plain_file.h"

extern "C" {
#include <libavutil/log.h>
}

namespace platform {

using namespace av;

namespace {

// Far beyond any real signal (full scale is 1) and far below where the encoder's transform overflows.
constexpr float kLargestSample = 1e20f;

void silenceLibraryLog() {
  // The program's only output channel is its standard output; FFmpeg must not print on stderr.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

std::string describe(const AVAudioFormat& format) {
  char rate[32];
  std::snprintf(rate, sizeof rate, "%g", format.sampleRate());
  std::string text = std::string(rate) + " Hz, " + std::to_string(format.channelCount()) + " channel(s), " +
                     (format.isInterleaved() ? "interleaved" : "non-interleaved");
  if (format.commonFormat() != AVAudioPCMFormatFloat32) {
    text += ", sample format " + std::to_string(format.commonFormat());
  }
  return text;
}

}  // namespace

std::optional<Error> AVAudioFile::Impl::open(int sampleRate, int channels,
                                             std::optional<std::int64_t> bitRate) {
  if (auto failed = openMuxer()) return failed;
  if (auto failed = openEncoder(sampleRate, channels, bitRate)) return failed;
  if (auto failed = addStream()) return failed;
  if (auto failed = allocateBuffers(sampleRate)) return failed;
  // The file comes last: nothing on the disk changes unless everything else is ready.
  if (auto failed = openOutputFile()) return failed;
  return writeHeader();
}

bool AVAudioFile::Impl::write(const AVAudioPCMBuffer& buffer, Error* error) {
  std::lock_guard lock(mutex);
  auto fail = [error](const Error& e) {
    if (error != nullptr) *error = e;
    return false;
  };
  if (finished)
    return fail(av::error(AVERROR(EINVAL), "Could not write to " + quoted(path) + ", already finished"));
  if (writeError) return fail(*writeError);
  if (!buffer.format() || !(*buffer.format() == format)) {
    const std::string given = buffer.format() ? describe(*buffer.format()) : "no format";
    return fail(av::error(AVERROR(EINVAL), "Could not write a buffer of " + given + " to " + quoted(path) +
                                               ", which takes " + describe(format)));
  }
  const std::uint32_t frames = buffer.frameLength();
  if (frames == 0) return true;
  const AudioBufferList& list = *buffer.audioBufferList();
  if (list.mNumberBuffers() != format.channelCount()) {
    return fail(av::error(AVERROR(EINVAL),
                          "Could not write a buffer without one plane per channel to " + quoted(path)));
  }
  void* planes[kMaxChannels];  // the format has at most kMaxChannels
  for (std::uint32_t channel = 0; channel < format.channelCount(); ++channel) {
    const AudioBuffer& plane = list.mBuffers[channel];
    if (plane.mData == nullptr || plane.mDataByteSize < frames * sizeof(float)) {
      return fail(
          av::error(AVERROR(EINVAL),
                    "Could not write a buffer with less data than its frame length to " + quoted(path)));
    }
    planes[channel] = plane.mData;
  }
  // The encoder stops for good at a sample it cannot transform; refuse the buffer instead, so
  // that the file stays whole. No early exit: the whole scan vectorises.
  bool outOfRange = false;
  for (std::uint32_t channel = 0; channel < format.channelCount(); ++channel) {
    const auto* samples = static_cast<const float*>(planes[channel]);
    for (std::uint32_t i = 0; i < frames; ++i) outOfRange |= !(std::fabs(samples[i]) <= kLargestSample);
  }
  if (outOfRange) {
    return fail(av::error(
        AVERROR(EINVAL),
        "Could not write a buffer with a sample that is not a number or is out of range to " + quoted(path)));
  }
  // The samples are copied once, straight into the encoder's next frame, which takes whole frames.
  std::optional<Error> failed;
  for (std::uint32_t done = 0; !failed && done < frames;) {
    if (pending == 0) {
      // The encoder may still hold the last frame's buffer.
      if (const int ret = av_frame_make_writable(frame.get()); ret < 0) {
        failed = encodingFailed(ret);
        break;
      }
    }
    const auto take = std::min(frames - done, static_cast<std::uint32_t>(encoder->frame_size - pending));
    for (std::uint32_t channel = 0; channel < format.channelCount(); ++channel) {
      std::memcpy(reinterpret_cast<float*>(frame->extended_data[channel]) + pending,
                  static_cast<const float*>(planes[channel]) + done, take * sizeof(float));
    }
    pending += static_cast<int>(take);
    done += take;
    if (pending == encoder->frame_size) failed = encodePending();
  }
  if (!failed) {
    if (const int ret = pushWritten(); ret < 0) failed = writingFailed(ret);
  }
  if (failed) {
    writeError = std::move(failed);
    cutToLastFragment();
    return fail(*writeError);
  }
  framesWritten += frames;
  return true;
}

bool AVAudioFile::Impl::finish(Error* error) {
  std::lock_guard guard(mutex);
  if (!finished) {
    finished = true;
    // The finish syncs everything itself; a sync that failed meanwhile may have lost audio.
    if (syncer) {
      syncer->stop();
      if (const int failed = syncer->takeError(); failed < 0 && !writeError)
        writeError = writingFailed(failed);
      syncer.reset();
    }
    if (writeError) {
      finishError = writeError;
    } else if (auto failed = finishEncoding()) {
      finishError = std::move(failed);
      cutToLastFragment();
    }
    releaseEncoding();
    // Without a complete fragmented file there is nothing sound to convert; it stays as it is.
    // Nor is there anything to convert without audio: a plain file would lose the empty track,
    // which the fragmented one keeps.
    int endSynced = 0;
    if (!finishError && framesWritten.load() > 0) {
      conversionError =
          finishInPlace(fd.get(), path, std::move(scanned), static_cast<int>(format.sampleRate()), priming,
                        framesWritten.load(), &endSynced);
      if (endSynced > 0) unsyncedBytes = false;
    }
    if (!finishError) {
      const int ret = endSynced < 0 ? endSynced : syncIfWritten();
      if (ret < 0) finishError = av::error(ret, "Could not write the end of " + quoted(path));
    }
    if (!finishError && fd) finishError = checkStillAtItsName(fd.get(), path);
    // The lock goes with the descriptor, once the file has its final form.
    if (const int ret = fd.close(); ret < 0 && !finishError) {
      finishError = av::error(ret, "Could not close " + quoted(path));
    }
  }
  if (finishError && error != nullptr) *error = *finishError;
  return !finishError;
}

std::shared_ptr<AVAudioFile> AVAudioFile::initForWriting(const std::filesystem::path& path,
                                                         const AVAudioSettings& settings,
                                                         AVAudioCommonFormat commonFormat, bool interleaved,
                                                         Error* error) {
  silenceLibraryLog();
  auto fail = [error, &path](const std::string& what) -> std::shared_ptr<AVAudioFile> {
    if (error != nullptr)
      *error = av::error(AVERROR(EINVAL), "Could not create " + quoted(path) + ": " + what);
    return nullptr;
  };
  auto setting = [&settings](const std::string& key) -> std::optional<std::int64_t> {
    const auto found = settings.find(key);
    if (found == settings.end()) return std::nullopt;
    return found->second;
  };
  const auto formatId = setting(AVFormatIDKey);
  if (!formatId || *formatId != kAudioFormatMPEG4AAC) return fail("the format ID is not MPEG-4 AAC");
  const auto sampleRate = setting(AVSampleRateKey);
  if (!sampleRate || *sampleRate <= 0 || *sampleRate > std::numeric_limits<int>::max()) {
    return fail("no valid sample rate");
  }
  const auto channels = setting(AVNumberOfChannelsKey);
  if (!channels || *channels <= 0 || *channels > kMaxChannels) return fail("no valid channel count");
  const auto bitRate = setting(AVEncoderBitRateKey);
  if (bitRate && *bitRate <= 0) return fail("the bit rate is not positive");
  if (commonFormat != AVAudioPCMFormatFloat32 || interleaved) {
    return fail("the processing format must be 32-bit float, non-interleaved");
  }
  const auto format = AVAudioFormat::initStandardFormatWithSampleRate(static_cast<double>(*sampleRate),
                                                                      static_cast<std::uint32_t>(*channels));
  if (!format) return fail("no valid processing format");

  auto impl = std::make_unique<Impl>(path, *format);
  if (auto failed = impl->open(static_cast<int>(*sampleRate), static_cast<int>(*channels), bitRate)) {
    if (error != nullptr) *error = *failed;
    // Leave nothing half-made behind, if the name still leads to the file made here.
    const bool created = impl->fd && sameFile(impl->fd.get(), path);
    impl->release();
    if (created) ::unlink(path.c_str());
    return nullptr;
  }
  return std::shared_ptr<AVAudioFile>(new AVAudioFile(std::move(impl)));
}

AVAudioFile::AVAudioFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AVAudioFile::~AVAudioFile() { impl_->finish(nullptr); }

bool AVAudioFile::writeFromBuffer(const AVAudioPCMBuffer& buffer, Error* error) {
  return impl_->write(buffer, error);
}

bool AVAudioFile::finish(Error* error) { return impl_->finish(error); }

const AVAudioFormat& AVAudioFile::processingFormat() const { return impl_->format; }

std::int64_t AVAudioFile::length() const { return impl_->framesWritten.load(); }

const std::filesystem::path& AVAudioFile::url() const { return impl_->path; }

std::optional<Error> AVAudioFile::conversionError() const {
  std::lock_guard guard(impl_->mutex);
  return impl_->conversionError;
}

}  // namespace platform
