/*
 * Keeps node ids as a sorted vector without duplicates and builds every form on that order. insert
 * keeps the invariant: it appends when the id is above the last member, and otherwise places it
 * with a binary search. remove and contains use binary searches as well. union_with and difference
 * use the std sorted-range algorithms on two sets that are already sorted. The formatter, binary
 * codec, tree reader and JSON writer walk the members in ascending order, and the two readers
 * rebuild each set through insert.
 */
#include "tarvo/nodeset.hpp"

#include <algorithm>
#include <iterator>

namespace tarvo {

NodeSet::NodeSet(std::initializer_list<NodeId> ids) {
  for (NodeId id : ids)
    insert(id);
}

bool NodeSet::insert(NodeId id) {
  // Appending above the last member keeps the order, so input that is already ascending, as
  // decoded sets are, costs one push per id.
  if (ids_.empty() || ids_.back() < id) {  // ascending input, as every encoded set is
    ids_.push_back(id);
    return true;
  }
  // Reaching here means the last member is not below id, so lower_bound stops on an existing
  // element and never returns end.
  auto at = std::lower_bound(ids_.begin(), ids_.end(), id);
  if (*at == id)
    return false;
  ids_.insert(at, id);
  return true;
}

bool NodeSet::remove(NodeId id) {
  // Unlike insert, id may be above every member, so the end check is needed before the
  // dereference.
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
  // Both inputs are sorted without duplicates, so the output is too and can be appended straight
  // to ids_ without going through insert.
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
    // Doubled braces print literal braces, giving "NodeSet({2, 5})".
    out = fmt::format_to(out, "NodeSet({{");
    const char* separator = "";
    for (tarvo::NodeId id : set) {
      out = fmt::format_to(out, "{}{}", separator, id.value);
      separator = ", ";
    }
    return fmt::format_to(out, "}})");
  }
  // The text form is "empty" or the members joined by bare commas, e.g. "2,5".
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
  tarvo::NodeSet set;
  // A count larger than the data fails at the first missing id with the reader's error, and insert
  // sorts and collapses whatever arrives.
  for (std::uint64_t i = 0; i < count; ++i)
    set.insert(CORE_TRY(r.get<tarvo::NodeId>()));
  return set;
}

}  // namespace core::binary

namespace core::tree {

std::expected<tarvo::NodeSet, Error> Read<tarvo::NodeSet>::from(const Node& node) {
  if (!node.is_sequence())
    return std::unexpected(Error::invalid_type(node, "a sequence"));
  tarvo::NodeSet set;
  for (std::size_t i = 0; i < node.items().size(); ++i) {
    auto id = read<tarvo::NodeId>(node.items()[i]);
    // The failing element's index is added to the error's path, e.g. "3: ..." when the fourth item
    // is not a valid id.
    if (!id)
      return std::unexpected(std::move(id).error().within(std::to_string(i)));
    set.insert(*id);
  }
  return set;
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
