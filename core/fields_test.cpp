#include "core/fields.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

namespace {

using core::binary::decode_from;
using core::binary::DecodeError;
using core::binary::encode_to_string;

struct Span {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
  bool operator==(const Span&) const = default;
  static constexpr auto fields() {
    return std::tuple{core::field("first", &Span::first), core::field("last", &Span::last)};
  }
};

struct Range {
  std::uint32_t id = 0;
  bool open = false;
  std::optional<std::uint8_t> step;
  Span span;
  bool operator==(const Range&) const = default;
  static constexpr auto fields() {
    return std::tuple{core::field("id", &Range::id), core::field("open", "is-open", &Range::open),
                      core::field("step", &Range::step), core::field("span", &Range::span)};
  }
};

}  // namespace

// Each form of the two records, as a module writes them: one line over the field list.
template <>
struct fmt::formatter<Span> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin() + 1; }  // "?"
  auto format(const Span& span, fmt::format_context& ctx) const {
    return core::fields::format(ctx.out(), "Span", span);
  }
};
template <>
struct fmt::formatter<Range> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin() + 1; }  // "?"
  auto format(const Range& range, fmt::format_context& ctx) const {
    return core::fields::format(ctx.out(), "Range", range);
  }
};

template <>
struct core::binary::Codec<Range> {
  static void encode(Writer& w, const Range& range) { core::fields::encode(w, range); }
  static std::expected<Range, DecodeError> decode(Reader& r) {
    return core::fields::decode_record<Range>(r);
  }
};

template <>
struct core::json::Write<Span> {
  static void to(Writer& w, const Span& span) { core::fields::write(w, span); }
};
template <>
struct core::json::Write<Range> {
  static void to(Writer& w, const Range& range) { core::fields::write(w, range); }
};

template <>
struct core::tree::Read<Span> {
  static std::expected<Span, Error> from(const Node& node) {
    return core::fields::read<Span>(node, "struct Span", Unknown::Refuse);
  }
};
template <>
struct core::tree::Read<Range> {
  static std::expected<Range, Error> from(const Node& node) {
    return core::fields::read<Range>(node, "struct Range", Unknown::Skip);
  }
};

namespace {

static_assert(core::fields::kKeys<Range> ==
              std::array<std::string_view, 4>{"id", "is-open", "step", "span"});

const Range kRange{.id = 0x01020304, .open = true, .step = 9, .span = {.first = 5, .last = 0x0607}};

TEST(Fields, BinaryFormIsTheFieldsInOrder) {
  // id LE, open, presence mark and step, then the nested record's fields in place.
  const std::string bytes("\x04\x03\x02\x01\x01\x01\x09\x05\x00\x07\x06", 11);
  EXPECT_EQ(encode_to_string(kRange), bytes);
  EXPECT_EQ(decode_from<Range>(bytes), kRange);

  Range absent = kRange;
  absent.step.reset();
  const std::string short_form("\x04\x03\x02\x01\x01\x00\x05\x00\x07\x06", 10);
  EXPECT_EQ(encode_to_string(absent), short_form);
  EXPECT_EQ(decode_from<Range>(short_form), absent);
}

TEST(Fields, DecodingStopsAtTheFirstFieldThatFails) {
  struct Case {
    std::string bytes;
    DecodeError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {std::string("\x04\x03\x02", 3), DecodeError::Kind::UnexpectedEnd, "id"},
      {std::string("\x04\x03\x02\x01\x02", 5), DecodeError::Kind::BadBool, "open"},
      {std::string("\x04\x03\x02\x01\x01\x07", 6), DecodeError::Kind::BadPresence, "step"},
      {std::string("\x04\x03\x02\x01\x01\x00\x05\x00\x07", 9), DecodeError::Kind::UnexpectedEnd,
       "last"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_from<Range>(c.bytes);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().kind(), c.kind) << c.text;
    // The field's name says where the input went wrong.
    EXPECT_NE(decoded.error().text().find(c.text), std::string::npos) << decoded.error().text();
  }
}

TEST(Fields, DebugFormNamesEveryField) {
  Range absent = kRange;
  absent.step.reset();
  EXPECT_EQ(fmt::format("{:?}", kRange),
            "Range { id: 16909060, open: true, step: 9, span: Span { first: 5, last: 1543 } }");
  EXPECT_EQ(fmt::format("{:?}", absent),
            "Range { id: 16909060, open: true, step: none, span: Span { first: 5, last: 1543 } }");
}

TEST(Fields, JsonAndKeyTreeUseTheKeys) {
  Range absent = kRange;
  absent.step.reset();
  const std::string json =
      R"({"id":16909060,"is-open":true,"step":null,"span":{"first":5,"last":1543}})";
  EXPECT_EQ(core::json::to_string(absent), json);
  EXPECT_EQ(core::json::from_string<Range>(json), absent);

  struct Case {
    std::string_view json;
    std::optional<Range> range;  // none: refused
  };
  const Case cases[] = {
      // An absent optional field reads as none; the array form takes the values in field order.
      {R"({"id":16909060,"is-open":true,"span":[5,1543]})", absent},
      {R"([16909060,true,9,{"first":5,"last":1543}])", kRange},
      // Unknown keys: skipped in Range, refused in Span.
      {R"({"id":16909060,"is-open":true,"x":0,"span":[5,1543]})", absent},
      {R"({"id":16909060,"is-open":true,"span":{"first":5,"last":1543,"x":0}})", std::nullopt},
      // A required field is missing.
      {R"({"id":16909060,"span":[5,1543]})", std::nullopt},
      {R"({"id":16909060,"is-open":1,"span":[5,1543]})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = core::json::from_string<Range>(c.json);
    if (c.range) {
      EXPECT_EQ(read, *c.range) << c.json;
    } else {
      EXPECT_FALSE(read) << c.json;
    }
  }
  auto missing = core::json::from_string<Range>(R"({"id":1,"span":[5,1543]})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("is-open"), std::string::npos) << missing.error().text();
}

}  // namespace
