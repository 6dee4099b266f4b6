// The capture service on libpipewire: the outputs (Audio/Sink nodes) are the displays, and a
// stream records what the default output plays (stream.capture.sink). Each output is recorded by a
// record stream pinned to it, which the session manager never moves: when the default changes or
// its output goes, the stream opens one for the new output and splices the two (capture/capture_stream.h,
// pipewire/driver.h).
#include "platform/capture_service.h"

#include <algorithm>
#include <thread>

#include "platform/capture/capture_stream.h"
#include "platform/capture_backend.h"
#include "platform/pipewire/connection.h"
#include "platform/pipewire/driver.h"
#include "platform/pipewire/graph_watch.h"
#include "platform/server_timeout.h"

namespace platform {
namespace {

using capture::Clock;
using pipewire::GraphWatch;
using pipewire::PipeWireConnection;

// Runs on its own short-lived thread: blocking for the daemon must not hold a pool thread.
void queryContent(const ScreenCaptureService::ContentCompletion& completion) {
  Error error;
  auto connection = PipeWireConnection::connect(serverTimeout(), &error);
  if (!connection) {
    completion(nullptr, error);
    return;
  }
  std::vector<SCDisplayRef> displays;
  bool listed = false;
  bool named = false;
  {
    PipeWireConnection::Lock lock(*connection);
    auto watch = GraphWatch::start(*connection, nullptr, Clock::now() + serverTimeout(), &error);
    if (watch) {
      listed = true;
      for (const auto& output : watch->outputs()) {
        displays.push_back(std::make_shared<SCDisplay>(
            SCDisplay{output.name, output.description, output.name + ".monitor"}));
      }
      // The default output first; the others keep the daemon's order.
      std::stable_partition(displays.begin(), displays.end(), [&](const SCDisplayRef& display) {
        return display->name == watch->defaultOutputName();
      });
      named = !displays.empty() && displays.front()->name == watch->defaultOutputName();
    }
  }
  connection.reset();
  if (!listed) {
    completion(nullptr, error);
    return;
  }
  completion(std::make_shared<SCShareableContent>(std::move(displays), named), std::nullopt);
}

class PipeWireScreenCaptureService : public ScreenCaptureService {
 public:
  void getShareableContent(bool, bool, ContentCompletion completion) override {
    if (!detachThread([completion]() { queryContent(completion); })) {
      completion(nullptr, Error(kResourceErrorDomain, EAGAIN, "Cannot start a thread for the output query"));
    }
  }

  SCStreamRef makeStream(const SCContentFilter& filter, const SCStreamConfiguration& configuration,
                         std::weak_ptr<SCStreamDelegate> delegate) override {
    // The microphone's driver only when asked for: without it no input is ever opened.
    return std::make_shared<capture::CaptureStream>(
        filter, configuration, std::move(delegate), std::make_shared<pipewire::PipeWireDriver>(),
        configuration.captureMicrophone() ? std::make_shared<pipewire::PipeWireDriver>() : nullptr);
  }
};

}  // namespace

ScreenCaptureService& pipewireCaptureService() {
  // Never destroyed: the process may end from any thread while a query runs.
  static auto* service = new PipeWireScreenCaptureService();
  return *service;
}

}  // namespace platform
