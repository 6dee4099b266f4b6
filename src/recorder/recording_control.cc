// Recording control: the stream-start watchdog, the stop (signals, the controller gone), stream failure,
// teardown, pause and resume.
#include <csignal>

#include "media/date_formatting.h"
#include "platform/signals.h"
#include "recorder/level_reporter.h"
#include "recorder/recorder_cli.h"
#include "response/response_handler.h"

using namespace platform;

namespace {
// How long a stop waits for the stream without any of the audio captured before it arriving.
constexpr auto kStopPatience = std::chrono::milliseconds(500);
}  // namespace

void RecorderCLI::setupStreamFunctionTimeout() {
  auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(streamFunctionTimeout()));
  std::weak_ptr<RecorderCLI> weakRecorder = weak_from_this();
  DispatchQueue::global().asyncAfter(delay, [weakRecorder] {
    if (auto recorder = weakRecorder.lock()) recorder->streamFunctionTimeoutFired();
  });
}

void RecorderCLI::streamFunctionTimeoutFired() {
  // Held until the response: a stop that comes meanwhile either ended the recording before (and
  // reports the end itself) or waits, and finds the process ended.
  std::unique_lock lifecycle(lifecycleMutex_);
  if (recordingEnded_) return;  // stopped meanwhile; whoever stopped it reports the end

  if (!streamFunctionCalled()) {
    if (!ResponseHandler::claimEnding()) return;  // a stop under way reports the end
    teardown();
    ResponseHandler::returnResponse({{"code", "STREAM_FUNCTION_NOT_CALLED"}}, true);
    return;
  }

  const auto startInstant = std::chrono::system_clock::now();
  const std::string timestamp = media::toISO8601Timestamp(startInstant);
  const std::string baseName =
      recordingFilename() ? *recordingFilename() : media::toFormattedFileName(startInstant);
  const std::string path = recordingPath().value_or("") + "/" + baseName + ".m4a";

  if (std::optional<Error> creationError = prepareAudioFile(path)) {
    if (!ResponseHandler::claimEnding()) return;
    // Reporting a start here would announce a recording that can never be written.
    teardown();
    ResponseHandler::returnResponse({{"code", "AUDIO_FILE_CREATION_FAILED"},
                                     {"path", ResponseHandler::withInvalidBytesReplaced(path)},
                                     {"error", creationError->localizedDescription()}});
    return;
  }
  // The file holds what comes from here on, where RECORDING_STARTED is announced, however long
  // making it took (a disk busy with other writes can hold it up for a good part of a second).
  startedAt_ = CMClockGetTime(CMClockGetHostTimeClock()).seconds();
  ResponseHandler::returnResponse({{"code", "RECORDING_STARTED"}, {"path", path}, {"timestamp", timestamp}},
                                  false);
  if (levelReporter_) levelReporter_->open();
  announceMicrophoneAtTheStart();
}

std::optional<RecorderCLI::FinishFailure> RecorderCLI::terminateRecording(bool awaitCapturedAudio) {
  std::lock_guard lifecycle(lifecycleMutex_);
  return teardown(awaitCapturedAudio);
}

std::optional<RecorderCLI::FinishFailure> RecorderCLI::teardown(bool awaitCapturedAudio) {
  recordingEnded_ = true;

  SCStreamRef stream = screenCaptureStream();
  if (stream) {
    if (awaitCapturedAudio) {
      // The stream completes the stop once what it captured before it has been written. That
      // audio may be queued behind writes that a busy disk holds up for seconds: the wait goes on
      // while a write is under way or the writes move towards the stop. A stream that delivers
      // nothing captured before the stop for kStopPatience costs the stop no more.
      const double stopAt = CMClockGetTime(CMClockGetHostTimeClock()).seconds();
      auto stopped = std::make_shared<DispatchSemaphore>(0);
      stream->stopCapture([stopped](const std::optional<Error>&) { stopped->signal(); });
      double written = writtenUntil_.load();
      while (!stopped->wait(kStopPatience)) {
        const double now = writtenUntil_.load();
        if (now >= stopAt || (now == written && !writing_.load())) break;
        written = now;
      }
    } else {
      stream->stopCapture();
    }
  }
  setScreenCaptureStream(nullptr);
  // Closing the stream's server connection takes milliseconds that the file's finish need not
  // wait for: the stream is stopped, and nothing it does from here on reaches the file.
  if (stream) DispatchQueue::global().async([stream = std::move(stream)]() mutable { stream.reset(); });

  AVAudioFileRef file;
  {
    std::lock_guard lock(fileMutex_);  // waits for a write in progress
    writeHeldOutput();
    std::swap(file, audioFileForRecording_);
  }
  if (!file) return std::nullopt;
  Error error;
  if (!file->finish(&error)) return FinishFailure{file->url().string(), error};
  // The file is complete and plays, only not in its plain form (no room for its index); the reason
  // is worth a line.
  if (std::optional<Error> conversion = file->conversionError()) {
    ResponseHandler::printLine("Error converting audio file: " + conversion->description());
  }
  return std::nullopt;
}

// The stop, the same for SIGINT, SIGTERM, SIGHUP and the controlling program gone: the file is
// finished first, then the line (which nobody receives once the reader has gone) ends the process.
// It goes ahead of the pauses and resumes still waiting, which are then refused.
void RecorderCLI::stopRecording() {
  // Another ending (a failure) is under way and ends the process.
  if (!ResponseHandler::claimEnding(ResponseHandler::Others::heardUntilClosed)) return;
  std::shared_ptr<RecorderCLI> recorder = shared();
  if (recorder) recorder->refuseRequests();
  std::optional<FinishFailure> failure = terminateRecording(true);
  // Every request that acted says so before the stop does, and nothing after it.
  if (recorder) recorder->waitForRequestLines();
  ResponseHandler::closeToOthers();
  const std::string timestamp = media::toISO8601Timestamp(std::chrono::system_clock::now());
  if (failure) {
    ResponseHandler::returnResponse({{"code", "AUDIO_FILE_FINISH_FAILED"},
                                     {"path", failure->path},
                                     {"error", failure->error.localizedDescription()},
                                     {"timestamp", timestamp}});
  }
  ResponseHandler::returnResponse({{"code", "RECORDING_STOPPED"}, {"timestamp", timestamp}});
}

void RecorderCLI::setupInterruptSignalHandler() {
  auto stop = [](int) { stopRecording(); };
  handleSignal(SIGINT, stop, SignalWork::ahead);
  // A process manager's stop and a closed terminal; under nohup SIGHUP stays ignored.
  handleSignalUnlessIgnored(SIGTERM, stop, SignalWork::ahead);
  handleSignalUnlessIgnored(SIGHUP, stop, SignalWork::ahead);
  // Recording on for nobody would fill the disk.
  handleOutputReaderGone(stopRecording);
}

void RecorderCLI::stream(SCStream& /*stream*/, const Error& /*error*/) {
  // A stop or another failure under way ends the process.
  if (!ResponseHandler::claimEnding()) return;
  // The file is finished before any line: a controlling program that does not read must not hold
  // it up.
  if (std::optional<FinishFailure> failure = terminateRecording()) {
    ResponseHandler::printLine("Error finishing audio file: " + failure->error.description());
  }
  ResponseHandler::returnResponse({{"code", "STREAM_ERROR"}}, false);
  semaphoreRecordingStopped().signal();
}

void RecorderCLI::setupPauseResumeSignalHandler() {
  auto handler = [](int signo) {
    std::shared_ptr<RecorderCLI> recorder = shared();
    if (!recorder) return;
    if (signo == SIGUSR1) recorder->pauseRecording();
    if (signo == SIGUSR2) recorder->resumeRecording();
    // One at a time, the line included, so that the lines come in the order of the requests.
    recorder->waitForRestarts();
    recorder->waitForRequestLines();
  };
  handleSignal(SIGUSR1, handler);
  handleSignal(SIGUSR2, handler);
}

void RecorderCLI::pauseRecording() {
  {
    std::lock_guard lock(requestMutex_);
    bool running = false;
    if (requests_ != Requests::accepted || !isPaused_.compare_exchange_strong(running, true)) return;
    pausedAt_ = CMClockGetTime(CMClockGetHostTimeClock()).seconds();
    // A stream that has not delivered yet keeps running, or the start watchdog would take its
    // silence for a capture that never worked; what it captures from now on is dropped on arrival.
    SCStreamRef stream = streamFunctionCalled() ? screenCaptureStream() : nullptr;
    if (stream) stream->stopCapture();
    ++requestLinesOwed_;
  }
  // Outside the lock: a controlling program that does not read holds up the line, not the stop.
  ResponseHandler::printLine("Recording paused.");
  requestLineWritten();
}

void RecorderCLI::resumeRecording() {
  {
    std::lock_guard lock(requestMutex_);
    bool paused = true;
    if (requests_ != Requests::accepted || !isPaused_.compare_exchange_strong(paused, false)) return;
    ++restartsUnderWay_;
  }
  detachTask(restartCapture(shared_from_this()));
}

void RecorderCLI::waitForRestarts() {
  std::unique_lock lock(requestMutex_);
  // Bounded: a server that never answers must not hold back a stop.
  requestProgressed_.wait_for(lock, std::chrono::seconds(2), [this] { return restartsUnderWay_ == 0; });
}

void RecorderCLI::refuseRequests() {
  {
    std::lock_guard lock(requestMutex_);
    requests_ = Requests::refused;
  }
  waitForRestarts();
  std::lock_guard lock(requestMutex_);
  requests_ = Requests::over;
}

void RecorderCLI::requestLineWritten() {
  std::lock_guard lock(requestMutex_);
  --requestLinesOwed_;
  requestProgressed_.notify_all();
}

void RecorderCLI::waitForRequestLines() {
  std::unique_lock lock(requestMutex_);
  requestProgressed_.wait(lock, [this] { return requestLinesOwed_ == 0; });
}

Task<> RecorderCLI::restartCapture(std::shared_ptr<RecorderCLI> recorder) {
  // Counts the restart as finished however the task ends.
  struct Finished {
    RecorderCLI& recorder;
    bool counted = true;
    // Answers whether a restart that worked owes its line: not once the stop has stopped waiting.
    bool finish(bool worked) {
      std::lock_guard lock(recorder.requestMutex_);
      counted = false;
      --recorder.restartsUnderWay_;
      const bool owesLine = worked && recorder.requests_ != Requests::over;
      if (owesLine) ++recorder.requestLinesOwed_;
      recorder.requestProgressed_.notify_all();
      return owesLine;
    }
    ~Finished() {
      if (counted) finish(false);
    }
  };
  Finished finished{*recorder};
  SCStreamRef stream = screenCaptureStream();
  if (stream) {
    Task<std::optional<Error>> started = startCapture(stream);
    std::optional<Error> error = co_await std::move(started);
    if (error) {
      // A stop or a stream failure under way ends the run; this failure is part of it.
      if (!ResponseHandler::claimEnding()) co_return;
      terminateRecording();  // the recording so far stays a finished, playable file
      ResponseHandler::printLine("Error resuming recording: " + error->description());
      ResponseHandler::returnResponse({{"code", "RESUME_ERROR"}, {"error", error->localizedDescription()}});
      co_return;
    }
  }
  if (!finished.finish(true)) co_return;
  ResponseHandler::printLine("Recording resumed.");
  recorder->requestLineWritten();
}
