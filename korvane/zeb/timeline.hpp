#pragma once
// Timeline histories: the switches from timeline to timeline that a server's WAL descends
// through, as its history files in pg_wal list them. Two servers that each promoted onto the
// same timeline number without seeing the other's history hold different histories under the
// same file name; the rewind compares only the numbers and finds nothing to do.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::zeb {

// One line of a history file: WAL of `timeline` up to `end` (exclusive), then the next one.
struct TimelineSwitch {
  std::uint32_t timeline = 0;
  std::uint64_t end = 0;  // LSN
  bool operator==(const TimelineSwitch&) const = default;
};

// The file name of a timeline's history in pg_wal: "0000000A.history" for timeline 10.
std::string timeline_history_file(std::uint32_t timeline);
// The newest timeline among the history files that `names` lists (other names are skipped);
// none when there is none.
std::optional<std::uint32_t> newest_history(const std::vector<std::string>& names);

// The lines "<timeline>\t<X/Y>\t<reason>" of a history file; blank lines and lines starting
// with '#' are skipped. Nothing when a line does not read so.
std::optional<std::vector<TimelineSwitch>> parse_timeline_history(std::string_view text);

// Whether a standby's own history file for the leader's current timeline (`local`) tells another
// history than the leader's file of the same name (`leader`): then the standby's WAL on that
// timeline is not the leader's, and only a new copy of the leader's data lets it follow. The
// reasons may differ; the switches decide. A file that cannot be read decides nothing (false).
bool timeline_forked(std::string_view local, std::string_view leader);

}  // namespace korvane::zeb
