/*
 * Adds the microphone's samples to each output channel and bends the peaks. mixMicrophone checks
 * the shapes first, then writes every sum through limited into a fresh buffer. Both inputs stay as
 * they were.
 */
#include "media/microphone_mix.h"

#include <cmath>

namespace media {

using namespace platform;

float limited(float sample) {
  const float size = std::fabs(sample);
  // The negated test also lets a NaN through unchanged.
  if (!(size > kLimiterKnee)) return sample;
  // tanh leaves the knee with the slope 1 it meets there and tends to 1: the curve has no corner.
  constexpr float kRoom = 1 - kLimiterKnee;
  // A sum of 1.1 lies 0.2 past the knee, twice kRoom: 0.9 + 0.1 * tanh(2) is about 0.996, and -1.1
  // gives about -0.996.
  return std::copysign(kLimiterKnee + kRoom * std::tanh((size - kLimiterKnee) / kRoom), sample);
}

AVAudioPCMBufferRef mixMicrophone(const AVAudioPCMBuffer& output, const AVAudioPCMBuffer& microphone) {
  const AVAudioFormatRef& format = output.format();
  const std::uint32_t frames = output.frameLength();
  if (format->commonFormat() != AVAudioPCMFormatFloat32 || format->isInterleaved() ||
      microphone.format()->channelCount() != 1 || microphone.frameLength() != frames) {
    return nullptr;
  }
  const float* voice = microphone.floatChannelData(0);
  if (voice == nullptr) return nullptr;
  AVAudioPCMBufferRef mixed = AVAudioPCMBuffer::initWithPCMFormat(format, frames);
  if (!mixed) return nullptr;
  mixed->setFrameLength(frames);
  for (std::uint32_t channel = 0; channel < format->channelCount(); ++channel) {
    const float* in = output.floatChannelData(channel);
    float* out = mixed->floatChannelData(channel);
    for (std::uint32_t i = 0; i < frames; ++i) out[i] = limited(in[i] + voice[i]);
  }
  return mixed;
}

}  // namespace media
