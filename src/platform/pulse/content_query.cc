/*
 * Collects the server's default sink name and its sink list over a connection made for this one
 * call, then hands the completion either the ordered displays or an error. Both requests go out
 * under one lock, and their callbacks fill local variables from the mainloop thread while the
 * calling thread waits.
 */
#include "platform/pulse/content_query.h"

#include <algorithm>

#include "platform/pulse/connection.h"

namespace platform::pulse {

void queryContent(const ScreenCaptureService::ContentCompletion& completion) {
  Error error(kErrorDomain, PA_OK, "");
  auto connection = PulseConnection::connect(true, serverTimeout(), &error);
  if (!connection) {
    completion(nullptr, error);
    return;
  }
  // Both waits share this deadline, so a slow first answer leaves less time for the second.
  const auto deadline = PulseConnection::Clock::now() + serverTimeout();
  std::string defaultSink;
  std::vector<SCDisplayRef> sinks;
  std::optional<Error> failure;
  {
    PulseConnection::Lock lock(*connection);
    OperationPtr serverInfo(pa_context_get_server_info(
        connection->context(),
        [](pa_context*, const pa_server_info* info, void* userdata) {
          if (info != nullptr && info->default_sink_name != nullptr) {
            *static_cast<std::string*>(userdata) = info->default_sink_name;
          }
        },
        &defaultSink));
    OperationPtr sinkList(pa_context_get_sink_info_list(
        connection->context(),
        [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
          // The list ends with a call that carries no sink, only a nonzero eol.
          if (eol != 0 || info == nullptr) return;
          auto display = std::make_shared<SCDisplay>();
          display->name = info->name != nullptr ? info->name : "";
          display->description = info->description != nullptr ? info->description : "";
          display->monitorSourceName = info->monitor_source_name != nullptr ? info->monitor_source_name : "";
          static_cast<std::vector<SCDisplayRef>*>(userdata)->push_back(std::move(display));
        },
        &sinks));
    const bool gotInfo = connection->waitFor(std::move(serverInfo), deadline);
    const bool gotSinks = gotInfo && connection->waitFor(std::move(sinkList), deadline);
    if (!gotInfo || !gotSinks) {
      failure = connection->failed() ? connection->lastError("The output query failed")
                                     : makeError(PA_ERR_TIMEOUT, "The output query got no answer");
    }
  }
  // Stops the mainloop thread before the locals are used without the lock; no late callback can
  // write to them afterwards.
  connection.reset();
  if (failure) {
    completion(nullptr, failure);
    return;
  }
  // The default output first; the others keep the server's order. A default that names no
  // listed output (PipeWire without outputs says "@DEFAULT_SINK@") changes nothing.
  std::stable_partition(sinks.begin(), sinks.end(),
                        [&](const SCDisplayRef& display) { return display->name == defaultSink; });
  // A sink without a monitor cannot be recorded. If the default is dropped here, another display
  // moves to the front and named becomes false: default "a" without a monitor, then "b", gives
  // just "b", unnamed.
  std::erase_if(sinks, [](const SCDisplayRef& display) { return display->monitorSourceName.empty(); });
  const bool named = !sinks.empty() && sinks.front()->name == defaultSink;
  completion(std::make_shared<SCShareableContent>(std::move(sinks), named), std::nullopt);
}

}  // namespace platform::pulse
