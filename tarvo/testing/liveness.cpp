/*
 * Measures how fast a cluster agrees on one leader and commits a fresh write after its last fault,
 * over many seeds. liveness_setup turns a case into a fault plan. run_liveness steps until the
 * plan reports quiet, then watches the agreed leader and the commit answers until both are seen or
 * the horizon passes. measure_liveness runs consecutive seeds and shifts first-election times to
 * count from the leader's stop. It then collects medians, worsts, and the seeds that were late,
 * uncommitted, or slower than settle_goal.
 */
#include "tarvo/testing/liveness.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tarvo::state::sim {

namespace {

constexpr Millis kFaultAt{5000};
constexpr Millis kCutOff{40'000};

Millis millis(core::Duration d) {
  return Millis{static_cast<Millis::rep>(d.as_millis())};
}

}  // namespace

std::string LivenessCase::name() const {
  return fmt::format("{}/{} voters/{:.0f}% loss{}",
                     fault == Fault::FirstElection ? "first-election" : "leader-cut-off", voters,
                     loss * 100, lossy_probes ? "/lossy probes" : "");
}

std::vector<LivenessCase> liveness_cases() {
  std::vector<LivenessCase> cases;
  // Three voter counts, each with three first-election and two cut-off loss rates: 15 cases.
  for (std::size_t voters : {3, 5, 7}) {
    for (double loss : {0.05, 0.10, 0.30})
      cases.push_back({LivenessCase::Fault::FirstElection, voters, loss});
    for (double loss : {0.05, 0.20})
      cases.push_back({LivenessCase::Fault::LeaderCutOff, voters, loss});
  }
  return cases;
}

// With leader-voting 3 s, node 1 s and pre-voting 1 s, this gives 3 + 2 + 1 = 6 s.
Millis settle_bound(const config::Config& config) {
  return millis(config.leader_voting_timeout) + 2 * millis(config.node_timeout) +
         millis(config.pre_voting_timeout);
}

Millis settle_goal(const config::Config& config) {
  return millis(config.node_timeout) + millis(config.pre_voting_timeout) + Millis{2000};
}

SimSetup liveness_setup(const LivenessCase& c, std::uint64_t seed) {
  SimSetup setup;
  setup.voters = c.voters;
  setup.seed = seed;
  setup.write_every = Millis{1000};
  setup.lossy_probes = c.lossy_probes;
  const Time at = Simulation::kStart + kFaultAt;
  switch (c.fault) {
    case LivenessCase::Fault::FirstElection:
      setup.faults = {
          Fault::silence(at, std::nullopt, Pick::the_leader()),
          Fault::message_loss(at, at + settle_bound(setup.config), c.loss).until_elected(),
      };
      break;
    case LivenessCase::Fault::LeaderCutOff:
      // The largest minority, the leader among it.
      setup.faults = {
          Fault::partition(at, at + kCutOff, Pick::the_leader((c.voters - 1) / 2 - 1)),
          Fault::message_loss(at, at + kCutOff, c.loss),
      };
      break;
  }
  return setup;
}

LivenessRun run_liveness(Simulation& sim, Millis horizon) {
  // quiet_since stays empty until the plan's last fault is over.
  while (!sim.plan().quiet_since())
    sim.step();
  const Time quiet = *sim.plan().quiet_since();
  LivenessRun run{.settled = std::nullopt, .committed = std::nullopt, .violations = 0};
  // Writes keep being answered after a fault; only one appended after its end counts.
  std::size_t answers_seen = 0;
  // Stamps settled the first time all voters agree. It scans only the answers added since its last
  // call, keeping the first successful one for a write pushed at or after `quiet`. It reports done
  // once settled and committed, or once settled when no writes are made.
  const auto look = [&](const Simulation& s) {
    if (!run.settled && s.agreed_leader() != NodeId{})
      run.settled = std::chrono::duration_cast<Millis>(s.now() - quiet);
    const auto& answers = s.answers();
    for (; answers_seen < answers.size() && !run.committed; ++answers_seen) {
      const CommitAnswer& answer = answers[answers_seen];
      if (answer.success && answer.pushed >= quiet)
        run.committed = std::chrono::duration_cast<Millis>(answer.answered - quiet);
    }
    return run.settled && (run.committed || s.setup().write_every.count() == 0);
  };
  // The state at `quiet` may already meet the goal, so it is checked before running further.
  if (!look(sim))
    sim.run_until(look, quiet + horizon);
  run.violations = sim.checker().breaking(sim.setup().config.quorum_replication);
  return run;
}

LivenessResult measure_liveness(const LivenessCase& c, std::uint64_t first_seed,
                                std::size_t count) {
  LivenessResult result;
  std::vector<Millis> times;
  std::vector<Millis> commits;
  for (std::uint64_t seed = first_seed; seed < first_seed + count; ++seed) {
    Simulation sim(liveness_setup(c, seed));
    const auto run = run_liveness(sim, settle_bound(sim.setup().config));
    ++result.runs;
    result.runs_with_violations += run.violations > 0 ? 1 : 0;
    // The first election's loss ends with the election: its time counts from the leader's stop.
    const Millis since_fault =
        c.fault == LivenessCase::Fault::FirstElection
            ? std::chrono::duration_cast<Millis>(*sim.plan().quiet_since() - Simulation::kStart -
                                                 kFaultAt)
            : Millis{0};
    if (run.settled)
      times.push_back(since_fault + *run.settled);
    else
      result.late.push_back(seed);
    if (run.committed)
      commits.push_back(since_fault + *run.committed);
    else
      result.uncommitted.push_back(seed);
    const Millis goal = settle_goal(sim.setup().config);
    // A seed is slow when either time exceeds the goal; seeds that never settled are listed as
    // late instead.
    if ((run.settled && since_fault + *run.settled > goal) ||
        (run.committed && since_fault + *run.committed > goal))
      result.slow.push_back(seed);
  }
  // Leaves median and worst at zero when no seed produced a time.
  const auto spread = [](std::vector<Millis>& sorted, Millis& median, Millis& worst) {
    if (sorted.empty())
      return;
    std::ranges::sort(sorted);
    worst = sorted.back();
    median = sorted[sorted.size() / 2];
  };
  result.settled = times.size();
  spread(times, result.median, result.worst);
  result.committed = commits.size();
  spread(commits, result.commit_median, result.commit_worst);
  return result;
}

}  // namespace tarvo::state::sim
