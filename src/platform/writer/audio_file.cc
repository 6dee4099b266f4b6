// The AAC file writer: the encoder, the fragmenting muxer and the recording's file, composed.
// While recording the file is fragmented MPEG-4 with every completed fragment pushed to the disk,
// so that whatever happens to the process the file plays up to its last second; finish() turns it
// into a plain file where it lies (mp4/plain_file.h).
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/writer/audio_file_types.h"
#include "platform/writer/av_aac_encoder.h"
#include "platform/writer/av_errors.h"
#include "platform/writer/av_fragmenting_muxer.h"
#include "platform/writer/recording_file.h"

namespace platform {

using namespace av;

namespace {

// Far beyond any real signal (full scale is 1) and far below where the encoder's transform overflows.
constexpr float kLargestSample = 1e20f;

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

// What a track is made of: rate, channels and bit rate from its settings, and its handler name.
struct TrackSettings {
  int sampleRate;
  int channels;
  std::optional<std::int64_t> bitRate;
  std::string handlerName;
};

// Thread contract: open() runs before the writer is shared; write() and finish() take `mutex`.
// Each track's framesWritten may be read from any thread; path and formats never change.
struct AVAudioFile::Impl {
  struct Track {
    Track(const std::filesystem::path& path, std::size_t index, AVAudioFormat trackFormat)
        : format(std::move(trackFormat)), encoder(path, index) {}
    const AVAudioFormat format;
    AacEncoder encoder;  // writes into the muxer's track of the same index
    std::atomic<std::int64_t> framesWritten{0};
  };

  Impl(std::filesystem::path filePath, const std::vector<AVAudioFormat>& formats)
      : path(std::move(filePath)), tracks(makeTracks(path, formats)), file(path, tracks.size()) {}

  std::optional<Error> open(const std::vector<TrackSettings>& settings, const FileWrapper& wrap);
  bool write(const AVAudioPCMBuffer& buffer, std::size_t track, Error* error);
  bool finish(Error* error);
  // The planes of a buffer of the track's format, one per channel, into `planes`; or why the buffer
  // cannot be written.
  std::optional<Error> readPlanes(const AVAudioPCMBuffer& buffer, const AVAudioFormat& format,
                                  const float** planes) const;
  void discard();

  // Tracks hold atomics, which do not move: each is made in place.
  static std::vector<std::unique_ptr<Track>> makeTracks(const std::filesystem::path& path,
                                                        const std::vector<AVAudioFormat>& formats) {
    std::vector<std::unique_ptr<Track>> made;
    for (const AVAudioFormat& format : formats)
      made.push_back(std::make_unique<Track>(path, made.size(), format));
    return made;
  }

  const std::filesystem::path path;
  const std::vector<std::unique_ptr<Track>> tracks;

  std::mutex mutex;  // serialises writes and finish
  RecordingFile file;
  FragmentingMuxer muxer{path};  // writes into `file`

  std::optional<Error> writeError;  // the first failure; later writes report it again
  bool finished = false;
  std::optional<Error> finishError;
  std::optional<Error> conversionError;
};

std::optional<Error> AVAudioFile::Impl::open(const std::vector<TrackSettings>& settings,
                                             const FileWrapper& wrap) {
  if (auto failed = muxer.open()) return failed;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const TrackSettings& track = settings[i];
    AacEncoder& encoder = tracks[i]->encoder;
    if (auto failed =
            encoder.open(track.sampleRate, track.channels, track.bitRate, muxer.needsGlobalHeader()))
      return failed;
    auto failed = track.handlerName.empty() ? muxer.addTrack(encoder.context())
                                            : muxer.addTrack(encoder.context(), track.handlerName);
    if (failed) return failed;
  }
  // The file comes last: nothing on the disk changes unless everything else is ready.
  if (auto failed = file.create(wrap)) return failed;
  if (auto failed = muxer.writeHeader(file)) return failed;
  file.startSyncing();
  if (const int ret = file.pushWritten(); ret < 0) return creationFailed(path, ret, "writing the header");
  return std::nullopt;
}

std::optional<Error> AVAudioFile::Impl::readPlanes(const AVAudioPCMBuffer& buffer,
                                                   const AVAudioFormat& format, const float** planes) const {
  const std::uint32_t frames = buffer.frameLength();
  const AudioBufferList& list = *buffer.audioBufferList();
  if (list.mNumberBuffers() != format.channelCount()) {
    return av::error(AVERROR(EINVAL),
                     "Could not write a buffer without one plane per channel to " + quoted(path));
  }
  for (std::uint32_t channel = 0; channel < format.channelCount(); ++channel) {
    const AudioBuffer& plane = list.mBuffers[channel];
    if (plane.mData == nullptr || plane.mDataByteSize < frames * sizeof(float)) {
      return av::error(AVERROR(EINVAL),
                       "Could not write a buffer with less data than its frame length to " + quoted(path));
    }
    planes[channel] = static_cast<const float*>(plane.mData);
  }
  // The encoder stops for good at a sample it cannot transform; refuse the buffer instead, so
  // that the file stays whole. No early exit: the whole scan vectorises.
  bool outOfRange = false;
  for (std::uint32_t channel = 0; channel < format.channelCount(); ++channel) {
    for (std::uint32_t i = 0; i < frames; ++i)
      outOfRange |= !(std::fabs(planes[channel][i]) <= kLargestSample);
  }
  if (outOfRange) {
    return av::error(
        AVERROR(EINVAL),
        "Could not write a buffer with a sample that is not a number or is out of range to " + quoted(path));
  }
  return std::nullopt;
}

bool AVAudioFile::Impl::write(const AVAudioPCMBuffer& buffer, std::size_t track, Error* error) {
  std::lock_guard lock(mutex);
  auto fail = [error](const Error& e) {
    if (error != nullptr) *error = e;
    return false;
  };
  if (finished)
    return fail(av::error(AVERROR(EINVAL), "Could not write to " + quoted(path) + ", already finished"));
  if (writeError) return fail(*writeError);
  if (track >= tracks.size()) {
    return fail(av::error(AVERROR(EINVAL), "Could not write to track " + std::to_string(track + 1) + " of " +
                                               quoted(path) + ", which has " +
                                               std::to_string(tracks.size())));
  }
  const AVAudioFormat& format = tracks[track]->format;
  if (!buffer.format() || !(*buffer.format() == format)) {
    const std::string given = buffer.format() ? describe(*buffer.format()) : "no format";
    return fail(av::error(AVERROR(EINVAL), "Could not write a buffer of " + given + " to " + quoted(path) +
                                               ", which takes " + describe(format)));
  }
  const std::uint32_t frames = buffer.frameLength();
  if (frames == 0) return true;
  const float* planes[kMaxChannels];  // the format has at most kMaxChannels
  if (auto refused = readPlanes(buffer, format, planes)) return fail(*refused);
  std::optional<Error> failed =
      tracks[track]->encoder.encode(std::span(planes, format.channelCount()), frames, muxer);
  if (!failed) {
    if (const int ret = file.pushWritten(); ret < 0) failed = writingFailed(path, ret);
  }
  if (failed) {
    writeError = std::move(failed);
    file.cutToLastFragment();
    return fail(*writeError);
  }
  tracks[track]->framesWritten += frames;
  return true;
}

bool AVAudioFile::Impl::finish(Error* error) {
  std::lock_guard guard(mutex);
  if (!finished) {
    finished = true;
    // The finish syncs everything itself; a sync that failed meanwhile may have lost audio.
    if (const int failed = file.stopSyncing(); failed < 0 && !writeError)
      writeError = writingFailed(path, failed);
    if (writeError) finishError = writeError;
    for (std::size_t i = 0; i < tracks.size() && !finishError; ++i) {
      if (auto failed = tracks[i]->encoder.finish(muxer)) {
        finishError = std::move(failed);
        file.cutToLastFragment();
      }
    }
    if (!finishError) {
      if (auto failed = muxer.finish()) {
        finishError = std::move(failed);
        file.cutToLastFragment();
      }
    }
    muxer.release();
    for (const auto& track : tracks) track->encoder.release();
    // Without a complete fragmented file there is nothing sound to convert; it stays as it is.
    // Nor is there anything to convert without audio: a plain file would lose an empty track,
    // which the fragmented one keeps.
    std::vector<TrackTiming> timings;
    for (const auto& track : tracks) {
      if (track->framesWritten.load() > 0)
        timings.push_back({static_cast<int>(track->format.sampleRate()), track->encoder.priming(),
                           track->framesWritten.load()});
    }
    if (!finishError && timings.size() == tracks.size()) conversionError = file.makePlain(timings);
    if (auto failed = file.close(!finishError)) finishError = std::move(failed);
  }
  if (finishError && error != nullptr) *error = *finishError;
  return !finishError;
}

void AVAudioFile::Impl::discard() {
  muxer.release();
  for (const auto& track : tracks) track->encoder.release();
  file.discard();
}

std::shared_ptr<AVAudioFile> AVAudioFile::initForWriting(const std::filesystem::path& path,
                                                         const AVAudioSettings& settings,
                                                         AVAudioCommonFormat commonFormat, bool interleaved,
                                                         Error* error) {
  return initForWriting(path, settings, commonFormat, interleaved, error, nullptr);
}

std::shared_ptr<AVAudioFile> AVAudioFile::initForWriting(const std::filesystem::path& path,
                                                         const AVAudioSettings& settings,
                                                         AVAudioCommonFormat commonFormat, bool interleaved,
                                                         Error* error, const FileWrapper& wrap) {
  return initForWriting(path, std::vector<AVAudioFileTrack>{{settings, ""}}, commonFormat, interleaved, error,
                        wrap);
}

std::shared_ptr<AVAudioFile> AVAudioFile::initForWriting(const std::filesystem::path& path,
                                                         const std::vector<AVAudioFileTrack>& tracks,
                                                         AVAudioCommonFormat commonFormat, bool interleaved,
                                                         Error* error, const FileWrapper& wrap) {
  auto fail = [error, &path](const std::string& what) -> std::shared_ptr<AVAudioFile> {
    if (error != nullptr)
      *error = av::error(AVERROR(EINVAL), "Could not create " + quoted(path) + ": " + what);
    return nullptr;
  };
  if (tracks.empty()) return fail("no track");
  std::vector<TrackSettings> made;
  for (const AVAudioFileTrack& track : tracks) {
    auto setting = [&track](const std::string& key) -> std::optional<std::int64_t> {
      const auto found = track.settings.find(key);
      if (found == track.settings.end()) return std::nullopt;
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
    made.push_back({static_cast<int>(*sampleRate), static_cast<int>(*channels), bitRate, track.handlerName});
  }
  if (commonFormat != AVAudioPCMFormatFloat32 || interleaved) {
    return fail("the processing format must be 32-bit float, non-interleaved");
  }
  std::vector<AVAudioFormat> formats;
  for (const TrackSettings& track : made) {
    const auto format = AVAudioFormat::initStandardFormatWithSampleRate(
        static_cast<double>(track.sampleRate), static_cast<std::uint32_t>(track.channels));
    if (!format) return fail("no valid processing format");
    formats.push_back(*format);
  }

  auto impl = std::make_unique<Impl>(path, formats);
  if (auto failed = impl->open(made, wrap)) {
    if (error != nullptr) *error = *failed;
    // Leave nothing half-made behind, if the name still leads to the file made here.
    impl->discard();
    return nullptr;
  }
  return std::shared_ptr<AVAudioFile>(new AVAudioFile(std::move(impl)));
}

AVAudioFile::AVAudioFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AVAudioFile::~AVAudioFile() { impl_->finish(nullptr); }

bool AVAudioFile::writeFromBuffer(const AVAudioPCMBuffer& buffer, Error* error) {
  return impl_->write(buffer, 0, error);
}

bool AVAudioFile::writeFromBuffer(const AVAudioPCMBuffer& buffer, std::size_t track, Error* error) {
  return impl_->write(buffer, track, error);
}

bool AVAudioFile::finish(Error* error) { return impl_->finish(error); }

const AVAudioFormat& AVAudioFile::processingFormat() const { return impl_->tracks.front()->format; }

std::int64_t AVAudioFile::length() const { return impl_->tracks.front()->framesWritten.load(); }

std::size_t AVAudioFile::trackCount() const { return impl_->tracks.size(); }

const AVAudioFormat& AVAudioFile::processingFormat(std::size_t track) const {
  return impl_->tracks.at(track)->format;
}

std::int64_t AVAudioFile::length(std::size_t track) const {
  return impl_->tracks.at(track)->framesWritten.load();
}

const std::filesystem::path& AVAudioFile::url() const { return impl_->path; }

std::optional<Error> AVAudioFile::conversionError() const {
  std::lock_guard guard(impl_->mutex);
  return impl_->conversionError;
}

}  // namespace platform
