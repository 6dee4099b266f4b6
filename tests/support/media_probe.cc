/*
 * Measures media files for tests. ffprobe's JSON supplies the facts about each audio stream, and
 * ffmpeg decodes a track to raw floats, both run as child processes from /usr/bin. The remaining
 * two functions start no program: one estimates a tone's frequency from decoded samples, the other
 * walks the box headers of a file.
 */
#include "support/media_probe.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/child_process.h"

namespace testsupport {

namespace {

// ffprobe writes some numbers as JSON strings, such as "48000" for the sample rate, and others as
// plain numbers. A missing key gives 0; a string that does not begin with a number makes std::stol
// throw.
long numberIn(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) return 0;
  if (found->is_number()) return found->get<long>();
  if (found->is_string()) return std::stol(found->get<std::string>());
  return 0;
}

}  // namespace

namespace {

// Lists the audio streams in file order, so an index here is also the track number for
// decodeAudioTrack. An empty result comes with a text in *error, which is otherwise left alone.
std::vector<ProbedAudio> probeStreams(const std::filesystem::path& file, std::string* error) {
  const ChildResult run = runProgram(
      {"/usr/bin/ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json", file.string()});
  if (!run.exited || run.exitStatus != 0) {
    *error = run.err;
    return {};
  }
  // The false turns exceptions off: malformed text gives a discarded value, tested next.
  const auto json = nlohmann::json::parse(run.out, nullptr, false);
  if (json.is_discarded() || !json.contains("streams") || !json.contains("format")) {
    *error = "unreadable ffprobe output: " + run.out;
    return {};
  }
  std::vector<ProbedAudio> found;
  for (const auto& stream : json["streams"]) {
    if (stream.value("codec_type", "") != "audio") continue;
    ProbedAudio probed;
    probed.codecName = stream.value("codec_name", "");
    probed.profile = stream.value("profile", "");
    probed.sampleRate = static_cast<int>(numberIn(stream, "sample_rate"));
    probed.channels = static_cast<int>(numberIn(stream, "channels"));
    probed.bitRate = numberIn(stream, "bit_rate");
    // The container's duration, the same for each stream, while trackDuration is the stream's own.
    probed.duration = std::stod(json["format"].value("duration", "0"));
    probed.trackDuration = std::stod(stream.value("duration", "0"));
    if (stream.contains("tags")) probed.handlerName = stream["tags"].value("handler_name", "");
    if (stream.contains("disposition")) probed.isDefault = stream["disposition"].value("default", 0) == 1;
    probed.ok = true;
    found.push_back(probed);
  }
  if (found.empty()) *error = "no audio stream";
  return found;
}

}  // namespace

ProbedAudio probeAudio(const std::filesystem::path& file) {
  std::string error;
  auto found = probeStreams(file, &error);
  if (found.empty()) {
    ProbedAudio probed;
    probed.error = error;
    return probed;
  }
  return found.front();
}

// Drops the error text, so an empty list means either a failed probe or a file without audio.
std::vector<ProbedAudio> probeAudioTracks(const std::filesystem::path& file) {
  std::string error;
  return probeStreams(file, &error);
}

std::vector<float> decodeAudio(const std::filesystem::path& file, int channels) {
  return decodeAudioTrack(file, 0, channels);
}

// ffmpeg converts to the requested number of channels and writes interleaved 32-bit little-endian
// floats to standard output. A failed run shows only as an empty or short result.
std::vector<float> decodeAudioTrack(const std::filesystem::path& file, int track, int channels) {
  const ChildResult run =
      runProgram({"/usr/bin/ffmpeg", "-v", "error", "-i", file.string(), "-map",
                  "0:a:" + std::to_string(track), "-f", "f32le", "-ac", std::to_string(channels), "-"});
  std::vector<float> samples(run.out.size() / sizeof(float));
  // Copied bytewise because the string's storage need not be aligned for float. The size was
  // rounded down to whole samples.
  if (!samples.empty()) std::memcpy(samples.data(), run.out.data(), samples.size() * sizeof(float));
  return samples;
}

// Counts rises through zero in one channel, after skipFrames. Returns 0 when there are fewer than
// two, as no period can be measured then.
double toneFrequency(const std::vector<float>& interleaved, int channels, int channel, double sampleRate,
                     std::size_t skipFrames) {
  const std::size_t frames = interleaved.size() / static_cast<std::size_t>(channels);
  if (frames <= skipFrames + 1) return 0;
  // Hysteresis: quantisation noise around zero, and the near-silent padding after the end of
  // the audio, must not count as crossings.
  constexpr float kArmBelow = -0.05f;
  std::size_t first = 0, last = 0, crossings = 0;
  bool armed = false;
  for (std::size_t frame = skipFrames; frame < frames; ++frame) {
    const float sample = interleaved[frame * channels + channel];
    // A rise counts only after the signal has been below the threshold, so a tone whose amplitude
    // stays under 0.05 yields 0.
    if (sample < kArmBelow) {
      armed = true;
    } else if (armed && sample >= 0) {
      armed = false;
      if (crossings == 0) first = frame;
      last = frame;
      ++crossings;
    }
  }
  if (crossings < 2) return 0;
  // n crossings span n - 1 periods: 101 crossings from frame 48 to frame 4848 at 48000 Hz give 100
  // * 48000 / 4800 = 1000 Hz.
  return static_cast<double>(crossings - 1) * sampleRate / static_cast<double>(last - first);
}

// Hops from header to header without reading the contents. A header cut short or an impossible
// size ends the walk, and the boxes found so far are returned.
std::vector<std::string> topLevelBoxes(const std::filesystem::path& file) {
  std::vector<std::string> boxes;
  std::ifstream in(file, std::ios::binary);
  const auto fileSize = static_cast<std::uint64_t>(std::filesystem::file_size(file));
  std::uint64_t offset = 0;
  while (offset + 8 <= fileSize) {
    unsigned char header[16];
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in.read(reinterpret_cast<char*>(header), 8)) break;
    // Big-endian and counting the header itself: bytes 00 00 00 20 mean 32, so the next box starts
    // 32 bytes after this one.
    std::uint64_t size = (std::uint64_t{header[0]} << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
    boxes.emplace_back(reinterpret_cast<char*>(header + 4), 4);
    // Size 1 announces a 64-bit size after the type, and size 0 a box that reaches to the end of
    // the file.
    if (size == 1) {
      if (!in.read(reinterpret_cast<char*>(header + 8), 8)) break;
      size = 0;
      for (int i = 8; i < 16; ++i) size = (size << 8) | header[i];
    } else if (size == 0) {
      size = fileSize - offset;
    }
    // A box cannot be smaller than its header, and a size of 0 from the 64-bit field would keep
    // the loop in place forever.
    if (size < 8) break;
    offset += size;
  }
  return boxes;
}

}  // namespace testsupport
