// PCM formats and buffers, and the AAC file writer.
//
// Thread contract: AVAudioFormat is immutable. An AVAudioPCMBuffer belongs to one thread at a
// time. An AVAudioFile is written by one thread at a time (the owner serialises writes); its
// destructor may run on any thread, and finishes the file there. finish() may be called from any
// thread, even during a write: that write either completes before it or is refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/sample_buffer_types.h"
#include "platform/writer/writable_file.h"

namespace platform {

enum AVAudioCommonFormat : std::uint32_t {
  AVAudioOtherFormat = 0,
  AVAudioPCMFormatFloat32 = 1,
  AVAudioPCMFormatFloat64 = 2,
  AVAudioPCMFormatInt16 = 3,
  AVAudioPCMFormatInt32 = 4,
};

class AVAudioFormat {
 public:
  // 32-bit float, one buffer per channel. None when the rate is not a positive finite number or
  // the channel count is 0 or larger than the writer can take.
  static std::shared_ptr<const AVAudioFormat> initStandardFormatWithSampleRate(double sampleRate,
                                                                               std::uint32_t channels);

  double sampleRate() const { return asbd_.mSampleRate; }
  std::uint32_t channelCount() const { return asbd_.mChannelsPerFrame; }
  AVAudioCommonFormat commonFormat() const { return commonFormat_; }
  bool isInterleaved() const { return (asbd_.mFormatFlags & kAudioFormatFlagIsNonInterleaved) == 0; }
  const AudioStreamBasicDescription* streamDescription() const { return &asbd_; }
  bool operator==(const AVAudioFormat& other) const;

  AVAudioFormat(AVAudioCommonFormat commonFormat, const AudioStreamBasicDescription& asbd)
      : commonFormat_(commonFormat), asbd_(asbd) {}

 private:
  AVAudioCommonFormat commonFormat_;
  AudioStreamBasicDescription asbd_;
};
using AVAudioFormatRef = std::shared_ptr<const AVAudioFormat>;

inline constexpr std::uint32_t kMaxChannels = 8;

class AVAudioPCMBuffer {
 public:
  using Deallocator = std::function<void(const AudioBufferList*)>;

  // A buffer over the list's memory, nothing copied; its frame length covers every frame of the
  // list. None when the list does not fit the format (buffer count, byte sizes, null data).
  static std::shared_ptr<AVAudioPCMBuffer> initWithPCMFormat(AVAudioFormatRef format,
                                                             const AudioBufferList* bufferListNoCopy,
                                                             Deallocator deallocator);
  // A buffer that owns zeroed memory for frameCapacity frames; frame length 0.
  static std::shared_ptr<AVAudioPCMBuffer> initWithPCMFormat(AVAudioFormatRef format,
                                                             std::uint32_t frameCapacity);
  ~AVAudioPCMBuffer();
  AVAudioPCMBuffer(const AVAudioPCMBuffer&) = delete;
  AVAudioPCMBuffer& operator=(const AVAudioPCMBuffer&) = delete;

  const AVAudioFormatRef& format() const { return format_; }
  std::uint32_t frameCapacity() const { return frameCapacity_; }
  std::uint32_t frameLength() const { return frameLength_; }
  void setFrameLength(std::uint32_t frames);  // clamped to frameCapacity; sets the byte sizes
  AudioBufferList* mutableAudioBufferList() { return &list_; }
  const AudioBufferList* audioBufferList() const { return &list_; }
  // One pointer per channel (float formats only).
  float* floatChannelData(std::uint32_t channel) const;

 private:
  // Only the factories above make buffers; the key lets them allocate object and count together.
  struct Key {
    explicit Key() = default;
  };

 public:
  explicit AVAudioPCMBuffer(Key) {}

 private:
  AVAudioFormatRef format_;
  std::uint32_t frameCapacity_ = 0;
  std::uint32_t frameLength_ = 0;
  AudioBufferList list_;
  std::unique_ptr<float[]> owned_;
  Deallocator deallocator_;
};
using AVAudioPCMBufferRef = std::shared_ptr<AVAudioPCMBuffer>;

// Settings keys of the file writer.
inline const std::string AVFormatIDKey = "AVFormatIDKey";
inline const std::string AVSampleRateKey = "AVSampleRateKey";
inline const std::string AVNumberOfChannelsKey = "AVNumberOfChannelsKey";
inline const std::string AVEncoderBitRateKey = "AVEncoderBitRateKey";
using AVAudioSettings = std::map<std::string, std::int64_t>;

// One track of a file of several: its settings, and the source it holds, which its handler name
// gives ("System audio"). Without a name the track keeps the container's usual one.
struct AVAudioFileTrack {
  AVAudioSettings settings;
  std::string handlerName;
};

class AVAudioFile {
 public:
  // A new file at path, container from the extension (".m4a": MPEG-4 audio), encoded per the
  // settings, accepting buffers of the processing format (commonFormat, interleaving, the
  // settings' rate and channels). The file is always a new one, created here: a regular file at
  // the path is replaced (its name removed; other links keep its data), and nothing is ever
  // written through what was at the path. None with an error when the file cannot be created,
  // when something other than a regular file is at the path (a symbolic link, a FIFO, ...), and
  // when another writer (in this or another process) is still writing a file there: the file is
  // locked from its creation until finish() has given it its final form.
  static std::shared_ptr<AVAudioFile> initForWriting(const std::filesystem::path& path,
                                                     const AVAudioSettings& settings,
                                                     AVAudioCommonFormat commonFormat, bool interleaved,
                                                     Error* error);
  // As above, with the file's contents written through what `wrap` makes of the real file (a
  // test's fake that meets faults).
  static std::shared_ptr<AVAudioFile> initForWriting(const std::filesystem::path& path,
                                                     const AVAudioSettings& settings,
                                                     AVAudioCommonFormat commonFormat, bool interleaved,
                                                     Error* error, const av::FileWrapper& wrap);
  // As above, a file of one track or more, each encoded per its own settings and accepting buffers
  // of its own rate and channels; the first is the file's default track. All tracks start at the
  // file's start; each lasts as long as what was written to it.
  static std::shared_ptr<AVAudioFile> initForWriting(const std::filesystem::path& path,
                                                     const std::vector<AVAudioFileTrack>& tracks,
                                                     AVAudioCommonFormat commonFormat, bool interleaved,
                                                     Error* error, const av::FileWrapper& wrap = nullptr);

  // Appends the buffer's frameLength frames. False with an error for a buffer of another
  // format, or when the data cannot reach the disk.
  bool writeFromBuffer(const AVAudioPCMBuffer& buffer, Error* error);
  // As above, to track `track` (in the order of creation; 0 is the first). A failure of any track's
  // write is the whole file's: later writes to every track report it.
  bool writeFromBuffer(const AVAudioPCMBuffer& buffer, std::size_t track, Error* error);

  // Finishes the file: remaining samples, the encoder drained, the container closed and turned
  // into its final form where it lies. Runs once; later calls return the first call's outcome.
  // False with an error when audio written so far did not all reach the file, or when the path no
  // longer leads to the file written (removed, or another file put at its name). The destructor
  // calls it. A file without audio keeps its empty track in the fragmented form, and so does a file
  // of several tracks of which one is empty.
  bool finish(Error* error);

  // After a successful finish: why the file stayed fragmented instead of becoming a plain file
  // (no room for its index, an I/O error, ...), or none. The fragmented file is complete and plays.
  std::optional<Error> conversionError() const;

  const AVAudioFormat& processingFormat() const;  // the first track's
  std::int64_t length() const;                    // frames written so far to the first track
  std::size_t trackCount() const;
  const AVAudioFormat& processingFormat(std::size_t track) const;
  std::int64_t length(std::size_t track) const;
  const std::filesystem::path& url() const;

  ~AVAudioFile();
  AVAudioFile(const AVAudioFile&) = delete;
  AVAudioFile& operator=(const AVAudioFile&) = delete;

  struct Impl;

 private:
  explicit AVAudioFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
using AVAudioFileRef = std::shared_ptr<AVAudioFile>;

}  // namespace platform
