/*
 * Turns the capture service's asynchronous callbacks into calls on which a test can block with a
 * timeout. Queries, starts and stops keep what their callback writes in shared heap state, so a
 * callback that comes after the timeout still finds it alive. The two recorders append under their
 * mutex and notify a condition variable; the wait functions check a predicate under that mutex,
 * and the getters return copies. Recorded data is never cleared, so every count runs from the
 * recorder's construction.
 */
#include "support/capture_probe.h"

#include <algorithm>
#include <latch>
#include <memory>
#include <thread>

namespace testsupport {

std::optional<ContentAnswer> queryContent(std::chrono::milliseconds timeout) {
  // Owned jointly by the waiter and the callback, which may still run after a timeout has made
  // queryContent return. caller is initialised on the querying thread, so the callback can compare
  // its own thread with it.
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    ContentAnswer answer;
    std::thread::id caller = std::this_thread::get_id();
  };
  auto shared = std::make_shared<Shared>();
  platform::ScreenCaptureService::system().getShareableContent(
      true, true, [shared](platform::SCShareableContentRef content, std::optional<platform::Error> error) {
        std::lock_guard lock(shared->mutex);
        shared->answer.content = std::move(content);
        shared->answer.error = std::move(error);
        shared->answer.calls++;
        if (std::this_thread::get_id() == shared->caller) shared->answer.calledInsideTheCall = true;
        shared->done.notify_all();
      });
  // Locked only after the call: a callback made inside it takes this mutex on the same thread and
  // would deadlock. Its answer is not missed, because wait_for tests the predicate before it
  // sleeps.
  std::unique_lock lock(shared->mutex);
  if (!shared->done.wait_for(lock, timeout, [&] { return shared->answer.calls > 0; })) return std::nullopt;
  // Copied while the lock is held, since a repeated callback could still write to it; calls counts
  // the answers up to this moment.
  return shared->answer;
}

// Must not be called from one of the queue's own threads, nor by two threads at once: the tasks of
// a call can only go on when all of them hold a thread together.
void drainGlobalQueue() {
  // As many as the global queue has threads: each holds its thread until all have started.
  const auto threads = static_cast<std::ptrdiff_t>(platform::DispatchQueue::global().threads());
  // With 4 threads, four tasks are posted and each blocks until the fourth has started, so no
  // thread can take two of them. The latches are shared because a task may still be using one when
  // this function returns.
  auto started = std::make_shared<std::latch>(threads);
  auto done = std::make_shared<std::latch>(threads);
  for (std::ptrdiff_t i = 0; i < threads; ++i) {
    platform::DispatchQueue::global().async([started, done] {
      started->arrive_and_wait();
      done->count_down();
    });
  }
  done->wait();
}

namespace {

// The outer optional is empty on a timeout, the inner one when the operation completed without an
// error. The completion may be called once at most, as a second set_value on the promise throws.
std::optional<std::optional<platform::Error>> await(const std::function<void(platform::Completion)>& start,
                                                    std::chrono::milliseconds timeout) {
  auto promise = std::make_shared<std::promise<std::optional<platform::Error>>>();
  auto future = promise->get_future();
  start([promise](std::optional<platform::Error> error) { promise->set_value(std::move(error)); });
  if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return future.get();
}

}  // namespace

std::optional<std::optional<platform::Error>> startAndWait(platform::SCStream& stream,
                                                           std::chrono::milliseconds timeout) {
  // Capturing by reference is fine here because await runs this lambda before it returns; only the
  // completion outlives the call.
  return await([&](platform::Completion completion) { stream.startCapture(std::move(completion)); }, timeout);
}

std::optional<std::optional<platform::Error>> stopAndWait(platform::SCStream& stream,
                                                          std::chrono::milliseconds timeout) {
  return await([&](platform::Completion completion) { stream.stopCapture(std::move(completion)); }, timeout);
}

// Gathers everything into locals and takes the mutex just to append. Overlapping calls are thus
// caught by inside_ rather than hidden by waiting for the lock.
void RecordingOutput::stream(platform::SCStream&, const platform::CMSampleBufferRef& sampleBuffer,
                             platform::SCStreamOutputType type) {
  // fetch_add returns the value before the addition, so anything but 0 means that another delivery
  // has not yet reached the fetch_sub below. Once set, overlapped_ stays set.
  if (inside_.fetch_add(1) != 0) overlapped_ = true;
  Delivery delivery;
  delivery.type = type;
  std::vector<float> samples;
  if (auto description = sampleBuffer->formatDescription()) {
    if (auto asbd = description->audioStreamBasicDescription()) {
      delivery.sampleRate = asbd->mSampleRate;
      delivery.channels = asbd->mChannelsPerFrame;
      delivery.formatFlags = asbd->mFormatFlags;
    }
  }
  delivery.frames = sampleBuffer->numSamples();
  delivery.start = sampleBuffer->presentationTimeStamp().seconds();
  // For example, 960 frames at 48000 Hz that start at 2.0 s end at 2.02 s. Without a known rate,
  // end stays 0.
  if (delivery.sampleRate > 0)
    delivery.end = delivery.start + static_cast<double>(delivery.frames) / delivery.sampleRate;
  // If the callback below does not run, buffers stays 0, buffersMatchFrames stays false and no
  // samples are added, but the delivery is recorded all the same.
  platform::Error error("", 0, "");
  sampleBuffer->withAudioBufferList(
      platform::kCFAllocatorDefault, 0,
      [&](platform::AudioBufferList& list, const platform::CMBlockBufferRef&) {
        delivery.buffers = list.mNumberBuffers();
        delivery.buffersMatchFrames = true;
        for (const auto& buffer : list.mBuffers) {
          // Holds for one channel of floats per buffer: 960 frames need 3840 bytes. Interleaved
          // stereo would bring 7680 and clear the flag.
          if (buffer.mDataByteSize != delivery.frames * sizeof(float)) delivery.buffersMatchFrames = false;
        }
        if (!list.mBuffers.empty()) {
          const auto* first = static_cast<const float*>(list.mBuffers[0].mData);
          samples.assign(first, first + list.mBuffers[0].mDataByteSize / sizeof(float));
        }
      },
      &error);
  {
    // Both vectors grow under one lock, so a waiter that sees a delivery also sees its samples.
    std::lock_guard lock(mutex_);
    deliveries_.push_back(delivery);
    firstChannel_.insert(firstChannel_.end(), samples.begin(), samples.end());
    changed_.notify_all();
  }
  inside_.fetch_sub(1);
}

std::size_t RecordingOutput::count() const {
  std::lock_guard lock(mutex_);
  return deliveries_.size();
}

std::vector<RecordingOutput::Delivery> RecordingOutput::deliveries() const {
  std::lock_guard lock(mutex_);
  return deliveries_;
}

std::vector<float> RecordingOutput::firstChannel() const {
  std::lock_guard lock(mutex_);
  return firstChannel_;
}

// Deliveries that came before the call count too. On a timeout the predicate is tested once more,
// and its value is the result.
bool RecordingOutput::waitFor(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return deliveries_.size() >= n; });
}

// Scans from the first delivery at each wake-up. pred runs with the mutex held, so it must not
// call this object's locking members.
bool RecordingOutput::waitForDelivery(const std::function<bool(const Delivery&)>& pred,
                                      std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout,
                           [&] { return std::any_of(deliveries_.begin(), deliveries_.end(), pred); });
}

// pred gets the live vector under the lock, without a copy, and must not call back into this
// object either.
bool RecordingOutput::waitForSamples(const std::function<bool(const std::vector<float>&)>& pred,
                                     std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return pred(firstChannel_); });
}

void RecordingDelegate::stream(platform::SCStream&, const platform::Error& error) {
  std::lock_guard lock(mutex_);
  // Only the first error is kept; later calls just raise the count.
  if (calls_++ == 0) error_ = error;
  changed_.notify_all();
}

// Adds false, and its counterpart adds true, so a loss followed by a return reads {false, true}.
// Repeated notices are not merged.
void RecordingDelegate::streamMicrophoneDidBecomeUnavailable(platform::SCStream&) {
  std::lock_guard lock(mutex_);
  availability_.push_back(false);
  changed_.notify_all();
}

void RecordingDelegate::streamMicrophoneDidBecomeAvailable(platform::SCStream&) {
  std::lock_guard lock(mutex_);
  availability_.push_back(true);
  changed_.notify_all();
}

std::vector<bool> RecordingDelegate::availability() const {
  std::lock_guard lock(mutex_);
  return availability_;
}

// n counts notices of both kinds: after one loss, waiting for 2 waits for the next notice,
// whichever it is.
bool RecordingDelegate::waitForAvailability(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return availability_.size() >= n; });
}

int RecordingDelegate::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::optional<platform::Error> RecordingDelegate::firstError() const {
  std::lock_guard lock(mutex_);
  return error_;
}

bool RecordingDelegate::waitForCall(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return calls_ > 0; });
}

}  // namespace testsupport
