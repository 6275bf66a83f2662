/*
 * Checks history file names, parsing, the choice of the newest history and fork detection. The
 * fork cases come from a table, and each case names the situation it stands for in its failure
 * message.
 */
#include "korvane/zeb/timeline.hpp"

#include <gtest/gtest.h>

namespace korvane::zeb {
namespace {

TEST(TimelineHistory, FileNamesAndParsing) {
  EXPECT_EQ(timeline_history_file(2), "00000002.history");
  EXPECT_EQ(timeline_history_file(26), "0000001A.history");

  const auto parsed = parse_timeline_history(
      "1\t0/30AC0B8\tno recovery target specified\n"
      "\n"
      "# a comment\n"
      "2\t1F/FF000028\tbefore 2026-12-17 06:11:24+00\n");
  ASSERT_TRUE(parsed.has_value());
  // The reasons are dropped and the LSN halves combine: 1F/FF000028 becomes 0x1FFF000028.
  EXPECT_EQ(*parsed, (std::vector<TimelineSwitch>{{1, 0x30AC0B8}, {2, 0x1FFF000028}}));
  EXPECT_EQ(parse_timeline_history(""), std::vector<TimelineSwitch>{});

  // Segment names, a directory, a non-hexadecimal digit, a .partial suffix and a nine-digit name
  // are all skipped, so 0000000A (10) wins over 2 and 3.
  EXPECT_EQ(newest_history({"000000010000000000000003", "00000002.history", "0000000A.history",
                            "00000003.history", "archive_status", "0000000G.history",
                            "000000FF.history.partial", "000000010.history"}),
            10u);
  EXPECT_EQ(newest_history({"000000010000000000000003"}), std::nullopt);

  // Each of these is refused: a missing LSN, a non-numeric timeline, an LSN without a slash, an
  // empty low half, a non-hexadecimal digit, and a low half beyond 32 bits.
  for (const char* broken : {"1\n", "x\t0/1\treason\n", "1\t01\treason\n", "1\t0/\t\n",
                             "1\t0/1G\treason\n", "1\t1/100000000\treason\n"})
    EXPECT_FALSE(parse_timeline_history(broken).has_value()) << broken;
}

// Reasons may differ without a fork. A change in a switch point, an intermediate timeline or the
// number of switches is a fork, and an unreadable file never is.
TEST(TimelineHistory, AForkOnTheSameTimelineNumberIsTold) {
  struct Case {
    const char* what;
    const char* local;
    const char* leader;
    bool forked;
  };
  const Case cases[] = {
      {"the file streamed from the leader", "1\t0/3131380\tno recovery target specified\n",
       "1\t0/3131380\tno recovery target specified\n", false},
      {"same switches, other reasons", "1\t0/3131380\treason a\n", "1\t0/3131380\treason b\n",
       false},
      // Both promoted from timeline 1 onto 2, at different points.
      {"promoted at another point", "1\t0/30AC0B8\tno recovery target specified\n",
       "1\t0/3131380\tno recovery target specified\n", true},
      {"an earlier switch differs", "1\t0/3000000\tx\n2\t0/5000000\tx\n",
       "1\t0/3000100\tx\n2\t0/5000000\tx\n", true},
      {"the standby's descends through another timeline", "1\t0/3000000\tx\n3\t0/5000000\tx\n",
       "1\t0/3000000\tx\n2\t0/5000000\tx\n", true},
      {"a switch more", "1\t0/3000000\tx\n", "1\t0/3000000\tx\n2\t0/5000000\tx\n", true},
      {"an unreadable file decides nothing", "1\t0/3000000\tx\n", "garbage\n", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(timeline_forked(c.local, c.leader), c.forked) << c.what;
}

}  // namespace
}  // namespace korvane::zeb
