#pragma once
// The node role, the node status record that heads every protocol datagram, and the member
// address record of the cluster map.
//
// Forms:
//   NodeRole     text "xel"/"zeb", debug "XEL"/"ZEB", JSON string (also read from {"zeb":null}),
//                binary 4-byte index
//   Node         debug only; JSON {"id":2,"ci":5,"ai":5,"mi":1,"l":1,"m":[],"mdb":[3]}, unknown
//                keys skipped; binary the five numbers in 8 bytes each, then the two sets
//   NodeAddress  text "zeb@3"; JSON {"id","ip","role","db-port","api-port","info"}, unknown keys
//                refused; binary id, ip, role, the two optional ports, info
// Both records are also read from an array of their values in field order.

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/binary.hpp"
#include "core/error.hpp"
#include "core/fields.hpp"
#include "core/ip.hpp"
#include "core/json.hpp"
#include "core/tree.hpp"
#include "tarvo/base.hpp"
#include "tarvo/nodeset.hpp"

namespace tarvo {

// The kind of a node. Used like an enumeration: NodeRole::ZEB, role == NodeRole::XEL,
// switch (role).
class NodeRole {
 public:
  enum Value : std::uint8_t { XEL = 0, ZEB = 1 };

  constexpr NodeRole() = default;
  constexpr NodeRole(Value value) : value_(value) {}  // implicit, like an enumerator
  constexpr operator Value() const { return value_; }
  explicit operator bool() const = delete;

  // Exactly "xel" or "zeb"; anything else, other letter case and blanks included, gives nothing.
  static std::optional<NodeRole> parse(std::string_view text);

  // "xel" or "zeb".
  constexpr std::string_view text() const { return value_ == ZEB ? "zeb" : "xel"; }

 private:
  Value value_ = XEL;
};

// A node's protocol status as it reports it.
struct Node {
  NodeId id{};
  LogIndex commit_index{};   // the last entry the node holds
  LogIndex applied_index{};  // applied up to here
  LogIndex minimum_index{};  // the oldest entry still held
  NodeId leader{};           // 0: none
  NodeSet missing{};         // not heard from within the node timeout
  NodeSet missing_zeb{};     // whose database failed the health check

  bool operator==(const Node&) const = default;

  static constexpr core::fields::Forms kForms{"struct Node", core::tree::Unknown::Skip};
  static constexpr auto fields() {
    return std::tuple{
        core::field("id", &Node::id),
        core::field("commit_index", "ci", &Node::commit_index),
        core::field("applied_index", "ai", &Node::applied_index),
        core::field("minimum_index", "mi", &Node::minimum_index),
        core::field("leader", "l", &Node::leader),
        core::field("missing", "m", &Node::missing),
        core::field("missing_zeb", "mdb", &Node::missing_zeb),
    };
  }
};

// The error of this module.
class NodeError final : public core::Error {
 public:
  enum class Kind { ZebExpected };

  constexpr explicit NodeError(Kind kind) : kind_(kind) {}

  Kind kind() const { return kind_; }
  std::string text() const override;
  std::string description() const override;
  std::string debug() const override;

 private:
  Kind kind_;
};

// A cluster member as the cluster map holds it.
struct NodeAddress {
  NodeId id{};
  core::IpAddress ip{};
  NodeRole role{};
  std::optional<std::uint16_t> db_port{};   // set once the member's database was reported ready
  std::optional<std::uint16_t> api_port{};  // set together with db_port
  Node info{};                              // its last known status

  // On a ZEB member sets both ports; on any other fails with ZebExpected and changes nothing.
  std::expected<void, NodeError> zeb_ready(std::uint16_t db, std::uint16_t api);
  // On a ZEB member clears both ports; on any other fails with ZebExpected and changes nothing.
  std::expected<void, NodeError> zeb_down();

  bool operator==(const NodeAddress&) const = default;

  static constexpr core::fields::Forms kForms{"struct NodeAddress", core::tree::Unknown::Refuse};
  static constexpr auto fields() {
    return std::tuple{
        core::field("id", &NodeAddress::id),
        core::field("ip", &NodeAddress::ip),
        core::field("role", &NodeAddress::role),
        core::field("db_port", "db-port", &NodeAddress::db_port),
        core::field("api_port", "api-port", &NodeAddress::api_port),
        core::field("info", &NodeAddress::info),
    };
  }
};

}  // namespace tarvo

template <>
struct std::hash<tarvo::NodeRole> {
  std::size_t operator()(tarvo::NodeRole role) const noexcept {
    return std::hash<std::uint8_t>{}(role);
  }
};

template <>
struct fmt::formatter<tarvo::NodeRole> : tarvo::TextOrDebug {
  auto format(tarvo::NodeRole role, fmt::format_context& ctx) const {
    std::string_view text = debug ? (role == tarvo::NodeRole::ZEB ? "ZEB" : "XEL") : role.text();
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};

template <>
struct fmt::formatter<tarvo::Node> : tarvo::DebugOnly {
  fmt::format_context::iterator format(const tarvo::Node& node, fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<tarvo::NodeAddress> : tarvo::TextOrDebug {
  fmt::format_context::iterator format(const tarvo::NodeAddress& address,
                                       fmt::format_context& ctx) const;
};

template <>
struct core::binary::Codec<tarvo::NodeRole> {
  static void encode(Writer& w, tarvo::NodeRole role);
  static std::expected<tarvo::NodeRole, DecodeError> decode(Reader& r);
};

template <>
struct core::binary::Codec<tarvo::Node> {
  static void encode(Writer& w, const tarvo::Node& node);
  static std::expected<tarvo::Node, DecodeError> decode(Reader& r);
};

template <>
struct core::tree::Read<tarvo::NodeRole> {
  static std::expected<tarvo::NodeRole, Error> from(const Node& node);
};

template <>
struct core::json::Write<tarvo::NodeRole> {
  static void to(Writer& w, tarvo::NodeRole role) { w.string(role.text()); }
};
