#include "tarvo/state/quorum.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace tarvo::state::quorum {
namespace {

// For each cluster size, the smallest count that passes each threshold (what a test of every
// count up to the size checks), so that an off-by-one in any of them shows in its row.
TEST(Quorum, EachThresholdByClusterSize) {
  struct Row {
    std::size_t size;
    std::size_t majority;         // votes that win
    std::size_t resign;           // missing voters that make the leader resign
    std::size_t removal_reports;  // reports that make a removal candidate
    std::size_t most_suspects;    // suspects a candidate may have and stay eligible
  };
  const Row rows[] = {
      {0, 1, 2, 1, 0}, {1, 1, 2, 1, 1}, {2, 2, 2, 1, 1}, {3, 2, 2, 1, 2},
      {4, 3, 3, 2, 2}, {5, 3, 3, 2, 3}, {6, 4, 4, 3, 3}, {7, 4, 4, 3, 4},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.size);
    for (std::size_t count = 0; count <= r.size + 2; ++count) {
      EXPECT_EQ(is_majority(count, r.size), count >= r.majority) << count;
      EXPECT_EQ(leader_lost_voters(count, r.size), count >= r.resign) << count;
      EXPECT_EQ(removal_reported(count, r.size), count >= r.removal_reports) << count;
      EXPECT_EQ(trusted_candidate(count, r.size), count <= r.most_suspects) << count;
    }
  }
}

TEST(Quorum, ReplicationCount) {
  struct Row {
    std::size_t voters;
    std::uint64_t factor;
    bool quorum;
    std::size_t count;
  };
  const Row rows[] = {
      {3, 0, false, 0},  // the default: the leader's own copy commits
      {3, 2, false, 2},  {3, 3, false, 3}, {3, 9, false, 3},  // capped at the voters
      {0, 2, false, 0},  {1, 0, true, 1},  {2, 0, true, 2},  {3, 0, true, 2},
      {4, 0, true, 3},   {5, 1, true, 3},  // quorum replication overrides the factor
      {0, 0, true, 1},
  };
  for (const Row& r : rows)
    EXPECT_EQ(replication_count(r.voters, r.factor, r.quorum), r.count)
        << r.voters << " voters, factor " << r.factor << ", quorum " << r.quorum;
}

TEST(Quorum, RemovalNeedsMoreMembersThanTheMinimumAndTwoAtLeast) {
  struct Row {
    std::size_t members;
    std::uint64_t minimum;
    bool allowed;
  };
  const Row rows[] = {{1, 0, false}, {2, 0, true}, {1, 1, false}, {2, 1, true},
                      {3, 3, false}, {4, 3, true}, {0, 0, false}};
  for (const Row& r : rows)
    EXPECT_EQ(removal_allowed(r.members, r.minimum), r.allowed)
        << r.members << " members, minimum " << r.minimum;
}

}  // namespace
}  // namespace tarvo::state::quorum
