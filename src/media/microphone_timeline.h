// One time line for the output and the microphone: the microphone's audio placed against the
// output's by the capture times of both, resampled to the output's clock, and silence where the
// microphone has none.
//
// Each source stamps its chunks on the host clock, while its frames follow its own device's clock:
// two devices run apart by tens to hundreds of ppm. So each source's frames are mapped to the host
// clock by a line fitted to its chunks' capture times over the last kFitWindow (one chunk stamped
// late or early moves it little; a device that runs fast or slow is followed), and the microphone
// is read at the host time of each output frame, between its samples by cubic interpolation: it is
// resampled to the output's clock, and the two stay together over hours. A chunk stamped kResync or
// more off its source's line starts a new line (after a gap, a pause, another device).
//
// The output waits for the microphone's audio of its time: each output chunk is held until that
// audio has come, for at most kMaxWait after the chunk arrived, and not at all while the
// microphone is unavailable. Audio of the microphone that no output frame asks for is dropped.
//
// Thread contract: no lock inside; one thread at a time.
#pragma once

#include <cstddef>
#include <deque>
#include <vector>

#include "platform/writer/audio_file_types.h"

namespace media {

class MicrophoneTimeline {
 public:
  // Seconds: how long an output chunk waits for the microphone's audio of its time; the span of
  // capture times each line is fitted to; how far off its line a chunk starts a new one; how much
  // of the microphone's audio is kept at most, waiting for the output.
  static constexpr double kMaxWait = 0.3;
  static constexpr double kFitWindow = 30;
  static constexpr double kResync = 0.02;
  static constexpr double kMaxHeld = 5;
  // A line's points are kPointSpacing apart; its slope is fitted once they span kMinFitSpan, and
  // stays within kMaxDeviation of the source's nominal rate.
  static constexpr double kPointSpacing = 0.05;
  static constexpr double kMinFitSpan = 2;
  static constexpr double kMaxDeviation = 0.01;

  // `outputRate`: the output's nominal frames per second, which the microphone is resampled to.
  explicit MicrophoneTimeline(double outputRate);

  // A chunk of the microphone's audio (float, one buffer per channel, at its own rate; the
  // channels are averaged), its first frame captured at `capturedAt` (host clock seconds).
  void addMicrophone(const platform::AVAudioPCMBuffer& buffer, double capturedAt);
  // Whether there is a microphone to wait for; at first there is.
  void setMicrophoneAvailable(bool available);

  // A chunk of the output's audio, its first frame captured at `capturedAt` (NaN: right after the
  // chunk before), arrived at `now` (host clock seconds). The timeline holds it until it is taken.
  void addOutput(platform::AVAudioPCMBufferRef buffer, double capturedAt, double now);

  struct Placed {
    platform::AVAudioPCMBufferRef output;
    // Mono at the output's rate, one frame for each of the output's: the microphone at those
    // frames' capture times.
    platform::AVAudioPCMBufferRef microphone;
  };
  // The output chunks whose wait is over by `now`, in the order they came, each with the
  // microphone's audio of its time.
  std::vector<Placed> takeReady(double now);
  // Every output chunk held, with what the microphone gave of its time: the end of the recording.
  std::vector<Placed> takeAll();

  // The microphone's frames kept for the output still to come.
  std::size_t heldMicrophoneFrames() const;

 private:
  // A source's frames on the host clock: the line through the (position, capture time) points of
  // its chunks of the last kFitWindow, or, until they span kMinFitSpan, through their mean with the
  // slope it starts with.
  class Line {
   public:
    // `secondsPerFrame`: the slope to start with; `nominal`: the source's nominal one, which a
    // fitted slope stays within kMaxDeviation of.
    Line(double secondsPerFrame, double nominal) : start_(secondsPerFrame), nominal_(nominal) {}
    // Whether a chunk at `position` captured at `time` lies on the line; any does on a new one.
    bool fits(double position, double time) const;
    void add(double position, double time);
    double timeAt(double position) const { return refTime_ + (position - refPosition_) * secondsPerFrame_; }
    double positionAt(double time) const { return refPosition_ + (time - refTime_) / secondsPerFrame_; }
    double secondsPerFrame() const { return secondsPerFrame_; }
    double nominal() const { return nominal_; }

   private:
    struct Point {
      double position;
      double time;
    };
    void fit();

    double start_;
    double nominal_;
    std::deque<Point> points_;  // oldest first, at least kPointSpacing apart
    double refPosition_ = 0;
    double refTime_ = 0;
    double secondsPerFrame_ = start_;
  };

  // A stretch of the microphone's audio on one line; positions count its frames from its start.
  struct Segment {
    Line line;
    std::vector<float> samples;  // mono; those before `first` are dropped
    std::size_t first = 0;
    double firstPosition = 0;  // of samples[first]
    std::size_t count() const { return samples.size() - first; }
    double endTime() const;  // the capture time of its last sample
    void dropFirst(std::size_t frames);
    // The microphone at `time`, if the segment holds it.
    bool sampleAt(double time, float* value) const;
  };

  struct Held {
    platform::AVAudioPCMBufferRef output;
    double firstTime;        // its first frame's, on the output's line
    double secondsPerFrame;  // the output's line's, when it came
    double arrivedAt;
    double lastTime() const { return firstTime + (output->frameLength() - 1.0) * secondsPerFrame; }
  };

  bool ready(const Held& held, double now) const;
  Placed place(const Held& held);
  // Drops what no output frame from `time` on asks for, and what is kMaxHeld older than the newest.
  void dropMicrophoneBefore(double time);

  const double outputRate_;
  bool microphoneAvailable_ = true;
  Line outputLine_;
  double outputFrames_ = 0;  // the output's frames so far: the position on its line
  std::deque<Held> held_;
  std::deque<Segment> segments_;  // oldest first; the newest one's line goes on with the next chunk
};

}  // namespace media
