// The recorder's state and start-up, and the command line.
#include <algorithm>
#include <cstdio>

#include "permissions/permissions_requester.h"
#include "platform/signals.h"
#include "recorder/recorder_cli.h"
#include "response/response_handler.h"

using namespace platform;

// Keeps the recorder's state, both what the whole process shares and what one recorder holds, and
// turns the command line into a recording or a one-off answer. init() parses the arguments first,
// then publishes the recorder through shared() and sets up the pause and resume signals. For a
// recording, executeRecordingProcess() then starts the content query and blocks on a semaphore
// while the capture runs elsewhere. The shared stream, file and recorder are each read and
// replaced under a mutex of their own, held just for the copy or the exchange.
std::mutex RecorderCLI::streamMutex_;
SCStreamRef RecorderCLI::screenCaptureStream_;
std::mutex RecorderCLI::fileMutex_;
AVAudioFileRef RecorderCLI::audioFileForRecording_;
std::mutex RecorderCLI::sharedMutex_;
std::shared_ptr<RecorderCLI> RecorderCLI::shared_;
std::mutex RecorderCLI::lifecycleMutex_;
bool RecorderCLI::recordingEnded_ = false;
std::atomic<double> RecorderCLI::writtenUntil_{0};
std::atomic<bool> RecorderCLI::writing_{false};

// The semaphore starts at 0, so the wait in executeRecordingProcess() blocks until a signal comes;
// one given before the wait is not lost. The arguments are only stored here and are parsed by
// init().
RecorderCLI::RecorderCLI(std::vector<std::string> arguments, ScreenCaptureService& captureService)
    : contentEligibleForSharing_(nullptr),
      semaphoreRecordingStopped_(0),
      recordingPath_(std::nullopt),
      recordingFilename_(std::nullopt),
      streamFunctionCalled_(false),
      streamFunctionTimeout_(0.5),
      isPaused_(false),
      arguments_(std::move(arguments)),
      captureService_(captureService) {}

std::shared_ptr<RecorderCLI> RecorderCLI::init(std::vector<std::string> arguments,
                                               ScreenCaptureService& captureService) {
  // A shared_ptr owns the recorder from the start, because the capture setup takes
  // weak_from_this() and shared_from_this(), which need such an owner.
  std::shared_ptr<RecorderCLI> recorder(new RecorderCLI(std::move(arguments), captureService));
  recorder->processCommandLineArguments();
  setShared(recorder);
  recorder->setupPauseResumeSignalHandler();
  return recorder;
}

// No lock here: the content query's callback stores the content and then itself calls
// setupRecordingEnvironment(), which reads it, so the order of those two calls is what makes the
// value visible.
SCShareableContentRef RecorderCLI::contentEligibleForSharing() const { return contentEligibleForSharing_; }
void RecorderCLI::setContentEligibleForSharing(SCShareableContentRef content) {
  contentEligibleForSharing_ = std::move(content);
}
DispatchSemaphore& RecorderCLI::semaphoreRecordingStopped() { return semaphoreRecordingStopped_; }
std::optional<std::string> RecorderCLI::recordingPath() const { return recordingPath_; }
void RecorderCLI::setRecordingPath(std::optional<std::string> path) { recordingPath_ = std::move(path); }
std::optional<std::string> RecorderCLI::recordingFilename() const { return recordingFilename_; }
void RecorderCLI::setRecordingFilename(std::optional<std::string> filename) {
  recordingFilename_ = std::move(filename);
}
bool RecorderCLI::streamFunctionCalled() const { return streamFunctionCalled_.load(); }
void RecorderCLI::setStreamFunctionCalled(bool called) { streamFunctionCalled_.store(called); }
double RecorderCLI::streamFunctionTimeout() const { return streamFunctionTimeout_; }
void RecorderCLI::setStreamFunctionTimeout(double seconds) { streamFunctionTimeout_ = seconds; }
bool RecorderCLI::isPaused() const { return isPaused_.load(); }
void RecorderCLI::setIsPaused(bool paused) { isPaused_.store(paused); }

// The reference is copied under the lock, so a caller never reads it halfway through a replacement
// by setScreenCaptureStream().
SCStreamRef RecorderCLI::screenCaptureStream() {
  std::lock_guard lock(streamMutex_);
  return screenCaptureStream_;
}

void RecorderCLI::setScreenCaptureStream(SCStreamRef stream) {
  std::unique_lock lock(streamMutex_);
  // The swap leaves the earlier stream in the parameter, which outlives the unlock. A plain
  // assignment would release it with streamMutex_ held, and a release that came back to
  // screenCaptureStream() would then deadlock.
  std::swap(screenCaptureStream_, stream);
  lock.unlock();  // the earlier stream is released outside the lock
}

AVAudioFileRef RecorderCLI::audioFileForRecording() {
  std::lock_guard lock(fileMutex_);
  return audioFileForRecording_;
}

void RecorderCLI::setAudioFileForRecording(AVAudioFileRef file) {
  std::unique_lock lock(fileMutex_);
  std::swap(audioFileForRecording_, file);
  lock.unlock();  // finishing the earlier file does not hold up deliveries
}

std::shared_ptr<RecorderCLI> RecorderCLI::shared() {
  std::lock_guard lock(sharedMutex_);
  return shared_;
}

void RecorderCLI::setShared(std::shared_ptr<RecorderCLI> recorder) {
  std::lock_guard lock(sharedMutex_);
  shared_ = std::move(recorder);
}

void RecorderCLI::processCommandLineArguments() {
  const std::vector<std::string>& arguments = arguments_;
  // Matches a whole argument and finds its first occurrence, so "--record=DIR" is not recognised,
  // and an option may stand anywhere on the line.
  auto position = [&](const char* option) { return std::find(arguments.begin(), arguments.end(), option); };
  // A bad --microphone is a bad command line, whatever else it asks for.
  const bool microphoneValid = processMicrophoneOption();

  // Recording is looked for first: with a valid microphone option, "--record DIR --list-outputs"
  // records and lists nothing.
  if (auto record = position("--record"); microphoneValid && record != arguments.end()) {
    if (record + 1 == arguments.end()) {
      // The next statement reads the argument after --record, so this answer has to end the
      // process; going on would dereference end().
      ResponseHandler::returnResponse({{"code", "NO_PATH_SPECIFIED"}});
    }
    setRecordingPath(*(record + 1));
    // The filename is optional: without the option, or without a value after it,
    // recordingFilename_ stays empty.
    if (auto filename = position("--filename");
        filename != arguments.end() && filename + 1 != arguments.end()) {
      setRecordingFilename(*(filename + 1));
    }
    processSourceArguments();
    if (!processLevelArguments()) ResponseHandler::returnResponse({{"code", "INVALID_ARGUMENTS"}});
    return;
  }
  if (microphoneValid && position("--check-permissions") != arguments.end()) {
    // The check handles no signal: a stop ends it as it always did.
    leaveUnhandledSignalsToTheirDefault();
    PermissionsRequester::requestScreenCaptureAccess([](bool granted) {
      ResponseHandler::returnResponse({{"code", granted ? "PERMISSION_GRANTED" : "PERMISSION_DENIED"}});
    });
    return;
  }
  if (position("--list-outputs") != arguments.end()) {
    leaveUnhandledSignalsToTheirDefault();
    listOutputs();
    return;
  }
  // For a person at a terminal; a controlling program reads only the line.
  if (position("--version") != arguments.end()) {
    // SAR_VERSION must expand to a string literal, as it is joined to its neighbours at compile
    // time.
    std::fputs("system-audio-recorder " SAR_VERSION "\n", stderr);
  } else {
    std::fputs(
        "Usage: system-audio-recorder --record DIR [--filename NAME] [--levels] [--silence-after SECONDS]\n"
        "       system-audio-recorder --check-permissions\n"
        "       system-audio-recorder --list-outputs\n"
        "Sources, with --record: --output NAME | --application NAME... | --exclude-application NAME...\n"
        "  and --microphone mix|track for the default input too\n"
        "Answers with JSON lines on standard output; SIGUSR1 pauses, SIGUSR2 resumes, SIGINT stops.\n"
        "Manual: man system-audio-recorder (in a build tree: man -l build/system-audio-recorder.1)\n",
        stderr);
  }
  // Reached after the version text as well as the usage, so --version also answers
  // INVALID_ARGUMENTS. The text goes to stderr to keep standard output to JSON lines.
  ResponseHandler::returnResponse({{"code", "INVALID_ARGUMENTS"}});
}

// Gathers every source option before judging them, so that one answer covers a bad value and a bad
// combination alike.
void RecorderCLI::processSourceArguments() {
  const std::vector<std::string>& arguments = arguments_;
  bool valid = true;
  // The values of option, in order (of its first occurrence only, unless every one counts); a
  // missing, empty or non-UTF-8 one makes the command line invalid.
  auto valuesOf = [&](const char* option, bool every) {
    std::vector<std::string> values;
    // With every set, "--application A --application B" gives A and B; without it, "--output X
    // --output Y" gives X alone. Searching on from at + 1 is valid even for an option in last
    // place, where that is end() and the loop stops.
    for (auto at = std::find(arguments.begin(), arguments.end(), option); at != arguments.end();
         at = every ? std::find(at + 1, arguments.end(), option) : arguments.end()) {
      // The end test must come first, since the others dereference at + 1. A value that the
      // replacement leaves unchanged is valid UTF-8, so a response such as OUTPUT_NOT_FOUND can
      // repeat the name exactly.
      const bool given = at + 1 != arguments.end() && !(at + 1)->empty() &&
                         ResponseHandler::withInvalidBytesReplaced(*(at + 1)) == *(at + 1);
      // One bad value keeps valid false through the later options; a good one cannot set it back.
      valid = valid && given;
      if (given) values.push_back(*(at + 1));
    }
    return values;
  };
  if (const auto outputs = valuesOf("--output", false); !outputs.empty()) outputName_ = outputs.front();
  applications_ = valuesOf("--application", true);
  excludedApplications_ = valuesOf("--exclude-application", true);
  // Some applications on any output, or an output's sound: not both, and not less some others.
  if (!applications_.empty() && (outputName_ || !excludedApplications_.empty())) valid = false;
  if (!valid) ResponseHandler::returnResponse({{"code", "INVALID_ARGUMENTS"}});
}

// The calling thread sleeps here for the length of the recording. The query's callback holds the
// recorder only weakly, so the caller must keep its reference until this returns, or the answer is
// dropped.
void RecorderCLI::executeRecordingProcess() {
  updateAvailableContent();
  setupInterruptSignalHandler();
  setupStreamFunctionTimeout();
  semaphoreRecordingStopped().wait();
}
