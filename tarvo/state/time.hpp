#pragma once
// The protocol's clocks, taken to the millisecond. The state machine never reads a clock; every
// call that needs the time gets it as `now`.
//
// Timeouts run on a monotonic clock, which NTP and operators cannot step: a wall clock stepped
// back would hold every timeout off until it caught up again, and no node would time out, resign
// or start an election meanwhile. The wall clock only names moments in texts.

#include <chrono>
#include <cstdint>

#include "core/duration.hpp"

namespace tarvo::state {

// Monotonic time: what every timeout and deadline is counted in.
using Time = std::chrono::time_point<std::chrono::steady_clock, std::chrono::milliseconds>;
// Wall-clock time since the Unix epoch.
using WallTime = std::chrono::sys_time<std::chrono::milliseconds>;

// One reading of both clocks, taken together.
struct Now {
  Time time;
  WallTime wall;
};

// Whether `span` counted from `since` has passed at `now`: since + span is not later than now.
// Exact for spans with sub-millisecond parts; never overflows.
constexpr bool has_passed(Time since, core::Duration span, Time now) {
  if (now < since)
    return false;
  const auto elapsed = static_cast<std::uint64_t>((now - since).count());
  return span <= core::Duration::millis(elapsed);
}

}  // namespace tarvo::state
