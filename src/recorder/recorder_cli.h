// The recorder: the state of one recording run and every step of it.
//
// Contexts: start-up runs on the main thread, which then only waits. The content query's
// completion runs on a thread of the capture service; stream start and resume run as tasks on
// the global queue; samples arrive on the global queue; the watchdog and the signal work run on
// the global queue (pauses and resumes one at a time, in order; a stop beside them, ahead of those
// still waiting); the stream's failure on a service thread; the level lines on the global queue
// (level_reporter.h), where they never wait for the controlling program.
// Shared state is guarded as each member says.
//
// Blocking: work on the global queue may wait, but never without a deadline, and only for one of
// three things, so that the pool (four threads or more) always has threads for samples and the
// watchdog: a capture stream's first start, which connects to the sound server (its control
// strand waits up to 5 s for the connection and 5 s for the stream); the signal work, which
// waits for a restart under way (up to 2 s) so that requests act one at a time and a stop never
// cuts a restart short; and a line written to standard output, which waits for as long as the
// controlling program does not read (the stop waits for the line of a request that acted, after
// the file is finished). Waits for the server that have no stream to hold them (the content
// query) run on a thread of their own. Pauses and resumes do not wait for the server.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/level_meter.h"
#include "media/microphone_timeline.h"
#include "platform/capture_service.h"
#include "platform/dispatch.h"
#include "platform/error.h"
#include "platform/writer/audio_file_types.h"

class LevelReporter;

class RecorderCLI : public platform::SCStreamOutput,
                    public platform::SCStreamDelegate,
                    public std::enable_shared_from_this<RecorderCLI> {
 public:
  // Builds the one recorder: defaults, the command line (which ends the process unless it asks
  // for a recording), RecorderCLI.shared, then the pause/resume signals.
  static std::shared_ptr<RecorderCLI> init(
      std::vector<std::string> arguments,
      platform::ScreenCaptureService& captureService = platform::ScreenCaptureService::system());
  ~RecorderCLI() override = default;

  // Fields. The content is used on the query's completion thread only; the path, the name and
  // the timeout are written before any other context exists.
  virtual platform::SCShareableContentRef contentEligibleForSharing() const;
  virtual void setContentEligibleForSharing(platform::SCShareableContentRef content);
  virtual platform::DispatchSemaphore& semaphoreRecordingStopped();
  virtual std::optional<std::string> recordingPath() const;
  virtual void setRecordingPath(std::optional<std::string> path);
  virtual std::optional<std::string> recordingFilename() const;
  virtual void setRecordingFilename(std::optional<std::string> filename);
  virtual bool streamFunctionCalled() const;
  virtual void setStreamFunctionCalled(bool called);
  virtual double streamFunctionTimeout() const;
  virtual void setStreamFunctionTimeout(double seconds);
  virtual bool isPaused() const;
  virtual void setIsPaused(bool paused);
  // What --levels and --silence-after asked for: AUDIO_LEVEL lines (levels), and silence lines
  // after silenceAfter seconds; none when neither was given.
  struct LevelOptions {
    bool levels = false;
    double silenceAfter = 0;
  };
  std::optional<LevelOptions> levelOptions() const;

  // Steps of a run.
  virtual void processCommandLineArguments();
  virtual void executeRecordingProcess();
  virtual void setupInterruptSignalHandler();
  virtual void setupPauseResumeSignalHandler();
  virtual void setupStreamFunctionTimeout();
  virtual void updateAvailableContent();
  // --list-outputs: a line per output of the content query, then the process ends.
  virtual void listOutputs();
  // The options that choose what is recorded (--output, --application, --exclude-application);
  // ends the process with INVALID_ARGUMENTS when they are not valid.
  virtual void processSourceArguments();
  // The filter of what the options chose, of content; none (the process ending) when no output
  // has the name --output gives.
  virtual std::optional<platform::SCContentFilter> contentFilter(const platform::SCShareableContent& content);
  virtual void setupRecordingEnvironment();
  // Creates the output file; the creation error when it could not be made.
  virtual std::optional<platform::Error> prepareAudioFile(const std::string& path);
  virtual platform::Task<> initiateRecording(platform::SCContentFilter filter);
  virtual void configureStream(platform::SCStreamConfiguration& configuration);
  virtual void pauseRecording();
  virtual void resumeRecording();
  // A delivered sample buffer.
  void stream(platform::SCStream& stream, const platform::CMSampleBufferRef& sampleBuffer,
              platform::SCStreamOutputType type) override;
  // The service stopped the stream with an error.
  void stream(platform::SCStream& stream, const platform::Error& error) override;
  // The stream's microphone went away, or came.
  void streamMicrophoneDidBecomeUnavailable(platform::SCStream& stream) override;
  void streamMicrophoneDidBecomeAvailable(platform::SCStream& stream) override;

  // --microphone: the default input mixed into the output's track, or on a track of its own.
  enum class MicrophoneMode { mix, track };
  // None without the option. Set by the command line, before any other context exists.
  std::optional<MicrophoneMode> microphoneMode() const { return microphoneMode_; }
  // How many of the buffer's frames were captured before the recording started.
  std::int64_t framesBeforeTheStart(const platform::CMSampleBuffer& sampleBuffer) const;
  // When the buffer's last frame was captured, in host clock seconds; none without capture times.
  static std::optional<double> capturedUntil(const platform::CMSampleBuffer& sampleBuffer);

  // A file whose audio did not all reach the disk when it was finished.
  struct FinishFailure {
    std::string path;
    platform::Error error;
  };
  // Stops and releases the stream, then releases and finishes the output file; waits for a
  // write in progress, and for a teardown under way on another thread. Safe at any time and
  // more than once. With awaitCapturedAudio, the audio captured before the call that is still on
  // its way is written first, for as long as it keeps coming (a disk busy with other writes may
  // hold it up for seconds); not on the stream's output queue, which delivers it.
  static std::optional<FinishFailure> terminateRecording(bool awaitCapturedAudio = false);

  // Class members, each read and written under its own lock; readers keep their own reference.
  static platform::SCStreamRef screenCaptureStream();
  static void setScreenCaptureStream(platform::SCStreamRef stream);
  static platform::AVAudioFileRef audioFileForRecording();
  static void setAudioFileForRecording(platform::AVAudioFileRef file);
  static std::shared_ptr<RecorderCLI> shared();
  static void setShared(std::shared_ptr<RecorderCLI> recorder);

 protected:
  RecorderCLI(std::vector<std::string> arguments, platform::ScreenCaptureService& captureService);

 private:
  void streamFunctionTimeoutFired();
  // Reads --levels and --silence-after; false when they are wrong.
  bool processLevelArguments();
  // Measures the audio just written, the sample buffer's frames from framesCut on.
  // REQUIRES: fileMutex_ held, levelMeter_ set.
  void measureLevels(const platform::AVAudioPCMBuffer& written, const platform::CMSampleBuffer& sampleBuffer,
                     std::int64_t framesCut);
  // terminateRecording's work. REQUIRES: lifecycleMutex_ held.
  static std::optional<FinishFailure> teardown(bool awaitCapturedAudio = false);
  std::optional<platform::Error> addAudioOutput();
  // Starts (or restarts) capture and waits for the service's answer.
  static platform::Task<std::optional<platform::Error>> startCapture(platform::SCStreamRef stream);
  static platform::Task<> restartCapture(std::shared_ptr<RecorderCLI> recorder);
  // Waits until no restart is under way (at most 2 s), so that pause and resume requests are
  // handled one at a time and a stop never cuts a restart short.
  void waitForRestarts();
  // The stop's first step: pause and resume requests are refused from now on, and the one under
  // way has acted (a restart for at most 2 s) when it returns; a restart that ends later says
  // nothing.
  void refuseRequests();
  // The line of a request that acted has been written.
  void requestLineWritten();
  // Waits until every request that acted has written its line; only a controlling program that
  // does not read its output makes this wait long.
  void waitForRequestLines();
  // The stop, the same for SIGINT, SIGTERM, SIGHUP and the controlling program gone.
  static void stopRecording();
  // A failed write to the file ends the recording; what was written stays playable.
  static void endWithFailedWrite(const platform::Error& error);

  // The microphone (microphone.cc). False for a --microphone without a valid value.
  bool processMicrophoneOption();
  void configureMicrophone(platform::SCStreamConfiguration& configuration) const;
  // Registers the microphone's output when the recording takes it; refused, there is none.
  void addMicrophoneOutput(platform::SCStream& stream);
  // The file, with a track for the microphone when it has one of its own.
  platform::AVAudioFileRef createAudioFile(const std::string& path, const platform::AVAudioSettings& settings,
                                           platform::Error* error) const;
  // Before the file is shared: the time line on which the microphone joins the output.
  void startMicrophoneTimeline();
  void microphoneStream(const platform::CMSampleBufferRef& sampleBuffer);
  void microphoneAvailabilityChanged(bool available);
  // After RECORDING_STARTED: a microphone that is not there says so.
  void announceMicrophoneAtTheStart();
  // The output's buffer, its first frame captured at `capturedAt`, through the time line into the
  // file with the microphone's audio of its time. REQUIRES: fileMutex_ held.
  static bool writeBesideTheMicrophone(platform::AVAudioFile& file, platform::AVAudioPCMBufferRef output,
                                       double capturedAt, platform::Error* error);
  // The output chunks the time line gives, with the microphone on its track or mixed in.
  // REQUIRES: fileMutex_ held.
  static bool writePlaced(platform::AVAudioFile& file,
                          const std::vector<media::MicrophoneTimeline::Placed>& placed,
                          platform::Error* error);
  // At the end: every output chunk still waiting for the microphone goes in. REQUIRES: fileMutex_ held.
  static void writeHeldOutput();

  platform::SCShareableContentRef contentEligibleForSharing_;
  platform::DispatchSemaphore semaphoreRecordingStopped_;
  std::optional<std::string> recordingPath_;
  std::optional<std::string> recordingFilename_;
  std::atomic<bool> streamFunctionCalled_;
  double streamFunctionTimeout_;
  std::atomic<bool> isPaused_;
  // When the last accepted pause came, in host clock seconds: audio captured before it is still
  // recorded when it arrives after the pause.
  std::atomic<double> pausedAt_{0};
  // When the recording started (its file made, RECORDING_STARTED about to be written), in host clock
  // seconds: audio captured wholly before it is not the recording's, even when a busy machine
  // delivers it once the file exists.
  std::atomic<double> startedAt_{0};
  // Held while a pause or resume acts, so that a stop finds each either done or refused.
  std::mutex requestMutex_;
  std::condition_variable requestProgressed_;
  int restartsUnderWay_ = 0;  // guarded by requestMutex_
  int requestLinesOwed_ = 0;  // guarded by requestMutex_
  enum class Requests { accepted, refused, over };
  Requests requests_ = Requests::accepted;  // guarded by requestMutex_; over: a restart ending now is silent

  // Set by the command line, before any other context exists.
  std::optional<LevelOptions> levelOptions_;
  std::shared_ptr<LevelReporter> levelReporter_;
  std::optional<media::LevelMeter> levelMeter_;  // guarded by fileMutex_
  // What the source options chose; set before any other context exists.
  std::optional<std::string> outputName_;
  std::vector<std::string> applications_;
  std::vector<std::string> excludedApplications_;

  const std::vector<std::string> arguments_;
  platform::ScreenCaptureService& captureService_;
  std::optional<MicrophoneMode> microphoneMode_;
  // The platform's word on the microphone, and what the lines have said of it since the start.
  std::mutex microphoneMutex_;
  bool microphoneAvailable_ = true;      // guarded by microphoneMutex_
  bool microphoneAnnounced_ = false;     // guarded by microphoneMutex_: RECORDING_STARTED was written
  bool microphoneSaidAvailable_ = true;  // guarded by microphoneMutex_

  static std::mutex streamMutex_;
  static platform::SCStreamRef screenCaptureStream_;  // guarded by streamMutex_
  // Held for a whole write and by whoever replaces the file, so that a file is never released
  // during a write and writes never overlap.
  static std::mutex fileMutex_;
  static platform::AVAudioFileRef audioFileForRecording_;  // guarded by fileMutex_
  // With the file, when the recording takes the microphone.
  static std::unique_ptr<media::MicrophoneTimeline> microphoneTimeline_;  // guarded by fileMutex_
  static std::mutex sharedMutex_;
  static std::shared_ptr<RecorderCLI> shared_;  // guarded by sharedMutex_
  // Orders the teardown against the watchdog's file creation: once the recording has been torn
  // down, no file is created any more.
  static std::mutex lifecycleMutex_;
  static bool recordingEnded_;  // guarded by lifecycleMutex_
  // When the audio written to the file so far was captured up to, in host clock seconds, and
  // whether a write is under way: a stop waits while the writes move towards it.
  static std::atomic<double> writtenUntil_;
  static std::atomic<bool> writing_;
};
