/*
 * Checks the JSON reader and writer with a small Point record. parse must keep member order,
 * repeated keys and number text. It must refuse malformed text, too deep nesting, input after a
 * zero byte and escapes that decode to no UTF-8. from_string must turn each refusal of the record
 * reader into its message. The writer must emit compact, escaped JSON in call order. The Read and
 * Write specialisations of Point are what from_string and to_string dispatch to.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

namespace core {
namespace {

using tree::Node;

struct Point {
  std::uint32_t x;
  // Optional so that an absent key and null both read as no port, as the RecordReader cases
  // expect.
  std::optional<std::uint16_t> port;
};

// The field indices passed to required and nullable are positions in this list, and the array form
// [1,2] is read in the same order.
constexpr std::string_view kPointKeys[] = {"x", "port"};

}  // namespace

template <>
struct tree::Read<Point> {
  static std::expected<Point, Error> from(const Node& node) {
    auto r = CORE_TRY(Record::open(node, {"struct Point", kPointKeys, Unknown::Refuse}));
    return Point{CORE_TRY(r.required<std::uint32_t>(0)), CORE_TRY(r.nullable<std::uint16_t>(1))};
  }
};

template <>
struct json::Write<Point> {
  static void to(Writer& w, const Point& p) {
    w.begin_object();
    w.field("x", p.x);
    w.field("port", p.port);
    w.end_object();
  }
};

namespace {

TEST(Json, ParseKeepsOrderDuplicatesAndNumberText) {
  auto node = json::parse(R"({"b":1,"a":[1.50,"x",null,true],"b":-2})");
  ASSERT_TRUE(node);
  // Three members, not two: the repeated "b" is kept as a member of its own.
  ASSERT_EQ(node->members().size(), 3u);
  EXPECT_EQ(node->members()[0].first, "b");
  EXPECT_EQ(node->members()[1].second.items()[0].text(), "1.50");
  EXPECT_EQ(node->members()[1].second.items()[1].style(), Node::Style::Text);
  EXPECT_TRUE(node->members()[1].second.items()[2].is_null());
  // find returns the later of the two "b" members here.
  EXPECT_EQ(node->find("b")->text(), "-2");
}

TEST(Json, ParseRefusesBadTextAndDeepNesting) {
  EXPECT_FALSE(json::parse("{\"a\":}"));
  EXPECT_FALSE(json::parse("\"\xc3\x28\""));
  EXPECT_FALSE(json::parse(std::string(200, '[') + std::string(200, ']')));
  EXPECT_TRUE(json::parse(std::string(100, '[') + std::string(100, ']')));
  // Text that only reads as JSON up to a zero byte, and escapes that decode to no UTF-8.
  const std::pair<std::string, std::string_view> refused[] = {
      {std::string("{}\0{\"a\":1}", 10),
       "The document root must not be followed by other values. at offset 2"},
      {std::string("\0", 1), "The document is empty. at offset 0"},
      {"[\"\\udc00\"]", "The surrogate pair in string is invalid. at offset 9"},
      {"{\"\\udfff\":1}", "The surrogate pair in string is invalid. at offset 9"},
  };
  // The first text's length is given explicitly: built from the literal alone, the string would
  // stop at the zero byte and hold only "{}".
  for (const auto& [text, error] : refused) {
    auto node = json::parse(text);
    ASSERT_FALSE(node) << text;
    EXPECT_EQ(node.error().text(), error);
  }
}

TEST(Json, RecordReader) {
  struct Case {
    const char* text;
    const char* error;  // nullptr when the read succeeds
  };
  const Case cases[] = {
      {R"({"x":1,"port":2})", nullptr},
      {R"({"x":1})", nullptr},
      {R"({"x":1,"port":null})", nullptr},
      {R"([1,2])", nullptr},
      {R"([1])", nullptr},
      {R"({"port":2})", "missing field `x`"},
      {R"({"x":1,"x":2})", "duplicate field `x`"},
      {R"({"x":1,"y":2})", "unknown field `y`, expected one of `x`, `port`"},
      {R"({"x":1,"port":70000})", "port: invalid value: integer `70000`, expected u16"},
      {R"({"x":-1})", "x: invalid value: integer `-1`, expected u32"},
      {R"({"x":1.0})", "x: invalid type: floating point `1.0`, expected u32"},
      {R"({"x":1e2})", "x: invalid type: floating point `1e2`, expected u32"},
      {R"({"x":"1"})", "x: invalid type: string \"1\", expected u32"},
      {R"([1,2,3])", "invalid length 3, expected struct Point with 2 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct Point"},
  };
  for (const auto& c : cases) {
    auto p = json::from_string<Point>(c.text);
    if (c.error == nullptr) {
      // gtest streams the message only when the check fails, so p.error() is read only when p
      // holds an error.
      EXPECT_TRUE(p) << c.text << ": " << p.error().text();
    } else {
      ASSERT_FALSE(p) << c.text;
      EXPECT_EQ(p.error().text(), c.error) << c.text;
    }
  }
}

TEST(Json, WriterIsCompactInCallOrder) {
  // Fields come out in the order Write<Point> writes them, and a missing port is written as null
  // rather than left out.
  EXPECT_EQ(json::to_string(Point{1, 2}), R"({"x":1,"port":2})");
  EXPECT_EQ(json::to_string(Point{1, std::nullopt}), R"({"x":1,"port":null})");
  std::string out;
  json::Writer w(out);
  w.begin_array();
  w.string("a\"\\\n\x01");
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.integer(-5);
  w.end_array();
  EXPECT_EQ(out, R"(["a\"\\\n\u0001",{},[],-5])");
}

}  // namespace
}  // namespace core
