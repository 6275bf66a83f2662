/*
 * Checks the identifier types. At compile time, static_assert covers their arithmetic, their
 * ordering and the absence of implicit conversions. At run time, the tests cover the text, debug,
 * binary, JSON and hash forms.
 */
#include "tarvo/base.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace tarvo {
namespace {

using core::binary::decode_from;
using core::binary::encode_to_string;

static_assert(LogIndex{5} + 2 == LogIndex{7});
static_assert(LogIndex{5} - 1 == LogIndex{4});
static_assert(Term{3} + 1 == Term{4});
static_assert(++LogIndex{0} == LogIndex{1});
static_assert(++Term{7} == Term{8});
static_assert(NodeId{2} < NodeId{10});
// No identifier converts to another identifier, and a bare number does not convert to one, so
// mixing them fails to compile.
static_assert(!std::is_convertible_v<NodeId, LogIndex> &&
              !std::is_convertible_v<std::uint64_t, NodeId>);

TEST(Identifiers, TextAndDebugForms) {
  EXPECT_EQ(fmt::format("{}", NodeId{7}), "7");
  EXPECT_EQ(fmt::format("{:?}", NodeId{7}), "NodeId(7)");
  EXPECT_EQ(fmt::format("{}", Term{3}), "3");
  EXPECT_EQ(fmt::format("{:?}", Term{3}), "Term(3)");
  EXPECT_EQ(fmt::format("{}", LogIndex{12}), "12");
  EXPECT_EQ(fmt::format("{:?}", LogIndex{12}), "LogIndex(12)");
  // The text form prints the full unsigned value at the top of the range.
  EXPECT_EQ(fmt::format("{}", NodeId{UINT64_MAX}), "18446744073709551615");
}

TEST(Identifiers, BinaryFormIsTheNumberInFixedWidth) {
  // Little-endian: 0x0102 puts 0x02 first, then 0x01, then zero padding to eight bytes. A Term
  // takes four bytes.
  EXPECT_EQ(encode_to_string(NodeId{0x0102}), std::string("\x02\x01\0\0\0\0\0\0", 8));
  EXPECT_EQ(encode_to_string(LogIndex{9}), std::string("\x09\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(encode_to_string(Term{3}), std::string("\x03\0\0\0", 4));

  EXPECT_EQ(decode_from<NodeId>(std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8)),
            NodeId{UINT64_MAX});
  // A Term is read from the first four bytes, and the trailing byte does not make decoding fail.
  EXPECT_EQ(decode_from<Term>(std::string("\x03\0\0\0\xff", 5)), Term{3});
  // Too few bytes fail: seven for an eight-byte NodeId, three for a four-byte Term.
  EXPECT_FALSE(decode_from<NodeId>(std::string(7, '\0')));
  EXPECT_FALSE(decode_from<Term>(std::string(3, '\0')));
}

TEST(Identifiers, JsonForm) {
  EXPECT_EQ(core::json::to_string(NodeId{7}), "7");
  EXPECT_EQ(core::json::to_string(Term{3}), "3");
  EXPECT_EQ(core::json::from_string<NodeId>("18446744073709551615"), NodeId{UINT64_MAX});
  EXPECT_EQ(core::json::from_string<Term>("4294967295"), Term{UINT32_MAX});

  struct Case {
    const char* text;
    const char* error;
  };
  // Each refusal carries exactly the error text shown. A quoted number is a string rather than an
  // integer, and 18446744073709551616 is one past the u64 range.
  const Case refused[] = {
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"1.0", "invalid type: floating point `1.0`, expected u64"},
      {"1e2", "invalid type: floating point `1e2`, expected u64"},
      {"\"7\"", "invalid type: string \"7\", expected u64"},
      {"18446744073709551616", "invalid value: integer `18446744073709551616`, expected u64"},
  };
  for (const auto& c : refused) {
    auto read = core::json::from_string<LogIndex>(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().text(), c.error);
  }
  // Term's 32-bit range refuses 4294967296, one past UINT32_MAX, although the 64-bit identifiers
  // would accept it.
  EXPECT_FALSE(core::json::from_string<Term>("4294967296"));
}

TEST(Identifiers, HashByNumber) {
  // The duplicate NodeId{1} collapses into one entry, because both hashing and equality follow the
  // number.
  std::unordered_set<NodeId> ids{NodeId{1}, NodeId{2}, NodeId{1}};
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_TRUE(ids.contains(NodeId{2}));
}

}  // namespace
}  // namespace tarvo
