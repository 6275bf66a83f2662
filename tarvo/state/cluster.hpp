#pragma once
// The part of a node's protocol state that deals with the other nodes: the current term, the
// election state, the live protocol settings, and the node table with the last status record
// heard from every member. From the table it decides which members are missing, whom this node
// votes for, which member the leader may remove automatically and how far the cluster log is
// committed; and it applies the term and leader that every received message carries.
//
// Owned by NodeState and used from the cluster task only.

#include <cstddef>
#include <cstdio>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "core/sum_type.hpp"
#include "tarvo/base.hpp"
#include "tarvo/node.hpp"
#include "tarvo/nodeset.hpp"
#include "tarvo/rpc.hpp"
#include "tarvo/state/config.hpp"
#include "tarvo/state/leader.hpp"
#include "tarvo/state/time.hpp"

namespace tarvo::state::cluster {

// The election results.
struct StateEventAlternatives {
  // This node's pre-vote round succeeded (or it joins a leader vote): the vote of `term` begins.
  struct StartElection {
    Term term;
    bool operator==(const StartElection&) const = default;
  };
  // `leader` is now the leader.
  struct NewLeader {
    Term term;
    NodeId leader;
    bool operator==(const NewLeader&) const = default;
  };

  using Variant = std::variant<StartElection, NewLeader>;
};

// An election result for the cluster runtime to publish.
class StateEvent : public core::SumType<StateEvent, StateEventAlternatives> {
 public:
  using SumType::SumType;
};

// What the leader has learned in `term` from one member's answers to its entries.
struct Replication {
  Term term;
  // The highest index it stored in that term: it holds the leader's entries up to there.
  std::optional<LogIndex> acknowledged;
  // The lowest index whose entry it refused to store in that term.
  std::optional<LogIndex> refused;
};

// What this node knows of one member.
struct NodeStat {
  Node node;       // its last status record
  Time last_seen;  // when this node last heard from it
  bool listener;   // it does not vote
  // The index of the ZebReady entry that made it a voter; 0 for a founding voter.
  LogIndex voter_since{};
  // The term of its entry at "ci", from its last datagram; nothing when that did not say.
  std::optional<Term> last_term{};
  Replication replication{};  // kept on the leader only
};

// The node table, in ascending id order.
using NodeTable = std::map<NodeId, NodeStat>;

// Splits the leading run of messages of one sender off a batch, which must not be empty. A batch
// arrives sorted by sender, so each sender's messages form one such group.
std::span<const rpc::Message> take_sender_group(std::span<const rpc::Message>& batch);

struct AppliedIndex {
  LogIndex commit_point;    // the highest index held by enough voters
  LogIndex replicate_from;  // the log buffer's resend start
  bool operator==(const AppliedIndex&) const = default;
};

class ClusterState {
 public:
  // No leader, an empty table, empty sets. `log` takes the records, the election state's too; it
  // must outlive this object.
  ClusterState(config::Config config, Term term, const LogContext& log = LogContext::process());

  Term term() const { return term_; }
  // The term never decreases: a lower `term` leaves it unchanged.
  void set_term(Term term);

  leader::LeaderStatus& leader() { return leader_; }
  const leader::LeaderStatus& leader() const { return leader_; }

  const config::Config& config() const { return config_; }
  void set_config(const config::Config& config) { config_ = config; }

  const NodeTable& nodes() const { return nodes_; }
  NodeStat* node(NodeId id);
  const NodeStat* node(NodeId id) const;
  void remove_node(NodeId id) { nodes_.erase(id); }
  // The number of voters in the table.
  std::size_t voters() const;

  // Members not heard from within `node-timeout`, and the voters among them.
  const NodeSet& missing() const { return missing_; }
  const NodeSet& missing_voters() const { return missing_voters_; }
  // Members whose database failed the health check; replaced whole by the cluster task.
  const NodeSet& missing_zeb() const { return missing_zeb_; }
  void set_missing_zeb(NodeSet missing_zeb) { missing_zeb_ = std::move(missing_zeb); }

  // The entry of `id`, for the caller to change: an existing entry becomes a listener; a new one
  // is a listener with "ci", "ai" and "mi" at `index`, last seen at `now`.
  NodeStat& add_listener(Time now, NodeId id, LogIndex index);

  // Takes in one received batch, sorted by sender: every known sender's entry gets the status
  // header of its last message and leaves the missing sets; then every member other than `own`
  // whose `node-timeout` has passed since it was last seen enters them.
  void update_missing(NodeId own, Time now, std::span<const rpc::Message> batch);

  // On the leader `own`, whose last entry is `last`: the commit point, the highest index that as
  // many voters hold as `replication-factor` asks (a majority with `quorum-replication`),
  // counting the leader's own entries and for every other voter what it acknowledged in the
  // current term; and the resend start: the lowest index some member may still lack or hold
  // differently, over the whole table. A member that acknowledged nothing in the current term
  // gets the entry at its "ci" again (at the latest the leader's last), or the one before the
  // lowest it refused, so that its answer shows where its log agrees.
  AppliedIndex applied_index(NodeId own, LogIndex last) const;

  // The leader's record of one member's answer to its entry at `index` in the current term.
  void answered(NodeId member, bool stored, LogIndex index);

  // The member that the others most often report missing or failed, counted over the whole
  // table, once it is reported by at least max(n / 2, 1) of the n members; only with
  // `autoremove-enabled` and more than max(`autoremove-minimum`, 1) members.
  std::optional<NodeId> remove_candidate() const;

  // The voter that this node votes for, among those this node does not miss, that at most half
  // of the table reports missing or failed, and whose log is at least as up to date as this
  // node's own (the term of the entry at "ci" first, then "ci"; this node's are `own_last_term`
  // and `own_held`): the most up to date one, then the highest id; `own` when there is none. A
  // member whose datagrams do not say the term of its last entry is never chosen.
  NodeId leader_candidate(NodeId own, Term own_last_term, LogIndex own_held) const;

  // Applies one message's term and the leader named by its status header ("l" is
  // `sender_leader`) to the term and the election state, and counts votes. `own`: this node's
  // own message, whose agreement always counts here.
  std::optional<StateEvent> handle_rpc(Time now, NodeId sender, NodeId sender_leader,
                                       const rpc::Rpc& message, bool own = false);

 private:
  const LogContext* log_;
  leader::LeaderStatus leader_;
  config::Config config_;
  NodeTable nodes_;
  NodeSet missing_;
  NodeSet missing_voters_;
  NodeSet missing_zeb_;
  Term term_;
};

}  // namespace tarvo::state::cluster
