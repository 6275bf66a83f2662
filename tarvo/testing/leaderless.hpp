#pragma once
// How long a cluster goes without a leader while a fault lasts, and what deposed its leaders.
//
// Each case starts from a healthy cluster led by node 1 and hits it for 30 s, five seconds in:
//
//   loss         every datagram between two nodes is lost at the case's rate, and the health
//                check's probes suffer the same loss; every node keeps running;
//   deaf leader  the leader receives nothing from the others, while what it sends still arrives
//                (its probes and the probes of it fail: a connection needs both ways).
//
// A step is leaderless when no running voter leads with a majority of the voters (itself among
// them) reporting it as their leader. Every time the leader of such a majority loses it, the
// deposition is put down to the first of these that held within the pre-voting timeout before:
// the leader found a majority of voters missing and resigned; a voter's health check reported the
// leader's database failed; a voter had not heard from the leader for node-timeout; or none of
// these (a vote that a voter joined on another node's word).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tarvo/testing/clock.hpp"
#include "tarvo/testing/simulation.hpp"

namespace tarvo::state::sim {

struct LeaderlessCase {
  enum class Fault { Loss, DeafLeader };

  Fault fault;
  std::size_t voters;
  double loss = 0;  // for Loss

  std::string name() const;  // "loss/3 voters/30%", "deaf-leader/5 voters"
};

// The cases of the table.
std::vector<LeaderlessCase> leaderless_cases();

struct Depositions {
  std::size_t resigned = 0;
  std::size_t health_marks = 0;
  std::size_t lost_heartbeats = 0;
  std::size_t other = 0;

  std::size_t total() const { return resigned + health_marks + lost_heartbeats + other; }
  Depositions& operator+=(const Depositions& more);
};

struct LeaderlessRun {
  Millis leaderless{0};  // within the fault's 30 s
  // From the end of the fault until a leader of a majority, when there was none then; nothing
  // when none came within the settling bound.
  std::optional<Millis> settled;
  Depositions depositions;  // within the fault
  std::size_t violations;   // that break a property
};

SimSetup leaderless_setup(const LeaderlessCase& c, std::uint64_t seed);
LeaderlessRun run_leaderless(Simulation& sim);

struct LeaderlessResult {
  std::size_t runs = 0;
  Millis median{0};
  Millis worst{0};
  std::uint64_t worst_seed = 0;
  std::vector<std::uint64_t> unsettled;  // seeds without a leader within the bound after the fault
  std::size_t runs_with_violations = 0;
  Depositions depositions;  // over all runs
};

// Runs seeds first_seed .. first_seed + count - 1 of the case.
LeaderlessResult measure_leaderless(const LeaderlessCase& c, std::uint64_t first_seed,
                                    std::size_t count);

}  // namespace tarvo::state::sim
