/*
 * Plays the capture service in memory: a query answers with preset displays or an error, and
 * makeStream() builds a FakeStream and keeps it for the test to fetch. The recorder registers
 * outputs and starts the stream, while the test pushes buffers, microphone changes and errors in
 * from the other side. Completions leave through the global queue or a thread of their own,
 * whereas deliveries and delegate calls run on the thread that makes them. A mutex in each class
 * guards what the two sides share.
 */
#include "fakes/fake_capture.h"

#include <cmath>
#include <thread>
#include <vector>

namespace fakes {

using namespace platform;

FakeStream::FakeStream(SCContentFilter filter, SCStreamConfiguration configuration,
                       std::weak_ptr<SCStreamDelegate> delegate)
    : filter(std::move(filter)), configuration(std::move(configuration)), delegate_(std::move(delegate)) {}

bool FakeStream::addStreamOutput(std::weak_ptr<SCStreamOutput> output, SCStreamOutputType type,
                                 DispatchQueue* /*sampleHandlerQueue*/, Error* error) {
  // Counted before the refusal is looked at, so refused attempts show in the count. Every type but
  // microphone falls through to the audio output below.
  if (type == SCStreamOutputType::microphone) {
    ++microphoneRegistrations_;
    if (refuseMicrophone) {
      if (error) *error = Error("FakeCapture", 2, "Only audio output is supported");
      return false;
    }
    std::lock_guard lock(mutex_);
    microphoneOutput_ = std::move(output);
    return true;
  }
  ++outputRegistrations_;
  if (refuseOutput) {
    if (error) *error = *refuseOutput;
    return false;
  }
  std::lock_guard lock(mutex_);
  output_ = std::move(output);
  return true;
}

void FakeStream::startCapture(Completion completionHandler) {
  ++startRequests_;
  if (onStartRequest) onStartRequest();
  std::optional<Error> outcome;
  {
    std::lock_guard lock(mutex_);
    if (!startOutcomes.empty()) {
      // Outcomes are used up from the front: with {error, nullopt} the first start fails, the
      // second succeeds, and the third finds the queue empty and succeeds too.
      outcome = startOutcomes.front();
      startOutcomes.pop_front();
    }
  }
  DispatchQueue::global().async([this, outcome, completionHandler] {
    // The success is counted before the handler runs, so waitForStarts() may return while the
    // completion is still to come. The lock is released first, which leaves the handler free to
    // call back into the stream.
    if (!outcome) {
      std::lock_guard lock(mutex_);
      ++successfulStarts_;
      changed_.notify_all();
    }
    completionHandler(outcome);
  });
}

void FakeStream::stopCapture(Completion completionHandler) {
  ++stopRequests_;
  if (onStopRequest) {
    // The hook takes over the answer: unless it calls the handler, the stop stays unanswered. The
    // handler may be empty, as stopCapture() defaults it to null.
    std::thread(onStopRequest, std::move(completionHandler)).detach();
    return;
  }
  if (completionHandler)
    DispatchQueue::global().async([completionHandler] { completionHandler(std::nullopt); });
}

void FakeStream::deliver(const CMSampleBufferRef& buffer) {
  std::shared_ptr<SCStreamOutput> output;
  {
    std::lock_guard lock(mutex_);
    // The shared_ptr keeps the output alive through the call below, which is made without the lock
    // so that the output can register again from inside it.
    output = output_.lock();
  }
  if (output) output->stream(*this, buffer, SCStreamOutputType::audio);
}

void FakeStream::deliverMicrophone(const CMSampleBufferRef& buffer) {
  std::shared_ptr<SCStreamOutput> output;
  {
    std::lock_guard lock(mutex_);
    output = microphoneOutput_.lock();
  }
  if (output) output->stream(*this, buffer, SCStreamOutputType::microphone);
}

void FakeStream::setMicrophoneAvailable(bool available) {
  auto delegate = delegate_.lock();
  if (!delegate) return;
  if (available) {
    delegate->streamMicrophoneDidBecomeAvailable(*this);
  } else {
    delegate->streamMicrophoneDidBecomeUnavailable(*this);
  }
}

void FakeStream::failWith(const Error& error) {
  if (auto delegate = delegate_.lock()) delegate->stream(*this, error);
}

bool FakeStream::waitForStarts(int count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Starts that succeeded before this call count too; false means the limit passed first.
  return changed_.wait_for(lock, limit, [&] { return successfulStarts_ >= count; });
}

void FakeCaptureService::getShareableContent(bool /*excludingDesktopWindows*/, bool /*onScreenWindowsOnly*/,
                                             ContentCompletion completionHandler) {
  SCShareableContentRef content;
  std::optional<Error> error;
  // An empty list differs from none: it succeeds with no displays. The answer is settled here, so
  // a change to displays made in beforeContent comes too late for this query.
  if (displays) {
    content = std::make_shared<SCShareableContent>(*displays, true);
  } else {
    error = Error("FakeCapture", 1, "Connection refused");
  }
  DispatchQueue::global().async([=, before = beforeContent] {
    if (before) before();
    completionHandler(content, error);
  });
}

SCStreamRef FakeCaptureService::makeStream(const SCContentFilter& filter,
                                           const SCStreamConfiguration& configuration,
                                           std::weak_ptr<SCStreamDelegate> delegate) {
  auto stream = std::make_shared<FakeStream>(filter, configuration, std::move(delegate));
  // Runs before the stream is published, so whoever gets it from waitForStream() finds its
  // switches already set.
  if (prepareStream) prepareStream(*stream);
  std::lock_guard lock(mutex_);
  stream_ = stream;
  changed_.notify_all();
  return stream;
}

std::shared_ptr<FakeStream> FakeCaptureService::waitForStream(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Returns at once when a stream exists, and gives null when the limit passes without one. A
  // later makeStream() replaces the stream, so this gives the latest.
  changed_.wait_for(lock, limit, [&] { return stream_ != nullptr; });
  return stream_;
}

std::vector<SCDisplayRef> FakeCaptureService::makeDisplays(int count) {
  std::vector<SCDisplayRef> result;
  for (int i = 0; i < count; ++i) {
    std::string name = "out" + std::to_string(i);
    result.push_back(
        std::make_shared<SCDisplay>(SCDisplay{name, "Output " + std::to_string(i), name + ".monitor"}));
  }
  return result;
}

CMSampleBufferRef makeSampleBuffer(std::uint32_t frames, double sampleRate, std::uint32_t channels,
                                   float value, std::optional<double> capturedAt) {
  AudioStreamBasicDescription asbd;
  asbd.mSampleRate = sampleRate;
  asbd.mFormatID = kAudioFormatLinearPCM;
  asbd.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
  // Without interleaving the sizes are those of one channel: 32 bits make 4 bytes a frame, however
  // many channels there are.
  asbd.mBytesPerPacket = 4;
  asbd.mFramesPerPacket = 1;
  asbd.mBytesPerFrame = 4;
  asbd.mChannelsPerFrame = channels;
  asbd.mBitsPerChannel = 32;
  CMFormatDescriptionRef description;
  if (CMAudioFormatDescriptionCreate(kCFAllocatorDefault, &asbd, 0, nullptr, 0, nullptr, nullptr,
                                     &description) != noErr) {
    return nullptr;
  }
  std::vector<std::vector<float>> samples(channels, std::vector<float>(frames, value));
  AudioBufferList list;
  for (auto& channel : samples) {
    list.mBuffers.push_back(
        AudioBuffer{1, static_cast<std::uint32_t>(frames * sizeof(float)), channel.data()});
  }
  // One timing entry serves all the frames. The capture time is kept in nanoseconds: 100.5 s
  // becomes 100500000000 over 1000000000.
  CMSampleTimingInfo timing{CMTimeMake(1, static_cast<std::int32_t>(sampleRate)),
                            capturedAt ? CMTimeMake(std::llround(*capturedAt * 1e9), 1000000000)
                                       : CMClockGetTime(CMClockGetHostTimeClock()),
                            kCMTimeInvalid};
  CMSampleBufferRef buffer;
  if (CMSampleBufferCreate(kCFAllocatorDefault, nullptr, false, nullptr, nullptr, description, frames, 1,
                           &timing, 0, nullptr, &buffer) != noErr ||
      CMSampleBufferSetDataBufferFromAudioBufferList(buffer, kCFAllocatorDefault, kCFAllocatorDefault, 0,
                                                     &list) != noErr) {
    return nullptr;
  }
  return buffer;
}

}  // namespace fakes
