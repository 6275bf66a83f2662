#pragma once
// A set of node identifiers: a small sorted vector without duplicates, so that every form lists
// the members in ascending order. Sets of up to eight members live inside the set itself, so that
// decoding a status record allocates nothing in an ordinary cluster.
//
// Forms: text "empty" or "2,5"; debug "NodeSet({2, 5})"; JSON array [2,5] (read in any order,
// repeated members collapse); binary 8-byte count, then each member in 8 bytes.

#include <fmt/format.h>

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <optional>

#include "core/binary.hpp"
#include "core/json.hpp"
#include "core/small_vector.hpp"
#include "core/tree.hpp"
#include "tarvo/base.hpp"

namespace tarvo {

class NodeSet {
 public:
  using const_iterator = const NodeId*;

  NodeSet() = default;
  // Any order; repeated identifiers collapse.
  NodeSet(std::initializer_list<NodeId> ids);

  // Each returns whether the set changed.
  bool insert(NodeId id);
  bool remove(NodeId id);
  void clear() { ids_.clear(); }

  bool contains(NodeId id) const;
  std::size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }
  // Ascending order.
  const_iterator begin() const { return ids_.begin(); }
  const_iterator end() const { return ids_.end(); }

  // The members of either set.
  NodeSet union_with(const NodeSet& other) const;
  // The members of this set that are not in `other`.
  NodeSet difference(const NodeSet& other) const;

  bool operator==(const NodeSet&) const = default;

 private:
  core::SmallVector<NodeId, 8> ids_;  // ascending, no duplicates
};

}  // namespace tarvo

template <>
struct fmt::formatter<tarvo::NodeSet> : tarvo::TextOrDebug {
  fmt::format_context::iterator format(const tarvo::NodeSet& set, fmt::format_context& ctx) const;
};

template <>
struct core::binary::Codec<tarvo::NodeSet> {
  static void encode(Writer& w, const tarvo::NodeSet& set);
  static std::expected<tarvo::NodeSet, DecodeError> decode(Reader& r);
};

template <>
struct core::tree::Read<tarvo::NodeSet> {
  static std::expected<tarvo::NodeSet, Error> from(const Node& node);
};

template <>
struct core::json::Write<tarvo::NodeSet> {
  static void to(Writer& w, const tarvo::NodeSet& set);
};
