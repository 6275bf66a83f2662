#pragma once
// The cluster task's rules without its I/O: the node map, the leader change with its hold-back
// and expiry, write validation and the identifier of a new node, the commit answers, automatic
// removal and the decision to answer a hello. It owns no socket, queue or clock: every call
// takes the time it runs at, and what it sends and publishes goes to the caller's Outbox.
//
//   core.step(now, batch, hello, out);                  // one transport delivery
//   core.process_command(now, std::move(command), pending, out);
//   core.answer_commits(pending);                       // after a delivery that succeeded
//
// Three files: the step (cluster_core.cpp), the commands and the write validation
// (cluster_core_command.cpp), and applying committed entries with the commit answers
// (cluster_core_apply.cpp).

#include <cstdio>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "tarvo/base.hpp"
#include "tarvo/cluster/commands.hpp"
#include "tarvo/cluster/events.hpp"
#include "tarvo/cluster/internal_error.hpp"
#include "tarvo/cluster_map.hpp"
#include "tarvo/logs.hpp"
#include "tarvo/nodeset.hpp"
#include "tarvo/rpc.hpp"
#include "tarvo/state/config.hpp"
#include "tarvo/state/node.hpp"
#include "tarvo/state/time.hpp"

namespace tarvo::cluster::internal {

using commands::Command;
using commands::CommitReply;
using commands::LogId;
using events::Event;
using state::Now;
using state::Time;
using state::WallTime;

// A requested leader change, from the append of its SetLeader entry until a new leader is
// elected or it expires.
struct ChangeLeaderState {
  // The SetLeader entry is appended but not yet applied here: it waits until its target holds
  // it, but no longer than `expiry` (set-leader-timeout from the append), so that a target that
  // failed after the change was accepted cannot hold the cluster log back for good.
  struct Pending {
    NodeId target;
    LogIndex index;
    Term term;
    Time expiry;
    WallTime wall_expiry;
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
  // The moment the change ends unless a new leader is elected first, on both clocks.
  std::pair<Time, WallTime> ends() const;
  bool operator==(const ChangeLeaderState&) const = default;
};

// The writes waiting for their entry to be applied, oldest first.
using PendingCommits = std::deque<std::pair<LogId, CommitReply>>;

// The checks of a write against the node map, before it is appended; `own` is this node and
// `missing` the protocol state's missing set.
std::expected<void, Error> validate(const logs::ClusterLog& payload,
                                    const cluster_map::Nodes& nodes, NodeId own,
                                    const NodeSet& missing);

// Where the core's results go, in the order it produces them.
class Outbox {
 public:
  // An entry or a resend as the log buffer hands it over: queued, or logged and dropped.
  virtual void push_back(const rpc::Rpc& message) = 0;
  // One of a step's answers, headed by this node's `status`: queued and mirrored as sent, or
  // logged and dropped.
  virtual void send(const rpc::Rpc& message, const Node& status) = 0;
  // The answer to a hello; UdpSend when it cannot be queued.
  virtual std::expected<void, Error> send_map(rpc::SystemMessage::Map map) = 0;
  // A received protocol message, mirrored before the step takes it.
  virtual void received(const rpc::Message& message) = 0;
  virtual void publish(Event event) = 0;
  // An entry whose protocol state's part was applied, before the core's part; the simulation
  // records them (an index that a new leader's entry replaced is applied again).
  virtual void applied(const logs::Log&) {}

 protected:
  ~Outbox() = default;
};


// What a node joining with the leader's `answer` starts from at `built`: its protocol state with
// every member of the answer's map in its node table, and that map.
struct Joining {
  state::config::Config startup;
  state::node::NodeState state;
  cluster_map::Nodes nodes;
  // Whether it can follow the map's leader; a core that cannot must fail.
  std::expected<void, state::node::StateError> led;
};
Joining joining(commands::NewNode answer, Time built,
                const state::LogContext& log = state::LogContext::process());

class ClusterCore {
 public:
  struct Parts {
    state::config::Config startup;  // fixes the removal interval
    state::node::NodeState state;
    cluster_map::Nodes nodes;
    Time built;  // the first removal check is one interval after it
  };

  explicit ClusterCore(Parts parts);

  // One transport delivery at `now`: the protocol state's step with this core's part in it,
  // then the state events published and the answers sent. `hello`: the delivery carried at
  // least one hello. UdpSend when the hello answer was refused; the step ends there and the
  // events and answers of the step are not handed out.
  std::expected<void, Error> step(Now now, std::span<const rpc::Message> batch, bool hello,
                                  Outbox& out);
  // A controller command at `now`. While a leader change is pending, the writes it refuses are
  // answered without running.
  void process_command(Now now, Command command, PendingCommits& pending, Outbox& out);
  // Validates and appends a write's entry, publishing NewLog.
  std::expected<LogId, Error> push_log(Now now, logs::ClusterLog payload, Outbox& out);
  // Answers, oldest first, the pending writes whose entries are applied.
  void answer_commits(PendingCommits& pending) const;
  // The map as this node hands it out: its leader and the nodes with their current status.
  cluster_map::ClusterMap cluster_map();

  // Ends the task over a state that the rules of the log rule out: nothing more is applied.
  void fail(std::string why);
  // The task stops at the end of the current delivery or command.
  void stop() { stop_ = true; }

  bool stopped() const { return stop_; }
  // What the last step produced: its election results, answers and apply target.
  const state::node::Ready& last_step() const { return ready_; }
  const std::optional<ChangeLeaderState>& change_leader() const { return change_leader_; }
  const state::node::NodeState& state() const { return state_; }
  state::node::NodeState& state() { return state_; }
  const cluster_map::Nodes& nodes() const { return nodes_; }
  // The settings the task started with: they fix its clock tick and the removal interval.
  const state::config::Config& startup() const { return startup_; }

 private:
  // This core's part of the protocol state's step.
  class StepRuntime;

  void process_log(Now now, logs::ClusterLog payload, commands::Reply<LogId> reply,
                   CommitReply commit, PendingCommits& pending, Outbox& out);
  void add_node(Now now, Command::AddNode& add, PendingCommits& pending, Outbox& out);
  commands::NewNode new_node_answer(NodeId id, LogId entry);

  // The SetLeader entry that waits for its target, while a leader change is in progress.
  std::optional<state::node::HoldBack> hold_back() const;
  // The map's and the events' part of an entry whose protocol state's part had `applied`.
  void apply(Now now, const logs::Log& entry,
             const std::expected<state::node::Applied, state::node::StateError>& applied,
             Outbox& out);
  // The node map with every entry's status taken from the node table.
  std::optional<cluster_map::Nodes> nodes_with_status();

  // Ends a leader change whose target has not taken over in time: the term moves past the
  // change's, so that its SetLeader entry no longer moves anyone, and an entry of that term
  // lets everything appended before it commit.
  void check_leader_change_deadline(Now now);
  void publish_missing_changes(const NodeSet& before, Outbox& out);
  void remove_missing_node(Time now);
  std::expected<void, Error> answer_hello(Outbox& out);
  void publish_state_events(Outbox& out);
  // Hands the step's answers out, each with this node's status record.
  void send_outgoing(Outbox& out);

  state::config::Config startup_;
  std::optional<ChangeLeaderState> change_leader_;
  state::node::NodeState state_;
  state::node::Ready ready_;
  cluster_map::Nodes nodes_;
  Time last_remove_check_;
  bool stop_ = false;
  bool broken_ = false;  // set by fail(): nothing more is applied
};

}  // namespace tarvo::cluster::internal
