#pragma once
// Cluster-log entries.
//
// Log forms: debug only; JSON {"index":4,"term":1,"prev-log-term":1,"payload":{"LR":1}}, read
// with every key required, unknown keys skipped, or from an array of the four values. An entry
// has no binary form of its own: it travels as the fields of an AppendEntry.

#include <fmt/format.h>

#include <expected>
#include <optional>

#include "core/json.hpp"
#include "core/tree.hpp"
#include "tarvo/base.hpp"
#include "tarvo/logs.hpp"

namespace tarvo::state::log_buffer {

// One cluster-log entry.
struct Log {
  LogIndex index{};      // counted from 1
  Term term{};           // the term in which the leader appended it
  Term prev_log_term{};  // the term of the entry before it; 0 when there is none
  logs::ClusterLog payload;

  bool operator==(const Log&) const = default;
};

}  // namespace tarvo::state::log_buffer

template <>
struct fmt::formatter<tarvo::state::log_buffer::Log> : tarvo::DebugOnly {
  fmt::format_context::iterator format(const tarvo::state::log_buffer::Log& log,
                                       fmt::format_context& ctx) const;
};

template <>
struct core::tree::Read<tarvo::state::log_buffer::Log> {
  static std::expected<tarvo::state::log_buffer::Log, Error> from(const Node& node);
};

template <>
struct core::json::Write<tarvo::state::log_buffer::Log> {
  static void to(Writer& w, const tarvo::state::log_buffer::Log& log);
};
