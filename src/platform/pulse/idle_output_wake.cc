/*
 * Decides through a chain of asynchronous queries whether an output may be suspended and resumed,
 * and does so if nobody would hear it. Each answer starts the next query: the server, the sink,
 * the streams playing into it and, for a null output that is playing, the recorders of its
 * monitor. What is learnt gathers in sink_, and a failed query ends the chain with the output
 * untouched.
 */
#include "platform/pulse/idle_output_wake.h"

#include <cstring>

namespace platform::pulse {

IdleOutputWake::IdleOutputWake(pa_context* context, std::string sinkName, uint32_t ownStreamIndex,
                               std::function<void(bool pipewire)> onServer)
    : sinkName_(std::move(sinkName)), ownStreamIndex_(ownStreamIndex), onServer_(std::move(onServer)) {
  operations_.emplace_back(pa_context_get_server_info(context, &IdleOutputWake::serverAnswered, this));
}

// The callbacks hold a bare pointer to this object, so requests still running must not outlive it.
IdleOutputWake::~IdleOutputWake() {
  for (auto& operation : operations_) {
    if (operation && pa_operation_get_state(operation.get()) == PA_OPERATION_RUNNING) {
      pa_operation_cancel(operation.get());
    }
  }
}

void IdleOutputWake::serverAnswered(pa_context* context, const pa_server_info* info, void* userdata) {
  auto* self = static_cast<IdleOutputWake*>(userdata);
  // Without a server name onServer_ is not called at all.
  if (info == nullptr || info->server_name == nullptr) return;
  const bool pipewire = namesPipeWire(info->server_name);
  self->onServer_(pipewire);
  if (pipewire || self->sinkName_.empty()) return;
  self->operations_.emplace_back(pa_context_get_sink_info_by_name(context, self->sinkName_.c_str(),
                                                                  &IdleOutputWake::sinkAnswered, self));
}

void IdleOutputWake::sinkAnswered(pa_context* context, const pa_sink_info* sink, int eol, void* userdata) {
  if (eol != 0 || sink == nullptr) return;
  auto* self = static_cast<IdleOutputWake*>(userdata);
  const char* deviceClass = pa_proplist_gets(sink->proplist, PA_PROP_DEVICE_CLASS);
  // Both conditions must hold: a software sink with another device class, or with none, counts as
  // audible.
  const bool nowhere = (sink->flags & PA_SINK_HARDWARE) == 0 && deviceClass != nullptr &&
                       std::strcmp(deviceClass, "abstract") == 0;
  self->sink_ = Sink{sink->index, sink->monitor_source, nowhere};
  self->operations_.emplace_back(
      pa_context_get_sink_input_info_list(context, &IdleOutputWake::sinkInputListed, self));
}

void IdleOutputWake::sinkInputListed(pa_context* context, const pa_sink_input_info* input, int eol,
                                     void* userdata) {
  auto* self = static_cast<IdleOutputWake*>(userdata);
  // A negative eol is an error: whether something plays is then unknown, so the output is left
  // alone.
  if (!self->sink_ || eol < 0) return;
  auto& sink = *self->sink_;
  if (eol == 0 && input != nullptr) {
    // A corked stream is paused and makes no sound; a sink whose only input is corked still counts
    // as idle.
    if (input->sink == sink.index && input->corked == 0) sink.playing = true;
    return;
  }
  if (!sink.playing) {
    self->suspendAndResume(context);
  } else if (sink.nowhere) {
    self->operations_.emplace_back(
        pa_context_get_source_output_info_list(context, &IdleOutputWake::sourceOutputListed, self));
  }
}

void IdleOutputWake::sourceOutputListed(pa_context* context, const pa_source_output_info* output, int eol,
                                        void* userdata) {
  auto* self = static_cast<IdleOutputWake*>(userdata);
  if (!self->sink_ || eol < 0) return;
  auto& sink = *self->sink_;
  if (eol == 0 && output != nullptr) {
    // Our own recording is skipped, or the monitor would count as listened to because of this very
    // capture.
    if (output->source == sink.monitor && output->index != self->ownStreamIndex_) sink.listened = true;
    return;
  }
  if (!sink.listened) self->suspendAndResume(context);
}

void IdleOutputWake::suspendAndResume(pa_context* context) {
  // The order matters: 1 suspends and 0 resumes, so the reverse would leave the output suspended.
  // Neither answer is waited for.
  OperationPtr(pa_context_suspend_sink_by_index(context, sink_->index, 1, nullptr, nullptr));
  OperationPtr(pa_context_suspend_sink_by_index(context, sink_->index, 0, nullptr, nullptr));
}

}  // namespace platform::pulse
