/*
 * Runs `count` seeded simulations of `voters` voters. Each takes a write every second for 60 s,
 * then no writes for 5 s so that late answers still arrive, and the commit times of all successful
 * answers are pooled. Failed answers and writes left unanswered both count as failed. The median
 * is the middle element of the sorted times, the upper middle for an even count, and with no
 * successful write the median and worst stay 0.
 */
#include "tarvo/testing/commit_latency.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include "tarvo/testing/simulation.hpp"

namespace tarvo::state::sim {

CommitLatency measure_commit_latency(std::size_t voters, bool quorum, std::uint64_t first_seed,
                                     std::size_t count) {
  constexpr Millis kWrites{60'000};
  CommitLatency result;
  std::vector<Millis> times;
  for (std::uint64_t seed = first_seed; seed < first_seed + count; ++seed) {
    SimSetup setup;
    setup.voters = voters;
    setup.seed = seed;
    setup.config.quorum_replication = quorum;
    setup.write_every = Millis{1000};
    Simulation sim(setup);
    sim.run_for(kWrites);
    sim.set_writes(Millis{0});
    sim.run_for(Millis{5000});  // the last writes are answered
    result.failed += sim.unanswered();
    for (const CommitAnswer& answer : sim.answers()) {
      if (answer.success)
        times.push_back(std::chrono::duration_cast<Millis>(answer.answered - answer.pushed));
      else
        ++result.failed;
    }
  }
  result.writes = times.size();
  if (!times.empty()) {
    std::ranges::sort(times);
    result.median = times[times.size() / 2];
    result.worst = times.back();
  }
  return result;
}

}  // namespace tarvo::state::sim
