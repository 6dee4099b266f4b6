#include "media/microphone_timeline.h"

#include <algorithm>
#include <cmath>

namespace media {

using namespace platform;

bool MicrophoneTimeline::Line::fits(double position, double time) const {
  return points_.empty() || std::fabs(time - timeAt(position)) < kResync;
}

void MicrophoneTimeline::Line::add(double position, double time) {
  if (!points_.empty() && (position - points_.back().position) * nominal_ < kPointSpacing) return;
  points_.push_back({position, time});
  while (points_.back().time - points_.front().time > kFitWindow) points_.pop_front();
  fit();
}

void MicrophoneTimeline::Line::fit() {
  // About the first point, so that an hour's positions and the host clock's seconds lose nothing.
  const Point& origin = points_.front();
  const auto n = static_cast<double>(points_.size());
  double meanPosition = 0;
  double meanTime = 0;
  for (const Point& point : points_) {
    meanPosition += point.position - origin.position;
    meanTime += point.time - origin.time;
  }
  meanPosition /= n;
  meanTime /= n;
  double spread = 0;
  double together = 0;
  for (const Point& point : points_) {
    const double position = point.position - origin.position - meanPosition;
    spread += position * position;
    together += position * (point.time - origin.time - meanTime);
  }
  const double span = (points_.back().position - origin.position) * nominal_;
  double slope = start_;
  if (span >= kMinFitSpan && spread > 0) {
    slope = std::clamp(together / spread, nominal_ * (1 - kMaxDeviation), nominal_ * (1 + kMaxDeviation));
  }
  refPosition_ = origin.position + meanPosition;
  refTime_ = origin.time + meanTime;
  secondsPerFrame_ = slope;
}

double MicrophoneTimeline::Segment::endTime() const {
  return line.timeAt(firstPosition + static_cast<double>(count()) - 1);
}

void MicrophoneTimeline::Segment::dropFirst(std::size_t frames) {
  frames = std::min(frames, count());
  first += frames;
  firstPosition += static_cast<double>(frames);
  // Compacted once the dropped part outweighs the rest: each sample moves about once.
  if (first > count()) {
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(first));
    first = 0;
  }
}

bool MicrophoneTimeline::Segment::sampleAt(double time, float* value) const {
  const double at = line.positionAt(time) - firstPosition;
  const std::size_t held = count();
  if (!(at >= 0) || at > static_cast<double>(held) - 1) return false;
  // Catmull-Rom between the two samples around `at`: a resampling that bends no straight line and
  // keeps the sound of a voice, at four samples a frame. The ends repeat the edge samples.
  const auto i = static_cast<std::size_t>(at);
  const auto t = static_cast<float>(at - static_cast<double>(i));
  const float* s = samples.data() + first;
  const float y0 = s[i > 0 ? i - 1 : 0];
  const float y1 = s[i];
  const float y2 = s[std::min(i + 1, held - 1)];
  const float y3 = s[std::min(i + 2, held - 1)];
  *value =
      y1 + 0.5f * t * ((y2 - y0) + t * ((2 * y0 - 5 * y1 + 4 * y2 - y3) + t * (3 * (y1 - y2) + y3 - y0)));
  return true;
}

MicrophoneTimeline::MicrophoneTimeline(double outputRate)
    : outputRate_(outputRate), outputLine_(1 / outputRate, 1 / outputRate) {}

void MicrophoneTimeline::addMicrophone(const AVAudioPCMBuffer& buffer, double capturedAt) {
  const AVAudioFormat& format = *buffer.format();
  const std::uint32_t frames = buffer.frameLength();
  if (frames == 0 || format.commonFormat() != AVAudioPCMFormatFloat32 || format.isInterleaved()) return;
  const double nominal = 1 / format.sampleRate();
  // A chunk off the newest line, or at another rate, begins a stretch of its own; its line starts
  // with the slope the last one learnt, for the device's clock runs as it ran.
  if (segments_.empty() || segments_.back().line.nominal() != nominal ||
      !segments_.back().line.fits(
          segments_.back().firstPosition + static_cast<double>(segments_.back().count()), capturedAt)) {
    const double slope = segments_.empty() || segments_.back().line.nominal() != nominal
                             ? nominal
                             : segments_.back().line.secondsPerFrame();
    segments_.push_back(Segment{Line(slope, nominal), {}, 0, 0});
  }
  Segment& segment = segments_.back();
  segment.line.add(segment.firstPosition + static_cast<double>(segment.count()), capturedAt);
  const std::uint32_t channels = format.channelCount();
  const std::size_t from = segment.samples.size();
  segment.samples.resize(from + frames);
  float* mono = segment.samples.data() + from;
  for (std::uint32_t c = 0; c < channels; ++c) {
    const float* channel = buffer.floatChannelData(c);
    for (std::uint32_t i = 0; i < frames; ++i) mono[i] += channel[i];
  }
  for (std::uint32_t i = 0; i < frames; ++i) {
    const float sample = mono[i] / static_cast<float>(channels);
    // A broken sample would make the file's writer refuse the buffer it ends up in.
    mono[i] = std::isfinite(sample) ? sample : 0.0f;
  }
  // Only kMaxHeld of it waits for the output; the rest goes.
  const auto limit = static_cast<std::size_t>(kMaxHeld / nominal);
  std::size_t total = heldMicrophoneFrames();
  while (total > limit) {
    Segment& oldest = segments_.front();
    const std::size_t drop = std::min(total - limit, oldest.count());
    oldest.dropFirst(drop);
    total -= drop;
    if (oldest.count() == 0 && segments_.size() > 1) segments_.pop_front();
  }
}

void MicrophoneTimeline::setMicrophoneAvailable(bool available) { microphoneAvailable_ = available; }

void MicrophoneTimeline::addOutput(AVAudioPCMBufferRef buffer, double capturedAt, double now) {
  if (!buffer || buffer->frameLength() == 0) return;
  // A chunk without a capture time follows the one before, or starts now.
  if (!std::isfinite(capturedAt))
    capturedAt = held_.empty() && outputFrames_ == 0 ? now : outputLine_.timeAt(outputFrames_);
  if (!outputLine_.fits(outputFrames_, capturedAt)) {
    outputLine_ = Line(outputLine_.secondsPerFrame(), outputLine_.nominal());
  }
  outputLine_.add(outputFrames_, capturedAt);
  held_.push_back({buffer, outputLine_.timeAt(outputFrames_), outputLine_.secondsPerFrame(), now});
  outputFrames_ += buffer->frameLength();
}

bool MicrophoneTimeline::ready(const Held& held, double now) const {
  if (!microphoneAvailable_ || now - held.arrivedAt >= kMaxWait) return true;
  const double until = held.lastTime();
  return std::any_of(segments_.begin(), segments_.end(), [until](const Segment& segment) {
    return segment.count() > 0 && segment.endTime() >= until;
  });
}

MicrophoneTimeline::Placed MicrophoneTimeline::place(const Held& held) {
  const std::uint32_t frames = held.output->frameLength();
  AVAudioPCMBufferRef microphone = AVAudioPCMBuffer::initWithPCMFormat(
      AVAudioFormat::initStandardFormatWithSampleRate(outputRate_, 1), frames);
  microphone->setFrameLength(frames);
  float* out = microphone->floatChannelData(0);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const double time = held.firstTime + i * held.secondsPerFrame;
    // The newest stretch that holds the moment; none is silence.
    out[i] = 0;
    for (auto segment = segments_.rbegin(); segment != segments_.rend(); ++segment) {
      if (segment->sampleAt(time, &out[i])) break;
    }
  }
  dropMicrophoneBefore(held.firstTime + frames * held.secondsPerFrame);
  return {held.output, std::move(microphone)};
}

std::vector<MicrophoneTimeline::Placed> MicrophoneTimeline::takeReady(double now) {
  std::vector<Placed> placed;
  while (!held_.empty() && ready(held_.front(), now)) {
    placed.push_back(place(held_.front()));
    held_.pop_front();
  }
  return placed;
}

std::vector<MicrophoneTimeline::Placed> MicrophoneTimeline::takeAll() {
  std::vector<Placed> placed;
  for (; !held_.empty(); held_.pop_front()) placed.push_back(place(held_.front()));
  return placed;
}

std::size_t MicrophoneTimeline::heldMicrophoneFrames() const {
  std::size_t frames = 0;
  for (const Segment& segment : segments_) frames += segment.count();
  return frames;
}

void MicrophoneTimeline::dropMicrophoneBefore(double time) {
  for (Segment& segment : segments_) {
    // What lies a resync before the moment stays: the line, refitted with each chunk, may move that
    // far, and the interpolation takes samples on both sides.
    const double before = segment.line.positionAt(time - kResync) - segment.firstPosition - 2;
    segment.dropFirst(
        static_cast<std::size_t>(std::clamp(std::floor(before), 0.0, static_cast<double>(segment.count()))));
  }
  // The newest stretch stays, for its line goes on with the next chunk.
  while (segments_.size() > 1 && segments_.front().count() == 0) segments_.pop_front();
}

}  // namespace media
