// One record stream pinned to one node: an output's monitor, which the session manager links it to,
// or another node (an application's stream), which its owner links it to; its audio stamped by the
// graph's clock, gaps kept as silence. The session manager never moves it: a change of output is a
// new NodeCapture beside it, spliced by the stream's output switch, so that the recording has no
// hole while the session manager relinks. Internal to the platform layer.
//
// Thread contract: create, connect and destroy it with the connection's loop lock held, never in
// its own callbacks. The stream's real-time data thread (libpipewire's, in this process) takes the
// audio of each cycle into a ring without a lock; the rest runs on the loop thread: the audio path
// takes `audioMutex`, which the owner holds around next() too, and calls `audio` with it held;
// `changed` (state changes) runs without it.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture/capture_clock.h"
#include "platform/capture/joining_audio.h"
#include "platform/capture/spsc_ring.h"
#include "platform/pipewire/connection.h"

namespace platform::pipewire {

class NodeCapture {
 public:
  using Clock = capture::Clock;
  // Delivered frames, interleaved, the first captured at `captured`.
  using Audio = std::function<void(const float* samples, size_t frames, Clock::time_point captured)>;

  // Of monitorOf's monitor (input: of that input itself), or (none) unlinked. A capture `joining` a
  // running recording holds its first audio back (capture/joining_audio.h).
  NodeCapture(PipeWireConnection& connection, std::optional<std::string> monitorOf, int64_t sampleRate,
              int64_t channelCount, bool joining, std::mutex& audioMutex, Audio audio,
              std::function<void()> changed, bool input = false);
  ~NodeCapture();
  NodeCapture(const NodeCapture&) = delete;
  NodeCapture& operator=(const NodeCapture&) = delete;

  // Makes the node; the session manager links it to the output's monitor, if one is named.
  std::optional<Error> connect();
  pw_stream_state state(const char** error = nullptr) const;
  uint32_t node() const;

  // With audioMutex held: when the frame after the last one delivered was captured.
  std::optional<Clock::time_point> next() const { return clock_.next(); }

 private:
  static void stateChanged(void* data, pw_stream_state old, pw_stream_state state, const char* error);
  static void paramChanged(void* data, uint32_t id, const spa_pod* param);
  // The audio of one cycle (or of the cycles since the last, if the data thread ran late).
  struct Chunk {
    size_t frames;
    size_t newest;  // frames of its last buffer
    Clock::time_point arrival;
    bool timed;  // the stream's time below was read
    int64_t now;
    spa_fraction rate;
    uint64_t ticks;
    int64_t delay;
  };

  static void process(void* data);                      // the data thread
  static void drain(void* data, uint64_t expirations);  // the loop thread
  std::optional<size_t> unseenFrames(spa_fraction rate, uint64_t ticks, size_t frames, size_t newest);
  void received(const float* samples, size_t frames, Clock::time_point arrival, std::optional<size_t> unseen);
  void place(const float* samples, size_t frames, Clock::time_point arrival);
  Clock::duration lengthOf(size_t frames) const { return capture::durationOf(frames, sampleRate_); }

  PipeWireConnection& connection_;
  const std::optional<std::string> monitorOf_;
  const bool input_;
  const int64_t sampleRate_;
  const int64_t channelCount_;
  std::mutex& audioMutex_;
  const Audio audio_;
  const std::function<void()> changed_;
  StreamPtr stream_;
  spa_hook listener_{};
  spa_source* drainEvent_ = nullptr;
  // The data thread: may use the capture (set once everything it reads is), and is inside process().
  std::atomic<bool> live_{false};
  std::atomic<int> inProcess_{0};
  struct InProcess {
    explicit InProcess(NodeCapture& capture) : count(capture.inProcess_) {
      count.fetch_add(1, std::memory_order_acquire);
    }
    ~InProcess() { count.fetch_sub(1, std::memory_order_release); }
    std::atomic<int>& count;
  };
  // From the data thread to the loop thread, without a lock.
  capture::SpscRing<float> samples_;
  capture::SpscRing<Chunk> chunks_;

  // Guarded by audioMutex_.
  capture::CaptureClock clock_;
  std::vector<float> drained_;                    // a chunk taken from the ring, keeps its capacity
  std::vector<float> silence_;                    // a gap's, keeps its capacity
  size_t receivedFrames_ = 0;                     // in all
  std::optional<double> basePosition_;            // the graph's position, in frames, less all received
  double filledFrames_ = 0;                       // unseen since, and filled with silence
  std::optional<capture::JoiningAudio> joining_;  // its first audio, until it flows
};

}  // namespace platform::pipewire
