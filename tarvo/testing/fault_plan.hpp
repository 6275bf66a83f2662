#pragma once
// What goes wrong in a simulated run, and when: message loss, partitions that heal, nodes that
// fall silent, databases that fail. A plan is fixed before the run starts; the nodes a fault hits
// may depend on the run itself ("the node leading when the fault begins"), so they are picked at
// the step the fault begins, from the plan's own random stream.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarvo/base.hpp"
#include "tarvo/nodeset.hpp"
#include "tarvo/testing/clock.hpp"
#include "tarvo/testing/random.hpp"
#include "tarvo/state/time.hpp"

namespace tarvo::state::sim {

// The nodes a fault hits, picked when it begins.
struct Pick {
  // Whether the node leading at that moment is among them (when a node leads).
  enum class Leader { Maybe, Yes, No };

  NodeSet nodes;           // these,
  Leader leader;           // the leader or not,
  std::size_t others = 0;  // and this many further voters drawn at random

  static Pick these(NodeSet nodes) { return {std::move(nodes), Leader::Maybe, 0}; }
  static Pick the_leader(std::size_t others = 0) { return {{}, Leader::Yes, others}; }
  static Pick followers(std::size_t count) { return {{}, Leader::No, count}; }
  static Pick any(std::size_t count) { return {{}, Leader::Maybe, count}; }
};

struct Fault {
  enum class Kind {
    Loss,            // every datagram between two different nodes is lost with chance `loss`
    Partition,       // the picked nodes and the rest cannot reach each other
    Silence,         // the picked nodes stop: no ticks, nothing received, nothing sent
    DatabaseFailure,  // the health check of every node reports the picked nodes' databases down
    Deafness          // the picked nodes receive nothing from the others; what they send arrives
  };

  Kind kind;
  Time start;
  std::optional<Time> end;        // nothing: for good
  bool until_new_leader = false;  // ends early, once a node leads in a newer term than at start
  Pick pick;                      // unused for Loss
  double loss = 0;

  static Fault message_loss(Time start, std::optional<Time> end, double loss) {
    return {Kind::Loss, start, end, false, {}, loss};
  }
  static Fault partition(Time start, Time end, Pick side) {
    return {Kind::Partition, start, end, false, std::move(side), 0};
  }
  static Fault silence(Time start, std::optional<Time> end, Pick nodes) {
    return {Kind::Silence, start, end, false, std::move(nodes), 0};
  }
  static Fault database_failure(Time start, std::optional<Time> end, Pick nodes) {
    return {Kind::DatabaseFailure, start, end, false, std::move(nodes), 0};
  }
  static Fault deafness(Time start, Time end, Pick nodes) {
    return {Kind::Deafness, start, end, false, std::move(nodes), 0};
  }
  // The same fault, ending early once a node leads in a newer term than when it began.
  Fault until_elected() && {
    until_new_leader = true;
    return std::move(*this);
  }
};

// Who leads at a step: the live node that leads in the highest term, or 0.
struct Leadership {
  NodeId leader;
  Term term;
};

class FaultPlan {
 public:
  FaultPlan() = default;
  // `random` picks the nodes of the faults as they begin.
  FaultPlan(std::vector<Fault> faults, Random random);

  // Begins the faults due at `now`, picking their nodes among `voters`, and ends the faults that
  // are over. Called once per step, before anything is delivered.
  void update(Time now, const Leadership& leading, const NodeSet& voters);

  // The state of the current step.
  double loss() const { return loss_; }
  bool connected(NodeId a, NodeId b) const;
  bool silent(NodeId node) const { return silent_.contains(node); }
  bool deaf(NodeId node) const { return deaf_.contains(node); }
  const NodeSet& silent_nodes() const { return silent_; }
  const NodeSet& failed_databases() const { return failed_databases_; }

  // When the last fault ended; nothing while one is still to begin or to end. A fault that lasts
  // for good (a crashed node) counts as over when it begins: the cluster must live with it.
  std::optional<Time> quiet_since() const;

  // One line per fault with what it hit, times counted from `origin`, for failure messages.
  std::string describe(Time origin) const;

 private:
  enum class Phase { Pending, Active, Over };
  struct Entry {
    Fault fault;
    Phase phase = Phase::Pending;
    NodeSet nodes;  // picked when it began
    Term start_term;
    Time ended;
  };

  NodeSet pick(const Pick& pick, const Leadership& leading, const NodeSet& voters);
  void recompute();

  std::vector<Entry> entries_;
  Random random_{0, 0};
  double loss_ = 0;
  std::vector<NodeSet> cut_off_;  // the isolated side of each active partition
  NodeSet silent_;
  NodeSet failed_databases_;
  NodeSet deaf_;
};

// Which faults random_faults draws from.
struct FaultMix {
  bool loss = true;
  bool partitions = true;
  bool silences = true;
  bool database_failures = true;
  bool leader = true;  // faults may hit the node leading when they begin
};

// One to four faults between `from` and `from` + `span`, for a cluster of `voters` voters: loss
// bursts of 5% to 40%, partitions of up to half of the voters, single nodes that stop for a while
// or for good, and failing databases. Every fault but a crash ends within the span, and crashes
// stay below a majority of the voters, so that a leader can always be elected afterwards.
std::vector<Fault> random_faults(Random& random, std::size_t voters, Time from, Millis span,
                                 const FaultMix& mix = {});

}  // namespace tarvo::state::sim
