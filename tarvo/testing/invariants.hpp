#pragma once
// The safety properties every simulated run must keep, checked as the run goes:
//
//   one leader per term     no two nodes act as leader (are their own leader_id) in one term,
//                           over the whole run;
//   terms never fall        on any node;
//   applied never falls     on any node;
//   applied entries agree   every node that applies index i applies the same term and payload;
//   held entries agree      once index i is applied anywhere, every node that holds an entry at
//                           i holds that same entry (a node that is behind may still hold an old
//                           leader's entry there until the next leader overwrites it: a finding,
//                           not a broken property, where the other properties hold);
//   applied entries held    the apply pass never reaches an entry the buffer does not hold;
//   leader append-only      a node leading a term never loses or replaces its own last entry;
//   log matching            entries of one index and term have the same payload and previous
//                           term everywhere, and each held entry's previous term is the term of
//                           the entry held before it (so equal entries have equal logs below);
//   leader completeness     every leader of a term after the one in which a write's commit
//                           answer went out holds the write's entry.
//
// And the cluster task's rules, on the core every node runs:
//
//   one member per address  no two members of a node's map share an IP address;
//   maps agree              every node that has applied index i has the same map there (a
//                           joining node, whose map comes from the leader when its AddNode
//                           committed, is compared once it applied an entry itself, and a
//                           node that applied its own removal keeps itself in its map);
//   hello answers           the leader's answer to a hello names the members of the map
//                           applied at its applied index, and itself as the leader;
//   changes end             a leader change ends (a new leader, or its expiry) within twice
//                           set-leader-timeout and a tick of its acceptance or the last fault;
//   writes answered         after the faults heal, every accepted write is answered (committed
//                           or failed) within the run's answer bound (Simulation).
//
// A node's held entries change only when it stores an AppendEntry or appends a write, so only
// those indexes are compared, and every node is compared once at an index when it is first
// applied somewhere. A node is looked at only in the steps in which it handled a delivery.

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "tarvo/base.hpp"
#include "tarvo/rpc.hpp"
#include "tarvo/state/node.hpp"
#include "tarvo/state/time.hpp"
#include "tarvo/testing/clock.hpp"
#include "tarvo/testing/sim_node.hpp"

namespace tarvo::state::sim {

struct Violation {
  enum class Kind {
    TwoLeaders,
    TermFell,
    AppliedFell,
    AppliedDiverged,
    HeldDiverged,
    Unheld,
    LeaderOverwrote,
    LogMismatch,
    CommittedLost,
    SharedIp,
    MapDiverged,
    HelloMap,
    ChangeOutlived,
    WriteUnanswered,
    TwoLeadersByChange,
  };

  Kind kind;
  Time at;
  NodeId node;
  std::string text;
};

std::string_view kind_text(Violation::Kind kind);

// A node that is behind may still hold entries of an old leader at indexes that the others
// have applied differently; its next leader overwrites them before it applies anything there.
// Without quorum replication a leader cut off from the others commits on its own copy, and
// what it applied then may be lost: its applied entries differ from the others' (and so may the
// maps they built, and the hello answers naming them), later leaders lack them, and its log,
// overwritten below what it compacted, no longer matches. A SetLeader entry it committed that way
// makes its target lead the entry's term, which the others may have elected another leader for. Every other
// kind of violation breaks a property of the log.
constexpr bool breaks_a_property(Violation::Kind kind, bool quorum_replication) {
  using enum Violation::Kind;
  if (kind == HeldDiverged)
    return false;
  return quorum_replication ||
         (kind != AppliedDiverged && kind != CommittedLost && kind != LogMismatch &&
          kind != MapDiverged && kind != HelloMap && kind != TwoLeadersByChange);
}

class InvariantChecker {
 public:
  // After `node` handled one delivery of `batch`, with what it produced.
  void delivered(Time now, const node::NodeState& node, std::span<const rpc::Message> batch,
                 const SimNode::Delivery& delivery);
  // After `node` appended a write at `index`.
  void pushed(Time now, const node::NodeState& node, LogIndex index);
  // After `node`, in `term`, answered a write as committed: its entry is `log`.
  void committed(NodeId node, Term term, const log_buffer::Log& log);
  // After a step, for every node that handled a delivery in it (nothing else changes a node).
  void observe(Time now, const node::NodeState& node);
  // The same moment, for the core's part: its map, its leader change and its hello answer.
  // `quiet`: when the last fault ended, if it did.
  void observe_core(Time now, const SimNode& node, std::optional<Time> quiet);
  // After an accepted write was still unanswered `waited` after it was appended or the faults
  // healed, whichever was later, beyond the run's bound.
  void unanswered(Time now, NodeId node, LogIndex index, Millis waited);
  // Then, over every node, stopped ones included: compares the entries first applied in this
  // step with what every node holds at their indexes.
  void finish_step(Time now, std::span<const SimNode> nodes);

  const std::vector<Violation>& violations() const { return violations_; }
  // How many of them break a property of the log (see breaks_a_property).
  std::size_t breaking(bool quorum_replication) const;
  // Who led each term, as seen so far: the first node seen leading it.
  const std::map<Term, NodeId>& leaders() const { return leaders_; }
  // The longest leader change that ended so far, from its acceptance to its end.
  Millis longest_change() const { return longest_change_; }

 private:
  struct Applied {
    log_buffer::Log log;
    NodeId node;  // the first node that applied it
  };
  struct Seen {
    Term term;
    LogIndex applied;
  };

  struct Commit {
    log_buffer::Log log;
    NodeId node;
    Term term;  // of the node that answered
  };
  struct Leading {
    LogIndex last;           // its last entry when last seen leading
    Term last_term;          // and that entry's term
    std::size_t checked = 0;  // the commits it has been compared with
  };

  void compare_held(Time now, const node::NodeState& node, LogIndex index);
  void check_matching(Time now, const node::NodeState& node, LogIndex index);
  void check_leader(Time now, const node::NodeState& node);
  void check_change(Time now, const SimNode& node, std::optional<Time> quiet);
  // Records a violation once per kind, node and subject (an index or a term).
  void report(Violation::Kind kind, Time now, NodeId node, std::uint64_t subject, std::string text);

  std::map<Term, NodeId> leaders_;
  std::map<LogIndex, Applied> applied_;
  std::vector<LogIndex> newly_applied_;  // in this step
  std::map<NodeId, Seen> seen_;
  std::vector<Commit> commits_;
  std::map<std::pair<NodeId, Term>, Leading> leading_;
  // (index, term) -> the first entry seen with them
  std::map<std::pair<LogIndex, Term>, log_buffer::Log> entries_;
  // The members of the map applied at each index: id, address, role and ports.
  using MapView = std::vector<std::tuple<NodeId, core::IpAddress, NodeRole, std::optional<std::uint16_t>>>;
  std::map<LogIndex, std::pair<MapView, NodeId>> maps_;
  std::map<NodeId, LogIndex> started_at_;  // each node's applied index when first seen
  std::map<NodeId, LogIndex> maps_looked_at_;  // the applied index its map was last checked at
  struct Change {
    LogIndex index;
    Term term;
    Time since;  // first seen
  };
  std::map<NodeId, Change> changes_;  // the leader change each node has in progress
  std::set<std::pair<NodeId, Term>> led_by_change_;  // targets of applied SetLeader entries
  Millis longest_change_{0};
  std::vector<Violation> violations_;
  std::set<std::tuple<Violation::Kind, NodeId, std::uint64_t>> reported_;
};

}  // namespace tarvo::state::sim
