// The sample path: each delivered buffer marks the stream as working and is written to the file.
#include <algorithm>
#include <cmath>

#include "media/conversions.h"
#include "recorder/recorder_cli.h"
#include "response/response_handler.h"

using namespace platform;

std::optional<double> RecorderCLI::capturedUntil(const CMSampleBuffer& sampleBuffer) {
  const CMTime captured = sampleBuffer.presentationTimeStamp();
  const CMTime frame = sampleBuffer.duration();
  if (!captured.isValid() || !frame.isValid()) return std::nullopt;
  return captured.seconds() + frame.seconds() * static_cast<double>(sampleBuffer.numSamples());
}

namespace {

// When the buffer's frame `frame` was captured, in host clock seconds; NaN without capture times.
double capturedFrom(const CMSampleBuffer& sampleBuffer, std::int64_t frame) {
  return sampleBuffer.presentationTimeStamp().seconds() +
         sampleBuffer.duration().seconds() * static_cast<double>(frame);
}

}  // namespace

std::int64_t RecorderCLI::framesBeforeTheStart(const CMSampleBuffer& sampleBuffer) const {
  const CMTime captured = sampleBuffer.presentationTimeStamp();
  const CMTime frame = sampleBuffer.duration();
  if (!captured.isValid() || !frame.isValid() || !(frame.seconds() > 0)) return 0;
  const double before = std::ceil((startedAt_ - captured.seconds()) / frame.seconds());
  return static_cast<std::int64_t>(std::clamp(before, 0.0, static_cast<double>(sampleBuffer.numSamples())));
}

void RecorderCLI::stream(SCStream& /*stream*/, const CMSampleBufferRef& sampleBuffer,
                         SCStreamOutputType type) {
  if (type == SCStreamOutputType::microphone) return microphoneStream(sampleBuffer);
  setStreamFunctionCalled(true);

  AVAudioPCMBufferRef pcmBuffer = sampleBuffer ? media::asPCMBuffer(*sampleBuffer) : nullptr;
  if (!pcmBuffer || !sampleBuffer->isValid()) {
    ResponseHandler::printLine("Invalid sample buffer");
    return;
  }
  // Audio captured while paused (before the stream existed, or still in flight when it stopped)
  // is what the controlling program asked not to record; what was captured before the pause
  // and arrives after it is the end of what it asked for.
  if (isPaused()) {
    const CMTime captured = sampleBuffer->presentationTimeStamp();
    if (!captured.isValid() || !(captured.seconds() < pausedAt_)) return;
  }

  // The file holds what was captured from the start on, to the frame: a buffer across the start
  // (tens of milliseconds) is cut there.
  const std::int64_t early = framesBeforeTheStart(*sampleBuffer);
  if (early == sampleBuffer->numSamples()) return;
  if (early > 0) {
    if (AVAudioPCMBufferRef rest = media::framesFrom(*pcmBuffer, static_cast<std::uint32_t>(early))) {
      pcmBuffer = std::move(rest);
    }
  }

  Error error;
  {
    std::lock_guard lock(fileMutex_);
    AVAudioFileRef file = audioFileForRecording_;
    if (!file) return;
    writing_.store(true);
    const bool written =
        microphoneTimeline_
            ? writeBesideTheMicrophone(*file, pcmBuffer, capturedFrom(*sampleBuffer, early), &error)
            : file->writeFromBuffer(*pcmBuffer, &error);
    writing_.store(false);
    if (written) {
      if (const std::optional<double> end = capturedUntil(*sampleBuffer)) writtenUntil_.store(*end);
      if (levelMeter_) measureLevels(*pcmBuffer, *sampleBuffer, early);
      return;
    }
  }
  endWithFailedWrite(error);
}

void RecorderCLI::endWithFailedWrite(const Error& error) {
  if (!ResponseHandler::claimEnding()) return;  // another ending finishes the file
  terminateRecording();  // keeps what was written playable, whatever the output's reader does
  ResponseHandler::printLine("Error writing audio buffer: " + error.description());
  ResponseHandler::returnResponse({{"code", "AUDIO_BUFFER_WRITE_FAILED"}});
}
