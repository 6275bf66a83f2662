#pragma once
// How long a write waits for its commit answer in a healthy cluster: from the moment the leader
// appends it until the leader has applied it, over many seeds.

#include <cstddef>
#include <cstdint>

#include "tarvo/testing/clock.hpp"

namespace tarvo::state::sim {

struct CommitLatency {
  std::size_t writes = 0;  // answered as committed
  std::size_t failed = 0;  // answered as failed, or never answered
  Millis median{0};
  Millis worst{0};
};

// Seeds first_seed .. first_seed + count - 1 of `voters` voters without faults, a write every
// second for a minute.
CommitLatency measure_commit_latency(std::size_t voters, bool quorum, std::uint64_t first_seed,
                                     std::size_t count);

}  // namespace tarvo::state::sim
