#include "tarvo/state/config.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace tarvo::state::config {

std::optional<core::Duration> Config::tick_period() const {
  // Half of (secs * 1000 + ms) is exactly secs * 500 + ms / 2, because secs * 1000 is even.
  const std::uint64_t half_ms = heartbeat_interval.subsec_nanos() / 1'000'000 / 2;
  const std::uint64_t secs = heartbeat_interval.secs();
  if (secs > (std::numeric_limits<std::uint64_t>::max() - half_ms) / 500)
    return std::nullopt;
  const std::uint64_t period = secs * 500 + half_ms;
  if (period == 0)
    return std::nullopt;
  return core::Duration::millis(period);
}

namespace {

// The tick timer keeps its due points as steady-clock times in signed 64-bit nanoseconds; a
// period of half that range leaves the other half to the clock's own reading.
constexpr std::uint64_t kLongestTickMillis =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 2 / 1'000'000;

// Exact for spans below 584 years.
std::uint64_t nanos_of(core::Duration d) {
  return d.secs() * 1'000'000'000 + d.subsec_nanos();
}

std::unexpected<core::tree::Error> refused(std::string_view key, core::Duration value,
                                           std::string_view bound) {
  return std::unexpected(core::tree::Error::invalid_value(
                             fmt::format("duration `{}`", core::format_duration(value)), bound)
                             .within(key));
}

}  // namespace

std::expected<void, core::tree::Error> check(const Config& config,
                                             std::optional<core::Duration> running_tick) {
  const core::Duration heartbeat = config.heartbeat_interval;
  const auto tick = config.tick_period();
  if (!tick && heartbeat < core::Duration::millis(2))
    return refused("heartbeat-interval", heartbeat,
                   "at least 2ms, as the clock tick is half of it in whole milliseconds");
  if (!tick || tick->as_millis() > kLongestTickMillis) {
    const auto longest = core::Duration::nanos((2 * kLongestTickMillis + 1) * 1'000'000 + 999'999);
    return refused("heartbeat-interval", heartbeat,
                   fmt::format("at most {}, as the clock tick, half of it, must fit the tick timer",
                               core::format_duration(longest)));
  }
  // Without traffic, a node sends its heartbeat on the first tick at which heartbeat-interval
  // has passed since its last message: every member then hears nothing from it for this long,
  // and one whose node timeout is no longer counts it missing at the end of every interval. A
  // node that starts with these settings ticks at their own period; a running one keeps the tick
  // of the settings it started with.
  const auto silence_at = [&](core::Duration period) {
    const std::uint64_t tick_nanos = period.as_millis() * 1'000'000;
    return core::Duration::nanos((nanos_of(heartbeat) + tick_nanos - 1) / tick_nanos *
                                 tick_nanos);
  };
  const auto own = silence_at(*tick);
  const auto running = running_tick && !running_tick->is_zero() ? silence_at(*running_tick) : own;
  if (const auto silence = std::max(own, running); config.node_timeout <= silence)
    return refused("node-timeout", config.node_timeout,
                   silence == own
                       ? fmt::format("more than {}, the longest silence between two heartbeats "
                                     "of a node at heartbeat-interval {}",
                                     core::format_duration(silence),
                                     core::format_duration(heartbeat))
                       : fmt::format("more than {}, the longest silence between two heartbeats "
                                     "of a node at heartbeat-interval {} on the clock tick of "
                                     "{} that this node runs on",
                                     core::format_duration(silence),
                                     core::format_duration(heartbeat),
                                     core::format_duration(*running_tick)));
  // A pre-vote round of zero lifetime still succeeds: a step counts the agreements of its batch
  // and the node's own before it ends the round. A leader vote does not: the step that opens it
  // on a ballot ends it, and each node then starts over with a new round, term after term.
  if (config.leader_voting_timeout.is_zero())
    return refused("leader-voting-timeout", config.leader_voting_timeout,
                   "more than 0s, as a leader vote would end in the step that opens it, before "
                   "the other voters' ballots can arrive");
  if (config.replication_retry_interval.is_zero())
    return refused("replication-retry-interval", config.replication_retry_interval,
                   "more than 0s, as every step would send again each entry that a member lacks, "
                   "and the sender's own copy of the resend makes the next step");
  return {};
}

// The duration texts are short enough for the string's own buffer, so this allocates nothing
// for any realistic setting.
void DurationText::encode(core::binary::Writer& w, core::Duration d) {
  w.text(core::format_duration(d));
}

std::expected<core::Duration, core::binary::DecodeError> DurationText::decode(
    core::binary::Reader& r, std::string_view name) {
  auto text = CORE_TRY(r.text(name));
  auto d = core::parse_duration(text);
  if (!d) {
    return std::unexpected(core::binary::DecodeError(
        core::binary::DecodeError::Kind::BadValue,
        fmt::format("{} {:?} is not a duration: {}", name, text, d.error().text())));
  }
  return *d;
}

}  // namespace tarvo::state::config

using tarvo::state::config::Config;

fmt::format_context::iterator fmt::formatter<Config>::format(const Config& c,
                                                             fmt::format_context& ctx) const {
  return core::fields::format(ctx.out(), "Config", c);
}
