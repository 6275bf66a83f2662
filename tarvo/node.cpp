#include "tarvo/node.hpp"

namespace tarvo {

std::optional<NodeRole> NodeRole::parse(std::string_view text) {
  if (text == "xel")
    return NodeRole::XEL;
  if (text == "zeb")
    return NodeRole::ZEB;
  return std::nullopt;
}

std::string NodeError::text() const {
  return "zeb node expected";
}
std::string NodeError::description() const {
  return "NodeError :: ZebExpected";
}
std::string NodeError::debug() const {
  return "ZebExpected";
}

std::expected<void, NodeError> NodeAddress::zeb_ready(std::uint16_t db, std::uint16_t api) {
  if (role != NodeRole::ZEB)
    return std::unexpected(NodeError(NodeError::Kind::ZebExpected));
  db_port = db;
  api_port = api;
  return {};
}

std::expected<void, NodeError> NodeAddress::zeb_down() {
  if (role != NodeRole::ZEB)
    return std::unexpected(NodeError(NodeError::Kind::ZebExpected));
  db_port.reset();
  api_port.reset();
  return {};
}

}  // namespace tarvo

namespace {

constexpr std::string_view kNodeKeys[] = {"id", "ci", "ai", "mi", "l", "m", "mdb"};
constexpr std::string_view kAddressKeys[] = {"id", "ip", "role", "db-port", "api-port", "info"};

// A port in debug text: the number, or none.
struct Port {
  std::optional<std::uint16_t> port;
};

}  // namespace

template <>
struct fmt::formatter<Port> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(Port p, fmt::format_context& ctx) const {
    if (!p.port)
      return fmt::format_to(ctx.out(), "none");
    return fmt::format_to(ctx.out(), "{}", *p.port);
  }
};

fmt::format_context::iterator fmt::formatter<tarvo::Node>::format(const tarvo::Node& node,
                                                                  fmt::format_context& ctx) const {
  return fmt::format_to(ctx.out(),
                        "Node {{ id: {:?}, commit_index: {:?}, applied_index: {:?}, "
                        "minimum_index: {:?}, leader: {:?}, missing: {:?}, missing_zeb: {:?} }}",
                        node.id, node.commit_index, node.applied_index, node.minimum_index,
                        node.leader, node.missing, node.missing_zeb);
}

fmt::format_context::iterator fmt::formatter<tarvo::NodeAddress>::format(
    const tarvo::NodeAddress& address, fmt::format_context& ctx) const {
  if (!debug)
    return fmt::format_to(ctx.out(), "{}@{}", address.role, address.id);
  return fmt::format_to(ctx.out(),
                        "NodeAddress {{ id: {:?}, ip: {}, role: {:?}, db_port: {}, api_port: {}, "
                        "info: {:?} }}",
                        address.id, address.ip, address.role, Port{address.db_port},
                        Port{address.api_port}, address.info);
}

namespace core::binary {

void Codec<tarvo::NodeRole>::encode(Writer& w, tarvo::NodeRole role) {
  w.variant(role);
}

std::expected<tarvo::NodeRole, DecodeError> Codec<tarvo::NodeRole>::decode(Reader& r) {
  auto index = CORE_TRY(r.variant("NodeRole", 2));
  return index == 0 ? tarvo::NodeRole::XEL : tarvo::NodeRole::ZEB;
}

void Codec<tarvo::Node>::encode(Writer& w, const tarvo::Node& node) {
  w.put(node.id);
  w.put(node.commit_index);
  w.put(node.applied_index);
  w.put(node.minimum_index);
  w.put(node.leader);
  w.put(node.missing);
  w.put(node.missing_zeb);
}

std::expected<tarvo::Node, DecodeError> Codec<tarvo::Node>::decode(Reader& r) {
  tarvo::Node node;
  node.id = CORE_TRY(r.get<tarvo::NodeId>());
  node.commit_index = CORE_TRY(r.get<tarvo::LogIndex>());
  node.applied_index = CORE_TRY(r.get<tarvo::LogIndex>());
  node.minimum_index = CORE_TRY(r.get<tarvo::LogIndex>());
  node.leader = CORE_TRY(r.get<tarvo::NodeId>());
  node.missing = CORE_TRY(r.get<tarvo::NodeSet>());
  node.missing_zeb = CORE_TRY(r.get<tarvo::NodeSet>());
  return node;
}

void Codec<tarvo::NodeAddress>::encode(Writer& w, const tarvo::NodeAddress& address) {
  w.put(address.id);
  w.put(address.ip);
  w.put(address.role);
  w.optional(address.db_port);
  w.optional(address.api_port);
  w.put(address.info);
}

std::expected<tarvo::NodeAddress, DecodeError> Codec<tarvo::NodeAddress>::decode(Reader& r) {
  tarvo::NodeAddress address;
  address.id = CORE_TRY(r.get<tarvo::NodeId>());
  address.ip = CORE_TRY(r.get<core::IpAddress>());
  address.role = CORE_TRY(r.get<tarvo::NodeRole>());
  address.db_port = CORE_TRY(r.optional<std::uint16_t>("db_port"));
  address.api_port = CORE_TRY(r.optional<std::uint16_t>("api_port"));
  address.info = CORE_TRY(r.get<tarvo::Node>());
  return address;
}

}  // namespace core::binary

namespace core::tree {

namespace {

std::expected<tarvo::NodeRole, Error> role_named(std::string_view text) {
  auto role = tarvo::NodeRole::parse(text);
  if (!role)
    return std::unexpected(
        Error(fmt::format("unknown variant `{}`, expected `xel` or `zeb`", text)));
  return *role;
}

}  // namespace

// "zeb", or the map form of a unit variant, {"zeb":null}.
std::expected<tarvo::NodeRole, Error> Read<tarvo::NodeRole>::from(const Node& node) {
  if (node.is_scalar() && node.style() != Node::Style::Number &&
      node.style() != Node::Style::Boolean) {
    return role_named(node.text());
  }
  if (!node.is_mapping())
    return std::unexpected(Error::invalid_type(node, "variant identifier"));
  if (node.members().size() != 1) {
    return std::unexpected(
        Error::invalid_length(node.members().size(), "a map with one variant identifier"));
  }
  const auto& [key, value] = node.members().front();
  auto role = CORE_TRY(role_named(key));
  if (!value.is_null()) {
    return std::unexpected(Error::invalid_type(value, "unit variant").within(key));
  }
  return role;
}

std::expected<tarvo::Node, Error> Read<tarvo::Node>::from(const Node& node) {
  auto r = CORE_TRY(Record::open(node, {"struct Node", kNodeKeys, Unknown::Skip}));
  // Every field is read before the record is built, in key order: clang destroys no member
  // that an initializer list has built already when a later one returns early, and a set may
  // own heap storage.
  auto id = CORE_TRY(r.required<tarvo::NodeId>(0));
  auto commit_index = CORE_TRY(r.required<tarvo::LogIndex>(1));
  auto applied_index = CORE_TRY(r.required<tarvo::LogIndex>(2));
  auto minimum_index = CORE_TRY(r.required<tarvo::LogIndex>(3));
  auto leader = CORE_TRY(r.required<tarvo::NodeId>(4));
  auto missing = CORE_TRY(r.required<tarvo::NodeSet>(5));
  auto missing_zeb = CORE_TRY(r.required<tarvo::NodeSet>(6));
  return tarvo::Node{
      .id = id,
      .commit_index = commit_index,
      .applied_index = applied_index,
      .minimum_index = minimum_index,
      .leader = leader,
      .missing = std::move(missing),
      .missing_zeb = std::move(missing_zeb),
  };
}

std::expected<tarvo::NodeAddress, Error> Read<tarvo::NodeAddress>::from(const Node& node) {
  auto r = CORE_TRY(Record::open(node, {"struct NodeAddress", kAddressKeys, Unknown::Refuse}));
  return tarvo::NodeAddress{
      .id = CORE_TRY(r.required<tarvo::NodeId>(0)),
      .ip = CORE_TRY(r.required<core::IpAddress>(1)),
      .role = CORE_TRY(r.required<tarvo::NodeRole>(2)),
      .db_port = CORE_TRY(r.nullable<std::uint16_t>(3)),
      .api_port = CORE_TRY(r.nullable<std::uint16_t>(4)),
      .info = CORE_TRY(r.required<tarvo::Node>(5)),
  };
}

}  // namespace core::tree

namespace core::json {

void Write<tarvo::Node>::to(Writer& w, const tarvo::Node& node) {
  w.begin_object();
  w.field("id", node.id);
  w.field("ci", node.commit_index);
  w.field("ai", node.applied_index);
  w.field("mi", node.minimum_index);
  w.field("l", node.leader);
  w.field("m", node.missing);
  w.field("mdb", node.missing_zeb);
  w.end_object();
}

void Write<tarvo::NodeAddress>::to(Writer& w, const tarvo::NodeAddress& address) {
  w.begin_object();
  w.field("id", address.id);
  w.field("ip", address.ip);
  w.field("role", address.role);
  w.field("db-port", address.db_port);
  w.field("api-port", address.api_port);
  w.field("info", address.info);
  w.end_object();
}

}  // namespace core::json
