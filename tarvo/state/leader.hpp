#pragma once
// A node's election state and its two vote tallies.
//
// An election has two stages. In a pre-vote round the nodes that consider the leader gone (or
// that the leader itself asks to replace it) collect agreement; once more than half of the voters
// agree, the round turns into a leader vote of the next term, in which the candidate that more
// than half of the voters name becomes the leader. When rounds start and how messages feed them
// is decided by the cluster state and the node's timers; this module keeps the state and counts.
//
// "Majority" is always more than voters / 2 (integer division): 1 of 1, 2 of 2 or 3, 3 of 4 or 5.
// The voter count is the caller's.

#include <cstddef>
#include <map>
#include <optional>
#include <variant>

#include "tarvo/base.hpp"
#include "tarvo/nodeset.hpp"
#include "tarvo/state/log_context.hpp"
#include "tarvo/state/time.hpp"

namespace tarvo::state::leader {

struct NoLeader {
  bool operator==(const NoLeader&) const = default;
};

// The leader that was known when a pre-vote round began.
struct PreviousLeader {
  Time last_heard;
  NodeId id;
  bool operator==(const PreviousLeader&) const = default;
};

struct PreVoting {
  NodeSet votes;  // who agreed in this round
  Time started;
  std::optional<PreviousLeader> previous;

  // Counts `id`'s answer: agreement adds it (once), refusal takes it back. True when more than
  // half of `voters` agree.
  bool vote(std::size_t voters, NodeId id, bool yes);

  bool operator==(const PreVoting&) const = default;
};

struct LeaderVoting {
  struct Outcome {
    bool won = false;
    NodeId candidate;
    bool operator==(const Outcome&) const = default;
  };

  std::map<NodeId, std::size_t> counts;  // candidate -> votes
  std::map<NodeId, NodeId> ballots;      // voter -> its current candidate
  Time started;
  // The voters seen asking for a pre-vote in this vote's term: they are not in this vote.
  NodeSet left{};

  // Records `voter`'s ballot; a voter that votes again moves its one vote to `candidate`.
  Outcome vote(std::size_t voters, NodeId voter, NodeId candidate);
  // The ballots are split so that no candidate can reach a majority of `voters`, even with the
  // votes of every voter not yet heard but those in `silent` (the voters not heard from for
  // node-timeout) and those that `left`, whose ballots are not waited for.
  bool undecidable(std::size_t voters, const NodeSet& silent) const;

  bool operator==(const LeaderVoting&) const = default;
};

struct Leader {
  Time since;  // last contact with the leader; on the leader itself, when it became leader
  NodeId id;
  bool operator==(const Leader&) const = default;
};

class LeaderStatus {
 public:
  using State = std::variant<NoLeader, PreVoting, LeaderVoting, Leader>;

  struct PreVoteStart {
    bool started = false;   // false: this node had already agreed in the running round
    bool majority = false;  // its agreement completed the round's majority
    bool operator==(const PreVoteStart&) const = default;
  };

  // Starts in NoLeader. `log` takes the records and the line that marks the start of every
  // leader vote ("leader resign! ..."); it must outlive this object.
  explicit LeaderStatus(const LogContext& log = LogContext::process()) : log_(&log) {}

  const State& state() const { return state_; }
  template <class S>
  const S* get_if() const {
    return std::get_if<S>(&state_);
  }
  LeaderVoting* leader_voting() { return std::get_if<LeaderVoting>(&state_); }

  // The known leader: Leader's id, during a pre-vote round the previous leader's id, else 0.
  // The node whose own id this is acts as the leader.
  NodeId leader_id() const;
  // When this node last had contact with the known leader; nothing when none is known.
  std::optional<Time> last_contact() const;

  // A leader learned from a status header or a won vote. Id 0 is refused with an error record.
  // During a pre-vote round of the same term (`newer` false) the round goes on and only records
  // the leader as its previous one.
  void set_leader(Time now, NodeId id, bool newer);
  // Leader {now, id}; any running round is dropped.
  void elect(Time now, NodeId id);
  // A fresh leader vote started at `now`.
  void start_leader_voting(Time now);
  // Contact with the known leader at `now`; nothing without a known leader.
  void heard_from_leader(Time now);
  // A newer term began with a message that names no leader: what this state knew of the older
  // term does not hold in it. The known leader led an older term, so Leader becomes NoLeader and
  // a pre-vote round runs on without its previous leader; a leader vote keeps its deadline but
  // drops the ballots cast in the older term.
  void forget_older_term();
  // Ends a pre-vote round that ran out of time: back to its previous leader with that leader's
  // last contact unchanged, or to NoLeader.
  void abandon_pre_voting();

  // The pre-vote round to count in: with `restart` always a new round without a previous leader;
  // otherwise the running round, or a new one from Leader or NoLeader. Nothing during a leader
  // vote. The pointer is valid until the next change of state.
  PreVoting* pre_voting(Time now, bool restart);
  // Counts one pre-vote request or answer. Agreement from the known leader itself turns the state
  // into a leader vote without counting. True when the state has turned into a leader vote (the
  // caller raises the term); the announcement line goes to the log context then.
  bool pre_vote(Time now, std::size_t voters, NodeId sender, bool yes, bool newer);
  // This node's own agreement once it decides that the leader is gone. During a leader vote it
  // restarts the pre-vote round.
  PreVoteStart ensure_pre_voted(Time now, std::size_t voters, NodeId own);

  bool operator==(const LeaderStatus& other) const { return state_ == other.state_; }

 private:
  State state_;
  const LogContext* log_;
};

}  // namespace tarvo::state::leader
