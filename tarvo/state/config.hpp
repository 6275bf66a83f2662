#pragma once
// The protocol settings of a cluster, shared by every node through the cluster log.
//
// Forms, all in key order:
//   record (configuration section `cluster` and JSON): a map of the kebab-case keys below, every
//     key optional, unknown and repeated keys refused; or a sequence of values in key order
//     whose absent trailing values take their defaults. Durations are duration texts ("3s").
//   JSON writer: all eleven keys.
//   binary: durations as length-prefixed texts, counts in 8 bytes, booleans in 1 byte.
//   debug: Config { node_timeout: 3s, ... }.

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <tuple>

#include "core/binary.hpp"
#include "core/duration.hpp"
#include "core/fields.hpp"
#include "core/json.hpp"
#include "core/tree.hpp"
#include "tarvo/base.hpp"

namespace tarvo::state::config {

constexpr core::Duration default_node_timeout() {
  return core::Duration::seconds(3);
}
constexpr core::Duration default_pre_voting_timeout() {
  return core::Duration::seconds(4);
}
constexpr core::Duration default_replication_retry_interval() {
  return core::Duration::seconds(2);
}

// The binary form of a duration setting: its duration text, so that any span travels exactly.
struct DurationText {
  static void encode(core::binary::Writer& w, core::Duration d);
  static std::expected<core::Duration, core::binary::DecodeError> decode(core::binary::Reader& r,
                                                                          std::string_view name);
};

// A value-initialised Config holds the defaults. The fields are in key order, and each key is
// its field's name in kebab case (node_timeout is node-timeout).
struct Config {
  core::Duration node_timeout = default_node_timeout();
  core::Duration pre_voting_timeout = default_pre_voting_timeout();
  core::Duration leader_voting_timeout = core::Duration::seconds(30);
  core::Duration heartbeat_interval = core::Duration::seconds(1);
  std::uint64_t replication_factor = 0;
  bool quorum_replication = false;
  core::Duration replication_retry_interval = default_replication_retry_interval();
  bool autoremove_enabled = false;
  std::uint64_t autoremove_minimum = 5;
  core::Duration remove_interval = core::Duration::seconds(30);
  core::Duration set_leader_timeout = core::Duration::seconds(30);

  static constexpr Config defaults() { return Config{}; }

  // The period of the transport's clock tick: the heartbeat interval in whole milliseconds,
  // halved, remainder dropped. Nothing when that is zero (a heartbeat interval under 2 ms) or
  // does not fit in 64 bits of milliseconds; the cluster task refuses to start then.
  std::optional<core::Duration> tick_period() const;

  bool operator==(const Config&) const = default;

  static constexpr core::fields::Forms kForms{"struct Config", core::tree::Unknown::Refuse,
                                              core::fields::Absent::KeepDefault};
  static constexpr auto fields() {
    using core::field;
    return std::tuple{
        field<DurationText>("node_timeout", "node-timeout", &Config::node_timeout),
        field<DurationText>("pre_voting_timeout", "pre-voting-timeout",
                            &Config::pre_voting_timeout),
        field<DurationText>("leader_voting_timeout", "leader-voting-timeout",
                            &Config::leader_voting_timeout),
        field<DurationText>("heartbeat_interval", "heartbeat-interval",
                            &Config::heartbeat_interval),
        field("replication_factor", "replication-factor", &Config::replication_factor),
        field("quorum_replication", "quorum-replication", &Config::quorum_replication),
        field<DurationText>("replication_retry_interval", "replication-retry-interval",
                            &Config::replication_retry_interval),
        field("autoremove_enabled", "autoremove-enabled", &Config::autoremove_enabled),
        field("autoremove_minimum", "autoremove-minimum", &Config::autoremove_minimum),
        field<DurationText>("remove_interval", "remove-interval", &Config::remove_interval),
        field<DurationText>("set_leader_timeout", "set-leader-timeout",
                            &Config::set_leader_timeout),
    };
  }
};

// Refuses the settings with which no leader can be elected or kept: a heartbeat interval that
// gives no clock tick (under 2 ms, or a tick beyond the timer's range), a node timeout not above
// the longest silence between two heartbeats of a node, and a zero leader voting timeout or
// replication retry interval. Every other value is accepted. The error names the first such key
// (its path), the value and the bound. `running_tick`, the clock tick of a node already running
// (from the settings it started with), bounds the node timeout too: these settings take effect
// on it at that tick.
std::expected<void, core::tree::Error> check(const Config& config,
                                             std::optional<core::Duration> running_tick = {});

}  // namespace tarvo::state::config

template <>
struct fmt::formatter<tarvo::state::config::Config> : tarvo::DebugOnly {
  fmt::format_context::iterator format(const tarvo::state::config::Config& config,
                                       fmt::format_context& ctx) const;
};
