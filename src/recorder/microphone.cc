// The microphone, when the command line asks for it: its option, its output on the stream, its
// buffers placed on the output's time line, its lines, and its place in the file: mixed into the
// output's track, or on a track of its own.
#include <algorithm>

#include "media/conversions.h"
#include "media/date_formatting.h"
#include "media/microphone_mix.h"
#include "recorder/recorder_cli.h"
#include "response/response_handler.h"

using namespace platform;

std::unique_ptr<media::MicrophoneTimeline> RecorderCLI::microphoneTimeline_;

namespace {

// The microphone's own track: mono speech needs half the output's bit rate.
constexpr std::int64_t kMicrophoneChannels = 1;
constexpr std::int64_t kMicrophoneBitRate = 64000;

double hostClockNow() { return CMClockGetTime(CMClockGetHostTimeClock()).seconds(); }

}  // namespace

bool RecorderCLI::processMicrophoneOption() {
  const auto option = std::find(arguments_.begin(), arguments_.end(), "--microphone");
  if (option == arguments_.end()) return true;
  if (option + 1 == arguments_.end()) return false;
  if (*(option + 1) == "mix") {
    microphoneMode_ = MicrophoneMode::mix;
  } else if (*(option + 1) == "track") {
    microphoneMode_ = MicrophoneMode::track;
  } else {
    return false;
  }
  return true;
}

void RecorderCLI::configureMicrophone(SCStreamConfiguration& configuration) const {
  if (microphoneMode_) configuration.setCaptureMicrophone(true);
}

void RecorderCLI::addMicrophoneOutput(SCStream& stream) {
  if (!microphoneMode_) return;
  Error error;
  // A stream that cannot capture the microphone records the output alone, and says so.
  if (!stream.addStreamOutput(weak_from_this(), SCStreamOutputType::microphone, &DispatchQueue::global(),
                              &error))
    microphoneAvailabilityChanged(false);
}

AVAudioFileRef RecorderCLI::createAudioFile(const std::string& path, const AVAudioSettings& settings,
                                            Error* error) const {
  if (microphoneMode_ != MicrophoneMode::track) {
    return AVAudioFile::initForWriting(std::filesystem::path(path), settings, AVAudioPCMFormatFloat32, false,
                                       error);
  }
  AVAudioSettings microphone = settings;
  microphone[AVNumberOfChannelsKey] = kMicrophoneChannels;
  microphone[AVEncoderBitRateKey] = kMicrophoneBitRate;
  return AVAudioFile::initForWriting(std::filesystem::path(path),
                                     {{settings, "System audio"}, {microphone, "Microphone"}},
                                     AVAudioPCMFormatFloat32, false, error);
}

void RecorderCLI::startMicrophoneTimeline() {
  if (!microphoneMode_) return;
  std::lock_guard words(microphoneMutex_);
  std::lock_guard lock(fileMutex_);
  // The output's rate, which the configuration asks of the stream and the file is made at.
  microphoneTimeline_ = std::make_unique<media::MicrophoneTimeline>(48000);
  microphoneTimeline_->setMicrophoneAvailable(microphoneAvailable_);
}

void RecorderCLI::microphoneStream(const CMSampleBufferRef& sampleBuffer) {
  AVAudioPCMBufferRef pcmBuffer = sampleBuffer ? media::asPCMBuffer(*sampleBuffer) : nullptr;
  if (!pcmBuffer || !sampleBuffer->isValid()) {
    ResponseHandler::printLine("Invalid sample buffer");
    return;
  }
  const CMTime captured = sampleBuffer->presentationTimeStamp();
  if (!captured.isValid()) return;  // it cannot be placed
  // The output's own cut: what was captured from the pause on is not recorded.
  if (isPaused() && !(captured.seconds() < pausedAt_)) return;
  Error error;
  {
    std::lock_guard lock(fileMutex_);
    AVAudioFileRef file = audioFileForRecording_;
    if (!file || !microphoneTimeline_) return;
    microphoneTimeline_->addMicrophone(*pcmBuffer, captured.seconds());
    // The output that waited for this audio goes in now.
    writing_.store(true);
    const bool written = writePlaced(*file, microphoneTimeline_->takeReady(hostClockNow()), &error);
    writing_.store(false);
    if (written) return;
  }
  endWithFailedWrite(error);
}

bool RecorderCLI::writeBesideTheMicrophone(AVAudioFile& file, AVAudioPCMBufferRef output, double capturedAt,
                                           Error* error) {
  const double now = hostClockNow();
  microphoneTimeline_->addOutput(std::move(output), capturedAt, now);
  return writePlaced(file, microphoneTimeline_->takeReady(now), error);
}

bool RecorderCLI::writePlaced(AVAudioFile& file, const std::vector<media::MicrophoneTimeline::Placed>& placed,
                              Error* error) {
  const bool ownTrack = file.trackCount() > 1;
  for (const auto& chunk : placed) {
    if (ownTrack) {
      if (!file.writeFromBuffer(*chunk.output, 0, error) ||
          !file.writeFromBuffer(*chunk.microphone, 1, error))
        return false;
      continue;
    }
    AVAudioPCMBufferRef mixed = media::mixMicrophone(*chunk.output, *chunk.microphone);
    if (!file.writeFromBuffer(mixed ? *mixed : *chunk.output, error)) return false;
  }
  return true;
}

void RecorderCLI::writeHeldOutput() {
  if (!microphoneTimeline_) return;
  // A failure stays with the file, whose finish reports it.
  if (audioFileForRecording_) writePlaced(*audioFileForRecording_, microphoneTimeline_->takeAll(), nullptr);
  microphoneTimeline_.reset();
}

void RecorderCLI::streamMicrophoneDidBecomeUnavailable(SCStream& /*stream*/) {
  microphoneAvailabilityChanged(false);
}

void RecorderCLI::streamMicrophoneDidBecomeAvailable(SCStream& /*stream*/) {
  microphoneAvailabilityChanged(true);
}

void RecorderCLI::microphoneAvailabilityChanged(bool available) {
  // Held while the line is written, so that the lines come in the order of the changes.
  std::lock_guard words(microphoneMutex_);
  microphoneAvailable_ = available;
  {
    std::lock_guard lock(fileMutex_);
    if (microphoneTimeline_) microphoneTimeline_->setMicrophoneAvailable(available);
  }
  if (!microphoneAnnounced_ || microphoneSaidAvailable_ == available) return;
  microphoneSaidAvailable_ = available;
  ResponseHandler::returnResponse(
      {{"code", available ? "MICROPHONE_AVAILABLE" : "MICROPHONE_UNAVAILABLE"},
       {"timestamp", media::toISO8601Timestamp(std::chrono::system_clock::now())}},
      false);
}

void RecorderCLI::announceMicrophoneAtTheStart() {
  if (!microphoneMode_) return;
  std::lock_guard words(microphoneMutex_);
  microphoneAnnounced_ = true;
  if (microphoneAvailable_) return;
  microphoneSaidAvailable_ = false;
  ResponseHandler::returnResponse(
      {{"code", "MICROPHONE_UNAVAILABLE"},
       {"timestamp", media::toISO8601Timestamp(std::chrono::system_clock::now())}},
      false);
}
