// Watches the sound server for the output whose audio is "what the machine plays": the server's
// default output, followed across changes; and for what plays into the outputs. Internal to the
// platform layer.
//
// An event subscription (server changes, outputs and their streams), no polling. After each burst
// of events the server is asked once for its default output, its outputs, its sources and its
// outputs' streams, and the answer is reported when it differs from the last one. When the default names no
// output (PipeWire says
// "@DEFAULT_SINK@" while it has none or is choosing one, PulseAudio says nothing), the first
// listed output stands in, as the content query orders them. An output is reported only with a
// monitor that the server lists as that output's monitor: never a microphone or another input.
//
// Thread contract: create, use and destroy an OutputWatch with the connection's lock held. The
// handler runs on the connection's mainloop thread with the lock held; it may start server
// requests but must not wait for them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/pulse/connection.h"

namespace platform::pulse {

struct ChosenSink {
  std::string sinkName;
  uint32_t sinkIndex = 0;
  std::string monitorSourceName;  // the sink info's own, checked to be this sink's monitor
  bool suspended = false;
  // How many times this output was suspended and ran again since the watch started. PipeWire
  // suspends an output only for a moment, too briefly for suspended to show it, yet it leaves the
  // streams that recorded its monitor silent; this count is how a capture learns of it. Such a
  // moment shows only as a change of the output in which nothing the server lists changed: a
  // change of its volume, mute, port or state is not one.
  uint64_t suspensions = 0;

  bool operator==(const ChosenSink&) const = default;
};

// An application's playback stream (a sink input).
struct PlayingStream {
  uint32_t index = 0;
  std::string application;  // application.name
  std::string binary;       // application.process.binary
  std::string sinkName;     // the output it plays into

  bool operator==(const PlayingStream&) const = default;
};

class OutputWatch {
 public:
  // Called when current() changed, or with Reports::everyChange when anything outputs(),
  // streams(), inputs(), defaultName(), defaultInput() or current() say changed; and after
  // refresh().
  using Handler = std::function<void(const OutputWatch& watch)>;
  enum class Reports { currentOutput, everyChange };

  // Subscribes and asks at once; the first answer is always reported. None, with *error, when
  // the server refuses the subscription.
  static std::unique_ptr<OutputWatch> start(PulseConnection& connection, Handler handler, Error* error,
                                            Reports reports = Reports::currentOutput);

  OutputWatch(const OutputWatch&) = delete;
  OutputWatch& operator=(const OutputWatch&) = delete;
  // Unsubscribes; no handler call after it returns.
  ~OutputWatch();

  // Asks again and reports the answer even when it has not changed.
  void refresh();
  // The output to record: the last answer reported; none before the first or when no output is
  // left.
  const std::optional<ChosenSink>& current() const { return current_; }
  // Every output with a monitor checked as current()'s is, in the server's order, as last reported.
  const std::vector<ChosenSink>& outputs() const { return outputs_; }
  // The name the server gives its default output, as last reported; empty when it names none.
  const std::string& defaultName() const { return defaultName_; }
  // The applications' playback streams, as last reported.
  const std::vector<PlayingStream>& streams() const { return streams_; }
  // The real inputs (sources that are no output's monitor), in the server's order, and the name
  // the server gives its default input (empty: none), as last reported.
  const std::vector<std::string>& inputs() const { return inputs_; }
  const std::string& defaultInput() const { return defaultInput_; }
  // The server's name as it gives it ("pulseaudio", "PulseAudio (on PipeWire 0.3.65)"); empty
  // before the first answer.
  const std::string& serverName() const { return serverName_; }

 private:
  struct Answer;

  OutputWatch(PulseConnection& connection, Handler handler, Reports reports);
  static void subscribed(pa_context* context, pa_subscription_event_type_t event, uint32_t index,
                         void* userdata);
  void ask();
  void answered();
  void countSuspensions(const Answer& answer);
  std::vector<ChosenSink> listed(const Answer& answer) const;

  PulseConnection& connection_;
  Handler handler_;
  const Reports reports_;
  std::unique_ptr<Answer> pending_;  // the question in flight, if any
  std::vector<OperationPtr> operations_;
  bool askAgain_ = false;  // events came while a question was in flight
  bool forceReport_ = true;
  // What a change of an output may show, to tell a suspension from a change of its settings.
  struct Settings {
    std::vector<uint32_t> volume;  // by channel
    bool mute;
    std::string port;
    pa_sink_state_t state;

    bool operator==(const Settings&) const = default;
  };
  struct Seen {
    std::optional<Settings> settings;  // in the last answer
    uint64_t changeEvents = 0;         // since then
    uint64_t suspensions = 0;
  };

  std::map<uint32_t, Seen> sinks_;  // by sink index
  std::optional<ChosenSink> current_;
  std::vector<ChosenSink> outputs_;
  std::vector<PlayingStream> streams_;
  std::vector<std::string> inputs_;
  std::string defaultName_;
  std::string defaultInput_;
  std::string serverName_;
};

}  // namespace platform::pulse
