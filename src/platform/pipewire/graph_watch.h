// Watches the PipeWire daemon's graph for what the capture and the content query need: the
// outputs (Audio/Sink nodes) and their states, the inputs (Audio/Source nodes), the applications' playback
// streams (Stream/Output/ Audio nodes), the default output and input the session manager names in its
// "default" metadata, the nodes' ports, the links between nodes and the clients' process ids. Internal to the
// platform layer.
//
// While any binding of that metadata awaits the session manager's first answer, the daemon passes
// its changes to the waiting bindings only; and a binding whose client leaves before the answer
// leaves every other binding in that state until the session manager restarts. So a watch bound
// before misses changes, for a moment or for good (seen: the recorder kept the old default while
// new clients read the new one). refreshDefaults() binds the metadata afresh, whose first answer is
// every value as it stands; the watch tells when a client comes or goes, and its owner decides when
// to refresh (the follow rule: shortly after such a change, and at least every few seconds). A
// binding is never dropped before its answer: the daemon would leave our own client waiting too,
// all it sends unread.
//
// Thread contract: create, use and destroy a GraphWatch with the connection's lock held. The
// handler runs on the connection's loop thread with the lock held, after each change.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/pipewire/connection.h"

namespace platform::pipewire {

struct OutputNode {
  uint32_t id = 0;
  std::string name;  // node.name, what a target or the default names
  std::string description;
  pw_node_state state = PW_NODE_STATE_CREATING;
  // Times it went from suspended to running or idle since the watch started.
  uint64_t resumptions = 0;
};

// An application's playback stream.
struct StreamNode {
  uint32_t id = 0;
  std::string application;  // application.name
  std::string binary;       // application.process.binary
};

// One port of a node: its direction and the channel it carries ("FL", "MONO", ...).
struct NodePort {
  uint32_t id = 0;
  bool output = false;
  std::string channel;
};

class GraphWatch {
 public:
  using Handler = std::function<void()>;

  // Listens to the registry and waits until the daemon has told everything it has now (at most
  // until deadline). None, with *error, when it cannot. clientsChanged: a client came or went.
  static std::unique_ptr<GraphWatch> start(PipeWireConnection& connection, Handler handler,
                                           PipeWireConnection::Clock::time_point deadline, Error* error,
                                           Handler clientsChanged = nullptr);

  GraphWatch(const GraphWatch&) = delete;
  GraphWatch& operator=(const GraphWatch&) = delete;
  ~GraphWatch();

  // The outputs in the order the daemon made them.
  std::vector<OutputNode> outputs() const;
  // Whether an output is named so.
  bool hasOutput(const std::string& name) const;
  // The name the session manager gives the default output; empty when it names none.
  const std::string& defaultOutputName() const { return defaultOutputName_; }
  // The inputs (Audio/Source nodes, real ones: an output's monitor is no node of its own) in the
  // order the daemon made them, and the default input's name; empty when none is named.
  std::vector<std::string> inputs() const;
  const std::string& defaultInputName() const { return defaultInputName_; }
  // The output that feeds node through a link, if any.
  std::optional<OutputNode> outputLinkedTo(uint32_t node) const;
  // The applications' playback streams, and the output each plays into, if any.
  std::vector<StreamNode> streams() const;
  std::optional<OutputNode> outputFedBy(uint32_t node) const;
  // The ports of node, in the order the daemon made them.
  std::vector<NodePort> portsOf(uint32_t node) const;
  bool hasClient(pid_t pid) const;
  // Whether node (of any kind) exists.
  bool hasNode(uint32_t node) const { return nodes_.count(node) > 0; }
  // Binds the "default" metadata afresh, on a connection of its own (while the session manager owes
  // the daemon its answer, the daemon reads nothing more from the client, whose requests would wait
  // as long); not while the binding before awaits its first answer.
  void refreshDefaults();

 private:
  struct Bound;
  struct Link {
    uint32_t output;
    uint32_t input;
  };

  GraphWatch(PipeWireConnection& connection, Handler handler, Handler clientsChanged);
  // Binds the "default" metadata through registry; the binding before is dropped.
  void bindDefaults(pw_proxy* registry, uint32_t id);
  static void global(void* data, uint32_t id, uint32_t permissions, const char* type, uint32_t version,
                     const spa_dict* props);
  static void globalRemove(void* data, uint32_t id);
  void changed();

  PipeWireConnection& connection_;
  Handler handler_;
  Handler clientsChanged_;
  ProxyPtr registry_;
  spa_hook registryListener_{};
  std::map<uint32_t, std::unique_ptr<Bound>> outputs_;       // by node id, which grow with creation
  std::map<uint32_t, std::unique_ptr<Bound>> streams_;       // likewise
  std::map<uint32_t, std::pair<uint32_t, NodePort>> ports_;  // by port id: its node, and it
  std::unique_ptr<Bound> defaults_;                          // the "default" metadata
  CorePtr asideCore_;                                        // and the connection that binds it afresh
  ProxyPtr asideRegistry_;
  bool defaultReported_ = false;       // since its latest binding
  bool defaultInputReported_ = false;  // likewise
  std::map<uint32_t, Link> links_;
  std::set<uint32_t> nodes_;
  std::map<uint32_t, std::string> inputs_;  // by node id: its name
  std::map<uint32_t, pid_t> clients_;
  std::string defaultOutputName_;
  std::string defaultInputName_;
};

}  // namespace platform::pipewire
