/*
 * Turns buffers of recorded audio into events. measure walks each buffer frame by frame and feeds
 * two separate tallies, one for silences and one for the level of the current second. Positions
 * count frames over the whole recording, so both tallies carry on across buffer borders, while
 * times are reckoned from the current buffer's capture time.
 */
#include "media/level_meter.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace media {

using namespace platform;

// An amplitude of 0.5 gives -6.0206, so -6.0. The negated test turns NaN away too, along with zero
// and negatives.
std::optional<double> toDBFS(double amplitude) {
  if (!(amplitude > 0)) return std::nullopt;
  const double rounded = std::round(20 * std::log10(amplitude) * 10) / 10;
  return rounded == 0 ? 0.0 : rounded;
}

std::vector<LevelMeter::Event> LevelMeter::measure(const AVAudioPCMBuffer& buffer, double capturedAt) {
  std::vector<Event> events;
  const AVAudioFormat& format = *buffer.format();
  const std::uint32_t channelCount = format.channelCount();
  if (format.commonFormat() != AVAudioPCMFormatFloat32 || format.isInterleaved() || channelCount == 0 ||
      channelCount > kMaxChannels) {
    return events;
  }
  std::array<const float*, kMaxChannels> channels{};
  for (std::uint32_t c = 0; c < channelCount; ++c) channels[c] = buffer.floatChannelData(c);
  const double rate = format.sampleRate();
  const auto framesPerSecond = std::max<std::int64_t>(1, std::llround(rate));
  const auto silentFrames = std::max<std::int64_t>(1, std::llround(silenceAfter_ * rate));
  const std::int64_t first = position_;
  auto capturedTimeOf = [&](std::int64_t position) {
    return capturedAt + static_cast<double>(position - first) / rate;
  };

  for (std::uint32_t i = 0; i < buffer.frameLength(); ++i, ++position_) {
    float peak = 0, squares = 0;
    for (std::uint32_t c = 0; c < channelCount; ++c) {
      const float sample = channels[c][i];
      peak = std::max(peak, std::fabs(sample));  // a NaN leaves it as it was
      squares += sample * sample;
    }
    // One NaN or infinite sample keeps the whole frame out of the level and makes it count as
    // silent; the frame still counts towards the second's length.
    if (std::isfinite(squares)) {
      secondSquares_ += squares;
      secondSamples_ += channelCount;
      secondPeak_ = std::max(secondPeak_, peak);
    } else {
      peak = 0;
    }

    if (peak >= kSilenceThreshold) {
      if (silent_) events.push_back(SilenceEnded{capturedTimeOf(position_)});
      silent_ = false;
      lastLoud_ = position_;
    } else if (!silent_ && position_ - lastLoud_ >= silentFrames) {
      silent_ = true;
      const std::int64_t quietFrom = lastLoud_ + 1;
      // A silence that began in an earlier buffer takes the time kept from then, since the capture
      // times of two buffers need not join up.
      events.push_back(SilenceStarted{quietFrom >= first ? capturedTimeOf(quietFrom) : quietSince_});
    }

    if (++secondFrames_ == framesPerSecond) {
      const std::optional<double> rms =
          secondSamples_ > 0 ? toDBFS(std::sqrt(secondSquares_ / static_cast<double>(secondSamples_)))
                             : std::nullopt;
      // position_ has not moved on yet, so + 1 gives the end of this frame.
      events.push_back(Level{rms, toDBFS(secondPeak_), capturedTimeOf(position_ + 1)});
      secondFrames_ = secondSamples_ = 0;
      secondSquares_ = 0;
      secondPeak_ = 0;
    }
  }
  if (lastLoud_ + 1 >= first) quietSince_ = capturedTimeOf(lastLoud_ + 1);
  return events;
}

}  // namespace media
