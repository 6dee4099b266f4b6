// The lines of the level meter (--levels, --silence-after): AUDIO_LEVEL for each second of audio
// recorded, SILENCE_STARTED and SILENCE_ENDED. The sample path hands over what the meter found and
// goes on; the lines are written on the global queue, once the recording's start line is out, and
// never wait for a controlling program that does not read (see
// ResponseHandler::returnResponseUnlessBehind). A level that cannot be written then is dropped
// (the next second's takes its place); the silences wait, in order, kSilencesKept at most.
//
// May be called from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/level_meter.h"

class LevelReporter : public std::enable_shared_from_this<LevelReporter> {
 public:
  // With levels, AUDIO_LEVEL lines too; the silences are always reported.
  explicit LevelReporter(bool levels) : levels_(levels) {}

  // What the meter found in the audio of source ("output"), in the order it was recorded.
  void report(const std::string& source, std::vector<media::LevelMeter::Event> events);
  // The recording's start line has been written: lines may follow it.
  void open();

  // The oldest silences not written yet give way to newer ones beyond this many, two at a time,
  // so that the lines still alternate between a start and an end.
  static constexpr std::size_t kSilencesKept = 16;

 private:
  struct Entry {
    std::string source;
    media::LevelMeter::Event event;
  };
  // REQUIRES: mutex_ held.
  void scheduleWrite();
  // Writes what waits, on the global queue.
  void write();

  const bool levels_;
  std::mutex mutex_;
  std::deque<Entry> pending_;  // guarded by mutex_
  bool open_ = false;          // guarded by mutex_
  bool scheduled_ = false;     // guarded by mutex_; a write is on the queue or under way
};
