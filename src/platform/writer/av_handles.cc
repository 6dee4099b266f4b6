/*
 * Turns FFmpeg's process-wide log off, once, however many threads or writers ask.
 */
#include "platform/writer/av_handles.h"

#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

namespace platform::av {

void silenceLibraryLog() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

}  // namespace platform::av
