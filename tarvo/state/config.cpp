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

}  // namespace tarvo::state::config

namespace {

using tarvo::state::config::Config;

constexpr std::string_view kKeys[] = {
    "node-timeout",       "pre-voting-timeout", "leader-voting-timeout",      "heartbeat-interval",
    "replication-factor", "quorum-replication", "replication-retry-interval", "autoremove-enabled",
    "autoremove-minimum", "remove-interval",    "set-leader-timeout",
};

std::expected<core::Duration, core::binary::DecodeError> decode_duration(core::binary::Reader& r,
                                                                         std::string_view what) {
  auto text = CORE_TRY(r.text(what));
  auto d = core::parse_duration(text);
  if (!d) {
    return std::unexpected(core::binary::DecodeError(
        core::binary::DecodeError::Kind::BadValue,
        fmt::format("{} {:?} is not a duration: {}", what, text, d.error().text())));
  }
  return *d;
}

}  // namespace

fmt::format_context::iterator fmt::formatter<Config>::format(const Config& c,
                                                             fmt::format_context& ctx) const {
  return fmt::format_to(
      ctx.out(),
      "Config {{ node_timeout: {:?}, pre_voting_timeout: {:?}, leader_voting_timeout: {:?}, "
      "heartbeat_interval: {:?}, replication_factor: {}, quorum_replication: {}, "
      "replication_retry_interval: {:?}, autoremove_enabled: {}, autoremove_minimum: {}, "
      "remove_interval: {:?}, set_leader_timeout: {:?} }}",
      c.node_timeout, c.pre_voting_timeout, c.leader_voting_timeout, c.heartbeat_interval,
      c.replication_factor, c.quorum_replication, c.replication_retry_interval,
      c.autoremove_enabled, c.autoremove_minimum, c.remove_interval, c.set_leader_timeout);
}

namespace core::binary {

// The duration texts are short enough for the string's own buffer, so this allocates nothing
// for any realistic setting.
void Codec<Config>::encode(Writer& w, const Config& c) {
  w.text(core::format_duration(c.node_timeout));
  w.text(core::format_duration(c.pre_voting_timeout));
  w.text(core::format_duration(c.leader_voting_timeout));
  w.text(core::format_duration(c.heartbeat_interval));
  w.u64(c.replication_factor);
  w.boolean(c.quorum_replication);
  w.text(core::format_duration(c.replication_retry_interval));
  w.boolean(c.autoremove_enabled);
  w.u64(c.autoremove_minimum);
  w.text(core::format_duration(c.remove_interval));
  w.text(core::format_duration(c.set_leader_timeout));
}

std::expected<Config, DecodeError> Codec<Config>::decode(Reader& r) {
  Config c;
  c.node_timeout = CORE_TRY(decode_duration(r, "node_timeout"));
  c.pre_voting_timeout = CORE_TRY(decode_duration(r, "pre_voting_timeout"));
  c.leader_voting_timeout = CORE_TRY(decode_duration(r, "leader_voting_timeout"));
  c.heartbeat_interval = CORE_TRY(decode_duration(r, "heartbeat_interval"));
  c.replication_factor = CORE_TRY(r.u64("replication_factor"));
  c.quorum_replication = CORE_TRY(r.boolean("quorum_replication"));
  c.replication_retry_interval = CORE_TRY(decode_duration(r, "replication_retry_interval"));
  c.autoremove_enabled = CORE_TRY(r.boolean("autoremove_enabled"));
  c.autoremove_minimum = CORE_TRY(r.u64("autoremove_minimum"));
  c.remove_interval = CORE_TRY(decode_duration(r, "remove_interval"));
  c.set_leader_timeout = CORE_TRY(decode_duration(r, "set_leader_timeout"));
  return c;
}

}  // namespace core::binary

namespace core::tree {

std::expected<Config, Error> Read<Config>::from(const Node& node) {
  auto r = CORE_TRY(Record::open(node, {"struct Config", kKeys, Unknown::Refuse}));
  const Config d;
  return Config{
      .node_timeout = CORE_TRY(r.optional(0, d.node_timeout)),
      .pre_voting_timeout = CORE_TRY(r.optional(1, d.pre_voting_timeout)),
      .leader_voting_timeout = CORE_TRY(r.optional(2, d.leader_voting_timeout)),
      .heartbeat_interval = CORE_TRY(r.optional(3, d.heartbeat_interval)),
      .replication_factor = CORE_TRY(r.optional(4, d.replication_factor)),
      .quorum_replication = CORE_TRY(r.optional(5, d.quorum_replication)),
      .replication_retry_interval = CORE_TRY(r.optional(6, d.replication_retry_interval)),
      .autoremove_enabled = CORE_TRY(r.optional(7, d.autoremove_enabled)),
      .autoremove_minimum = CORE_TRY(r.optional(8, d.autoremove_minimum)),
      .remove_interval = CORE_TRY(r.optional(9, d.remove_interval)),
      .set_leader_timeout = CORE_TRY(r.optional(10, d.set_leader_timeout)),
  };
}

}  // namespace core::tree

namespace core::json {

void Write<Config>::to(Writer& w, const Config& c) {
  w.begin_object();
  w.field(kKeys[0], c.node_timeout);
  w.field(kKeys[1], c.pre_voting_timeout);
  w.field(kKeys[2], c.leader_voting_timeout);
  w.field(kKeys[3], c.heartbeat_interval);
  w.field(kKeys[4], c.replication_factor);
  w.field(kKeys[5], c.quorum_replication);
  w.field(kKeys[6], c.replication_retry_interval);
  w.field(kKeys[7], c.autoremove_enabled);
  w.field(kKeys[8], c.autoremove_minimum);
  w.field(kKeys[9], c.remove_interval);
  w.field(kKeys[10], c.set_leader_timeout);
  w.end_object();
}

}  // namespace core::json
