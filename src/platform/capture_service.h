// The capture service: what can be captured (outputs of the sound server, called displays),
// and capture streams that deliver the audio an output plays, and, when asked, the microphone's.
//
// Thread contract: every operation may be called from any thread. Completions run on a thread
// of the service (never inside the call that started them). Sample buffers reach the output on
// the queue given at registration, one delivery at a time, in the order read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/error.h"
#include "platform/sample_buffer_types.h"

namespace platform {

// One output of the sound server. Its audio is the output's monitor source.
struct SCDisplay {
  std::string name;               // the sink name
  std::string description;        // human-readable
  std::string monitorSourceName;  // as the sink info names it
};
using SCDisplayRef = std::shared_ptr<const SCDisplay>;

class SCShareableContent {
 public:
  // firstIsDefault: the server names the first display its default output.
  explicit SCShareableContent(std::vector<SCDisplayRef> displays, bool firstIsDefault = false)
      : displays_(std::move(displays)), firstIsDefault_(firstIsDefault && !displays_.empty()) {}
  // The server's default output first, the others in the server's order. Possibly empty.
  const std::vector<SCDisplayRef>& displays() const { return displays_; }
  // The output the server names its default; none when it names none that it lists.
  SCDisplayRef defaultDisplay() const { return firstIsDefault_ ? displays_.front() : nullptr; }

 private:
  std::vector<SCDisplayRef> displays_;
  bool firstIsDefault_;
};
using SCShareableContentRef = std::shared_ptr<const SCShareableContent>;

// What of the machine's sound a filter records.
enum class SCAudioSource {
  defaultOutput,  // what plays through the server's default output, followed across changes, less the
                  // excluded applications' streams
  display,        // the filter's display (output) alone, never another
  applications,   // the included applications' streams, on whichever output
};

class SCContentFilter {
 public:
  // The default output's sound (the display is the default one at the start), less what the
  // excluded applications play.
  SCContentFilter(SCDisplayRef display, std::vector<std::string> excludingApplications,
                  std::vector<std::string> exceptingWindows)
      : display_(std::move(display)),
        excludingApplications_(std::move(excludingApplications)),
        exceptingWindows_(std::move(exceptingWindows)) {}
  // The display's sound alone.
  static SCContentFilter onlyDisplay(SCDisplayRef display) {
    SCContentFilter filter(std::move(display), {}, {});
    filter.source_ = SCAudioSource::display;
    return filter;
  }
  // What the applications named play, matched by name or program, ignoring case.
  static SCContentFilter includingApplications(SCDisplayRef display, std::vector<std::string> applications) {
    SCContentFilter filter(std::move(display), {}, {});
    filter.source_ = SCAudioSource::applications;
    filter.includingApplications_ = std::move(applications);
    return filter;
  }
  const SCDisplayRef& display() const { return display_; }
  const std::vector<std::string>& excludingApplications() const { return excludingApplications_; }
  const std::vector<std::string>& includingApplications() const { return includingApplications_; }
  const std::vector<std::string>& exceptingWindows() const { return exceptingWindows_; }
  SCAudioSource source() const { return source_; }

 private:
  SCDisplayRef display_;
  std::vector<std::string> excludingApplications_;
  std::vector<std::string> includingApplications_;
  std::vector<std::string> exceptingWindows_;
  SCAudioSource source_ = SCAudioSource::defaultOutput;
};

class SCStreamConfiguration {
 public:
  void setWidth(std::size_t width) { width_ = width; }
  void setHeight(std::size_t height) { height_ = height; }
  void setMinimumFrameInterval(CMTime interval) { minimumFrameInterval_ = interval; }
  void setShowsCursor(bool shows) { showsCursor_ = shows; }
  void setCapturesAudio(bool captures) { capturesAudio_ = captures; }
  void setSampleRate(std::int64_t rate) { sampleRate_ = rate; }
  void setChannelCount(std::int64_t count) { channelCount_ = count; }
  // Also capture the microphone: the server's default input (a real input, never a monitor),
  // followed as it changes, delivered as sample buffers of type microphone.
  void setCaptureMicrophone(bool captures) { captureMicrophone_ = captures; }

  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }
  CMTime minimumFrameInterval() const { return minimumFrameInterval_; }
  bool showsCursor() const { return showsCursor_; }
  bool capturesAudio() const { return capturesAudio_; }
  std::int64_t sampleRate() const { return sampleRate_; }
  std::int64_t channelCount() const { return channelCount_; }
  bool captureMicrophone() const { return captureMicrophone_; }

 private:
  std::size_t width_ = 1920;
  std::size_t height_ = 1080;
  CMTime minimumFrameInterval_ = kCMTimeInvalid;
  bool showsCursor_ = true;
  bool capturesAudio_ = false;
  std::int64_t sampleRate_ = 48000;
  std::int64_t channelCount_ = 2;
  bool captureMicrophone_ = false;
};

// What an output receives: audio is the output's (the display's), microphone the default input's,
// from a stream configured with captureMicrophone. A microphone buffer is float32 with one buffer
// per channel, at the input's own rate and channel count, stamped with its capture time on the host
// clock as the audio is, so that the two can be placed on one time line.
enum class SCStreamOutputType : std::int64_t { screen = 0, audio = 1, microphone = 2 };

class SCStream;

class SCStreamOutput {
 public:
  virtual ~SCStreamOutput() = default;
  // stream:didOutputSampleBuffer:ofType:
  virtual void stream(SCStream& stream, const CMSampleBufferRef& sampleBuffer, SCStreamOutputType type) = 0;
};

class SCStreamDelegate {
 public:
  virtual ~SCStreamDelegate() = default;
  // stream:didStopWithError:. Called at most once per stream, when the service stops it.
  virtual void stream(SCStream& stream, const Error& error) = 0;
  // For a stream configured with captureMicrophone whose microphone output is registered: there
  // is no default input to capture (at the start, or it went away), or there is one again. Called
  // on the microphone output's queue, one call at a time and in order with its sample buffers:
  // unavailable at the start when there is no input, then at each change. A muted input is
  // available (its audio is silence); the capture of the output goes on either way.
  virtual void streamMicrophoneDidBecomeUnavailable(SCStream& /*stream*/) {}
  virtual void streamMicrophoneDidBecomeAvailable(SCStream& /*stream*/) {}
};

class SCStream {
 public:
  virtual ~SCStream() = default;
  // Registers the output for type, delivered on queue. False with an error when refused (for
  // instance a second registration, or a microphone output on a stream that cannot capture one).
  // The stream holds the output weakly.
  virtual bool addStreamOutput(std::weak_ptr<SCStreamOutput> output, SCStreamOutputType type,
                               DispatchQueue* sampleHandlerQueue, Error* error) = 0;
  // Starts capturing, or starts again after a stop. The completion runs once: no error means
  // capturing (the output's audio; a missing microphone is no error).
  virtual void startCapture(Completion completionHandler) = 0;
  // Stops capturing; a later startCapture resumes with the same configuration and outputs. The
  // completion, if given, runs once, after every source's audio captured before the stop has been
  // delivered.
  virtual void stopCapture(Completion completionHandler = nullptr) = 0;
};
using SCStreamRef = std::shared_ptr<SCStream>;

// The service's entry points. The program uses the system's; tests substitute their own.
class ScreenCaptureService {
 public:
  virtual ~ScreenCaptureService() = default;

  using ContentCompletion = std::function<void(SCShareableContentRef, std::optional<Error>)>;
  // Calls completion exactly once, on another thread, with content or none and an error or none.
  virtual void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                                   ContentCompletion completionHandler) = 0;
  // A stream that is not yet started. The stream holds the delegate weakly.
  virtual SCStreamRef makeStream(const SCContentFilter& filter, const SCStreamConfiguration& configuration,
                                 std::weak_ptr<SCStreamDelegate> delegate) = 0;

  // The sound server found the usual way (PULSE_SERVER, the user's runtime socket).
  static ScreenCaptureService& system();
};

}  // namespace platform
