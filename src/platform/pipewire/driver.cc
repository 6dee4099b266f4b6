#include "platform/pipewire/driver.h"

#include <spa/param/audio/raw.h>

#include <algorithm>

#include "platform/capture/timings.h"
#include "platform/server_timeout.h"

namespace platform::pipewire {

using capture::CaptureTarget;
using capture::DriverEvents;
using Clock = capture::Clock;

PipeWireDriver::~PipeWireDriver() {
  // On the strand, or off it once nothing else holds the driver.
  mute();
  release();
}

void PipeWireDriver::enter(State next) {
  const bool known = (state_ == State::idle && next == State::running) || next == State::stopped;
  if (known) state_ = next;
}

std::optional<Error> PipeWireDriver::start(capture::Strand control, std::weak_ptr<DriverEvents> events,
                                           const std::optional<First>& first, bool, std::int64_t sampleRate,
                                           std::int64_t channels) {
  if (state_ != State::idle) return makeError(EBADFD, "The capture has ended");
  if (sampleRate <= 0 || channels <= 0 || channels > SPA_AUDIO_MAX_CHANNELS) {
    return makeError(EINVAL, "Unsupported sample rate or channel count");
  }
  control_.emplace(std::move(control));
  events_ = std::move(events);
  sampleRate_ = sampleRate;
  channelCount_ = channels;
  {
    std::lock_guard guard(audioMutex_);
    const auto owner = events_.lock();
    audio_ = owner.get();
  }
  const auto deadline = Clock::now() + serverTimeout();
  Error error;
  auto connection = PipeWireConnection::connect(serverTimeout(), &error);
  if (!connection) return error;
  std::optional<Error> failed;
  {
    PipeWireConnection::Lock lock(*connection);
    connection_ = std::move(connection);
    graph_ = GraphWatch::start(
        *connection_, [this] { graphChanged(); }, deadline, &error,
        [this] {
          onControl([](PipeWireDriver& driver) { driver.tell([](DriverEvents& e) { e.heard(); }); });
        });
    if (!graph_) {
      failed = error;
    } else if (first && !graph_->hasOutput(first->target.output)) {
      // The output went away between the content query and the start.
      failed = makeError(ENOENT, "The output to record is gone");
    } else if (review_ = pw_loop_add_event(connection_->loop(), &PipeWireDriver::review, this);
               review_ == nullptr) {
      failed = makeError(errno, "Cannot watch the record streams");
    } else if (!first) {
      failed = std::nullopt;
    } else if (auto refused = addCapture(first->id, first->target, false)) {
      failed = refused;
    } else {
      failed = waitForTheFirst(*captures_.at(first->id).capture, deadline);
    }
    if (!failed) {
      connection_->onFailure([this](const Error& lost) {
        onControl([lost](PipeWireDriver& driver) { driver.tell([&](DriverEvents& e) { e.lost(lost); }); });
      });
      connection_->onDone([this](int seq) {
        if (seq < pingSeq_) return;
        onControl([](PipeWireDriver& driver) { driver.tell([](DriverEvents& e) { e.answered(); }); });
      });
    }
  }
  if (failed) {
    // A refused stream starts afresh next time; the loop thread is stopped without the lock.
    release();
    return failed;
  }
  PipeWireConnection::Lock lock(*connection_);
  enter(State::running);
  // The graph's changes while the stream was being linked went by untold.
  graphChanged(true);
  return std::nullopt;
}

// With the lock held: waits until the daemon made the first capture's node and, as long as the
// deadline allows, until the session manager linked it: on a loaded machine the link can take
// longer than the start's wait for the first audio, which counts from here. A node still unlinked
// at the deadline is left to that wait.
std::optional<Error> PipeWireDriver::waitForTheFirst(NodeCapture& first, Clock::time_point deadline) {
  connection_->waitUntil(
      [&] {
        const auto state = first.state();
        return state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED ||
               state == PW_STREAM_STATE_STREAMING;
      },
      deadline);
  const char* reason = nullptr;
  const auto state = first.state(&reason);
  if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
    return Error(kErrorDomain, EIO,
                 std::string("The record stream failed") + (reason ? std::string(": ") + reason : ""));
  }
  if (state != PW_STREAM_STATE_PAUSED && state != PW_STREAM_STATE_STREAMING) {
    return connection_->failed() ? connection_->lastError("The record stream failed")
                                 : makeError(ETIMEDOUT, "The sound server did not make the record stream");
  }
  return std::nullopt;
}

// With the lock held: a capture of target; one joining a running recording holds its first audio.
std::optional<Error> PipeWireDriver::addCapture(CaptureId id, const CaptureTarget& target, bool joining) {
  const bool stream = target.kind == CaptureTarget::Kind::stream;
  auto capture = std::make_unique<NodeCapture>(
      *connection_, stream ? std::nullopt : std::optional(target.output), sampleRate_, channelCount_, joining,
      audioMutex_,
      [this, id](const float* samples, size_t frames, Clock::time_point captured) {
        if (audio_ != nullptr) audio_->audio(id, samples, frames, captured);
      },
      [this] { pw_loop_signal_event(connection_->loop(), review_); },
      target.kind == CaptureTarget::Kind::input);
  auto error = capture->connect();
  if (error) return error;
  Tracked& tracked = captures_[id];
  tracked.capture = std::move(capture);
  if (stream) tracked.source = target.stream;
  return std::nullopt;
}

// With the lock held. A channel goes to the capture's port of that channel; a mono stream (or one of
// a single port) to every port.
void PipeWireDriver::link(Tracked& tracked) {
  const uint32_t node = tracked.capture->node();
  if (!tracked.source || !tracked.links.empty() || node == SPA_ID_INVALID) return;
  std::vector<NodePort> from;
  for (const auto& port : graph_->portsOf(*tracked.source)) {
    if (port.output) from.push_back(port);
  }
  std::vector<NodePort> to;
  for (const auto& port : graph_->portsOf(node)) {
    if (!port.output) to.push_back(port);
  }
  if (from.empty() || to.size() != static_cast<size_t>(channelCount_)) return;
  for (const auto& input : to) {
    auto match = std::find_if(from.begin(), from.end(),
                              [&](const NodePort& port) { return port.channel == input.channel; });
    if (match == from.end() && from.size() == 1) match = from.begin();
    if (match == from.end()) {
      match =
          std::find_if(from.begin(), from.end(), [](const NodePort& port) { return port.channel == "MONO"; });
    }
    if (match == from.end()) continue;
    PropertiesPtr properties(pw_properties_new(nullptr, nullptr));
    pw_properties_setf(properties.get(), PW_KEY_LINK_OUTPUT_NODE, "%u", *tracked.source);
    pw_properties_setf(properties.get(), PW_KEY_LINK_OUTPUT_PORT, "%u", match->id);
    pw_properties_setf(properties.get(), PW_KEY_LINK_INPUT_NODE, "%u", node);
    pw_properties_setf(properties.get(), PW_KEY_LINK_INPUT_PORT, "%u", input.id);
    pw_properties_set(properties.get(), PW_KEY_OBJECT_LINGER, "false");
    ProxyPtr made(static_cast<pw_proxy*>(pw_core_create_object(
        connection_->core(), "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &properties->dict, 0)));
    if (made) tracked.links.push_back(std::move(made));
  }
}

void PipeWireDriver::open(CaptureId id, const CaptureTarget& target) {
  if (state_ != State::running) return;
  std::optional<Error> error;
  {
    PipeWireConnection::Lock lock(*connection_);
    // A stream's capture joins a mix, which waits for late audio itself.
    error = addCapture(id, target, target.kind != CaptureTarget::Kind::stream);
  }
  // Its audio is held from the first on: open at once.
  onControl(
      [id, error](PipeWireDriver& driver) { driver.tell([&](DriverEvents& e) { e.opened(id, error); }); });
}

void PipeWireDriver::close(CaptureId id) {
  if (!connection_) return;
  PipeWireConnection::Lock lock(*connection_);
  captures_.erase(id);
}

void PipeWireDriver::drain(CaptureId id, Clock::time_point until) {
  if (!connection_) return;
  PipeWireConnection::Lock lock(*connection_);
  // What was captured before `until` may still be on its way: at most a period of the graph.
  connection_->waitUntil(
      [&] {
        std::lock_guard audio(audioMutex_);
        const auto found = captures_.find(id);
        return found == captures_.end() ||
               (found->second.capture->next() && *found->second.capture->next() >= until);
      },
      Clock::now() + capture::timings::kDrainWait);
}

void PipeWireDriver::lookAgain(bool fresh) {
  if (!connection_ || !graph_) return;
  PipeWireConnection::Lock lock(*connection_);
  if (fresh) graph_->refreshDefaults();
  graphChanged(true);
}

void PipeWireDriver::ping() {
  if (!connection_) return;
  PipeWireConnection::Lock lock(*connection_);
  pingSeq_ = connection_->ping();
}

void PipeWireDriver::mute() {
  std::lock_guard guard(audioMutex_);
  audio_ = nullptr;
}

void PipeWireDriver::stop() {
  mute();
  if (connection_) {
    PipeWireConnection::Lock lock(*connection_);
    enter(State::stopped);
  } else {
    enter(State::stopped);
  }
  release();
}

// Not on the loop thread.
void PipeWireDriver::release() {
  if (!connection_) return;
  {
    PipeWireConnection::Lock lock(*connection_);
    connection_->onFailure(nullptr);
    connection_->onDone(nullptr);
    captures_.clear();
    if (review_ != nullptr) pw_loop_destroy_source(connection_->loop(), review_);
    review_ = nullptr;
    graph_.reset();
  }
  connection_.reset();
}

// Loop thread: a capture changed state.
void PipeWireDriver::review(void* data, uint64_t) { static_cast<PipeWireDriver*>(data)->graphChanged(); }

// Loop thread (or with the loop lock held): the graph as it is now, when it changed, and each
// capture whose node the daemon ended (its output went away, or a mixer killed it), once.
void PipeWireDriver::graphChanged(bool force) {
  if (state_ != State::running || !graph_) return;
  for (auto& [id, tracked] : captures_) {
    if (tracked.presence == Presence::ended) continue;
    const auto state = tracked.capture->state();
    const uint32_t node = tracked.capture->node();
    if (graph_->hasNode(node)) tracked.presence = Presence::seen;
    const bool ended = state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED ||
                       (tracked.presence == Presence::seen && !graph_->hasNode(node)) ||
                       (tracked.source && !graph_->hasNode(*tracked.source));
    if (!ended) link(tracked);
    if (!ended) continue;
    tracked.presence = Presence::ended;
    onControl([id = id](PipeWireDriver& driver) {
      driver.tell(
          [&](DriverEvents& e) { e.ended(id, makeError(EPIPE, "The record stream was ended"), true); });
    });
  }
  auto now = view();
  if (!force && told_ && *told_ == now) return;
  told_ = now;
  onControl([now = std::move(now)](PipeWireDriver& driver) {
    driver.tell([&](DriverEvents& e) { e.graph(now); });
  });
}

capture::GraphView PipeWireDriver::view() const {
  capture::GraphView view;
  view.defaultOutput = graph_->defaultOutputName();
  view.resumptionSilences = true;
  for (const auto& output : graph_->outputs()) {
    const auto activity = output.state == PW_NODE_STATE_RUNNING ? capture::GraphOutput::Activity::running
                          : output.state == PW_NODE_STATE_SUSPENDED
                              ? capture::GraphOutput::Activity::suspended
                              : capture::GraphOutput::Activity::idle;
    view.outputs.push_back(
        capture::GraphOutput{output.name, output.name + ".monitor", activity, output.resumptions});
  }
  for (const auto& stream : graph_->streams()) {
    const auto output = graph_->outputFedBy(stream.id);
    view.streams.push_back(
        capture::GraphStream{stream.id, stream.application, stream.binary, output ? output->name : ""});
  }
  view.defaultInput = graph_->defaultInputName();
  for (const auto& input : graph_->inputs()) {
    view.inputs.push_back(capture::GraphOutput{input, input, capture::GraphOutput::Activity::running, 0});
  }
  return view;
}

}  // namespace platform::pipewire
