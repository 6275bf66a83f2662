/*
 * Checks that NodeSet keeps its members sorted and unique through inserts, removals, initializer
 * lists and set operations. It also checks the set's text, debug, JSON and binary forms, including
 * which malformed input decoding refuses. Two helpers turn a set into a plain vector of values and
 * build little-endian 8-byte words, so the expected wire bytes can be written out directly.
 */
#include "tarvo/nodeset.hpp"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

using core::binary::decode_from;
using core::binary::encode_to_string;

// Iterating a NodeSet yields its members in ascending order, so comparing this vector checks both
// the contents and the order.
std::vector<std::uint64_t> members(const NodeSet& set) {
  std::vector<std::uint64_t> out;
  for (NodeId id : set)
    out.push_back(id.value);
  return out;
}

// Writes v as 8 bytes, lowest byte first: u64(2) is 02 followed by seven zero bytes. The binary
// form's count and members use this layout.
std::string u64(std::uint64_t v) {
  std::string out(8, '\0');
  for (std::size_t i = 0; i < 8; ++i)
    out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

TEST(NodeSet, KeepsMembersSortedAndUnique) {
  NodeSet set;
  EXPECT_TRUE(set.empty());
  EXPECT_TRUE(set.insert(NodeId{5}));
  EXPECT_TRUE(set.insert(NodeId{2}));
  EXPECT_TRUE(set.insert(NodeId{9}));
  EXPECT_FALSE(set.insert(NodeId{5}));
  EXPECT_EQ(members(set), (std::vector<std::uint64_t>{2, 5, 9}));
  EXPECT_EQ(set.size(), 3u);
  EXPECT_TRUE(set.contains(NodeId{9}));
  EXPECT_FALSE(set.contains(NodeId{4}));

  EXPECT_TRUE(set.remove(NodeId{5}));
  EXPECT_FALSE(set.remove(NodeId{5}));
  EXPECT_EQ(members(set), (std::vector<std::uint64_t>{2, 9}));

  // A duplicate in the initializer list collapses. Equality compares members only, not the order
  // they were given in.
  EXPECT_EQ((NodeSet{NodeId{3}, NodeId{1}, NodeId{3}}), (NodeSet{NodeId{1}, NodeId{3}}));
  EXPECT_NE((NodeSet{NodeId{1}}), (NodeSet{NodeId{1}, NodeId{3}}));
}

TEST(NodeSet, UnionAndDifference) {
  NodeSet a{NodeId{1}, NodeId{3}, NodeId{5}};
  NodeSet b{NodeId{2}, NodeId{3}, NodeId{6}};
  EXPECT_EQ(members(a.union_with(b)), (std::vector<std::uint64_t>{1, 2, 3, 5, 6}));
  EXPECT_EQ(members(a.difference(b)), (std::vector<std::uint64_t>{1, 5}));
  EXPECT_EQ(members(b.difference(a)), (std::vector<std::uint64_t>{2, 6}));
  EXPECT_EQ(a.union_with(NodeSet{}), a);
  EXPECT_TRUE(a.difference(a).empty());
}

TEST(NodeSet, TextAndDebugForms) {
  EXPECT_EQ(fmt::format("{}", NodeSet{}), "empty");
  EXPECT_EQ(fmt::format("{}", NodeSet{NodeId{7}}), "7");
  EXPECT_EQ(fmt::format("{}", NodeSet{NodeId{5}, NodeId{2}}), "2,5");
  EXPECT_EQ(fmt::format("{:?}", NodeSet{NodeId{5}, NodeId{2}}), "NodeSet({2, 5})");
  EXPECT_EQ(fmt::format("{:?}", NodeSet{}), "NodeSet({})");
}

TEST(NodeSet, JsonForm) {
  EXPECT_EQ(core::json::to_string(NodeSet{}), "[]");
  EXPECT_EQ(core::json::to_string(NodeSet{NodeId{5}, NodeId{2}}), "[2,5]");
  // Decoding sorts the members and drops repeats, as inserting does.
  EXPECT_EQ(core::json::from_string<NodeSet>("[5,2,5,2]"), (NodeSet{NodeId{2}, NodeId{5}}));
  EXPECT_EQ(core::json::from_string<NodeSet>("[]"), NodeSet{});

  struct Case {
    const char* text;
    const char* error;
  };
  // An element's error is prefixed with its index: "[1,-2]" fails at "1:", the second element.
  const Case refused[] = {
      {"{}", "invalid type: map, expected a sequence"},
      {"5", "invalid type: integer `5`, expected a sequence"},
      {"[1,-2]", "1: invalid value: integer `-2`, expected u64"},
      {"[1.5]", "0: invalid type: floating point `1.5`, expected u64"},
  };
  for (const auto& c : refused) {
    auto read = core::json::from_string<NodeSet>(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().text(), c.error);
  }
}

TEST(NodeSet, BinaryForm) {
  // The binary form is the member count followed by the members in ascending order. Encoding {5,
  // 2} therefore writes 2, 2, 5.
  const std::string two = u64(2) + u64(2) + u64(5);
  EXPECT_EQ(encode_to_string(NodeSet{NodeId{5}, NodeId{2}}), two);
  EXPECT_EQ(encode_to_string(NodeSet{}), u64(0));
  EXPECT_EQ(decode_from<NodeSet>(two), (NodeSet{NodeId{2}, NodeId{5}}));
  // Any order on the wire; repeated members collapse.
  EXPECT_EQ(decode_from<NodeSet>(u64(3) + u64(5) + u64(2) + u64(5)),
            (NodeSet{NodeId{2}, NodeId{5}}));

  // Every proper prefix must fail, from the empty string up to 23 of the 24 bytes, including a cut
  // inside a word.
  for (std::size_t n = 0; n < two.size(); ++n) {
    EXPECT_FALSE(decode_from<NodeSet>(two.substr(0, n))) << "cut to " << n;
  }
}

TEST(NodeSet, FalseCountFailsWhenTheInputEnds) {
  // A count that no datagram could hold must neither be trusted for memory nor succeed.
  auto read = decode_from<NodeSet>(u64(UINT64_MAX) + u64(1) + u64(2));
  // The decoder reads only the members the input holds and then hits its end, rather than acting
  // on the huge count.
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), core::binary::DecodeError::Kind::UnexpectedEnd);
}

}  // namespace
}  // namespace tarvo
