// The content query: the server's outputs (sinks) as displays, the default output first, the
// others in the server's order.
//
// Thread contract: blocks for the server (at most about twice serverTimeout()); call it on a
// thread that may block, never on a mainloop thread. The completion runs on the calling thread.
#pragma once

#include "platform/capture_service.h"

namespace platform::pulse {

void queryContent(const ScreenCaptureService::ContentCompletion& completion);

}  // namespace platform::pulse
