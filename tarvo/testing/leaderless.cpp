/*
 * Measures, per seed, how long a simulated cluster goes without a majority-backed leader during a
 * 30 s fault, and what deposed each leader it had. leaderless_setup turns a case into a fault
 * plan. run_leaderless steps to the fault's start, then after every step compares majority_leader
 * with the leader of the step before. Suspicions gathers causes for that leader, and a cause is
 * tallied when the leader changes; if no leader holds at the fault's end, it waits up to
 * settle_bound for one. measure_leaderless repeats this over consecutive seeds and aggregates the
 * results.
 */
#include "tarvo/testing/leaderless.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "tarvo/state/quorum.hpp"
#include "tarvo/testing/liveness.hpp"

namespace tarvo::state::sim {

namespace {

// The fault starts 5 s after Simulation::kStart and lasts 30 s; leaderless_setup and
// run_leaderless each derive the window from these, so both see the same span.
constexpr Millis kFaultAt{5000};
constexpr Millis kFaultFor{30'000};

Millis millis(core::Duration d) {
  return Millis{static_cast<Millis::rep>(d.as_millis())};
}

// The running voter that leads with a majority of the voters reporting it, in the highest term;
// 0 when there is none.
NodeId majority_leader(const Simulation& sim) {
  const NodeSet& voters = sim.members().voters;
  NodeId found{};
  Term found_term{};
  for (NodeId id : voters) {
    const auto& state = sim.node(id).state();
    // Skips stopped or non-leading voters, and, once a candidate is found, any leader in the same
    // or a lower term, so a stale leader in an older term loses to the newer one.
    if (!sim.running(id) || !state.leads() || (found != NodeId{} && state.term() <= found_term))
      continue;
    // Counts running voters whose state names `id` as leader, the candidate itself included when
    // it names itself. The majority is taken of all voters, stopped ones too, and listeners never
    // count.
    const auto following = std::ranges::count_if(voters, [&](NodeId v) {
      return sim.running(v) && sim.node(v).state().leader_id() == id;
    });
    if (quorum::is_majority(static_cast<std::size_t>(following), voters.size())) {
      found = id;
      found_term = state.term();
    }
  }
  return found;
}

// When each cause of a deposition last held for the current leader.
struct Suspicions {
  // Each field holds the last time its cause was seen during the current leader's tenure; empty
  // when never seen.
  std::optional<Time> resigning;
  std::optional<Time> health_mark;
  std::optional<Time> silence;

  // Called after each step while a leader exists: stamps `now` on each cause that currently holds,
  // from the leader's own missing-voter count and from every other running voter's view of it.
  void look(const Simulation& sim, NodeId leader) {
    const Time now = sim.now();
    const NodeSet& voters = sim.members().voters;
    const auto& own = sim.node(leader).state().cluster();
    if (quorum::leader_lost_voters(own.missing_voters().size(), voters.size()))
      resigning = now;
    for (NodeId v : voters) {
      if (v == leader || !sim.running(v))
        continue;
      const auto& view = sim.node(v).state().cluster();
      if (view.missing_zeb().contains(leader))
        health_mark = now;
      if (view.missing().contains(leader))
        silence = now;
    }
  }

  // Attributes one deposition to the first recent cause in the order resigning, health mark,
  // silence. With a 2 s window, silence seen 0.5 s ago and a health mark 3 s ago, the deposition
  // counts as a lost heartbeat.
  void count(Time now, Millis window, Depositions& into) const {
    const auto recent = [&](const std::optional<Time>& t) { return t && now - *t <= window; };
    if (recent(resigning))
      ++into.resigned;
    else if (recent(health_mark))
      ++into.health_marks;
    else if (recent(silence))
      ++into.lost_heartbeats;
    else
      ++into.other;
  }
};

}  // namespace

Depositions& Depositions::operator+=(const Depositions& more) {
  resigned += more.resigned;
  health_marks += more.health_marks;
  lost_heartbeats += more.lost_heartbeats;
  other += more.other;
  return *this;
}

std::string LeaderlessCase::name() const {
  if (fault == Fault::DeafLeader)
    return fmt::format("deaf-leader/{} voters", voters);
  return fmt::format("loss/{} voters/{:.0f}%", voters, loss * 100);
}

// For 3 and 5 voters: loss at 10% and 30%, then a deaf leader, six cases in all.
std::vector<LeaderlessCase> leaderless_cases() {
  std::vector<LeaderlessCase> cases;
  for (std::size_t voters : {3, 5}) {
    for (double loss : {0.10, 0.30})
      cases.push_back({LeaderlessCase::Fault::Loss, voters, loss});
    cases.push_back({LeaderlessCase::Fault::DeafLeader, voters});
  }
  return cases;
}

SimSetup leaderless_setup(const LeaderlessCase& c, std::uint64_t seed) {
  SimSetup setup;
  setup.voters = c.voters;
  setup.seed = seed;
  setup.write_every = Millis{1000};
  setup.lossy_probes = true;
  const Time start = Simulation::kStart + kFaultAt;
  const Time end = start + kFaultFor;
  switch (c.fault) {
    case LeaderlessCase::Fault::Loss:
      setup.faults = {Fault::message_loss(start, end, c.loss)};
      break;
    case LeaderlessCase::Fault::DeafLeader:
      setup.faults = {Fault::deafness(start, end, Pick::the_leader())};
      break;
  }
  return setup;
}

LeaderlessRun run_leaderless(Simulation& sim) {
  const Time start = Simulation::kStart + kFaultAt;
  const Time end = start + kFaultFor;
  const auto& config = sim.setup().config;
  // Causes count only if seen within one pre-voting timeout before the deposition.
  const Millis window = millis(config.pre_voting_timeout);
  LeaderlessRun run{.leaderless = Millis{0}, .settled = std::nullopt, .depositions = {},
                    .violations = 0};
  // Steps to the fault's start first, so only time within the fault is counted.
  while (sim.now() < start)
    sim.step();
  NodeId leader = majority_leader(sim);
  Suspicions suspicions;
  while (sim.now() < end) {
    const Time before = sim.now();
    sim.step();
    // Inspects the state after the step against the leader held before it, so the causes that end
    // its tenure are recorded before the change is seen.
    if (leader != NodeId{})
      suspicions.look(sim, leader);
    const NodeId now_leading = majority_leader(sim);
    // The whole step counts as leaderless when no majority leader holds after it: a step from
    // 10.000 s to 10.050 s adds 50 ms.
    if (now_leading == NodeId{})
      run.leaderless += std::chrono::duration_cast<Millis>(sim.now() - before);
    // A leader replaced directly by another counts as a deposition too; a leader appearing after a
    // leaderless spell does not.
    if (leader != NodeId{} && now_leading != leader)
      suspicions.count(sim.now(), window, run.depositions);
    // Causes seen for one leader must not be charged to the next.
    if (now_leading != leader)
      suspicions = {};
    leader = now_leading;
  }
  // A leader held at the fault's end settles at 0; otherwise waits until end + settle_bound,
  // leaving `settled` empty if none comes.
  if (leader != NodeId{}) {
    run.settled = Millis{0};
  } else {
    const bool done = sim.run_until(
        [](const Simulation& s) { return majority_leader(s) != NodeId{}; },
        end + settle_bound(config));
    if (done)
      run.settled = std::chrono::duration_cast<Millis>(sim.now() - end);
  }
  run.violations = sim.checker().breaking(config.quorum_replication);
  return run;
}

LeaderlessResult measure_leaderless(const LeaderlessCase& c, std::uint64_t first_seed,
                                    std::size_t count) {
  LeaderlessResult result;
  std::vector<Millis> times;
  for (std::uint64_t seed = first_seed; seed < first_seed + count; ++seed) {
    Simulation sim(leaderless_setup(c, seed));
    const auto run = run_leaderless(sim);
    ++result.runs;
    result.runs_with_violations += run.violations > 0 ? 1 : 0;
    result.depositions += run.depositions;
    if (!run.settled)
      result.unsettled.push_back(seed);
    // The first seed always sets worst; ties keep the earlier seed.
    if (times.empty() || run.leaderless > result.worst) {
      result.worst = run.leaderless;
      result.worst_seed = seed;
    }
    times.push_back(run.leaderless);
  }
  if (!times.empty()) {
    std::ranges::sort(times);
    // The upper middle for even counts: four times give index 2, the third smallest.
    result.median = times[times.size() / 2];
  }
  return result;
}

}  // namespace tarvo::state::sim
