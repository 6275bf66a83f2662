/*
 * Sets up and measures the liveness experiments. Each case either silences the first elected
 * leader or cuts it off with a minority, five seconds in, under message loss. It then times how
 * long after the faults end every running voter agrees on a running leader. liveness_setup turns a
 * case and seed into a simulation setup, run_liveness drives one simulation, and measure_liveness
 * repeats it over consecutive seeds.
 */
#include "tarvo/state/testing/liveness.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tarvo::state::sim {

namespace {

// Faults begin 5 s after the simulation's start; a cut-off lasts 40 s.
constexpr Millis kFaultAt{5000};
constexpr Millis kCutOff{40'000};

Millis millis(core::Duration d) {
  return Millis{static_cast<Millis::rep>(d.as_millis())};
}

}  // namespace

std::string LivenessCase::name() const {
  return fmt::format("{}/{} voters/{:.0f}% loss",
                     fault == Fault::FirstElection ? "first-election" : "leader-cut-off", voters,
                     loss * 100);
}

std::vector<LivenessCase> liveness_cases() {
  std::vector<LivenessCase> cases;
  // Five cases per size, 15 in all: three loss rates for a first election and two for a cut-off.
  for (std::size_t voters : {3, 5, 7}) {
    for (double loss : {0.05, 0.10, 0.30})
      cases.push_back({LivenessCase::Fault::FirstElection, voters, loss});
    for (double loss : {0.05, 0.20})
      cases.push_back({LivenessCase::Fault::LeaderCutOff, voters, loss});
  }
  return cases;
}

// The longest recovery allowed: one leader vote timeout, two node timeouts and one pre-vote
// timeout. It also ends the lossy window of a first-election case.
Millis settle_bound(const config::Config& config) {
  return millis(config.leader_voting_timeout) + 2 * millis(config.node_timeout) +
         millis(config.pre_voting_timeout);
}

SimSetup liveness_setup(const LivenessCase& c, std::uint64_t seed) {
  SimSetup setup;
  setup.voters = c.voters;
  setup.seed = seed;
  const Time at = Simulation::kStart + kFaultAt;
  switch (c.fault) {
    case LivenessCase::Fault::FirstElection:
      setup.faults = {
          Fault::silence(at, std::nullopt, Pick::the_leader()),
          Fault::message_loss(at, at + settle_bound(setup.config), c.loss).until_elected(),
      };
      break;
    // Needs at least 3 voters: the pick's argument, (voters - 1) / 2 - 1, is 0 for 3 voters, 1 for
    // 5 and 2 for 7.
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
  // Steps until the plan reports a time after which no fault is active; settle times count from
  // that time.
  while (!sim.plan().quiet_since())
    sim.step();
  const Time quiet = *sim.plan().quiet_since();
  LivenessRun run{.settled = std::nullopt, .violations = 0};
  if (sim.agreed_leader() != NodeId{} ||
      sim.run_until([](const Simulation& s) { return s.agreed_leader() != NodeId{}; },
                    quiet + horizon))
    run.settled = std::chrono::duration_cast<Millis>(sim.now() - quiet);
  run.violations = sim.checker().violations().size();
  return run;
}

LivenessResult measure_liveness(const LivenessCase& c, std::uint64_t first_seed,
                                std::size_t count) {
  LivenessResult result;
  std::vector<Millis> times;
  for (std::uint64_t seed = first_seed; seed < first_seed + count; ++seed) {
    Simulation sim(liveness_setup(c, seed));
    const auto run = run_liveness(sim, settle_bound(sim.setup().config));
    ++result.runs;
    result.runs_with_violations += run.violations > 0 ? 1 : 0;
    if (run.settled)
      times.push_back(*run.settled);
    else
      result.late.push_back(seed);
  }
  result.settled = times.size();
  if (!times.empty()) {
    std::ranges::sort(times);
    result.worst = times.back();
    // The upper median for an even count: with 4 times it is index 2, the third smallest.
    result.median = times[times.size() / 2];
  }
  return result;
}

}  // namespace tarvo::state::sim
