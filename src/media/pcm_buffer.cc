/*
 * Lays float PCM buffers over captured sample buffers and copies the tail of a PCM buffer into a
 * new one. The first shares the samples' memory, while the second owns its own and can outlast its
 * source. Both report failure as a null result.
 */
#include <algorithm>

#include "media/conversions.h"

namespace media {

using namespace platform;

AVAudioPCMBufferRef asPCMBuffer(const CMSampleBuffer& sampleBuffer) {
  AVAudioPCMBufferRef result;
  Error error;
  // An early return in the callback leaves result null, so a missing description or unfit format
  // ends as null even when the listing succeeds.
  bool listed = sampleBuffer.withAudioBufferList(
      kCFAllocatorDefault, 0,
      [&](AudioBufferList& bufferList, const CMBlockBufferRef& blockBuffer) {
        CMFormatDescriptionRef description = sampleBuffer.formatDescription();
        if (!description) return;
        auto asbd = description->audioStreamBasicDescription();
        if (!asbd) return;
        auto format =
            AVAudioFormat::initStandardFormatWithSampleRate(asbd->mSampleRate, asbd->mChannelsPerFrame);
        if (!format) return;
        // The deallocator frees nothing; holding the block keeps the samples alive for as
        // long as the PCM buffer, even if the block were not the sample buffer's own.
        result = AVAudioPCMBuffer::initWithPCMFormat(format, &bufferList,
                                                     [blockBuffer](const AudioBufferList*) {});
      },
      &error);
  return listed ? result : nullptr;
}

AVAudioPCMBufferRef framesFrom(const AVAudioPCMBuffer& buffer, std::uint32_t first) {
  const AVAudioFormatRef& format = buffer.format();
  if (format->commonFormat() != AVAudioPCMFormatFloat32 || format->isInterleaved()) return nullptr;
  // Clamped so the subtraction cannot wrap: of 480 frames, first = 100 leaves 380, and first = 600
  // leaves an empty buffer.
  const std::uint32_t frames = buffer.frameLength() - std::min(first, buffer.frameLength());
  AVAudioPCMBufferRef copy = AVAudioPCMBuffer::initWithPCMFormat(format, frames);
  if (!copy) return nullptr;
  copy->setFrameLength(frames);
  for (std::uint32_t channel = 0; channel < format->channelCount(); ++channel) {
    // The source offset equals the clamped first: 480 - 380 = 100.
    std::copy_n(buffer.floatChannelData(channel) + (buffer.frameLength() - frames), frames,
                copy->floatChannelData(channel));
  }
  return copy;
}

}  // namespace media
