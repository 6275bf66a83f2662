// A simulated election in a cluster of 5 to 100 voters: the leader of a settled cluster stops, and the run
// goes on until every other voter reports the same new leader (or for leader-voting-timeout +
// 2 x node-timeout + pre-voting-timeout, when the vote does not settle). Reports the host time
// per election, and as counters the simulated time it took and the share of seeds that settled.
//
// The harness lives in the test tree, outside the tarvo library; CMake compiles it in.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "tarvo/testing/liveness.hpp"
#include "tarvo/testing/simulation.hpp"

namespace {

using namespace tarvo::state::sim;

void BM_Election(benchmark::State& state) {
  const auto voters = static_cast<std::size_t>(state.range(0));
  std::uint64_t seed = 0;
  double settled = 0;
  double simulated_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    SimSetup setup;
    setup.voters = voters;
    setup.seed = ++seed;
    setup.faults = {
        Fault::silence(Simulation::kStart + Millis{5000}, std::nullopt, Pick::the_leader())};
    Simulation sim(setup);
    sim.run_for(Millis{5000});  // the cluster settles under its founder
    state.ResumeTiming();
    const auto run = run_liveness(sim, settle_bound(setup.config));
    if (run.settled) {
      settled += 1;
      simulated_ms += static_cast<double>(run.settled->count());
    }
    benchmark::DoNotOptimize(run);
  }
  state.counters["settled"] = benchmark::Counter(settled / static_cast<double>(seed));
  state.counters["simulated_ms"] = benchmark::Counter(settled > 0 ? simulated_ms / settled : 0);
}
BENCHMARK(BM_Election)->Arg(5)->Arg(10)->Arg(25)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
