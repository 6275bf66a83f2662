// Settings that check() refuses, run in the simulation: each stops the cluster, while a value
// just past its bound keeps it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "tarvo/state/config.hpp"
#include "tarvo/testing/simulation.hpp"

namespace tarvo::state::sim {
namespace {

constexpr Millis kRun{60'000};

struct Outcome {
  std::uint64_t highest_term = 0;
  bool agreed = false;  // every running voter reports the same running leader at the end
};

// Three voters for a minute, a write every second; with `stop_leader`, the leader stops for good
// five seconds in.
Outcome run(const config::Config& config, bool stop_leader, std::uint64_t seed) {
  SimSetup setup;
  setup.seed = seed;
  setup.config = config;
  setup.write_every = Millis{1000};
  if (stop_leader)
    setup.faults = {
        Fault::silence(Simulation::kStart + Millis{5000}, std::nullopt, Pick::the_leader())};
  Simulation sim(setup);
  sim.run_for(kRun);
  Outcome outcome;
  for (const auto& node : sim.nodes())
    outcome.highest_term = std::max<std::uint64_t>(outcome.highest_term, node.state().term().value);
  outcome.agreed = sim.agreed_leader() != NodeId{0};
  return outcome;
}

TEST(RefusedSettings, WouldHaveStoppedTheCluster) {
  const auto ms = [](std::uint64_t v) { return core::Duration::millis(v); };
  // A fast clock, so that a tick of the simulation (half the heartbeat) is a whole number of its
  // 10 ms steps.
  const auto fast = [&](std::uint64_t heartbeat, std::uint64_t node_timeout) {
    config::Config config;
    config.heartbeat_interval = ms(heartbeat);
    config.node_timeout = ms(node_timeout);
    return config;
  };
  struct Case {
    const char* name;
    config::Config config;
    bool stop_leader;
    bool refused;
  };
  config::Config no_vote_time = fast(200, 600);
  no_vote_time.leader_voting_timeout = core::Duration();
  config::Config short_vote = fast(200, 600);
  short_vote.leader_voting_timeout = ms(20);
  const Case cases[] = {
      // Every member misses the leader at the end of each heartbeat interval, and the leader
      // misses them: a new election every few hundred milliseconds.
      {"node timeout = heartbeat 200ms", fast(200, 200), false, true},
      {"node timeout 300ms, heartbeat 200ms", fast(200, 300), false, false},
      // 201 ms passes only on the third tick of 100 ms: 250 ms is above the heartbeat interval
      // but not above the silence.
      {"node timeout 250ms, heartbeat 201ms", fast(201, 250), false, true},
      {"node timeout 400ms, heartbeat 201ms", fast(201, 400), false, false},
      // The stopped leader is never replaced: each vote ends in the step that opens it.
      {"leader voting timeout 0s", no_vote_time, true, true},
      {"leader voting timeout 20ms", short_vote, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!config::check(c.config).has_value(), c.refused) << c.name;
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
      const Outcome outcome = run(c.config, c.stop_leader, seed);
      const std::string name = fmt::format("{}, seed {}", c.name, seed);
      if (c.refused) {
        // At least one election every two seconds, without end.
        EXPECT_GE(outcome.highest_term, kRun / Millis{2000}) << name;
      } else {
        EXPECT_TRUE(outcome.agreed) << name;
        EXPECT_LE(outcome.highest_term, c.stop_leader ? 5u : 0u) << name;
      }
      if (c.stop_leader && c.refused) {
        EXPECT_FALSE(outcome.agreed) << name;
      }
    }
  }
}

}  // namespace
}  // namespace tarvo::state::sim
