// The AAC file writer's output (audio_file_impl.h): the file made at its name, the muxer's
// bytes written to it, and the hand-over of what was written to the sync thread, so that the file
// on the disk always ends with a complete fragment.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/writer/audio_file_impl.h"

namespace platform {

using namespace av;

namespace {

// Small, so that a fragment leaves FFmpeg's buffer at once and an I/O error shows at its write.
constexpr int kIoBufferSize = 32 * 1024;

}  // namespace

int AVAudioFile::Impl::writePacket(void* opaque, std::uint8_t* data, int size) {
  auto* self = static_cast<Impl*>(opaque);
  int left = size;
  while (left > 0) {
    const ssize_t written = ::write(self->fd.get(), data, static_cast<std::size_t>(left));
    if (written < 0) {
      if (errno == EINTR) continue;
      return AVERROR(errno);
    }
    self->unsyncedBytes = true;
    data += written;
    left -= static_cast<int>(written);
  }
  return size;
}

std::int64_t AVAudioFile::Impl::seek(void* opaque, std::int64_t offset, int whence) {
  auto* self = static_cast<Impl*>(opaque);
  if ((whence & AVSEEK_SIZE) != 0) {
    struct stat status {};
    if (::fstat(self->fd.get(), &status) != 0) return AVERROR(errno);
    return status.st_size;
  }
  const off_t position = ::lseek(self->fd.get(), offset, whence & ~AVSEEK_FORCE);
  return position < 0 ? AVERROR(errno) : position;
}

std::optional<Error> AVAudioFile::Impl::openOutputFile() {
  if (auto failed = createNewFile(path, &fd)) return failed;

  auto* ioBuffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
  if (ioBuffer == nullptr) return creationFailed(AVERROR(ENOMEM), "allocating buffers");
  io.reset(avio_alloc_context(ioBuffer, kIoBufferSize, 1, this, nullptr, &Impl::writePacket, &Impl::seek));
  if (!io) {
    av_free(ioBuffer);
    return creationFailed(AVERROR(ENOMEM), "allocating buffers");
  }
  muxer->pb = io.get();
  muxer->flags |= AVFMT_FLAG_CUSTOM_IO;
  return std::nullopt;
}

int AVAudioFile::Impl::syncIfWritten() {
  if (!unsyncedBytes) return 0;
  unsyncedBytes = false;
  if (::fdatasync(fd.get()) != 0) return AVERROR(errno);
  struct stat status {};
  if (::fstat(fd.get(), &status) == 0) completeSize = status.st_size;
  return 0;
}

int AVAudioFile::Impl::pushWritten() {
  if (const int failed = syncer ? syncer->takeError() : 0; failed < 0) return failed;
  if (!unsyncedBytes) return 0;
  int ret = 0;
  if (syncer) {
    unsyncedBytes = false;
    struct stat status {};
    if (::fstat(fd.get(), &status) == 0) completeSize = status.st_size;
    syncer->request();
  } else {
    ret = syncIfWritten();
  }
  if (ret == 0) scanWritten();
  return ret;
}

void AVAudioFile::Impl::scanWritten() {
  if (scanFailed) return;
  if (scanFragments(fd.get(), path, &scanned)) {
    scanned = {};
    scanFailed = true;
  }
}

void AVAudioFile::Impl::cutToLastFragment() {
  // A failed write can leave part of a fragment behind, which decoders read as a damaged end.
  if (completeSize >= 0 && ::ftruncate(fd.get(), completeSize) != 0) {
    // The failed write's own error is what is reported; its remains are all that is left.
  }
}

void AVAudioFile::Impl::release() {
  syncer.reset();
  releaseEncoding();
  (void)fd.close();
}

}  // namespace platform
