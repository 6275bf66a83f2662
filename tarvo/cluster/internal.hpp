#pragma once
// The cluster task's state and its three jobs: one transport delivery, its part in the protocol
// state's step (internal.cpp), one controller command (internal_command.cpp), and its part of
// applying committed entries, with the commit answers (internal_apply.cpp).
//
// The task alone owns the protocol state, the node map, the sender and the leader change; it
// runs on one strand and never takes a lock. Commands and deliveries are handled one at a time.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/channel.hpp"
#include "core/duration.hpp"
#include "core/ring.hpp"
#include "tarvo/base.hpp"
#include "tarvo/cluster/commands.hpp"
#include "tarvo/cluster/events.hpp"
#include "tarvo/cluster/internal_error.hpp"
#include "tarvo/cluster/snapshot.hpp"
#include "tarvo/cluster_map.hpp"
#include "tarvo/config.hpp"
#include "tarvo/logs.hpp"
#include "tarvo/nodeset.hpp"
#include "tarvo/rpc.hpp"
#include "tarvo/state/config.hpp"
#include "tarvo/state/node.hpp"
#include "tarvo/state/time.hpp"
#include "tarvo/udp/receiver.hpp"
#include "tarvo/udp/sender.hpp"
#include "tarvo/udp/socket.hpp"

namespace tarvo::cluster::internal {

using commands::Command;
using commands::CommitReply;
using commands::LogId;
using events::Event;
using state::Now;
using state::Time;
using state::WallTime;

// A requested leader change, from the append of its SetLeader entry until a new leader is
// elected or its deadline passes.
struct ChangeLeaderState {
  // The SetLeader entry is appended but not yet applied here.
  struct Pending {
    NodeId target;
    LogIndex index;
    Term term;
    bool operator==(const Pending&) const = default;
  };
  // The entry was applied on this leader; the target has until `deadline` to take over.
  struct Deadline {
    NodeId target;
    LogIndex index;
    Term term;
    Time deadline;
    WallTime wall_deadline;  // the same moment on the wall clock, as the log lines show it
    bool operator==(const Deadline&) const = default;
  };
  std::variant<Pending, Deadline> state;

  NodeId target() const;
  LogIndex index() const;
  Term term() const;
  bool operator==(const ChangeLeaderState&) const = default;
};

// The writes waiting for their entry to be applied, oldest first.
using PendingCommits = std::deque<std::pair<LogId, CommitReply>>;

// Where the task publishes.
struct Publishers {
  core::channel::UnboundedSender<Event> events;
  core::ring::Sender<rpc::RpcEvent> rpc_events;  // the 128-entry protocol-message ring
  snapshot::Publisher snapshot;                  // what the read routes answer
};

// The checks of a write against the node map, before it is appended; `own` is this node and
// `missing` the protocol state's missing set.
std::expected<void, Error> validate(const logs::ClusterLog& payload,
                                    const cluster_map::Nodes& nodes, NodeId own,
                                    const NodeSet& missing);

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
  // The delivery without the flush: the protocol state's step with this task's part in it, then
  // the events published and the messages queued on the sender. UdpSend when the hello answer
  // was refused; the step ends there and nothing is published or queued.
  std::expected<void, Error> step(Now now, const udp::receiver::UdpReceiverEvent& delivery);

  void process_command(Command command, PendingCommits& pending);
  // Validates and appends a write's entry, publishing NewLog.
  std::expected<LogId, Error> push_log(logs::ClusterLog payload);
  // Answers, oldest first, the pending writes whose entries are applied.
  void answer_commits(PendingCommits& pending);
  // The map as this node hands it out: its leader and the nodes with their current status.
  cluster_map::ClusterMap cluster_map();
  // Publishes what the read routes answer, when it changed; before any commit answer that
  // depends on it.
  void publish_snapshot() { publish_.snapshot.publish(state_, nodes_); }

  bool stopped() const { return stop_; }
  const std::optional<ChangeLeaderState>& change_leader() const { return change_leader_; }
  const state::node::NodeState& state() const { return state_; }
  state::node::NodeState& state() { return state_; }
  const cluster_map::Nodes& nodes() const { return nodes_; }

 private:
  // This task's part of the protocol state's step.
  class StepRuntime;

  void publish(Event event) const { publish_.events.send(std::move(event)); }
  // Ends the task over a state that the rules of the log rule out.
  void fail(std::string why);

  void process_log(logs::ClusterLog payload, commands::Reply<LogId> reply, CommitReply commit,
                   PendingCommits& pending);
  commands::NewNode new_node_answer(NodeId id, LogId entry);

  // The SetLeader entry that waits for its target, while a leader change is in progress.
  std::optional<state::node::HoldBack> hold_back() const;
  // The map's and the events' part of an entry whose protocol state's part had `applied`.
  void apply(Now now, const logs::Log& entry,
             const std::expected<state::node::Applied, state::node::StateError>& applied);
  // The node map with every entry's status taken from the node table.
  std::optional<cluster_map::Nodes> nodes_with_status();

  void check_leader_change_deadline(Now now);
  void publish_missing_changes(const NodeSet& before);
  void remove_missing_node(Time now);
  std::expected<void, Error> answer_hello();
  void publish_state_events();
  // Queues the step's answers, each published as sent.
  void send_outgoing();
  // Sends what is queued, headed by this node's status and ended by the term of its last entry.
  boost::asio::awaitable<std::expected<void, Error>> flush();

  config::NodeConfig node_config_;
  state::config::Config startup_;
  udp::socket::Socket socket_;
  udp::sender::UdpSender sender_;
  std::optional<ChangeLeaderState> change_leader_;
  state::node::NodeState state_;
  state::node::Ready ready_;
  cluster_map::Nodes nodes_;
  Publishers publish_;
  core::channel::UnboundedReceiver<udp::receiver::UdpReceiverEvent> transport_;
  Time last_remove_check_;
  bool stop_ = false;
  bool broken_ = false;  // set by fail(): nothing more is applied
};

}  // namespace tarvo::cluster::internal
