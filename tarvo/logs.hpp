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
#include <type_traits>
#include <utility>
#include <variant>

#include "core/binary.hpp"
#include "core/ip.hpp"
#include "core/json.hpp"
#include "core/tree.hpp"
#include "tarvo/base.hpp"
#include "tarvo/node.hpp"
#include "tarvo/state/config.hpp"

namespace tarvo::logs {

class ClusterLog {
 public:
  // A node joins the cluster with this identifier, role and address.
  struct AddNode {
    NodeId id{};
    NodeRole role{};
    core::IpAddress ip{};
    bool operator==(const AddNode&) const = default;
  };
  // The node's database is ready and serves on these ports.
  struct ZebReady {
    NodeId id{};
    std::uint16_t db_port{};
    std::uint16_t api_port{};
    bool operator==(const ZebReady&) const = default;
  };
  // The node's database is down.
  struct ZebDown {
    NodeId id{};
    bool operator==(const ZebDown&) const = default;
  };
  // The node leaves the cluster.
  struct RemoveNode {
    NodeId id{};
    bool operator==(const RemoveNode&) const = default;
  };
  // New protocol settings for the whole cluster.
  struct UpdateConfiguration {
    state::config::Config config{};
    bool operator==(const UpdateConfiguration&) const = default;
  };
  // Leadership is to move to this node in this term.
  struct SetLeader {
    NodeId id{};
    Term term{};
    bool operator==(const SetLeader&) const = default;
  };
  // This leader has finished taking over.
  struct LeaderReady {
    NodeId id{};
    bool operator==(const LeaderReady&) const = default;
  };

  // The alternative's index is its binary variant index.
  using Variant = std::variant<AddNode, ZebReady, ZebDown, RemoveNode, UpdateConfiguration,
                               SetLeader, LeaderReady>;

  template <class V>
  requires std::is_constructible_v<Variant, V&&> &&
      (!std::is_same_v<std::remove_cvref_t<V>, ClusterLog>)constexpr ClusterLog(V&& v)
      : variant_(std::forward<V>(v)) {}  // implicit: a variant is a ClusterLog

  const Variant& variant() const { return variant_; }
  std::size_t index() const { return variant_.index(); }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&variant_);
  }
  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit(std::forward<F>(f), variant_);
  }

  bool operator==(const ClusterLog&) const = default;

 private:
  Variant variant_;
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
