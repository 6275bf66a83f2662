#include "tarvo/nodeset.hpp"

#include <algorithm>
#include <iterator>

namespace tarvo {

NodeSet::NodeSet(std::initializer_list<NodeId> ids) : NodeSet(std::vector<NodeId>(ids)) {}

NodeSet::NodeSet(std::vector<NodeId> ids) : ids_(std::move(ids)) {
  std::sort(ids_.begin(), ids_.end());
  ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
}

bool NodeSet::insert(NodeId id) {
  auto at = std::lower_bound(ids_.begin(), ids_.end(), id);
  if (at != ids_.end() && *at == id)
    return false;
  ids_.insert(at, id);
  return true;
}

bool NodeSet::remove(NodeId id) {
  auto at = std::lower_bound(ids_.begin(), ids_.end(), id);
  if (at == ids_.end() || *at != id)
    return false;
  ids_.erase(at);
  return true;
}

bool NodeSet::contains(NodeId id) const {
  return std::binary_search(ids_.begin(), ids_.end(), id);
}

NodeSet NodeSet::union_with(const NodeSet& other) const {
  NodeSet out;
  out.ids_.reserve(ids_.size() + other.ids_.size());
  std::set_union(ids_.begin(), ids_.end(), other.ids_.begin(), other.ids_.end(),
                 std::back_inserter(out.ids_));
  return out;
}

NodeSet NodeSet::difference(const NodeSet& other) const {
  NodeSet out;
  std::set_difference(ids_.begin(), ids_.end(), other.ids_.begin(), other.ids_.end(),
                      std::back_inserter(out.ids_));
  return out;
}

}  // namespace tarvo

fmt::format_context::iterator fmt::formatter<tarvo::NodeSet>::format(
    const tarvo::NodeSet& set, fmt::format_context& ctx) const {
  auto out = ctx.out();
  if (debug) {
    out = fmt::format_to(out, "NodeSet({{");
    const char* separator = "";
    for (tarvo::NodeId id : set) {
      out = fmt::format_to(out, "{}{}", separator, id.value);
      separator = ", ";
    }
    return fmt::format_to(out, "}})");
  }
  if (set.empty())
    return fmt::format_to(out, "empty");
  const char* separator = "";
  for (tarvo::NodeId id : set) {
    out = fmt::format_to(out, "{}{}", separator, id.value);
    separator = ",";
  }
  return out;
}

namespace core::binary {

void Codec<tarvo::NodeSet>::encode(Writer& w, const tarvo::NodeSet& set) {
  w.count(set.size());
  for (tarvo::NodeId id : set)
    w.put(id);
}

std::expected<tarvo::NodeSet, DecodeError> Codec<tarvo::NodeSet>::decode(Reader& r) {
  auto count = CORE_TRY(r.count("NodeSet length"));
  std::vector<tarvo::NodeId> ids;
  ids.reserve(std::min<std::uint64_t>(count, Reader::kMaxReserve));
  for (std::uint64_t i = 0; i < count; ++i)
    ids.push_back(CORE_TRY(r.get<tarvo::NodeId>()));
  return tarvo::NodeSet(std::move(ids));
}

}  // namespace core::binary

namespace core::tree {

std::expected<tarvo::NodeSet, Error> Read<tarvo::NodeSet>::from(const Node& node) {
  if (!node.is_sequence())
    return std::unexpected(Error::invalid_type(node, "a sequence"));
  std::vector<tarvo::NodeId> ids;
  ids.reserve(node.items().size());
  for (std::size_t i = 0; i < node.items().size(); ++i) {
    auto id = read<tarvo::NodeId>(node.items()[i]);
    if (!id)
      return std::unexpected(std::move(id).error().within(std::to_string(i)));
    ids.push_back(*id);
  }
  return tarvo::NodeSet(std::move(ids));
}

}  // namespace core::tree

namespace core::json {

void Write<tarvo::NodeSet>::to(Writer& w, const tarvo::NodeSet& set) {
  w.begin_array();
  for (tarvo::NodeId id : set)
    w.value(id);
  w.end_array();
}

}  // namespace core::json
