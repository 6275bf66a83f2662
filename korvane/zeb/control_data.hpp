#pragma once
// What zeb_controldata prints about a data directory, read from its lines ("Label:   value"):
// the cluster state that the last run left and the timeline of the latest checkpoint.

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvane::zeb {

// Whether the output's "Database cluster state" is a primary's: "in production" (running, or
// ended without a clean stop) or "shut down" (a standby's reads "shut down in recovery").
bool primary_state(std::string_view controldata);

// The value of "Latest checkpoint's TimeLineID", or nothing when no such line reads as a
// number.
std::optional<std::uint32_t> checkpoint_timeline(std::string_view controldata);

// Whether data whose control data reads so, and whose newest timeline history file in pg_wal is
// that of `newest_history` (none: timeline 1 only), forked from a leader now on
// `leader_timeline`: it was last a primary on that very timeline, its latest timeline being the
// newer of its checkpoint's and its newest history's (a server that dies while it promotes has
// its history file, not yet a checkpoint on the new timeline). A leader always promotes its
// server onto a new timeline, so another server that was primary on it promoted onto the same
// number without seeing the leader's history; both may even hold the same history file, and a
// rewind, which compares the numbers only, finds nothing to do.
bool forked_on_leader_timeline(std::string_view controldata,
                               std::optional<std::uint32_t> newest_history,
                               std::uint32_t leader_timeline);

}  // namespace korvane::zeb
