#pragma once
// The cluster task: its transport, its queues and the sending of what its cluster core
// (cluster_core.hpp) decides. The task runs on one strand and never takes a lock; commands and
// deliveries are handled one at a time.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>

#include "core/channel.hpp"
#include "core/duration.hpp"
#include "core/ring.hpp"
#include "tarvo/cluster/cluster_core.hpp"
#include "tarvo/cluster/commands.hpp"
#include "tarvo/cluster/events.hpp"
#include "tarvo/cluster/internal_error.hpp"
#include "tarvo/cluster/snapshot.hpp"
#include "tarvo/config.hpp"
#include "tarvo/rpc.hpp"
#include "tarvo/udp/receiver.hpp"
#include "tarvo/udp/sender.hpp"
#include "tarvo/udp/socket.hpp"
#include "tarvo/udp/source_filter.hpp"

namespace tarvo::cluster::internal {

// Where the task publishes.
struct Publishers {
  core::channel::UnboundedSender<Event> events;
  core::ring::Sender<rpc::RpcEvent> rpc_events;  // the 128-entry protocol-message ring
  snapshot::Publisher snapshot;                  // what the read routes answer
};

// The current monotonic and wall-clock times at millisecond precision.
Now now();

class Cluster {
 public:
  // Everything a Cluster is built from; what new_leader_node and new_node assemble.
  struct Parts {
    config::NodeConfig node;
    state::config::Config startup;  // fixes the tick period and the removal interval
    udp::socket::Socket socket;
    udp::sender::UdpSender sender;
    state::node::NodeState state;
    cluster_map::Nodes nodes;
    Publishers publish;
    core::channel::UnboundedReceiver<udp::receiver::UdpReceiverEvent> transport;
    Time built;
  };

  explicit Cluster(Parts parts);
  Cluster(Cluster&&) noexcept = default;
  Cluster& operator=(Cluster&&) = delete;
  // Leaves the multicast group.
  ~Cluster();

  // Node 1 founding a cluster, its transport started with ticks every `tick`.
  static std::expected<Cluster, Error> new_leader_node(
      const config::Config& config, std::uint16_t db_port, std::uint16_t api_port,
      core::Duration tick, Publishers publish, const boost::asio::any_io_executor& executor);
  // A node joining with the leader's answer; a listener until its ZebReady entry applies.
  static std::expected<Cluster, Error> new_node(commands::NewNode node,
                                                const config::NodeConfig& config,
                                                core::Duration tick, Publishers publish,
                                                const boost::asio::any_io_executor& executor);

  // The main loop; returns when the task stops, after failing the waiting writers with
  // NodeStopped, dropping the command queue and leaving the group.
  static boost::asio::awaitable<void> run(Cluster self,
                                          core::channel::UnboundedReceiver<Command> commands);

  // One transport delivery at `now`, then the flush of what it sends; timeouts count on
  // `now.time`. UdpSend when the hello answer was refused or the flush failed.
  boost::asio::awaitable<std::expected<void, Error>> process_udp(
      Now now, udp::receiver::UdpReceiverEvent delivery);
  // The delivery without the flush: the core's step, with the events published and the
  // messages queued on the sender. UdpSend when the hello answer was refused.
  std::expected<void, Error> step(Now now, const udp::receiver::UdpReceiverEvent& delivery);
  // One command at `now`, without the flush.
  void process_command(Now now, Command command, PendingCommits& pending);

  const ClusterCore& core() const { return core_; }
  ClusterCore& core() { return core_; }
  // Publishes what the read routes answer, when it changed; before any commit answer that
  // depends on it.
  void publish_snapshot() {
    publish_.snapshot.publish(core_.state(), core_.nodes(), core_.startup().tick_period());
  }

 private:
  // The core's results handed to the sender and the queues.
  class TaskOutbox;

  // Sends what is queued, headed by this node's status and ended by the term of its last entry.
  boost::asio::awaitable<std::expected<void, Error>> flush();

  config::NodeConfig node_config_;
  udp::socket::Socket socket_;
  udp::sender::UdpSender sender_;
  Publishers publish_;
  core::channel::UnboundedReceiver<udp::receiver::UdpReceiverEvent> transport_;
  udp::source_filter::SourceFilter source_filter_;
  ClusterCore core_;
};

}  // namespace tarvo::cluster::internal
