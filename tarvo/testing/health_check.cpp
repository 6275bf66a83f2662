#include "tarvo/testing/health_check.hpp"

namespace tarvo::state::sim {

void SimHealthCheck::saw(Time now, std::span<const cluster::StateEvent> events) {
  for (const auto& event : events) {
    if (event.get_if<cluster::StateEvent::StartElection>() != nullptr)
      pause_.election_started(now);
    else if (event.get_if<cluster::StateEvent::NewLeader>() != nullptr)
      pause_.leader_elected();
  }
}

std::optional<NodeSet> SimHealthCheck::pass(Time now, const NodeSet& voters,
                                            const FaultPlan& plan, Random& random) {
  const auto interval = core::Duration::millis(static_cast<std::uint64_t>(interval_.count()));
  if (due_ <= now) {
    // The daemon's ticks keep their schedule, the skipped ones included.
    while (due_ <= now)
      due_ += interval_;
    if (!pause_.pass_runs(now, interval)) {
      skipped_runs_ = pause_.skipped_pass_runs(now, interval);
      return std::nullopt;
    }
  } else if (!skipped_runs_ || now < *skipped_runs_ || !pause_.pass_runs(now, interval)) {
    return std::nullopt;
  }
  skipped_runs_.reset();
  pause_.pass_ran();

  NodeSet failed;
  for (NodeId target : voters)
    if (!probe(target, plan, random))
      failed.insert(target);
  return failed;
}

bool SimHealthCheck::probe(NodeId target, const FaultPlan& plan, Random& random) const {
  if (plan.failed_databases().contains(target))
    return false;
  if (target == node_)
    return true;
  // A connection needs both ways.
  if (plan.silent(target) || plan.deaf(target) || plan.deaf(node_) ||
      !plan.connected(node_, target))
    return false;
  if (!lossy_probes_)
    return true;
  // A connection's handshake has two tries within the probe's limit, at once and after the
  // retransmission timeout; each fails when its request or its answer is lost. A connection
  // that got no answer is made once more.
  const double try_fails = 1 - (1 - plan.loss()) * (1 - plan.loss());
  const double connection_fails = try_fails * try_fails;
  return !random.chance(connection_fails * connection_fails);
}

}  // namespace tarvo::state::sim
