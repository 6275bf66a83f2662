#pragma once
// The payload of one cluster-log entry: what the entry changes; and the entry itself, Log.
//
// Forms:
//   text   add-zeb@3 10.0.0.3, zeb-ready@3, zeb-down@3, remove-node@3, update-configuration,
//          set-leader, leader-ready
//   debug  AddNode(NodeId(3), ZEB, 10.0.0.3), ZebReady { id: NodeId(3), db_port: 5432, ... }, ...
//   JSON   one key naming the variant: {"AL":[3,"zeb","10.0.0.3"]}, {"AN":{"id":3,"db":5432,
//          "api":3000}}, {"ZebDown":3}, {"RN":3}, {"UC":{...settings...}}, {"CL":[2,7]}, {"LR":1}
//   binary 4-byte variant index (the order of ClusterLog::Variant), then the fields in order
//
// Log forms: debug only; JSON {"index":4,"term":1,"prev-log-term":1,"payload":{"LR":1}}, read
// with every key required, unknown keys skipped, or from an array of the four values. An entry
// has no binary form of its own: it travels as the fields of an AppendEntry.

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <tuple>
#include <variant>

#include "core/binary.hpp"
#include "core/fields.hpp"
#include "core/ip.hpp"
#include "core/json.hpp"
#include "core/sum_type.hpp"
#include "core/tree.hpp"
#include "tarvo/base.hpp"
#include "tarvo/node.hpp"
#include "tarvo/state/config.hpp"

namespace tarvo::logs {

// What a cluster-log entry can change.
struct ClusterLogAlternatives {
  // A node joins the cluster with this identifier, role and address.
  struct AddNode {
    NodeId id{};
    NodeRole role{};
    core::IpAddress ip{};
    bool operator==(const AddNode&) const = default;
    static constexpr auto fields() {
      return std::tuple{core::field("id", &AddNode::id), core::field("role", &AddNode::role),
                        core::field("ip", &AddNode::ip)};
    }
  };
  // The node's database is ready and serves on these ports.
  struct ZebReady {
    NodeId id{};
    std::uint16_t db_port{};
    std::uint16_t api_port{};
    bool operator==(const ZebReady&) const = default;
    static constexpr auto fields() {
      return std::tuple{core::field("id", &ZebReady::id),
                        core::field("db_port", "db", &ZebReady::db_port),
                        core::field("api_port", "api", &ZebReady::api_port)};
    }
  };
  // The node's database is down.
  struct ZebDown {
    NodeId id{};
    bool operator==(const ZebDown&) const = default;
    static constexpr auto fields() { return std::tuple{core::field("id", &ZebDown::id)}; }
  };
  // The node leaves the cluster.
  struct RemoveNode {
    NodeId id{};
    bool operator==(const RemoveNode&) const = default;
    static constexpr auto fields() { return std::tuple{core::field("id", &RemoveNode::id)}; }
  };
  // New protocol settings for the whole cluster.
  struct UpdateConfiguration {
    state::config::Config config{};
    bool operator==(const UpdateConfiguration&) const = default;
    static constexpr auto fields() {
      return std::tuple{core::field("config", &UpdateConfiguration::config)};
    }
  };
  // Leadership is to move to this node in this term.
  struct SetLeader {
    NodeId id{};
    Term term{};
    bool operator==(const SetLeader&) const = default;
    static constexpr auto fields() {
      return std::tuple{core::field("id", &SetLeader::id), core::field("term", &SetLeader::term)};
    }
  };
  // This leader has finished taking over.
  struct LeaderReady {
    NodeId id{};
    bool operator==(const LeaderReady&) const = default;
    static constexpr auto fields() { return std::tuple{core::field("id", &LeaderReady::id)}; }
  };

  // The alternative's index is its binary variant index.
  using Variant = std::variant<AddNode, ZebReady, ZebDown, RemoveNode, UpdateConfiguration,
                               SetLeader, LeaderReady>;
};

class ClusterLog : public core::SumType<ClusterLog, ClusterLogAlternatives> {
 public:
  using SumType::SumType;
};

// One cluster-log entry.
struct Log {
  LogIndex index{};      // counted from 1
  Term term{};           // the term in which the leader appended it
  Term prev_log_term{};  // the term of the entry before it; 0 when there is none
  ClusterLog payload;

  bool operator==(const Log&) const = default;
};

}  // namespace tarvo::logs

template <>
struct fmt::formatter<tarvo::logs::ClusterLog> : tarvo::TextOrDebug {
  fmt::format_context::iterator format(const tarvo::logs::ClusterLog& log,
                                       fmt::format_context& ctx) const;
};

template <>
struct core::binary::Codec<tarvo::logs::ClusterLog> {
  static void encode(Writer& w, const tarvo::logs::ClusterLog& log);
  static std::expected<tarvo::logs::ClusterLog, DecodeError> decode(Reader& r);
};

template <>
struct core::tree::Read<tarvo::logs::ClusterLog> {
  static std::expected<tarvo::logs::ClusterLog, Error> from(const Node& node);
};

template <>
struct core::json::Write<tarvo::logs::ClusterLog> {
  static void to(Writer& w, const tarvo::logs::ClusterLog& log);
};

template <>
struct fmt::formatter<tarvo::logs::Log> : tarvo::DebugOnly {
  fmt::format_context::iterator format(const tarvo::logs::Log& log,
                                       fmt::format_context& ctx) const;
};

template <>
struct core::tree::Read<tarvo::logs::Log> {
  static std::expected<tarvo::logs::Log, Error> from(const Node& node);
};

template <>
struct core::json::Write<tarvo::logs::Log> {
  static void to(Writer& w, const tarvo::logs::Log& log);
};
