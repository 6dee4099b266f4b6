/*
 * Turns the sound server's change events into reports about its outputs, playback streams and
 * inputs. start() subscribes and asks the first question; from then on an event leads to ask(),
 * which sends four requests that fill one Answer, and the last to finish calls answered(). That
 * compares the result with what was last reported, stores it and calls the handler. One question
 * is in flight at a time, held in pending_, and an answer overtaken by an event is dropped in
 * favour of a new question. The counts in sinks_ outlive the questions, so suspensions are found
 * by comparing successive answers.
 */
#include "platform/pulse/output_watch.h"

#include <algorithm>
#include <utility>

namespace platform::pulse {

// One question to the server: its default output, its outputs, its sources and its outputs'
// streams. The requests go out together and the server answers them in order, so they describe one
// moment.
struct OutputWatch::Answer {
  struct Sink {
    std::string name;
    uint32_t index;
    std::string monitorName;
    uint32_t monitorIndex;
    Settings settings;
  };
  struct Source {
    std::string name;
    uint32_t index;
    uint32_t monitorOfSink;
  };

  struct Input {
    uint32_t index;
    std::string application;
    std::string binary;
    uint32_t sink;
  };

  OutputWatch* watch;
  // Must equal the number of requests ask() sends, as each one calls done() once.
  int outstanding = 4;
  bool failed = false;
  std::string defaultSink;
  std::string defaultSource;
  std::string serverName;
  std::vector<Sink> sinks;
  std::vector<Source> sources;
  std::vector<Input> inputs;

  // The last call ends in answered(), which destroys this Answer before returning, so nothing here
  // may touch a member after it.
  void done(bool ok) {
    failed = failed || !ok;
    if (--outstanding == 0) watch->answered();
  }
};

std::unique_ptr<OutputWatch> OutputWatch::start(PulseConnection& connection, Handler handler, Error* error,
                                                Reports reports) {
  // The callback and the requests keep raw pointers to the watch, so it lives on the heap, where
  // handing over the unique_ptr does not move it.
  std::unique_ptr<OutputWatch> watch(new OutputWatch(connection, std::move(handler), reports));
  pa_context_set_subscribe_callback(connection.context(), &OutputWatch::subscribed, watch.get());
  const auto mask =
      static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK |
                                          PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SOURCE);
  if (!OperationPtr(pa_context_subscribe(connection.context(), mask, nullptr, nullptr))) {
    *error = connection.lastError("Cannot watch the sound server's outputs");
    // Returning here destroys the watch, which also takes the callback off the context again.
    return nullptr;
  }
  watch->ask();
  return watch;
}

OutputWatch::OutputWatch(PulseConnection& connection, Handler handler, Reports reports)
    : connection_(connection), handler_(std::move(handler)), reports_(reports) {}

OutputWatch::~OutputWatch() {
  pa_context_set_subscribe_callback(connection_.context(), nullptr, nullptr);
  if (!connection_.failed()) {
    OperationPtr(pa_context_subscribe(connection_.context(), PA_SUBSCRIPTION_MASK_NULL, nullptr, nullptr));
  }
  // A request made while the context failed was never made: it has no operation.
  for (auto& operation : operations_) {
    // Requests still running hold a pointer to pending_; cancelling them keeps their callbacks
    // from running once it is gone.
    if (operation && pa_operation_get_state(operation.get()) == PA_OPERATION_RUNNING) {
      pa_operation_cancel(operation.get());
    }
  }
}

void OutputWatch::refresh() {
  // Stays set until a report is made, so a failed or dropped answer does not lose the request.
  forceReport_ = true;
  ask();
}

void OutputWatch::subscribed(pa_context*, pa_subscription_event_type_t event, uint32_t index,
                             void* userdata) {
  auto* watch = static_cast<OutputWatch*>(userdata);
  const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  // An event may come before its output was in any answer; the entry made here then has no
  // settings, and countSuspensions() takes the first answer as a baseline.
  if (facility == PA_SUBSCRIPTION_EVENT_SINK && type == PA_SUBSCRIPTION_EVENT_CHANGE)
    ++watch->sinks_[index].changeEvents;
  // An answer already in flight may still list the removed output, but ask() below marks it to be
  // dropped, so it cannot bring the entry back.
  if (facility == PA_SUBSCRIPTION_EVENT_SINK && type == PA_SUBSCRIPTION_EVENT_REMOVE)
    watch->sinks_.erase(index);
  watch->ask();
}

void OutputWatch::ask() {
  // One question at a time; events meanwhile ask once more when it is answered.
  if (pending_) {
    askAgain_ = true;
    return;
  }
  operations_.clear();
  pending_ = std::make_unique<Answer>();
  pending_->watch = this;
  pa_context* context = connection_.context();
  operations_.emplace_back(pa_context_get_server_info(
      context,
      [](pa_context*, const pa_server_info* info, void* userdata) {
        auto* answer = static_cast<Answer*>(userdata);
        if (info != nullptr) {
          if (info->default_sink_name != nullptr) answer->defaultSink = info->default_sink_name;
          if (info->default_source_name != nullptr) answer->defaultSource = info->default_source_name;
          if (info->server_name != nullptr) answer->serverName = info->server_name;
        }
        answer->done(info != nullptr);
      },
      pending_.get()));
  operations_.emplace_back(pa_context_get_sink_info_list(
      context,
      [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
        auto* answer = static_cast<Answer*>(userdata);
        // A list callback runs once per item with eol 0, then once more with eol above 0 at the
        // end or below 0 on error. Only that last call counts as done.
        if (eol != 0 || info == nullptr) {
          answer->done(eol > 0);
          return;
        }
        Settings settings{
            {info->volume.values, info->volume.values + info->volume.channels},
            info->mute != 0,
            info->active_port != nullptr && info->active_port->name != nullptr ? info->active_port->name : "",
            info->state};
        answer->sinks.push_back({info->name != nullptr ? info->name : "", info->index,
                                 info->monitor_source_name != nullptr ? info->monitor_source_name : "",
                                 info->monitor_source, std::move(settings)});
      },
      pending_.get()));
  operations_.emplace_back(pa_context_get_source_info_list(
      context,
      [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
        auto* answer = static_cast<Answer*>(userdata);
        if (eol != 0 || info == nullptr) {
          answer->done(eol > 0);
          return;
        }
        answer->sources.push_back(
            {info->name != nullptr ? info->name : "", info->index, info->monitor_of_sink});
      },
      pending_.get()));
  operations_.emplace_back(pa_context_get_sink_input_info_list(
      context,
      [](pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
        auto* answer = static_cast<Answer*>(userdata);
        if (eol != 0 || info == nullptr) {
          answer->done(eol > 0);
          return;
        }
        const auto property = [&](const char* key) {
          const char* value = pa_proplist_gets(info->proplist, key);
          return std::string(value != nullptr ? value : "");
        };
        answer->inputs.push_back({info->index, property(PA_PROP_APPLICATION_NAME),
                                  property(PA_PROP_APPLICATION_PROCESS_BINARY), info->sink});
      },
      pending_.get()));
  // With one request missing, outstanding would never reach 0 and pending_ would block every later
  // question. The others are cancelled before the Answer they point to is freed.
  if (std::any_of(operations_.begin(), operations_.end(), [](const OperationPtr& op) { return !op; })) {
    // The context is failing; its failure reaches the capture by another way.
    for (auto& operation : operations_) {
      if (operation) pa_operation_cancel(operation.get());
    }
    pending_.reset();
  }
}

void OutputWatch::answered() {
  // Taking the Answer out of pending_ lets ask() start a new question, while the local keeps it
  // alive until this returns to done().
  const auto answer = std::move(pending_);
  if (askAgain_) {
    askAgain_ = false;
    ask();
    return;
  }
  // What was last reported stays in place, and the change events counted so far wait for the next
  // good answer.
  if (answer->failed) return;
  // Must come before listed(), which copies the suspension counts into the outputs.
  countSuspensions(*answer);
  serverName_ = answer->serverName;
  auto outputs = listed(*answer);
  // The default first: it stands in when the default names no output.
  std::optional<ChosenSink> output;
  // With outputs A, B and C and default B, A is taken first, then B replaces it and the loop
  // stops. A default without a checked monitor is not in the list, so A stays.
  for (const auto& sink : outputs) {
    if (!output || sink.sinkName == answer->defaultSink) output = sink;
    if (sink.sinkName == answer->defaultSink) break;
  }
  std::vector<PlayingStream> streams;
  for (const auto& input : answer->inputs) {
    const auto sink = std::find_if(answer->sinks.begin(), answer->sinks.end(),
                                   [&](const Answer::Sink& sink) { return sink.index == input.sink; });
    streams.push_back(
        {input.index, input.application, input.binary, sink != answer->sinks.end() ? sink->name : ""});
  }
  std::vector<std::string> inputs;
  for (const auto& source : answer->sources) {
    if (source.monitorOfSink == PA_INVALID_INDEX) inputs.push_back(source.name);
  }
  // A new suspension count alone makes output differ from current_, so a capture hears of it
  // though name and monitor are the same.
  const bool changed = output != current_ ||
                       (reports_ == Reports::everyChange &&
                        (outputs != outputs_ || streams != streams_ || answer->defaultSink != defaultName_ ||
                         inputs != inputs_ || answer->defaultSource != defaultInput_));
  if (!changed && !forceReport_) return;
  forceReport_ = false;
  current_ = std::move(output);
  outputs_ = std::move(outputs);
  streams_ = std::move(streams);
  inputs_ = std::move(inputs);
  defaultName_ = answer->defaultSink;
  defaultInput_ = answer->defaultSource;
  // Called last, so the accessors already give the new values and a refresh() from the handler
  // starts a new question at once.
  handler_(*this);
}

// An output that was seen suspended and runs again was suspended; on PipeWire, so was one that
// changed while nothing it shows did (its moment of suspension). A change of its volume, mute, port
// or state (running, idle) is not one: on PipeWire, replacing a capture for it would splice the
// recording for nothing. PulseAudio keeps an output suspended until it is resumed, so there the
// state alone tells, and a change event that shows nothing is no suspension.
void OutputWatch::countSuspensions(const Answer& answer) {
  const bool pipewire = namesPipeWire(answer.serverName);
  for (const auto& sink : answer.sinks) {
    auto& seen = sinks_[sink.index];
    // Zeroed for each listed output, whether or not it counts. On PipeWire, three change events
    // between two answers with equal settings add one suspension, not three.
    const auto changeEvents = std::exchange(seen.changeEvents, 0);
    if (seen.settings &&
        ((seen.settings->state == PA_SINK_SUSPENDED && sink.settings.state != PA_SINK_SUSPENDED) ||
         (pipewire && changeEvents > 0 && *seen.settings == sink.settings))) {
      ++seen.suspensions;
    }
    seen.settings = sink.settings;
  }
}

std::vector<ChosenSink> OutputWatch::listed(const Answer& answer) const {
  std::vector<ChosenSink> outputs;
  for (const auto& sink : answer.sinks) {
    // Name, index and the link back to the output must all agree, since a name alone could belong
    // to another source.
    const bool monitorChecked =
        std::any_of(answer.sources.begin(), answer.sources.end(), [&](const auto& source) {
          return source.index == sink.monitorIndex && source.name == sink.monitorName &&
                 source.monitorOfSink == sink.index;
        });
    if (sink.monitorName.empty() || !monitorChecked) continue;
    const auto seen = sinks_.find(sink.index);
    outputs.push_back(ChosenSink{sink.name, sink.index, sink.monitorName,
                                 sink.settings.state == PA_SINK_SUSPENDED,
                                 seen != sinks_.end() ? seen->second.suspensions : 0});
  }
  return outputs;
}

}  // namespace platform::pulse
