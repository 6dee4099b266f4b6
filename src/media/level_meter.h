// The sound level of the audio as it is recorded: each second's RMS and peak in dBFS, and the
// silences that last long enough to be worth a word.
//
// Pure: it reads no clock and keeps nothing but its own state. One thread at a time measures
// (the caller serialises its calls, in the order the audio is recorded).
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "platform/writer/audio_file_types.h"

namespace media {

// A frame whose every sample stays below this is silent: -60 dBFS.
inline constexpr float kSilenceThreshold = 0.001f;

// 20 log10(amplitude), rounded to one decimal (never -0.0); none for 0: digital silence.
std::optional<double> toDBFS(double amplitude);

class LevelMeter {
 public:
  // One second of the recording, over all its channels.
  struct Level {
    std::optional<double> rms;   // dBFS, one decimal; none: every sample was 0
    std::optional<double> peak;  // the same
    double endedAt;              // when the second's last frame ended, host clock seconds
  };
  struct SilenceStarted {
    double at;  // when the first silent frame was captured
  };
  struct SilenceEnded {
    double at;  // when the frame that broke it was captured
  };
  using Event = std::variant<Level, SilenceStarted, SilenceEnded>;

  // silenceAfter: how many seconds of recorded audio stay silent before the silence is reported
  // (the recording's first frame counts). REQUIRES: silenceAfter > 0.
  explicit LevelMeter(double silenceAfter) : silenceAfter_(silenceAfter) {}

  // Measures the recording's next frames, the buffer's first captured at capturedAt (host clock
  // seconds): answers what they complete, in order (each whole second's level, the silences begun
  // and ended). A buffer that is not of the standard format (float, one buffer per channel) is
  // not measured. Samples that are not finite count as nothing.
  std::vector<Event> measure(const platform::AVAudioPCMBuffer& buffer, double capturedAt);

 private:
  const double silenceAfter_;
  std::int64_t position_ = 0;   // frames measured so far
  std::int64_t lastLoud_ = -1;  // the position of the last frame that was not silent
  // When the frame after lastLoud_ was captured, once it lies in an earlier buffer.
  double quietSince_ = 0;
  bool silent_ = false;  // a silence was reported and has not ended
  // The second being measured.
  std::int64_t secondFrames_ = 0;
  std::int64_t secondSamples_ = 0;  // the finite ones
  double secondSquares_ = 0;
  float secondPeak_ = 0;
};

}  // namespace media
