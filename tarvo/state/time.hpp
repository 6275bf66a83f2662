#pragma once
// The protocol's clock: wall-clock time since the Unix epoch, taken to the millisecond. The state
// machine never reads a clock; every call that needs the time gets it as `now`.

#include <chrono>
#include <cstdint>

#include "core/duration.hpp"

namespace tarvo::state {

using Time = std::chrono::sys_time<std::chrono::milliseconds>;

// Whether `span` counted from `since` has passed at `now`: since + span is not later than now.
// Exact for spans with sub-millisecond parts; never overflows.
constexpr bool has_passed(Time since, core::Duration span, Time now) {
  if (now < since)
    return false;
  const auto elapsed = static_cast<std::uint64_t>((now - since).count());
  return span <= core::Duration::millis(elapsed);
}

}  // namespace tarvo::state
