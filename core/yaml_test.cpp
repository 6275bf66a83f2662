/*
 * Checks yaml::parse in three ways: texts it accepts are drawn with show() and compared with an
 * expected picture, texts it refuses must give the exact message with its 1-based line and column,
 * and one error is checked in its description, debug and formatted forms.
 */
#include "core/yaml.hpp"

#include <gtest/gtest.h>

namespace core {
namespace {

using tree::Node;

// A compact picture of a tree: Plain scalars bare, Text scalars in double quotes, Null as ~.
std::string show(const Node& node) {
  // Text scalars are quoted and Plain ones bare, so "5" and 5 tell the two styles apart.
  switch (node.kind()) {
    case Node::Kind::Null:
      return "~";
    case Node::Kind::Scalar:
      return node.style() == Node::Style::Text ? fmt::format("\"{}\"", node.text()) : node.text();
    case Node::Kind::Sequence: {
      std::string out = "[";
      for (const auto& item : node.items()) {
        // A size above 1 means an item already follows the bracket, so every item but the first
        // gets a comma.
        if (out.size() > 1)
          out += ",";
        out += show(item);
      }
      return out + "]";
    }
    case Node::Kind::Mapping: {
      std::string out = "{";
      for (const auto& [key, value] : node.members()) {
        if (out.size() > 1)
          out += ",";
        // Keys are always drawn bare, so a quoted key looks like a plain one.
        out += key + ":" + show(value);
      }
      return out + "}";
    }
  }
  // Reached only by a kind outside the enum.
  return {};
}

TEST(Yaml, BuildsTheTree) {
  struct Case {
    const char* text;
    const char* tree;
  };
  // !!str 5 becomes Text while !!int 5 stays Plain; an empty stream or a bare comment gives Null.
  const Case cases[] = {
      // Document order and repeated keys are kept; yaml-cpp itself does not refuse repeats.
      {"b: 1\na: 2\nb: 3\n", "{b:1,a:2,b:3}"},
      {"a: 'x'\nb: \"5\"\nc: 5\nd: true\ne: !!str 5\nf: !!int 5\n",
       R"({a:"x",b:"5",c:5,d:true,e:"5",f:5})"},
      {"a:\nb: ~\nc: null\nd: Null\ne: NULL\nf: ''\ng: \"null\"\n",
       R"({a:~,b:~,c:~,d:~,e:~,f:"",g:"null"})"},
      {"a: |\n  one\n  two\nb: >-\n  folded\n  text\n", "{a:\"one\ntwo\n\",b:\"folded text\"}"},
      {"udp:\n  socket:\n    group: 239.0.0.1:9999\n  max-log-size: 1024\n",
       "{udp:{socket:{group:239.0.0.1:9999},max-log-size:1024}}"},
      {"a: [1, 'two', {b: c}]\nd:\n  - x\n  -\n", R"({a:[1,"two",{b:c}],d:[x,~]})"},
      {"\"quoted key\": 1\n5: 2\n", "{quoted key:1,5:2}"},
      {"x: &p {port: 1}\ny: *p\nz: &s 7\nw: *s\n", "{x:{port:1},y:{port:1},z:7,w:7}"},
      {"plain text", "plain text"},
      {"", "~"},
      {"# nothing but a comment\n", "~"},
      {"---\n", "~"},
      {"---\na: 1\n...\n", "{a:1}"},
      {"a: h\xc3\xa9\n", "{a:h\xc3\xa9}"},
  };
  for (const auto& c : cases) {
    auto node = yaml::parse(c.text);
    ASSERT_TRUE(node) << c.text << ": " << node.error().text();
    EXPECT_EQ(show(*node), c.tree) << c.text;
  }
}

TEST(Yaml, RefusesWithLineAndColumn) {
  struct Case {
    std::string text;
    const char* error;
  };
  // 600 open brackets exceed the parser's depth guard, which throws DeepRecursion.
  std::string deep(600, '[');
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    laughs += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n", c,
                          static_cast<char>(c - 1));
  }
  // Fewer nodes than above, but each a copy of one long text.
  std::string long_laughs = "a: &a " + std::string(1500, 'x') + "\n";
  for (char c = 'b'; c <= 'f'; ++c) {
    long_laughs += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n", c,
                               static_cast<char>(c - 1));
  }
  const Case cases[] = {
      {"a: [1, 2\n", "end of sequence flow not found at line 2 column 1"},
      {"a: 1\n b: 2\n", "illegal map value at line 2 column 3"},
      {"a: \"bad \\q\"\n", "unknown escape character: q at line 1 column 11"},
      {"a: 1\nb: *nowhere\n", "the referenced anchor is not defined at line 2 column 4"},
      {"a: 1\n---\nb: 2\n", "more than one document at line 2 column 1"},
      {"? [a, b]\n: 1\n", "a mapping key must be a scalar at line 1 column 3"},
      {"~: 1\n", "a mapping key must be a scalar at line 1 column 1"},
      {"a: x\nb: \xc3\x28\n", "invalid UTF-8 text at line 2 column 4"},
      {"a: &r [1, *r]\n", "alias inside the node it refers to at line 1 column 11"},
      {deep, "nesting is too deep at line 1 column 1"},
      {laughs, "too many nodes once aliases are expanded at line 6 column 28"},
      {long_laughs, "too many nodes once aliases are expanded at line 6 column 12"},
  };
  for (const auto& c : cases) {
    auto node = yaml::parse(c.text);
    // Stops the loop before error() is read from a value.
    ASSERT_FALSE(node) << c.text;
    EXPECT_EQ(node.error().text(), c.error) << c.text;
  }
}

TEST(Yaml, ErrorForms) {
  auto error = yaml::parse("a: [1, 2\n").error();
  EXPECT_EQ(error.description(), "Error :: Syntax");
  EXPECT_EQ(error.debug(),
            R"(Syntax { message: "end of sequence flow not found", line: 2, column: 1 })");
  EXPECT_EQ(fmt::format("{}", error), error.text());
}

}  // namespace
}  // namespace core
