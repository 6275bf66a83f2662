#pragma once
// How fast a cluster settles on one leader after its last fault, over many seeds.
//
// Each case starts from a healthy cluster led by node 1 and hits it once, five seconds in:
//
//   first election   the leader stops for good; datagrams between the others are lost at the
//                    case's rate until one of them is elected (at most for the bound below);
//   leader cut off   the leader and a minority of the voters are cut off from the rest for 40 s,
//                    under the case's loss rate.
//
// From the moment the fault is over, every running voter must report the same running leader
// within leader-voting-timeout + 2 x node-timeout + pre-voting-timeout, and a write submitted
// after it (the leading node appends one every second throughout) must be answered as committed
// within the same bound. The measured times count from the leader's stop in the first election
// (whose loss ends with the election) and from the heal when the leader was cut off; their goal
// is node-timeout + pre-voting-timeout + 2 s (settle_goal).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarvo/state/config.hpp"
#include "tarvo/testing/clock.hpp"
#include "tarvo/testing/simulation.hpp"

namespace tarvo::state::sim {

struct LivenessCase {
  enum class Fault { FirstElection, LeaderCutOff };

  Fault fault;
  std::size_t voters;
  double loss;
  // Whether the health check's probes suffer the loss too. The cases measure elections under
  // lost protocol datagrams, so by default the probes fail only with a stopped or cut-off node:
  // lossy probes mark live databases failed now and then, and an election in which a voter
  // trusts only itself waits for that voter's next health check pass.
  bool lossy_probes = false;

  std::string name() const;  // "first-election/5 voters/10% loss", "... loss/lossy probes"
};

// The cases the measurement table covers.
std::vector<LivenessCase> liveness_cases();

// The settling bound of `config`: leader-voting-timeout + 2 x node-timeout + pre-voting-timeout.
Millis settle_bound(const config::Config& config);
// What every case must stay within: node-timeout + pre-voting-timeout + 2 s.
Millis settle_goal(const config::Config& config);

// One run of a case, stopped once it settled or `horizon` after the fault ended.
struct LivenessRun {
  std::optional<Millis> settled;    // after the end of the fault
  std::optional<Millis> committed;  // the first write appended after it, answered as committed
  std::size_t violations;           // violations that break a property, seen meanwhile
};

SimSetup liveness_setup(const LivenessCase& c, std::uint64_t seed);
LivenessRun run_liveness(Simulation& sim, Millis horizon);

struct LivenessResult {
  std::size_t runs = 0;
  std::size_t settled = 0;  // within the bound
  Millis worst{0};          // the slowest of those
  Millis median{0};
  std::vector<std::uint64_t> late;  // seeds that did not settle within the bound
  std::vector<std::uint64_t> slow;  // seeds that settled or committed beyond settle_goal
  std::size_t runs_with_violations = 0;
  // The first write after the fault, committed within the bound: how many, and how fast.
  std::size_t committed = 0;
  Millis commit_worst{0};
  Millis commit_median{0};
  std::vector<std::uint64_t> uncommitted;

  double share() const { return runs == 0 ? 0 : static_cast<double>(settled) / runs; }
};

// Runs seeds first_seed .. first_seed + count - 1 of the case.
LivenessResult measure_liveness(const LivenessCase& c, std::uint64_t first_seed, std::size_t count);

}  // namespace tarvo::state::sim
