// The writer's errors: FFmpeg's error codes (AVERROR(errno) for a system error, as the file's
// operations give them) and FFmpeg's text for each. Internal to the platform layer.
#pragma once

#include <filesystem>
#include <string>

#include "platform/error.h"

extern "C" {
#include <libavutil/error.h>
}

namespace platform::av {

// An error of the writer: `context` (what was being done), then FFmpeg's text for `code`.
Error error(int code, const std::string& context);

std::string quoted(const std::filesystem::path& path);

// The file cannot be made: `step`, then FFmpeg's text for `code`.
Error creationFailed(const std::filesystem::path& path, int code, const std::string& step);
// Audio cannot reach the file.
Error writingFailed(const std::filesystem::path& path, int code);

}  // namespace platform::av
