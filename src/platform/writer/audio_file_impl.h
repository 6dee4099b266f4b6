// The AAC file writer's state (AVAudioFile, audio_file_types.h), shared by the files that do its jobs:
// audio_file.cc (the writes and the finish), aac_encoding.cc (the encoder and the
// fragmenting muxer) and file_output.cc (the file, its writes and the syncs). Internal to the
// platform layer.
//
// Thread contract: open() and release() run before the writer is shared; every other member
// function runs with `mutex` held (write() and finish() take it), the AVIO callbacks inside them.
// framesWritten may be read from any thread; path and format never change.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/writer/audio_file_types.h"
#include "platform/writer/background_sync.h"
#include "platform/writer/handles.h"
#include "platform/writer/mp4/fragment_scan.h"
#include "platform/writer/new_file.h"

namespace platform {

struct AVAudioFile::Impl {
  Impl(std::filesystem::path filePath, AVAudioFormat format)
      : path(std::move(filePath)), format(std::move(format)) {}

  std::optional<Error> open(int sampleRate, int channels, std::optional<std::int64_t> bitRate);
  bool write(const AVAudioPCMBuffer& buffer, Error* error);
  bool finish(Error* error);

  // The steps of open(), in their order.
  std::optional<Error> openMuxer();
  std::optional<Error> openEncoder(int sampleRate, int channels, std::optional<std::int64_t> bitRate);
  std::optional<Error> addStream();
  std::optional<Error> allocateBuffers(int sampleRate);
  std::optional<Error> openOutputFile();
  std::optional<Error> writeHeader();

  static int writePacket(void* opaque, std::uint8_t* data, int size);
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence);

  Error creationFailed(int code, const std::string& step) const {
    return av::creationFailed(path, code, step);
  }
  Error encodingFailed(int code) const {
    return av::error(code, "Could not encode the audio for " + av::quoted(path));
  }
  Error writingFailed(int code) const { return av::error(code, "Could not write to " + av::quoted(path)); }

  std::optional<Error> encodePending();
  std::optional<Error> sendToEncoder(const AVFrame* frame);
  int ioError() const { return muxer->pb->error; }
  // Syncs what was written; the file then ends with a complete fragment.
  int syncIfWritten();
  // After a write: a completed fragment is marked as the file's sound end and goes to the disk on
  // the sync thread; the error of an earlier sync that failed, if any.
  int pushWritten();
  // Adds the fragments written since the last scan to `scanned`.
  void scanWritten();
  void cutToLastFragment();
  std::optional<Error> finishEncoding();
  void releaseEncoding();
  void release();

  const std::filesystem::path path;
  const AVAudioFormat format;
  std::atomic<std::int64_t> framesWritten{0};

  std::mutex mutex;       // serialises writes and finish
  av::FileDescriptor fd;  // read and write; holds the file's lock until the file has its final form
  std::unique_ptr<BackgroundSync> syncer;  // while recording; ended before fd closes
  bool unsyncedBytes = false;
  off_t completeSize = -1;  // the file's size when it last ended with a complete fragment
  // The fragments' sample tables, read while their pages are fresh, for the finish: after hours of
  // recording, reading every fragment's header back from the disk held a stop up for 100 ms and
  // more. Two bytes per AAC frame, 0.34 MB an hour. Emptied if a scan fails; the finish scans again.
  av::FragmentedLayout scanned;
  bool scanFailed = false;
  av::CustomIoPtr io;
  av::MuxerPtr muxer;
  AVStream* stream = nullptr;
  const AVOutputFormat* container = nullptr;
  av::CodecContextPtr encoder;
  av::FramePtr frame;
  av::PacketPtr packet;
  int pending = 0;           // samples in `frame` not yet sent to the encoder
  std::int64_t nextPts = 0;  // in samples
  std::int64_t priming = 0;

  std::optional<Error> writeError;  // the first failure; later writes report it again
  bool finished = false;
  std::optional<Error> finishError;
  std::optional<Error> conversionError;
};

}  // namespace platform
