// Capture setup: the content query, the content filter, the stream's start and the output file.
#include <cerrno>

#include "platform/signals.h"
#include "recorder/recorder_cli.h"
#include "response/response_handler.h"

using namespace platform;

void RecorderCLI::updateAvailableContent() {
  std::weak_ptr<RecorderCLI> weakRecorder = weak_from_this();
  captureService_.getShareableContent(
      true, true, [weakRecorder](SCShareableContentRef content, std::optional<Error> error) {
        auto recorder = weakRecorder.lock();
        if (!recorder) return;
        // The machine's limits (no thread, no descriptor) kept the query from asking any server:
        // that is no answer about the outputs.
        if (!content && error && error->isResourceError()) {
          if (ResponseHandler::claimEnding()) ResponseHandler::returnResponse({{"code", "CAPTURE_FAILED"}});
          return;
        }
        recorder->setContentEligibleForSharing(std::move(content));
        recorder->setupRecordingEnvironment();
      });
}

void RecorderCLI::listOutputs() {
  // The listing handles no signal: a stop ends it, as it ends the permission check.
  leaveUnhandledSignalsToTheirDefault();
  DispatchSemaphore answered(0);
  SCShareableContentRef content;
  std::optional<Error> error;
  captureService_.getShareableContent(true, true,
                                      [&](SCShareableContentRef found, std::optional<Error> failure) {
                                        content = std::move(found);
                                        error = std::move(failure);
                                        answered.signal();
                                      });
  answered.wait();
  // The codes a recording would end with, when it could not know the outputs.
  if (!content) {
    const bool resources = error && error->isResourceError();
    ResponseHandler::returnResponse({{"code", resources ? "CAPTURE_FAILED" : "NO_DISPLAY_FOUND"}});
  }
  for (const SCDisplayRef& display : content->displays()) {
    ResponseHandler::returnResponse({{"code", "OUTPUT"},
                                     {"name", display->name},
                                     {"description", display->description},
                                     {"default", display == content->defaultDisplay()}},
                                    false);
  }
  ResponseHandler::exitProcess();
}

void RecorderCLI::setupRecordingEnvironment() {
  SCShareableContentRef content = contentEligibleForSharing();
  if (!content || content->displays().empty()) {
    if (!ResponseHandler::claimEnding()) return;  // a stop under way reports the end
    ResponseHandler::returnResponse({{"code", "NO_DISPLAY_FOUND"}});
    return;
  }
  if (std::optional<SCContentFilter> filter = contentFilter(*content)) detachTask(initiateRecording(*filter));
}

std::optional<SCContentFilter> RecorderCLI::contentFilter(const SCShareableContent& content) {
  const SCDisplayRef& defaultDisplay = content.displays().front();
  if (!applications_.empty()) return SCContentFilter::includingApplications(defaultDisplay, applications_);
  if (!outputName_) return SCContentFilter(defaultDisplay, excludedApplications_, {});
  for (const SCDisplayRef& display : content.displays()) {
    if (display->name == *outputName_) return SCContentFilter::onlyDisplay(display);
  }
  // As the other refusals: no file, and the process ends.
  if (ResponseHandler::claimEnding()) {
    ResponseHandler::closeToOthers();
    ResponseHandler::returnResponse({{"code", "OUTPUT_NOT_FOUND"}, {"name", *outputName_}});
  }
  return std::nullopt;
}

Task<> RecorderCLI::initiateRecording(SCContentFilter filter) {
  auto self = shared_from_this();  // the task keeps the recorder until it ends
  SCStreamConfiguration configuration;
  configureStream(configuration);
  setScreenCaptureStream(captureService_.makeStream(filter, configuration, weak_from_this()));

  std::optional<Error> failure = addAudioOutput();
  SCStreamRef stream = failure ? nullptr : screenCaptureStream();
  if (stream) {
    // No temporaries in the co_await expression: g++ 12 may destroy them twice.
    Task<std::optional<Error>> started = startCapture(stream);
    failure = co_await std::move(started);
  }
  if (!failure || !ResponseHandler::claimEnding()) co_return;
  // A server that cannot give one application's sound alone (PipeWire's pulse server).
  ResponseHandler::returnResponse(
      {{"code", failure->isUnsupported() ? "APPLICATION_CAPTURE_UNSUPPORTED" : "CAPTURE_FAILED"}});
}

std::optional<Error> RecorderCLI::addAudioOutput() {
  SCStreamRef stream = screenCaptureStream();
  if (!stream) return std::nullopt;
  Error error;
  if (stream->addStreamOutput(weak_from_this(), SCStreamOutputType::audio, &DispatchQueue::global(),
                              &error)) {
    addMicrophoneOutput(*stream);
    return std::nullopt;
  }
  return error;
}

// Turns the stream's completion callback into a result to co_await: the error, or none once
// capturing. The lambda holds its own reference to the stream.
Task<std::optional<Error>> RecorderCLI::startCapture(SCStreamRef stream) {
  std::function<void(Completion)> start = [stream](Completion completion) {
    stream->startCapture(completion);
  };
  Task<std::optional<Error>> completed = awaitCompletion(std::move(start));
  co_return co_await std::move(completed);
}

void RecorderCLI::configureStream(SCStreamConfiguration& configuration) {
  configuration.setWidth(2);
  configuration.setHeight(2);
  configuration.setMinimumFrameInterval(CMTimeMake(1, 2147483647));
  configuration.setShowsCursor(false);
  configuration.setCapturesAudio(true);
  configuration.setSampleRate(48000);
  configuration.setChannelCount(2);
  configureMicrophone(configuration);
}

std::optional<Error> RecorderCLI::prepareAudioFile(const std::string& path) {
  const AVAudioSettings settings = {
      {AVSampleRateKey, 48000},
      {AVNumberOfChannelsKey, 2},
      {AVFormatIDKey, kAudioFormatMPEG4AAC},
      {AVEncoderBitRateKey, 128000},
  };
  Error error;
  AVAudioFileRef file;
  // A path that no response could name is refused before anything is made on the disk.
  if (const std::string named = ResponseHandler::withInvalidBytesReplaced(path); named != path) {
    error = Error("RecorderCLI", EILSEQ, "Could not create '" + named + "': the path is not valid UTF-8");
  } else {
    file = createAudioFile(path, settings, &error);
  }
  if (!file) {
    ResponseHandler::printLine("Error creating audio file: " + error.description());
    return error;
  }
  startMicrophoneTimeline();
  setAudioFileForRecording(std::move(file));
  return std::nullopt;
}
