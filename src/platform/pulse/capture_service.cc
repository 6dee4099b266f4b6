// The capture service on libpulse: the outputs (sinks) are the displays, and a stream records the
// chosen output's monitor source through the libpulse driver. The jobs live in src/platform/pulse/
// and src/platform/capture/.
#include "platform/capture_service.h"

#include <thread>

#include "platform/capture/capture_stream.h"
#include "platform/capture_backend.h"
#include "platform/pulse/content_query.h"
#include "platform/pulse/driver.h"

namespace platform {
namespace {

class PulseScreenCaptureService : public ScreenCaptureService {
 public:
  // The query blocks for the server: on a short-lived thread of its own, not a pool thread.
  void getShareableContent(bool, bool, ContentCompletion completion) override {
    if (!detachThread([completion]() { pulse::queryContent(completion); })) {
      completion(nullptr, Error(kResourceErrorDomain, EAGAIN, "Cannot start a thread for the output query"));
    }
  }

  SCStreamRef makeStream(const SCContentFilter& filter, const SCStreamConfiguration& configuration,
                         std::weak_ptr<SCStreamDelegate> delegate) override {
    // The microphone's driver only when asked for: without it no input is ever opened.
    return std::make_shared<capture::CaptureStream>(
        filter, configuration, std::move(delegate), std::make_shared<pulse::PulseDriver>(),
        configuration.captureMicrophone() ? std::make_shared<pulse::PulseDriver>() : nullptr);
  }
};

}  // namespace

ScreenCaptureService& pulseCaptureService() {
  // Never destroyed: the process may end from any thread while a query runs.
  static auto* service = new PulseScreenCaptureService();
  return *service;
}

}  // namespace platform
