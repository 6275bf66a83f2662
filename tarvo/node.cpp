/*
 * Implements what node.hpp declares for NodeRole, Node and NodeAddress. NodeRole::parse turns the
 * two exact names into a role, and the tree reader builds on it for both the string and the
 * one-key map forms. The ZEB-only port updates check the role before touching any field, so a call
 * that fails leaves the record unchanged. The debug formatters and the NodeAddress text form go
 * through the field list, while the binary codec of Node is written out by hand and has to keep
 * the same field order as fields().
 */
#include "tarvo/node.hpp"

namespace tarvo {

// Plain string_view equality, so there is no case folding and no trimming; role_named below turns
// an empty result into the error text.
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

// The role is checked before either port is assigned, so a XEL member fails with both ports as
// they were.
std::expected<void, NodeError> NodeAddress::zeb_ready(std::uint16_t db, std::uint16_t api) {
  if (role != NodeRole::ZEB)
    return std::unexpected(NodeError(NodeError::Kind::ZebExpected));
  // Both ports are assigned together here, but a decoded record can still carry one without the
  // other.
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

fmt::format_context::iterator fmt::formatter<tarvo::Node>::format(const tarvo::Node& node,
                                                                  fmt::format_context& ctx) const {
  // Field names and values come from Node::fields(), giving "Node { id: NodeId(2), ... }".
  return core::fields::format(ctx.out(), "Node", node);
}

fmt::format_context::iterator fmt::formatter<tarvo::NodeAddress>::format(
    const tarvo::NodeAddress& address, fmt::format_context& ctx) const {
  // The text form is role@id, e.g. a ZEB member with id 3 prints "zeb@3"; only the debug form
  // lists every field.
  if (!debug)
    return fmt::format_to(ctx.out(), "{}@{}", address.role, address.id);
  return core::fields::format(ctx.out(), "NodeAddress", address);
}

namespace core::binary {

void Codec<tarvo::NodeRole>::encode(Writer& w, tarvo::NodeRole role) {
  w.variant(role);
}

std::expected<tarvo::NodeRole, DecodeError> Codec<tarvo::NodeRole>::decode(Reader& r) {
  // The alternative count of 2 bounds the index, so here anything other than 0 can only be 1.
  auto index = CORE_TRY(r.variant("NodeRole", 2));
  return index == 0 ? tarvo::NodeRole::XEL : tarvo::NodeRole::ZEB;
}

// Written out rather than driven by the field list: the status record heads every datagram, and
// the generic form costs a few nanoseconds per field here (it reloads the writer after each one).
// The field list's order is checked against it in the tests.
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
  // Fields are read in the same order encode writes them. CORE_TRY returns the first failure, so a
  // cut record fails and the partly filled node is dropped.
  node.id = CORE_TRY(r.get<tarvo::NodeId>());
  node.commit_index = CORE_TRY(r.get<tarvo::LogIndex>());
  node.applied_index = CORE_TRY(r.get<tarvo::LogIndex>());
  node.minimum_index = CORE_TRY(r.get<tarvo::LogIndex>());
  node.leader = CORE_TRY(r.get<tarvo::NodeId>());
  // Each set is rebuilt through insert, so members that arrive out of order or repeated still give
  // a sorted set without duplicates.
  node.missing = CORE_TRY(r.get<tarvo::NodeSet>());
  node.missing_zeb = CORE_TRY(r.get<tarvo::NodeSet>());
  return node;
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
  // Strings and other non-number, non-boolean scalars are read as the role name. Integers and the
  // other cases fall through to the mapping check and end in invalid_type.
  if (node.is_scalar() && node.style() != Node::Style::Number &&
      node.style() != Node::Style::Boolean) {
    return role_named(node.text());
  }
  if (!node.is_mapping())
    return std::unexpected(Error::invalid_type(node, "variant identifier"));
  // {} and {"zeb":null,"xel":null} are refused here with lengths 0 and 2.
  if (node.members().size() != 1) {
    return std::unexpected(
        Error::invalid_length(node.members().size(), "a map with one variant identifier"));
  }
  const auto& [key, value] = node.members().front();
  // The key is checked before the value, so {"db":null} reports the unknown variant and not the
  // value.
  auto role = CORE_TRY(role_named(key));
  // The error is prefixed with the key, e.g. "zeb: invalid type: integer `1`, expected unit
  // variant".
  if (!value.is_null()) {
    return std::unexpected(Error::invalid_type(value, "unit variant").within(key));
  }
  return role;
}

}  // namespace core::tree
