// Levels: the options that ask for them, the meter on the sample path, and the lines it gives.
#include <algorithm>
#include <charconv>
#include <string_view>

#include "media/date_formatting.h"
#include "platform/dispatch.h"
#include "recorder/level_reporter.h"
#include "recorder/recorder_cli.h"
#include "response/response_handler.h"

using namespace platform;
using media::LevelMeter;

namespace {

// Silence is reported after this long unless --silence-after says otherwise.
constexpr double kDefaultSilenceAfter = 10;
// A day: anything longer is a mistake rather than a wish.
constexpr double kLongestSilenceAfter = 86400;

// Digits, or digits, a point and digits.
bool isDecimal(std::string_view text) {
  auto digits = [](std::string_view part) {
    return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const std::size_t point = text.find('.');
  return point == std::string_view::npos ? digits(text)
                                         : digits(text.substr(0, point)) && digits(text.substr(point + 1));
}

// The SECONDS of --silence-after: a decimal number above 0 and at most kLongestSilenceAfter; none
// for anything else.
std::optional<double> silenceSeconds(std::string_view text) {
  double seconds = 0;
  if (!isDecimal(text) ||
      std::from_chars(text.data(), text.data() + text.size(), seconds).ec != std::errc() || !(seconds > 0) ||
      seconds > kLongestSilenceAfter) {
    return std::nullopt;
  }
  return seconds;
}

// The instant on the system clock of a moment of the host clock (captured, in seconds).
std::chrono::system_clock::time_point wallClockOf(double captured) {
  const double ago = CMClockGetTime(CMClockGetHostTimeClock()).seconds() - captured;
  return std::chrono::system_clock::now() -
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(ago));
}

ResponseHandler::ResponseValue dbfsValue(std::optional<double> dbfs) {
  if (dbfs) return *dbfs;
  return nullptr;
}

ResponseHandler::Response lineOf(const std::string& source, const LevelMeter::Event& event) {
  if (const auto* level = std::get_if<LevelMeter::Level>(&event)) {
    return {{"code", "AUDIO_LEVEL"},
            {"source", source},
            {"rms", dbfsValue(level->rms)},
            {"peak", dbfsValue(level->peak)},
            {"timestamp", media::toISO8601Timestamp(wallClockOf(level->endedAt))}};
  }
  if (const auto* started = std::get_if<LevelMeter::SilenceStarted>(&event)) {
    return {{"code", "SILENCE_STARTED"},
            {"source", source},
            {"timestamp", media::toISO8601Timestamp(wallClockOf(started->at))}};
  }
  return {
      {"code", "SILENCE_ENDED"},
      {"source", source},
      {"timestamp", media::toISO8601Timestamp(wallClockOf(std::get<LevelMeter::SilenceEnded>(event).at))}};
}

bool isLevel(const LevelMeter::Event& event) { return std::holds_alternative<LevelMeter::Level>(event); }

}  // namespace

std::optional<RecorderCLI::LevelOptions> RecorderCLI::levelOptions() const { return levelOptions_; }

bool RecorderCLI::processLevelArguments() {
  const auto silenceAfter = std::find(arguments_.begin(), arguments_.end(), "--silence-after");
  const bool levels = std::find(arguments_.begin(), arguments_.end(), "--levels") != arguments_.end();
  if (!levels && silenceAfter == arguments_.end()) return true;
  LevelOptions options{levels, kDefaultSilenceAfter};
  if (silenceAfter != arguments_.end()) {
    const std::optional<double> given =
        silenceAfter + 1 != arguments_.end() ? silenceSeconds(*(silenceAfter + 1)) : std::nullopt;
    if (!given) return false;
    options.silenceAfter = *given;
  }
  levelOptions_ = options;
  levelMeter_.emplace(options.silenceAfter);
  levelReporter_ = std::make_shared<LevelReporter>(options.levels);
  return true;
}

void RecorderCLI::measureLevels(const AVAudioPCMBuffer& written, const CMSampleBuffer& sampleBuffer,
                                std::int64_t framesCut) {
  // The first frame written: the buffer's first, or the first after the start's cut.
  const CMTime captured = sampleBuffer.presentationTimeStamp();
  const CMTime frame = sampleBuffer.duration();
  double capturedAt = 0;
  if (captured.isValid() && frame.isValid()) {
    capturedAt = captured.seconds() + frame.seconds() * static_cast<double>(framesCut);
  } else {
    capturedAt = CMClockGetTime(CMClockGetHostTimeClock()).seconds() -
                 static_cast<double>(written.frameLength()) / written.format()->sampleRate();
  }
  std::vector<LevelMeter::Event> events = levelMeter_->measure(written, capturedAt);
  if (!events.empty()) levelReporter_->report("output", std::move(events));
}

void LevelReporter::report(const std::string& source, std::vector<LevelMeter::Event> events) {
  std::lock_guard lock(mutex_);
  for (LevelMeter::Event& event : events) {
    if (isLevel(event)) {
      if (!levels_) continue;
      // A level still waiting is out of date.
      std::erase_if(pending_,
                    [&](const Entry& entry) { return entry.source == source && isLevel(entry.event); });
    }
    pending_.push_back(Entry{source, std::move(event)});
  }
  auto isSilence = [](const Entry& entry) { return !isLevel(entry.event); };
  while (static_cast<std::size_t>(std::count_if(pending_.begin(), pending_.end(), isSilence)) >
         kSilencesKept) {
    for (int oldest = 0; oldest < 2; ++oldest)
      pending_.erase(std::find_if(pending_.begin(), pending_.end(), isSilence));
  }
  scheduleWrite();
}

void LevelReporter::open() {
  std::lock_guard lock(mutex_);
  open_ = true;
  scheduleWrite();
}

void LevelReporter::scheduleWrite() {
  if (!open_ || scheduled_ || pending_.empty()) return;
  scheduled_ = true;
  DispatchQueue::global().async([self = shared_from_this()] { self->write(); });
}

void LevelReporter::write() {
  for (;;) {
    Entry entry;
    {
      std::lock_guard lock(mutex_);
      if (pending_.empty()) {
        scheduled_ = false;
        return;
      }
      entry = std::move(pending_.front());
      pending_.pop_front();
    }
    if (ResponseHandler::returnResponseUnlessBehind(lineOf(entry.source, entry.event))) continue;
    // The reader is behind: a silence waits for the next report, a level gives way to the next.
    std::lock_guard lock(mutex_);
    if (!isLevel(entry.event)) pending_.push_front(std::move(entry));
    scheduled_ = false;
    return;
  }
}
