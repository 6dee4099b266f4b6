// PulseAudio renders an idle output in blocks of up to about 2 s, and a newly requested small
// latency takes effect only at its next wake-up: too late for the recorder's start watchdog. An
// output that resumes from suspension starts a fresh timer at our latency, so the output is
// suspended and resumed at once (both requests go out together) when nobody can hear that: when
// nothing plays into it, or when it is a sink of nowhere (a null output: device class "abstract")
// whose monitor nobody else records. A device, a filter that feeds one (echo cancelling, an
// equaliser, a remapping, a combination) and a null output looped back to a device are left alone
// while they play: the break would be heard. PipeWire delivers promptly on its own and is left
// alone too, and so is an input (no sink name): nothing plays into it.
//
// Thread contract: create and destroy it with the connection's lock held; its callbacks run on the
// mainloop thread. Destroying it cancels what is still asked.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/pulse/connection.h"

namespace platform::pulse {

class IdleOutputWake {
 public:
  // onServer is told whether the server is PipeWire's, once it answered.
  IdleOutputWake(pa_context* context, std::string sinkName, uint32_t ownStreamIndex,
                 std::function<void(bool pipewire)> onServer);
  IdleOutputWake(const IdleOutputWake&) = delete;
  IdleOutputWake& operator=(const IdleOutputWake&) = delete;
  ~IdleOutputWake();

 private:
  static void serverAnswered(pa_context* context, const pa_server_info* info, void* userdata);
  static void sinkAnswered(pa_context* context, const pa_sink_info* sink, int eol, void* userdata);
  static void sinkInputListed(pa_context* context, const pa_sink_input_info* input, int eol, void* userdata);
  static void sourceOutputListed(pa_context* context, const pa_source_output_info* output, int eol,
                                 void* userdata);
  void suspendAndResume(pa_context* context);

  const std::string sinkName_;
  const uint32_t ownStreamIndex_;
  const std::function<void(bool)> onServer_;
  std::vector<OperationPtr> operations_;
  struct Sink {
    uint32_t index;
    uint32_t monitor;
    bool nowhere;  // a null output: what plays into it is heard only through its monitor
    bool playing = false;
    bool listened = false;  // someone else records its monitor
  };
  std::optional<Sink> sink_;
};

}  // namespace platform::pulse
