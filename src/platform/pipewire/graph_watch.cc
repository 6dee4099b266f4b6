/*
 * Keeps a live picture of the daemon's graph: registry events fill maps of nodes, outputs,
 * streams, inputs, ports, links and clients by global id, and removals empty them again. Outputs,
 * streams and the defaults' metadata are also bound, because their state, properties and values
 * arrive only as events on a proxy. What alters the picture ends in changed(), which tells the
 * owner's handler and wakes waiters on the connection; clients have a handler of their own. The
 * queries read the maps directly, so they need the loop lock or the loop thread, where the
 * callbacks write them.
 */
#include "platform/pipewire/graph_watch.h"

#include <pipewire/extensions/metadata.h>
#include <spa/utils/json.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include "platform/capture/timings.h"

namespace platform::pipewire {
namespace {

// Strict parse of a property: the whole text must be a decimal that fits 32 bits. "42" gives 42,
// while "42x" stops before the end, and "" or "4294967296" fail in from_chars; each of these gives
// nullopt, as a missing key does.
std::optional<uint32_t> number(const spa_dict* props, const char* key) {
  const char* text = spa_dict_lookup(props, key);
  if (text == nullptr) return std::nullopt;
  uint32_t value = 0;
  const char* end = text + std::strlen(text);
  const auto [last, error] = std::from_chars(text, end, value);
  if (error != std::errc() || last != end) return std::nullopt;
  return value;
}

// The "name" of a default.audio.sink value such as {"name":"out"}.
std::string nameIn(const char* json) {
  // Metadata passes a null value when a property is removed; the empty name then stands for no
  // default.
  if (json == nullptr) return "";
  spa_json outer;
  spa_json object;
  spa_json_init(&outer, json, std::strlen(json));
  if (spa_json_enter_object(&outer, &object) <= 0) return "";
  char key[64];
  while (spa_json_get_string(&object, key, sizeof key) > 0) {
    char value[1024];
    if (std::strcmp(key, "name") == 0) {
      return spa_json_get_string(&object, value, sizeof value) > 0 ? value : "";
    }
    // The value of another key has to be consumed, or the loop would read it as the next key.
    const char* skipped = nullptr;
    if (spa_json_next(&object, &skipped) <= 0) break;
  }
  return "";
}

}  // namespace

// A proxy bound from the registry with its listener: an output's node or the defaults' metadata.
struct GraphWatch::Bound {
  GraphWatch* watch = nullptr;
  // For the metadata only output.id is used: it holds the metadata's global id, which
  // refreshDefaults() binds again and globalRemove() compares.
  OutputNode output;
  StreamNode stream;  // of a stream's node
  ProxyPtr proxy;
  spa_hook listener{};
  // The metadata's: the answer that ends its first values.
  spa_hook proxyListener{};
  bool proxyListening = false;
  int firstValuesSeq = 0;
  bool answered = false;
  // The hooks sit in the proxy's listener lists, so they are unlinked here, before the members and
  // with them the proxy are destroyed. Without a proxy no hook was ever added, and removing one
  // would follow null pointers.
  ~Bound() {
    if (!proxy) return;
    spa_hook_remove(&listener);
    if (proxyListening) spa_hook_remove(&proxyListener);
  }
};

GraphWatch::GraphWatch(PipeWireConnection& connection, Handler handler, Handler clientsChanged)
    : connection_(connection), handler_(std::move(handler)), clientsChanged_(std::move(clientsChanged)) {}

GraphWatch::~GraphWatch() {
  // The registry's events still come in the wait; nothing is passed on from them.
  handler_ = nullptr;
  clientsChanged_ = nullptr;
  // The wait lets a pending metadata binding get its answer before it is dropped. Its condition
  // also accepts no binding at all, since globalRemove() may reset defaults_ meanwhile, and a
  // failed connection is not waited for.
  if (defaults_ && !defaults_->answered && !connection_.failed()) {
    connection_.waitUntil([this] { return !defaults_ || defaults_->answered; },
                          PipeWireConnection::Clock::now() + capture::timings::kAnswerWait);
  }
  outputs_.clear();
  // After a refresh this proxy belongs to the aside core, so it goes first, then that core's
  // registry, then the core itself.
  defaults_.reset();
  asideRegistry_.reset();
  asideCore_.reset();
  // A start() that got no registry also ends here, with a hook that was never added.
  if (registry_) spa_hook_remove(&registryListener_);
}

// Returns a watch whose maps are already filled, or null with *error set. One deadline covers both
// round trips. The handler can run during them, before the caller has the watch; the driver's
// graphChanged() returns early then, as its state is not yet running.
std::unique_ptr<GraphWatch> GraphWatch::start(PipeWireConnection& connection, Handler handler,
                                              PipeWireConnection::Clock::time_point deadline, Error* error,
                                              Handler clientsChanged) {
  std::unique_ptr<GraphWatch> watch(
      new GraphWatch(connection, std::move(handler), std::move(clientsChanged)));
  watch->registry_.reset(
      reinterpret_cast<pw_proxy*>(pw_core_get_registry(connection.core(), PW_VERSION_REGISTRY, 0)));
  if (!watch->registry_) {
    *error = makeError(errno, "Cannot list the sound server's objects");
    return nullptr;
  }
  // Static because libpipewire keeps the pointer to the event table, not a copy; the same holds
  // for the other tables below.
  static const pw_registry_events events = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = &GraphWatch::global;
    events.global_remove = &GraphWatch::globalRemove;
    return events;
  }();
  pw_registry_add_listener(reinterpret_cast<pw_registry*>(watch->registry_.get()), &watch->registryListener_,
                           &events, watch.get());
  // Twice: the first answer comes after the globals, the second after what binding them told.
  if (!connection.roundtrip(deadline) || !connection.roundtrip(deadline)) {
    *error = connection.failed() ? connection.lastError("The sound server's objects could not be listed")
                                 : makeError(ETIMEDOUT, "The sound server did not list its objects");
    return nullptr;
  }
  return watch;
}

// Binds the metadata on the given registry and makes that binding the current one. The names known
// so far stay until the new binding speaks, so a refresh that brings the same values tells no
// change. The caller is on the loop thread or holds its lock, so no event comes between the steps.
void GraphWatch::bindDefaults(pw_proxy* registry, uint32_t id) {
  auto bound = std::make_unique<Bound>();
  bound->watch = this;
  bound->output.id = id;
  bound->proxy.reset(static_cast<pw_proxy*>(pw_registry_bind(
      reinterpret_cast<pw_registry*>(registry), id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0)));
  if (!bound->proxy) return;  // the binding there is kept
  static const pw_metadata_events metadataEvents = [] {
    pw_metadata_events events{};
    events.version = PW_VERSION_METADATA_EVENTS;
    events.property = [](void* data, uint32_t subject, const char* key, const char*, const char* value) {
      auto* watch = static_cast<Bound*>(data)->watch;
      // The defaults are properties of the core's subject; those set on single nodes are passed
      // over.
      if (subject != PW_ID_CORE) return 0;
      // A null key means that all of the subject's properties were cleared, so both defaults
      // become empty.
      const bool all = key == nullptr;
      const bool output = all || std::strcmp(key, "default.audio.sink") == 0;
      const bool input = all || std::strcmp(key, "default.audio.source") == 0;
      auto name = all ? "" : nameIn(value);
      bool change = false;
      // A binding's first values, as known, are no change.
      if (output) {
        watch->defaultReported_ = true;
        // The exchange stands left of the || so that the name is stored even when change is
        // already true.
        change = std::exchange(watch->defaultOutputName_, name) != name || change;
      }
      if (input) {
        watch->defaultInputReported_ = true;
        change = std::exchange(watch->defaultInputName_, name) != name || change;
      }
      if (change) watch->changed();
      return 0;
    };
    return events;
  }();
  pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(bound->proxy.get()), &bound->listener,
                           &metadataEvents, bound.get());
  static const pw_proxy_events proxyEvents = [] {
    pw_proxy_events events{};
    events.version = PW_VERSION_PROXY_EVENTS;
    events.done = [](void* data, int seq) {
      auto* bound = static_cast<Bound*>(data);
      auto* watch = bound->watch;
      // Only the answer to this binding's own sync marks the end of its first values.
      if (seq != bound->firstValuesSeq) return;
      bound->answered = true;
      watch->connection_.signal();
      // Its first values named no default output, or input: there is none now.
      bool change = false;
      // Example: "out" was known and the new binding named only a source. defaultReported_ is
      // still false, so "out" is replaced by "" and counts as a change.
      if (!watch->defaultReported_) change = !std::exchange(watch->defaultOutputName_, "").empty();
      if (!watch->defaultInputReported_)
        change = !std::exchange(watch->defaultInputName_, "").empty() || change;
      if (change) watch->changed();
    };
    return events;
  }();
  pw_proxy_add_listener(bound->proxy.get(), &bound->proxyListener, &proxyEvents, bound.get());
  bound->proxyListening = true;
  // The daemon answers once the metadata's owner has given this binding its values.
  bound->firstValuesSeq = pw_proxy_sync(bound->proxy.get(), 0);
  // Cleared for the new binding, whose events can only come later; left true from the last one,
  // they would keep a default that is gone.
  defaultReported_ = false;
  defaultInputReported_ = false;
  // Destroys the previous binding, hooks first, only now that the new one is in place.
  defaults_ = std::move(bound);
}

// Asks for the defaults anew by binding the same metadata through a second core, made on first use
// and kept. If that core cannot be had, the present binding stays.
void GraphWatch::refreshDefaults() {
  // Dropped before its answer, it would leave us waiting with it.
  if (!defaults_ || !defaults_->answered) return;
  if (!asideCore_) {
    asideCore_ = connection_.connectAside();
    if (!asideCore_) return;
    asideRegistry_.reset(
        reinterpret_cast<pw_proxy*>(pw_core_get_registry(asideCore_.get(), PW_VERSION_REGISTRY, 0)));
  }
  if (asideRegistry_) bindDefaults(asideRegistry_.get(), defaults_->output.id);
}

std::vector<StreamNode> GraphWatch::streams() const {
  std::vector<StreamNode> result;
  for (const auto& [id, bound] : streams_) result.push_back(bound->stream);
  return result;
}

// A stream often has one link per channel, and may also be linked to captures. Links whose input
// is no known output are skipped, so the first that reaches an output decides.
std::optional<OutputNode> GraphWatch::outputFedBy(uint32_t node) const {
  for (const auto& [id, link] : links_) {
    if (link.output != node) continue;
    if (const auto found = outputs_.find(link.input); found != outputs_.end()) return found->second->output;
  }
  return std::nullopt;
}

std::vector<NodePort> GraphWatch::portsOf(uint32_t node) const {
  std::vector<NodePort> result;
  for (const auto& [id, port] : ports_) {
    if (port.first == node) result.push_back(port.second);
  }
  return result;
}

std::vector<OutputNode> GraphWatch::outputs() const {
  std::vector<OutputNode> result;
  for (const auto& [id, bound] : outputs_) result.push_back(bound->output);
  return result;
}

std::vector<std::string> GraphWatch::inputs() const {
  std::vector<std::string> result;
  for (const auto& [id, name] : inputs_) result.push_back(name);
  return result;
}

bool GraphWatch::hasOutput(const std::string& name) const {
  const auto all = outputs();
  return std::any_of(all.begin(), all.end(), [&](const auto& output) { return output.name == name; });
}

// The other direction of outputFedBy(): the output that node takes its audio from, as a capture of
// a monitor does.
std::optional<OutputNode> GraphWatch::outputLinkedTo(uint32_t node) const {
  for (const auto& [id, link] : links_) {
    if (link.input != node) continue;
    if (const auto found = outputs_.find(link.output); found != outputs_.end()) return found->second->output;
  }
  return std::nullopt;
}

bool GraphWatch::hasClient(pid_t pid) const {
  for (const auto& [id, client] : clients_) {
    if (client == pid) return true;
  }
  return false;
}

// The signal comes even without a handler, so that a waitUntil() on the connection checks its
// condition again.
void GraphWatch::changed() {
  if (handler_) handler_();
  connection_.signal();
}

void GraphWatch::global(void* data, uint32_t id, uint32_t, const char* type, uint32_t,
                        const spa_dict* props) {
  auto* self = static_cast<GraphWatch*>(data);
  auto* registry = reinterpret_cast<pw_registry*>(self->registry_.get());
  if (props == nullptr) return;
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    // Nodes of every class are noted, so that the end of one that is neither output nor stream,
    // such as a capture's, is noticed too.
    self->nodes_.insert(id);
    const char* mediaClass = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
    const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
    const bool output =
        mediaClass != nullptr && std::strcmp(mediaClass, "Audio/Sink") == 0 && name != nullptr;
    const bool stream = mediaClass != nullptr && std::strcmp(mediaClass, "Stream/Output/Audio") == 0;
    if (mediaClass != nullptr && std::strcmp(mediaClass, "Audio/Source") == 0 && name != nullptr) {
      self->inputs_[id] = name;
    }
    if (!output && !stream) {
      self->changed();
      return;
    }
    auto bound = std::make_unique<Bound>();
    bound->watch = self;
    bound->output.id = id;
    bound->stream.id = id;
    bound->output.name = name != nullptr ? name : "";
    const char* description = spa_dict_lookup(props, PW_KEY_NODE_DESCRIPTION);
    bound->output.description = description != nullptr ? description : "";
    bound->proxy.reset(
        static_cast<pw_proxy*>(pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0)));
    // A failed binding still leaves the entry in its map, with what the global told but no later
    // state or properties.
    if (bound->proxy) {
      static const pw_node_events nodeEvents = [] {
        pw_node_events events{};
        events.version = PW_VERSION_NODE_EVENTS;
        events.info = [](void* data, const pw_node_info* info) {
          auto* bound = static_cast<Bound*>(data);
          // A stream's application is in its node's own properties, not all of them in its global's.
          if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) != 0 && info->props != nullptr) {
            const auto text = [&](const char* key) {
              const char* value = spa_dict_lookup(info->props, key);
              return std::string(value != nullptr ? value : "");
            };
            bound->stream.application = text(PW_KEY_APP_NAME);
            bound->stream.binary = text(PW_KEY_APP_PROCESS_BINARY);
            // When the state changed as well, the code below tells both with one call.
            if ((info->change_mask & PW_NODE_CHANGE_MASK_STATE) == 0) bound->watch->changed();
          }
          if ((info->change_mask & PW_NODE_CHANGE_MASK_STATE) == 0) return;
          auto& output = bound->output;
          // Counts only the step out of suspension: suspended, idle, running adds one, as idle to
          // running no longer matches.
          if (output.state == PW_NODE_STATE_SUSPENDED &&
              (info->state == PW_NODE_STATE_IDLE || info->state == PW_NODE_STATE_RUNNING)) {
            ++output.resumptions;
          }
          output.state = info->state;
          bound->watch->changed();
        };
        return events;
      }();
      pw_node_add_listener(reinterpret_cast<pw_node*>(bound->proxy.get()), &bound->listener, &nodeEvents,
                           bound.get());
    }
    (output ? self->outputs_ : self->streams_)[id] = std::move(bound);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
    const auto node = number(props, PW_KEY_NODE_ID);
    const char* direction = spa_dict_lookup(props, PW_KEY_PORT_DIRECTION);
    if (!node || direction == nullptr) return;
    // The channel, or else the end of its name ("output_FL").
    const char* channel = spa_dict_lookup(props, PW_KEY_AUDIO_CHANNEL);
    const char* portName = spa_dict_lookup(props, PW_KEY_PORT_NAME);
    std::string carried = channel != nullptr ? channel : "";
    if (carried.empty() && portName != nullptr) {
      const std::string named = portName;
      // "output_FL" has its last underscore at 6, so the text from 7 on is "FL"; a name without
      // one is taken whole.
      carried = named.substr(named.rfind('_') == std::string::npos ? 0 : named.rfind('_') + 1);
    }
    // A node's monitor ports carry what it plays, not what it takes.
    if (portName != nullptr && std::strncmp(portName, "monitor_", 8) == 0) return;
    self->ports_[id] = {*node, NodePort{id, std::strcmp(direction, "out") == 0, carried}};
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
    const auto output = number(props, PW_KEY_LINK_OUTPUT_NODE);
    const auto input = number(props, PW_KEY_LINK_INPUT_NODE);
    if (!output || !input) return;
    self->links_[id] = Link{*output, *input};
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
    if (const auto pid = number(props, PW_KEY_SEC_PID)) self->clients_[id] = static_cast<pid_t>(*pid);
    if (self->clientsChanged_) self->clientsChanged_();
    return;  // nothing the capture follows
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
    const char* name = spa_dict_lookup(props, PW_KEY_METADATA_NAME);
    // One "default" metadata is followed at a time; another is taken up only once globalRemove()
    // has dropped the first.
    if (name == nullptr || std::strcmp(name, "default") != 0 || self->defaults_) return;
    self->bindDefaults(self->registry_.get(), id);
    if (!self->defaults_) return;
  } else {
    return;
  }
  self->changed();
}

void GraphWatch::globalRemove(void* data, uint32_t id) {
  auto* self = static_cast<GraphWatch*>(data);
  if (self->clients_.erase(id) > 0 && self->clientsChanged_) self->clientsChanged_();
  bool change = self->nodes_.erase(id) > 0;
  // Each erase stands left of the || so that it runs whatever the ones before it found.
  change = self->outputs_.erase(id) > 0 || change;
  change = self->streams_.erase(id) > 0 || change;
  change = self->inputs_.erase(id) > 0 || change;
  change = self->ports_.erase(id) > 0 || change;
  change = self->links_.erase(id) > 0 || change;
  // The id matches even when the binding was made on the aside registry, since global ids are the
  // daemon's and not a connection's.
  if (self->defaults_ && self->defaults_->output.id == id) {
    self->defaults_.reset();
    self->defaultOutputName_.clear();
    self->defaultInputName_.clear();
    change = true;
  }
  if (change) self->changed();
}

}  // namespace platform::pipewire
