// The request-reading rules that several routes share: numbers, query pairs and path ids.

#include "korvane/rest/service_query.hpp"

#include <gtest/gtest.h>

namespace korvane::rest::service {
namespace {

using Kind = ParseIntError::Kind;

// Each text goes through both widths, so one table shows where 64 and 16 bits part.
TEST(NumberRule, ReadsUnsignedDecimalsWithinTheWidth) {
  struct Case {
    std::string_view text;
    // When u64 has a value, u64_error is unused; the same holds for u16.
    std::optional<std::uint64_t> u64;  // nullopt: refused with the kind below
    std::optional<Kind> u64_error;
    std::optional<std::uint16_t> u16;
    std::optional<Kind> u16_error;
  };
  // "65536" fits 64 bits but not 16. In "99999x" the 16-bit read fails at the fifth digit, since
  // 9999 > (65535 - 9) / 10 = 6652, before it reaches the "x"; the 64-bit read gets to the "x".
  // "%35" is not decoded, so it is a bad digit.
  const Case cases[] = {
      {"0", 0, {}, 0, {}},
      {"+5", 5, {}, 5, {}},
      {"007", 7, {}, 7, {}},
      {"65535", 65535, {}, 65535, {}},
      {"65536", 65536, {}, {}, Kind::PosOverflow},
      {"70000", 70000, {}, {}, Kind::PosOverflow},
      {"18446744073709551615", 18446744073709551615u, {}, {}, Kind::PosOverflow},
      {"18446744073709551616", {}, Kind::PosOverflow, {}, Kind::PosOverflow},
      {"", {}, Kind::Empty, {}, Kind::Empty},
      {"+", {}, Kind::InvalidDigit, {}, Kind::InvalidDigit},
      {"-", {}, Kind::InvalidDigit, {}, Kind::InvalidDigit},
      {"-1", {}, Kind::InvalidDigit, {}, Kind::InvalidDigit},
      {"++1", {}, Kind::InvalidDigit, {}, Kind::InvalidDigit},
      {" 1", {}, Kind::InvalidDigit, {}, Kind::InvalidDigit},
      {"1 ", {}, Kind::InvalidDigit, {}, Kind::InvalidDigit},
      {"0x10", {}, Kind::InvalidDigit, {}, Kind::InvalidDigit},
      {"%35", {}, Kind::InvalidDigit, {}, Kind::InvalidDigit},
      {"x", {}, Kind::InvalidDigit, {}, Kind::InvalidDigit},
      // Read from the left: the first failure decides.
      {"99999x", {}, Kind::InvalidDigit, {}, Kind::PosOverflow},
      {"x99999999999999999999", {}, Kind::InvalidDigit, {}, Kind::InvalidDigit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto wide = parse_unsigned<std::uint64_t>(c.text);
    if (c.u64) {
      EXPECT_EQ(wide, *c.u64);
    } else {
      // An ASSERT returns from the whole test, so later cases go unchecked once one fails here.
      ASSERT_FALSE(wide.has_value());
      EXPECT_EQ(wide.error().kind(), *c.u64_error);
    }
    const auto port = parse_unsigned<std::uint16_t>(c.text);
    if (c.u16) {
      EXPECT_EQ(port, *c.u16);
    } else {
      ASSERT_FALSE(port.has_value());
      EXPECT_EQ(port.error().kind(), *c.u16_error);
    }
  }
}

// These texts are the "Caused by" lines of the 420 answers for the port and node parameters.
TEST(NumberRule, FailureTextsAreTheCauseLinesOfTheAnswers) {
  EXPECT_EQ(ParseIntError(Kind::Empty).text(), "cannot parse integer from empty string");
  EXPECT_EQ(ParseIntError(Kind::InvalidDigit).text(), "invalid digit found in string");
  EXPECT_EQ(ParseIntError(Kind::PosOverflow).text(), "number too large to fit in target type");
  EXPECT_EQ(ParseIntError(Kind::PosOverflow).description(), "ParseIntError :: PosOverflow");
}

TEST(QueryRule, SplitsPairsWithoutDecoding) {
  using Pairs = QueryPairs;
  struct Case {
    std::string_view target;
    std::optional<Pairs> pairs;
  };
  // "/leader?" gives an empty list, not nullopt, so an empty query differs from no query. In
  // "/a?b?c=d" only the first "?" splits, so the second stays in the key.
  const Case cases[] = {
      {"/leader", std::nullopt},
      {"/leader?", Pairs{}},
      {"/leader?node", Pairs{}},
      {"/leader?node=", Pairs{{"node", ""}}},
      {"/leader?node=1=2", Pairs{{"node", "1"}}},
      {"/leader?node=1&node=2", Pairs{{"node", "1"}, {"node", "2"}}},
      {"/leader?&&node=+5&", Pairs{{"node", "+5"}}},
      {"/leader?node=%35&a+b=c+d", Pairs{{"node", "%35"}, {"a+b", "c+d"}}},
      {"/leader?=x&Node=1", Pairs{{"", "x"}, {"Node", "1"}}},
      {"/a?b?c=d", Pairs{{"b?c", "d"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(query_pairs(c.target), c.pairs);
  }
}

TEST(QueryRule, TheFirstPairOfAKeyWins) {
  // The empty first value still wins over "2"; "Node" is a different key.
  const auto pairs = *query_pairs("/leader?node=&node=2&Node=3");
  EXPECT_EQ(first_value(pairs, "node"), "");
  EXPECT_EQ(first_value(pairs, "Node"), "3");
  EXPECT_EQ(first_value(pairs, "NODE"), std::nullopt);
}

TEST(PathIdRule, TakesTheLastSegmentOfAValidPath) {
  struct Case {
    std::string_view target;
    std::optional<std::string_view> id;  // nullopt: outside the URI path grammar
  };
  // "%3/5" is refused although its last segment is fine, since the whole path is checked. "%35"
  // passes and stays undecoded. The query after "?" is cut off before the id is taken.
  const Case cases[] = {
      {"/node/7", "7"},
      {"/node/3/9", "9"},
      {"/node/", ""},
      {"/node-down/5?db-port=1", "5"},
      {"/node/%35", "%35"},
      {"/node/a:b@c!$&'()*+,;=-._~", "a:b@c!$&'()*+,;=-._~"},
      {"/node/%zz", std::nullopt},
      {"/node/%3", std::nullopt},
      {"/node/{x}/5", std::nullopt},
      {"/node/5 ", std::nullopt},
      {"/node/\"5\"", std::nullopt},
      {"/node/%3/5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The id views into the case's target, which lives for the whole test.
    const auto id = path_id(c.target);
    if (c.id)
      EXPECT_EQ(id, *c.id);
    else
      EXPECT_FALSE(id.has_value());
  }
}

}  // namespace
}  // namespace korvane::rest::service
