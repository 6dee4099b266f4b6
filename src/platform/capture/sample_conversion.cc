/*
 * Turns raw server bytes into interleaved float samples. ChunkConverter cuts chunks into whole
 * frames and passes them to toFloat, which either hands back the input or fills a scratch vector;
 * a returned pointer may therefore refer to the caller's own bytes.
 */
#include "platform/capture/sample_conversion.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platform::capture {

std::size_t bytesPerSample(SampleFormat format) {
  switch (format) {
    case SampleFormat::s16le:
      return 2;
    case SampleFormat::s24le:
      return 3;
    case SampleFormat::s24_32le:
    case SampleFormat::s32le:
    case SampleFormat::float32le:
      return 4;
  }
  // Reached only by a value outside the enumerators.
  return 4;
}

const float* toFloat(SampleFormat format, const std::byte* data, std::size_t count,
                     std::vector<float>& scratch) {
  if (format == SampleFormat::float32le && reinterpret_cast<std::uintptr_t>(data) % alignof(float) == 0) {
    return reinterpret_cast<const float*>(data);
  }
  scratch.resize(count);
  float* out = scratch.data();
  // Read through memcpy: the server's chunks need not be aligned for the wider types.
  auto read = [data](std::size_t index, auto sample) {
    std::memcpy(&sample, data + index * sizeof(sample), sizeof(sample));
    return sample;
  };
  switch (format) {
    case SampleFormat::s16le:
      for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<float>(read(i, int16_t{})) * (1.0f / 32768.0f);
      break;
    case SampleFormat::s32le:
      for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<float>(read(i, int32_t{})) * (1.0f / 2147483648.0f);
      }
      break;
    case SampleFormat::s24_32le:
      for (std::size_t i = 0; i < count; ++i) {
        // Shifting up drops the unused top byte, and the signed shift down copies bit 23 into it:
        // 0x00FFFFFF becomes -1, whatever the top byte held.
        const auto value = static_cast<int32_t>(static_cast<uint32_t>(read(i, int32_t{})) << 8) >> 8;
        out[i] = static_cast<float>(value) * (1.0f / 8388608.0f);
      }
      break;
    case SampleFormat::s24le:
      for (std::size_t i = 0; i < count; ++i) {
        const auto* b = reinterpret_cast<const uint8_t*>(data) + i * 3;
        // The three bytes land in the upper 24 bits, so the shift down extends the sign: FF FF FF
        // gives 0xFFFFFF00, then -1.
        const auto value =
            static_cast<int32_t>((uint32_t{b[0]} << 8) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 24)) >>
            8;
        out[i] = static_cast<float>(value) * (1.0f / 8388608.0f);
      }
      break;
    case SampleFormat::float32le:  // unaligned
      std::memcpy(out, data, count * sizeof(float));
      break;
  }
  return out;
}

void silenceNonFinite(float* samples, std::size_t count) {
  std::replace_if(
      samples, samples + count, [](float sample) { return !std::isfinite(sample); }, 0.0f);
}

std::size_t leadingSilence(const float* samples, std::size_t frames, std::size_t channels) {
  const float* end = samples + frames * channels;
  const float* sound = std::find_if(samples, end, [](float sample) { return sample != 0.0f; });
  // The division rounds down, so a frame with sound in any channel is not counted: stereo 0 0 0
  // 0.5 has its sound at index 3, giving one silent frame.
  return sound == end ? 0 : static_cast<std::size_t>(sound - samples) / channels;
}

ChunkConverter::Frames ChunkConverter::convert(const std::byte* data, std::size_t bytes) {
  // Only with no bytes left over does this chunk start on a frame boundary and can skip partial_.
  if (partial_.empty() && bytes % frameBytes_ == 0) {
    const std::size_t frames = bytes / frameBytes_;
    return Frames{toFloat(format_, data, frames * channels_, converted_), frames};
  }
  // With 4-byte frames, 3 bytes kept and 6 arriving make 9: two frames are converted and one byte
  // stays.
  partial_.insert(partial_.end(), data, data + bytes);
  const std::size_t frames = partial_.size() / frameBytes_;
  const std::size_t used = frames * frameBytes_;
  // Converted into converted_ (never pointing into partial_), so that the rest can move now.
  converted_.resize(frames * channels_);
  const float* samples = toFloat(format_, partial_.data(), frames * channels_, converted_);
  // Aligned float comes back as a pointer into partial_, whose bytes the erase below moves.
  if (samples != converted_.data()) {
    std::memcpy(converted_.data(), samples, frames * channels_ * sizeof(float));
  }
  partial_.erase(partial_.begin(), partial_.begin() + static_cast<std::ptrdiff_t>(used));
  return Frames{converted_.data(), frames};
}

}  // namespace platform::capture
