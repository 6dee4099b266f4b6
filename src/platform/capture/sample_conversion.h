// A server's samples as float: the formats a monitor may have that this process converts itself
// (the server then sends them as they are), whole frames out of chunks of any size, and the samples
// no recording keeps (NaN, infinity) as silence.
//
// Thread contract: no lock inside; one ChunkConverter is used by one thread at a time (the
// capture's audio thread). The functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::capture {

// Little-endian sample formats. s24_32le: 24 bits in the low three bytes of 32.
enum class SampleFormat { s16le, s24le, s24_32le, s32le, float32le };

std::size_t bytesPerSample(SampleFormat format);

// `count` samples of `format` as float in [-1, 1): `data` itself where it already is aligned float,
// else `scratch`, resized to hold them. Reads unaligned data safely.
const float* toFloat(SampleFormat format, const std::byte* data, std::size_t count,
                     std::vector<float>& scratch);

// Replaces NaN and infinity with silence: a faulty player can put them on an output.
void silenceNonFinite(float* samples, std::size_t count);

// The frames of digital silence (every sample exactly zero) that begin a chunk with sound after
// them; none when the chunk holds no sound.
std::size_t leadingSilence(const float* samples, std::size_t frames, std::size_t channels);

// Turns a stream's chunks into whole frames of float. A chunk that ends inside a frame keeps its
// last bytes for the next chunk. Buffers keep their capacity: a steady stream allocates nothing.
class ChunkConverter {
 public:
  ChunkConverter(SampleFormat format, std::size_t channels)
      : format_(format), channels_(channels), frameBytes_(bytesPerSample(format) * channels) {}

  struct Frames {
    const float* samples;  // interleaved; valid until the next call
    std::size_t frames;
  };
  Frames convert(const std::byte* data, std::size_t bytes);
  std::size_t frameBytes() const { return frameBytes_; }

 private:
  SampleFormat format_;
  std::size_t channels_;
  std::size_t frameBytes_;
  std::vector<std::byte> partial_;
  std::vector<float> converted_;
};

}  // namespace platform::capture
