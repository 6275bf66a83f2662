#pragma once
// Every count the protocol compares against the size of the cluster, in one place: who wins a
// vote, when a leader gives up, how many copies commit an entry, when the members may remove a
// node and when they trust a candidate. Sizes are the number of voters (V) or of members of the
// node table (n).

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace tarvo::state::quorum {

// More than half of the voters: wins a leader vote and completes a pre-vote round.
constexpr bool is_majority(std::size_t count, std::size_t voters) {
  return count > voters / 2;
}

// A leader resigns when it misses more than max(V / 2, 1) voters: never over a single missing
// voter, so two voters keep their leader when one of them goes.
constexpr bool leader_lost_voters(std::size_t missing, std::size_t voters) {
  return missing > std::max<std::size_t>(voters / 2, 1);
}

// How many voters must hold an entry for it to commit: a majority with `quorum-replication`,
// otherwise `replication-factor` capped at V. 0 asks for no copy at all, so the leader's own
// last entry is the commit point.
constexpr std::size_t replication_count(std::size_t voters, std::uint64_t replication_factor,
                                        bool quorum_replication) {
  if (quorum_replication)
    return voters / 2 + 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(replication_factor, voters));
}

// Automatic removal runs only in a cluster of more than max(`autoremove-minimum`, 1) members.
constexpr bool removal_allowed(std::size_t members, std::uint64_t autoremove_minimum) {
  return members > std::max<std::uint64_t>(autoremove_minimum, 1);
}

// The reports of a node missing or failed that make it a removal candidate: max(n / 2, 1).
constexpr bool removal_reported(std::size_t reports, std::size_t members) {
  return reports >= std::max<std::size_t>(members / 2, 1);
}

// A candidate stays eligible while those who suspect it (it reports them, or they report it)
// leave at least n / 2 members. `suspects` may name nodes outside the table.
constexpr bool trusted_candidate(std::size_t suspects, std::size_t members) {
  return suspects + members / 2 <= members;
}

}  // namespace tarvo::state::quorum
