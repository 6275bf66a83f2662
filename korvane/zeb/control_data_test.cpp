#include "korvane/zeb/control_data.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvane::zeb {
namespace {

// The lines of the real program's output that matter, among others around them.
std::string controldata(std::string_view state, std::string_view timeline) {
  return "pg_control version number:            1300\n"
         "Database cluster state:               " +
         std::string(state) +
         "\n"
         "Latest checkpoint location:           0/5000060\n"
         "Latest checkpoint's TimeLineID:       " +
         std::string(timeline) +
         "\n"
         "Latest checkpoint's PrevTimeLineID:   1\n"
         "Min recovery ending loc's timeline:   0\n";
}

TEST(ControlData, ADataDirectoryLastPrimaryOnTheLeadersTimelineForkedFromIt) {
  constexpr std::optional<std::uint32_t> kNoHistory;
  struct Case {
    const char* what;
    std::string output;
    std::optional<std::uint32_t> newest_history;
    std::uint32_t leader_timeline;
    std::optional<std::uint32_t> timeline;  // of the checkpoint
    bool forked;
  };
  const Case cases[] = {
      // Two standbys of a dead leader both promoted onto timeline 2.
      {"primary ended on the leader's timeline", controldata("in production", "2"), 2, 2, 2, true},
      {"primary stopped cleanly on it", controldata("shut down", "2"), 2, 2, 2, true},
      // Killed while it promoted: the history file is there, the checkpoint not yet.
      {"primary ended before its first checkpoint on it", controldata("in production", "1"), 2, 2,
       1, true},
      // The old primary that the leader's promotion left behind: a rewind's case.
      {"old primary of an earlier timeline", controldata("in production", "1"), kNoHistory, 2, 1,
       false},
      {"old primary that promoted earlier", controldata("shut down", "2"), 2, 3, 2, false},
      {"primary of a later timeline", controldata("shut down", "3"), 3, 2, 3, false},
      {"later timeline before its checkpoint", controldata("in production", "2"), 3, 2, 2, false},
      {"standby on the leader's timeline", controldata("shut down in recovery", "2"), 2, 2, 2,
       false},
      {"standby running on it", controldata("in archive recovery", "2"), 2, 2, 2, false},
      {"timeline not a number", controldata("in production", "2x"), 2, 2, std::nullopt, false},
      {"timeline empty", controldata("in production", ""), 2, 2, std::nullopt, false},
      {"no timeline line", "Database cluster state:               in production\n", 1, 1,
       std::nullopt, false},
      {"a label that only starts alike",
       "Database cluster state:   in production\n"
       "Latest checkpoint's TimeLineIDs:   1\n",
       kNoHistory, 1, std::nullopt, false},
      {"no output", "", kNoHistory, 1, std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkpoint_timeline(c.output), c.timeline) << c.what;
    EXPECT_EQ(forked_on_leader_timeline(c.output, c.newest_history, c.leader_timeline), c.forked)
        << c.what;
  }
}

}  // namespace
}  // namespace korvane::zeb
