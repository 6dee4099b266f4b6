/*
 * Builds the writer's errors, each joining what was being done with FFmpeg's text for the code.
 */
#include "platform/writer/av_errors.h"

#include <cstdio>

namespace platform::av {

Error error(int code, const std::string& context) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  // A code that av_strerror has no description for is shown by its number, so the message never
  // lacks a cause.
  if (av_strerror(code, text, sizeof text) < 0) std::snprintf(text, sizeof text, "error %d", code);
  return Error("AVAudioFile", code, context + ": " + text);
}

std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

Error creationFailed(const std::filesystem::path& path, int code, const std::string& step) {
  return error(code, "Could not create " + quoted(path) + ": " + step);
}

Error writingFailed(const std::filesystem::path& path, int code) {
  return error(code, "Could not write to " + quoted(path));
}

}  // namespace platform::av
