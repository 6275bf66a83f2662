/*
 * Tests that one field list per record drives each form of it: binary encoding and decoding, the
 * debug format, and JSON writing and reading through the key tree. Each record's fields() returns
 * a tuple of core::field entries, each with a name, an optional separate key, a member pointer
 * and, for Window::width, a per-field codec. The specializations after the records route each
 * form's trait to the matching core::fields function. The tests check byte layout, which field an
 * error names, renamed keys, the unknown-key choice per record, list members and tuple forms.
 * Window, through its kForms, gets its codecs with no specializations.
 */
#include "core/fields.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/format.hpp"

namespace {

using core::binary::decode_from;
using core::binary::DecodeError;
using core::binary::encode_to_string;

// Two 16-bit members, each written in binary as two bytes, low byte first: last = 0x0607 becomes
// 07 06. Its key-tree reader refuses unknown keys.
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
  // Binary writes a presence byte, 0 or 1, and the value only after a 1; JSON writes null when
  // empty and reads a missing key as empty.
  std::optional<std::uint8_t> step;
  Span span;
  bool operator==(const Range&) const = default;
  static constexpr auto fields() {
    // The field "open" has the separate key "is-open": the debug form shows the name, while JSON
    // and kKeys use the key.
    return std::tuple{core::field("id", &Range::id), core::field("open", "is-open", &Range::open),
                      core::field("step", &Range::step), core::field("span", &Range::span)};
  }
};

// Lists of records and of integers.
struct Track {
  std::uint8_t id = 0;
  std::vector<Span> spans;
  std::vector<std::uint16_t> marks;
  bool operator==(const Track&) const = default;
  static constexpr auto fields() {
    // marks is shown as "marks" in the debug form and keyed "mark-list" in JSON.
    return std::tuple{core::field("id", &Track::id), core::field("spans", &Track::spans),
                      core::field("marks", "mark-list", &Track::marks)};
  }
};

// A tuple-like alternative whose only value is a list.
struct Marks {
  std::vector<std::uint16_t> marks;
  bool operator==(const Marks&) const = default;
  static constexpr auto fields() { return std::tuple{core::field("marks", &Marks::marks)}; }
};

// A per-field codec: the number as its decimal text.
struct DecimalText {
  // Only Window::width uses this codec, and only for the binary form; JSON still writes the number
  // ("w":132). The text goes out as an 8-byte little-endian length followed by the digits, so 132
  // becomes 03 00 00 00 00 00 00 00 then '1' '3' '2'.
  static void encode(core::binary::Writer& w, std::uint32_t v) { w.text(std::to_string(v)); }
  static std::expected<std::uint32_t, DecodeError> decode(core::binary::Reader& r,
                                                          std::string_view name) {
    // name is the field's name, not its key, so a cut input reports UnexpectedEnd("width") rather
    // than "w".
    auto text = r.text(name);
    if (!text)
      return std::unexpected(std::move(text).error());
    return static_cast<std::uint32_t>(std::stoul(std::string(*text)));
  }
};

// Every form from the field list, every key optional.
struct Window {
  std::uint32_t width = 80;
  std::uint16_t height = 24;
  std::optional<std::uint8_t> depth = 1;
  bool operator==(const Window&) const = default;
  // "struct Window" names the expected type in errors, and Refuse fails on unknown keys.
  // KeepDefault lets any key be missing, with the member keeping its initializer, so "{}" reads as
  // Window{}: width 80, height 24, depth 1.
  static constexpr core::fields::Forms kForms{"struct Window", core::tree::Unknown::Refuse,
                                              core::fields::Absent::KeepDefault};
  static constexpr auto fields() {
    // width takes DecimalText as its binary codec and "w" as its key; the other two use their
    // types' own codecs and their names as keys.
    return std::tuple{core::field<DecimalText>("width", "w", &Window::width),
                      core::field("height", &Window::height), core::field("depth", &Window::depth)};
  }
};

}  // namespace

// Each form of the records, as a module writes them: one line over the field list.
template <>
struct fmt::formatter<Span> : core::DebugOnly {
  // DebugOnly makes "{:?}" required; fields::format writes the record name and each field in
  // order, as "Span { first: 5, last: 1543 }".
  auto format(const Span& span, fmt::format_context& ctx) const {
    return core::fields::format(ctx.out(), "Span", span);
  }
};
template <>
struct fmt::formatter<Range> : core::DebugOnly {
  auto format(const Range& range, fmt::format_context& ctx) const {
    return core::fields::format(ctx.out(), "Range", range);
  }
};

template <>
struct fmt::formatter<Track> : core::DebugOnly {
  auto format(const Track& track, fmt::format_context& ctx) const {
    return core::fields::format(ctx.out(), "Track", track);
  }
};

template <>
struct core::binary::Codec<Range> {
  // Encodes the fields back to back in declaration order with no header; decode_record reads them
  // in the same order and returns the first failure it meets.
  static void encode(Writer& w, const Range& range) { core::fields::encode(w, range); }
  static std::expected<Range, DecodeError> decode(Reader& r) {
    return core::fields::decode_record<Range>(r);
  }
};

template <>
struct core::json::Write<Span> {
  // fields::write gives an object keyed by each field's key, and nests records through their own
  // Write.
  static void to(Writer& w, const Span& span) { core::fields::write(w, span); }
};
template <>
struct core::json::Write<Range> {
  static void to(Writer& w, const Range& range) { core::fields::write(w, range); }
};

template <>
struct core::json::Write<Track> {
  static void to(Writer& w, const Track& track) { core::fields::write(w, track); }
};

template <>
struct core::tree::Read<Span> {
  static std::expected<Span, Error> from(const Node& node) {
    // Unknown::Refuse: an extra key inside a span fails the whole read, including a Range that
    // holds it.
    return core::fields::read<Span>(node, "struct Span", Unknown::Refuse);
  }
};
template <>
struct core::tree::Read<Range> {
  static std::expected<Range, Error> from(const Node& node) {
    // Unknown::Skip: extra keys at the range's own level are ignored, while its nested Span still
    // refuses them.
    return core::fields::read<Range>(node, "struct Range", Unknown::Skip);
  }
};
template <>
struct core::tree::Read<Track> {
  static std::expected<Track, Error> from(const Node& node) {
    return core::fields::read<Track>(node, "struct Track", Unknown::Refuse);
  }
};

namespace {

// The keys in field order, with "is-open" in place of the field name "open".
static_assert(core::fields::kKeys<Range> ==
              std::array<std::string_view, 4>{"id", "is-open", "step", "span"});

// Multi-byte values with distinct bytes, so the expected encodings show byte order: id 0x01020304
// is written 04 03 02 01.
const Range kRange{.id = 0x01020304, .open = true, .step = 9, .span = {.first = 5, .last = 0x0607}};

TEST(Fields, BinaryFormIsTheFieldsInOrder) {
  // id LE, open, presence mark and step, then the nested record's fields in place.
  const std::string bytes("\x04\x03\x02\x01\x01\x01\x09\x05\x00\x07\x06", 11);
  EXPECT_EQ(encode_to_string(kRange), bytes);
  EXPECT_EQ(decode_from<Range>(bytes), kRange);

  Range absent = kRange;
  absent.step.reset();
  // With step empty, its presence byte is 00 and no value byte follows, giving 10 bytes instead of
  // 11.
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
  // The four cases: cut after 3 of id's 4 bytes, open given as 02, step's presence given as 07,
  // and a cut inside span.last. The last is reported under the nested field name "last", not
  // "span".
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
  // Values print in decimal, so id 0x01020304 is 16909060 and last 0x0607 is 1543; an empty
  // optional shows as none.
  EXPECT_EQ(fmt::format("{:?}", kRange),
            "Range { id: 16909060, open: true, step: 9, span: Span { first: 5, last: 1543 } }");
  EXPECT_EQ(fmt::format("{:?}", absent),
            "Range { id: 16909060, open: true, step: none, span: Span { first: 5, last: 1543 } }");
}

TEST(Fields, JsonAndKeyTreeUseTheKeys) {
  Range absent = kRange;
  absent.step.reset();
  // Written with keys, and the empty step as null rather than left out.
  const std::string json =
      R"({"id":16909060,"is-open":true,"step":null,"span":{"first":5,"last":1543}})";
  EXPECT_EQ(core::json::to_string(absent), json);
  EXPECT_EQ(core::json::from_string<Range>(json), absent);

  struct Case {
    std::string_view json;
    std::optional<Range> range;  // none: refused
  };
  // The final case gives is-open as 1: an integer is not read as a bool.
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
  // A missing required field is reported by its key "is-open", not by its name.
  auto missing = core::json::from_string<Range>(R"({"id":1,"span":[5,1543]})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("is-open"), std::string::npos) << missing.error().text();
}

TEST(Fields, ListMembersAreArraysAndSequences) {
  const Track track{.id = 7, .spans = {{1, 2}, {3, 4}}, .marks = {9, 10}};
  const std::string json =
      R"({"id":7,"spans":[{"first":1,"last":2},{"first":3,"last":4}],"mark-list":[9,10]})";
  EXPECT_EQ(core::json::to_string(track), json);
  // Empty lists are written as [] and never left out.
  EXPECT_EQ(core::json::to_string(Track{}), R"({"id":0,"spans":[],"mark-list":[]})");
  EXPECT_EQ(fmt::format("{:?}", track),
            "Track { id: 7, spans: [Span { first: 1, last: 2 }, Span { first: 3, last: 4 }], "
            "marks: [9, 10] }");
  EXPECT_EQ(fmt::format("{:?}", Track{}), "Track { id: 0, spans: [], marks: [] }");

  struct Case {
    std::string_view json;
    std::string_view refusal;  // empty: reads as `track`
  };
  // Errors begin with the path to the failing value, keys and zero-based indices joined by dots,
  // so spans.1 is the second span. A missing list is refused like any required field, even though
  // an empty one is written as [].
  const Case cases[] = {
      {json, ""},
      {R"([7,[[1,2],[3,4]],[9,10]])", ""},
      // The error says which list and which element.
      {R"({"id":7,"mark-list":[]})", "missing field `spans`"},
      {R"({"id":7,"spans":{},"mark-list":[]})", "spans: invalid type: map, expected a sequence"},
      {R"({"id":7,"spans":null,"mark-list":[]})", "spans: invalid type: null, expected a sequence"},
      {R"({"id":7,"spans":[[1,2],[3,4,5]],"mark-list":[]})",
       "spans.1: invalid length 3, expected struct Span with 2 elements"},
      {R"({"id":7,"spans":[],"mark-list":[9,-1]})",
       "mark-list.1: invalid value: integer `-1`, expected u16"},
  };
  for (const auto& c : cases) {
    auto read = core::json::from_string<Track>(c.json);
    if (c.refusal.empty()) {
      EXPECT_EQ(read, track) << c.json;
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error().text(), c.refusal) << c.json;
    }
  }
}

TEST(Fields, TupleFormsTakeLists) {
  const Marks marks{.marks = {9, 10}};
  std::string json;
  core::json::Writer w(json);
  // write_tuple writes the single member bare, with no object around it.
  core::fields::write_tuple(w, marks);
  EXPECT_EQ(json, "[9,10]");
  fmt::memory_buffer debug;
  // format_tuple gives the record name followed by the member in parentheses.
  core::fields::format_tuple(fmt::appender(debug), "Marks", marks);
  EXPECT_EQ(fmt::to_string(debug), "Marks([9, 10])");

  auto node = core::json::parse(json);
  ASSERT_TRUE(node);
  EXPECT_EQ(core::fields::read_tuple<Marks>(*node), marks);
  auto refused = core::json::parse("[9,true]");
  ASSERT_TRUE(refused);
  auto read = core::fields::read_tuple<Marks>(*refused);
  ASSERT_FALSE(read);
  // A tuple form has no key, so the path is only the element index: 1 is the second element.
  EXPECT_EQ(read.error().text(), "1: invalid type: boolean `true`, expected u16");
}

TEST(Fields, ARecordWithFormsTakesItsCodecsFromTheFieldList) {
  const Window window{.width = 132, .height = 50, .depth = 2};
  // width as DecimalText takes the 3 in 8 bytes, then "132"; height 50 is 32 00; depth is presence
  // 01 and value 02. That is 8 + 3 + 2 + 2 = 15 bytes.
  EXPECT_EQ(encode_to_string(window),
            std::string("\x03\0\0\0\0\0\0\0" "132" "\x32\0" "\x01\x02", 15));
  EXPECT_EQ(decode_from<Window>(encode_to_string(window)), window);
  // The length promises 3 digits but only "13" follows, so the error names the field "width".
  auto cut = decode_from<Window>(std::string("\x03\0\0\0\0\0\0\0" "13", 10));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().debug(), R"(UnexpectedEnd("width"))");

  // JSON uses the key "w" and the plain number; DecimalText plays no part here.
  EXPECT_EQ(core::json::to_string(window), R"({"w":132,"height":50,"depth":2})");
  // Each missing key keeps its default, and null empties depth. The array form may stop early with
  // the rest taken from defaults, so [1] sets width only.
  const struct {
    std::string_view json;
    Window read;
  } cases[] = {
      {"{}", Window{}},
      {R"({"height":3})", Window{.height = 3}},
      {R"({"depth":null,"w":7})", Window{.width = 7, .depth = std::nullopt}},
      {"[1]", Window{.width = 1}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::json::from_string<Window>(c.json), c.read) << c.json;
  // "width" is the field name, not a key, so Refuse fails it and lists the keys that would be
  // accepted.
  auto unknown = core::json::from_string<Window>(R"({"width":1})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "unknown field `width`, expected one of `w`, `height`, `depth`");
}

}  // namespace
