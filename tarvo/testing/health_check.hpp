#pragma once
// The database health check of one simulated node, as the daemon runs it (tarvo/healthcheck.hpp):
// a pass every interval from a first one at the node's own phase, each probing the database of
// every voter (the listeners have none) and reporting the failed ones, whose set replaces the
// node's report before. During an election due passes pause by the daemon's own rule
// (tarvo/healthcheck_pause.hpp), fed with the node's election results as the cluster task
// publishes them.
//
// A probe is a connection and a query within the probe limit (3 s), made once more when the
// first got no answer: it fails when the probed database failed, when the probed node is
// stopped or cut off from the prober (either way), or, with lossy probes, when at the bus's loss
// rate both connections lose both tries of their handshake (at once and after the one-second
// retransmission timeout), each its request or its answer; a datagram lost later in the exchange
// only costs a short retransmission. A node's probe of its own
// database crosses no link and fails only with its database. The report goes out when the pass
// runs.

#include <optional>
#include <span>

#include "tarvo/base.hpp"
#include "tarvo/healthcheck_pause.hpp"
#include "tarvo/nodeset.hpp"
#include "tarvo/state/cluster.hpp"
#include "tarvo/testing/clock.hpp"
#include "tarvo/testing/fault_plan.hpp"
#include "tarvo/testing/random.hpp"
#include "tarvo/state/time.hpp"

namespace tarvo::state::sim {

class SimHealthCheck {
 public:
  // `lossy_probes`: probes suffer the bus's loss, as on a network that loses packets;
  // otherwise only the faults that stop a database or cut a link fail them.
  SimHealthCheck(NodeId node, Time first_pass, Millis interval, bool lossy_probes)
      : node_(node), due_(first_pass), interval_(interval), lossy_probes_(lossy_probes) {}

  // The election results of one delivery of the node, in order.
  void saw(Time now, std::span<const cluster::StateEvent> events);
  // At every step the node runs: the report of the pass that runs at `now`, if one falls due and
  // the pause lets it run, or a pass the pause skipped runs now. Draws the lost probes from
  // `random`.
  std::optional<NodeSet> pass(Time now, const NodeSet& voters, const FaultPlan& plan,
                              Random& random);

 private:
  bool probe(NodeId target, const FaultPlan& plan, Random& random) const;

  NodeId node_;
  Time due_;
  Millis interval_;
  bool lossy_probes_;
  healthcheck::ElectionPause pause_;
  std::optional<Time> skipped_runs_;  // when the pass the pause skipped runs
};

}  // namespace tarvo::state::sim
