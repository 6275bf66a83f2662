#pragma once
// The per-node protocol state machine: term, elections, heartbeats, missing members, and the
// cluster log's append, store, replication and commit bookkeeping. It owns the cluster state and
// the log buffer. It never sends, never reads a clock and keeps no hidden state: the same calls
// with the same `now` (milliseconds of the monotonic clock, see time.hpp) give the same results.
//
// Driving it: one step per transport delivery (a received batch, or the empty batch of a tick);
// the cluster task, the simulation and the tests' bus all drive it this way.
//
//   state.step(now, {.batch = batch, .hold = hold}, runtime, ready);  // batch sorted by sender
//
// The step counts the batch, calls runtime.received() (where the runtime reacts to the members
// that went missing or came back and does its leader's duties; it may append with push_log),
// applies the entries that have become applicable, handing each to runtime.apply() after its
// own part, then runs the leader's resend pass and the timers. It counts what it applied itself.
// Afterwards the runtime publishes `ready.events` in order and sends `ready.messages` in order
// to the whole group, with state.status() as their header: first the leader's resends
// (ready.resends()), then the replies, votes and heartbeats (ready.answers()).
//
// Between steps the cluster runtime appends a write with propose(), which sends the new entry at
// once. Every change of the node table, the term and the settings goes through the operations
// below.
//
// A step queues up to 16 answers and `events` holds 8 without allocating; pass the same `ready`
// to every step so that the storage of its messages is reused too.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/small_vector.hpp"
#include "core/sum_type.hpp"
#include "tarvo/base.hpp"
#include "tarvo/logs.hpp"
#include "tarvo/node.hpp"
#include "tarvo/rpc.hpp"
#include "tarvo/state/cluster.hpp"
#include "tarvo/state/config.hpp"
#include "tarvo/state/invariants.hpp"
#include "tarvo/state/log_buffer.hpp"
#include "tarvo/state/log_context.hpp"
#include "tarvo/state/time.hpp"

namespace tarvo::state::node {

using cluster::StateEvent;
// The election results of one call, in order.
using Events = core::SmallVector<StateEvent, 8>;
// The messages one call queues, in order.
using Queue = core::SmallVector<rpc::Rpc, 16>;

struct StateErrorAlternatives {
  struct NodeNotInCluster {
    NodeId id;
    bool operator==(const NodeNotInCluster&) const = default;
  };
  struct ListenerNode {
    NodeId id;
    bool operator==(const ListenerNode&) const = default;
  };
  struct NotLeader {
    bool operator==(const NotLeader&) const = default;
  };
  struct LogBufferError {
    log_buffer::LogError source;
    bool operator==(const LogBufferError&) const = default;
  };
  using Variant = std::variant<NodeNotInCluster, ListenerNode, NotLeader, LogBufferError>;
};

class StateError final : public core::Error,
                         public core::SumType<StateError, StateErrorAlternatives> {
 public:
  using SumType::SumType;

  std::string text() const override;
  // The LogError of LogBufferError; nothing for the other variants.
  const core::Error* cause() const override;
  std::string description() const override;
  std::string debug() const override;
};

// Where push_log put the new entry.
struct PushedLog {
  LogIndex index;
  Term term;
  bool operator==(const PushedLog&) const = default;
};

// A leader change in progress: its SetLeader entry at `index` is applied only once `target`
// holds it.
struct HoldBack {
  NodeId target;
  LogIndex index;
};

// The entries one delivery may apply, `first` to `last`; none when `last` is below `first`.
struct ApplyRange {
  LogIndex first;
  LogIndex last;
  bool empty() const { return last < first; }
  std::uint64_t size() const { return empty() ? 0 : last.value - first.value + 1; }
};

// What applying an entry did to the protocol state, where the runtime's part depends on it.
enum class Applied {
  Done,
  LeaderChangeOnLeader,  // a SetLeader entry on the node that leads: the state is unchanged
  OldLeaderChange,       // a SetLeader entry of an older term than the current one: ignored
  LeaderSet,             // a SetLeader entry made its node the leader in its term
};

// One transport delivery as a step takes it.
struct Input {
  std::span<const rpc::Message> batch;  // sorted by sender id; empty for a tick
  std::optional<HoldBack> hold;         // the leader change in progress, if any
};

// What one step hands back. The caller owns it and passes the same one to every step, which
// clears it first.
struct Ready {
  // In sending order: the leader's resends first (`resent` of them), then the answers.
  std::vector<rpc::Rpc> messages;
  std::size_t resent = 0;
  Events events;  // the election results, in order
  // The first index to apply that the buffer does not hold; applying stopped before it.
  std::optional<LogIndex> unheld;

  std::span<const rpc::Rpc> resends() const { return std::span(messages).first(resent); }
  // The replies, votes and heartbeats.
  std::span<const rpc::Rpc> answers() const { return std::span(messages).subspan(resent); }
};

// The runtime's part of a step, called at its place in it.
class Runtime {
 public:
  // After the batch was counted, before anything is applied: the runtime's own work on what the
  // batch changed. It may append with push_log. False ends the step there: nothing is applied,
  // resent or timed.
  virtual bool received(Time now) = 0;
  // Asked before each entry to apply; false stops applying.
  virtual bool applying() const { return true; }
  // The runtime's part of the entry, after the protocol state's part had `applied` as its
  // result. The entry counts as applied; a refused one ends applying. Must not change the log.
  virtual void apply(Time now, const log_buffer::Log& entry,
                     const std::expected<Applied, StateError>& applied) = 0;

 protected:
  ~Runtime() = default;
};

class NodeState {
 public:
  // A joining node: term and settings from the leader's join answer, `index` its applied index
  // (also this node's "ci" until the leader's resends raise it), `logs` the leader's entries. It
  // starts as a listener without a leader. `log` takes the state's records, and the line written
  // whenever a leader vote begins on this node; it must outlive the state.
  static NodeState create(config::Config config, NodeId id, Time now, Term term, LogIndex index,
                          log_buffer::LogBuffer logs,
                          const LogContext& log = LogContext::process());
  // Node 1 founding a cluster: term 0, an empty log, a voter and its own leader.
  static NodeState new_cluster(config::Config config, Time now,
                               const LogContext& log = LogContext::process());

  // One transport delivery at `now`, every part in order (see the top of this file). Fills
  // `ready`, which it clears first.
  void step(Time now, const Input& input, Runtime& runtime, Ready& ready);
  // A write: push_log, then the leader's resend pass, which sends the new entry to `sink` at
  // once.
  std::expected<PushedLog, StateError> propose(Time now, logs::ClusterLog payload,
                                               log_buffer::RpcSinkRef sink);

  // Appends a new entry of the current term after the last one, to be sent by the next resend
  // pass. Only the node that leads may append: otherwise NotLeader. A node whose buffer holds
  // entries beyond its commit index (a freshly joined node before the leader's resends caught it
  // up) is refused with LogBufferError(WrongCommitCount) and nothing changes.
  std::expected<PushedLog, StateError> push_log(logs::ClusterLog payload);
  // Makes `id`, a voter of the node table, the leader; any running vote is dropped.
  std::expected<void, StateError> set_leader(Time now, NodeId id);

  // A member known from the start (a join answer's map, a test's cluster), last seen at `now`.
  void add_member(Time now, NodeId id, bool voter);

  // A term the runtime moves to on its own, after a leader change that missed its deadline; it
  // names no leader in it.
  void raise_term(Term term);
  // The members whose database failed the health check.
  void set_missing_zeb(NodeSet missing_zeb) { cluster_.set_missing_zeb(std::move(missing_zeb)); }

  NodeId id() const { return id_; }
  // The index of the last entry this node holds; sent as "ci".
  LogIndex commit_index() const { return commit_index_; }
  LogIndex applied_index() const { return applied_index_; }
  // The term of the entry at commit_index(); 0 when none is held there. Sent after each Rpc.
  Term last_term() const;
  bool is_listener() const { return is_listener_; }
  Term term() const { return cluster_.term(); }
  // The reported leader; 0 when none is known.
  NodeId leader_id() const { return cluster_.leader().leader_id(); }
  // This node acts as the leader: it appends, resends, answers hellos and removes nodes.
  bool leads() const { return leader_id() == id_; }
  const config::Config& config() const { return cluster_.config(); }
  const cluster::NodeTable& nodes() const { return cluster_.nodes(); }
  const NodeSet& missing() const { return cluster_.missing(); }
  Time last_broadcast() const { return last_broadcast_; }
  // This node's status record as it heads every datagram it sends.
  Node status() const;

  const cluster::ClusterState& cluster() const { return cluster_; }
  const log_buffer::LogBuffer& logs() const { return logs_; }

 private:
  friend class InvariantCheck;
  friend class TestPeer;

  // The parts of a step, which the tests and the benchmark take one at a time through TestPeer.

  // One received batch, sorted by sender id (this node's own messages are skipped). Appends
  // the replies and votes to send to `outgoing` and the election results to `events`.
  void handle_rpc(Time now, std::span<const rpc::Message> batch, std::vector<rpc::Rpc>& outgoing,
                  Events& events);
  // One tick: starts and ends elections by the clock, lets the leader resign, sends this node's
  // heartbeat when it has sent nothing for heartbeat-interval, and refreshes this node's own
  // status record. The last part of a step.
  void handle_timer(Time now, std::vector<rpc::Rpc>& outgoing, Events& events);

  // Compacts the buffer and gives the entries that have become applicable: on the leader up to
  // the commit point once the entry there is of the leader's own term, elsewhere up to what the
  // leader reports applied as far as this node has stored the leader's entries in the current
  // term, and with `hold` never the held-back SetLeader entry before its target holds it. After
  // the leader's entries replaced applied ones, the range starts at the first of them again.
  ApplyRange compact_and_find_range(std::optional<HoldBack> hold);
  // The protocol state's part of the entry at `index`: membership and listener flags, the
  // settings, a manual leader change. NodeNotInCluster for a ZebReady of a node absent from the
  // node table, and set_leader's errors for a SetLeader entry; nothing changes then.
  std::expected<Applied, StateError> apply_entry(Time now, LogIndex index,
                                                 const logs::ClusterLog& payload);
  // After `count` > 0 further entries of the range compact_and_find_range gave were applied.
  void advance_applied(std::uint64_t count);
  // Drops the entries that every member has applied, keeping the one just below the oldest
  // applied index of the table, and sets the resend start to `replicate_from` (never below the
  // buffer's minimum index).
  void compact_logs(LogIndex replicate_from);

  // One message through the cluster state; the answer this node then sends itself (its vote
  // when an election starts, its heartbeat when it was elected), if any.
  std::optional<rpc::Rpc> rpc(Time now, NodeId sender, NodeId sender_leader,
                              const rpc::Rpc& message, Events& events);
  // Counts this node's own queued messages, which it never receives: each message, and each
  // answer this appends, passes rpc() once, in queue order.
  void process_rpc(Time now, Queue& queue, Events& events);

  // For tests that set up a table, a buffer or the listener flag directly; the runtime changes
  // them only through the operations above.
  cluster::ClusterState& testing_cluster() { return cluster_; }
  log_buffer::LogBuffer& testing_logs() { return logs_; }

  void set_listener(bool listener) { is_listener_ = listener; }

  NodeState(config::Config config, NodeId id, Time now, Term term, LogIndex index,
            log_buffer::LogBuffer logs, const LogContext& log);

#ifndef NDEBUG
  NodeFacts facts() const;
#endif

  // This node's entry of the node table, which is always there.
  cluster::NodeStat& own();
  // handle_rpc's work, its answers queued in `queue`.
  void receive(Time now, std::span<const rpc::Message> batch, Queue& queue, Events& events);
  // The step's apply pass: the entries of compact_and_find_range(hold), each through apply_entry and then
  // the runtime, counted with advance_applied.
  void apply_committed(Time now, std::optional<HoldBack> hold, Runtime& runtime, Ready& ready);
  // The leader's resend pass: what is due, a just appended entry included, goes to `sink`.
  void send_entries(Time now, log_buffer::RpcSinkRef sink);
  // One received message of a member: its reply, its vote, its store.
  void handle_message(Time now, const rpc::Message& message, Queue& queue, Events& events);
  // The follower's store of an AppendEntry from its leader, and its answer.
  rpc::Rpc::AppendEntryReply store(const rpc::Rpc::AppendEntry& message);
  bool pre_vote_answer(Time now, NodeId sender) const;
  // Whether a leader would agree to be replaced: too many voters missing, or its own database.
  bool should_resign() const;
  // Whether the known leader counts as gone: silent for `node-timeout`, or its database failed.
  bool leader_gone(Time now) const;
  // This node's own PreVote or LeaderVote of the running election, to send again (a voter in a
  // leader vote that has not voted yet votes now); nothing outside an election.
  std::optional<rpc::Rpc> repeated_vote() const;
  // A voter in a leader vote that has not cast its ballot yet.
  bool owes_ballot() const;
  // This node's ballot in a leader vote that starts in `term`.
  rpc::Rpc ballot(Term term) const;
  // Records a leader change that this node now holds in its log.
  void hold_leader_change(const logs::ClusterLog& payload);
  // The timer's election step; queues its messages.
  void start_election_if_due(Time now, Queue& queue, Events& events);
  void refresh_own_status(Time now);

  // The highest index stored from the current leader in its term; 0 before its first entry.
  LogIndex confirmed() const;

  // How far this node has stored the entries of `leader` in `term`; entries beyond it may be
  // another leader's and are not applied.
  struct Accepted {
    Term term;
    NodeId leader;
    LogIndex index;
  };

  cluster::ClusterState cluster_;
  log_buffer::LogBuffer logs_;
  std::optional<Accepted> accepted_;
  // The highest term of a leader change that this node holds in its log.
  std::optional<Term> held_change_;
  // The first applied index whose entry the leader's replaced and which is not applied again yet.
  std::optional<LogIndex> reapply_from_;
  NodeId id_;
  LogIndex commit_index_;
  LogIndex applied_index_;
  Time last_broadcast_;
  bool is_listener_ = true;
  const LogContext* log_;
#ifndef NDEBUG
  NodeInvariants invariants_;
#endif
};

}  // namespace tarvo::state::node
