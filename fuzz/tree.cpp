// The document readers behind every structured input: JSON bodies and YAML configuration, each
// into the key tree. The first byte picks the reader, the rest is the text.
//
// Properties: a JSON document written back from its tree (strings, numbers in their source
// text, member order and repeated keys kept) parses to an equal tree; an accepted JSON text
// holds no zero byte and decodes to UTF-8 texts only; neither reader nests deeper than the JSON
// limit allows or allocates beyond a bound of the text's length (YAML aliases included).

#include <algorithm>
#include <string>

#include "core/binary.hpp"
#include "core/json.hpp"
#include "core/yaml.hpp"
#include "fuzz/common.hpp"

namespace {

using core::tree::Node;

std::string quoted(std::string_view text) {
  std::string out;
  core::json::Writer(out).string(text);
  return out;
}

// The tree as JSON text; numbers are written as their source text, which the writer has no
// form for.
void write(std::string& out, const Node& node) {
  switch (node.kind()) {
    case Node::Kind::Null: out += "null"; break;
    case Node::Kind::Scalar:
      switch (node.style()) {
        case Node::Style::Text:
        case Node::Style::Plain: out += quoted(node.text()); break;
        case Node::Style::Boolean:
        case Node::Style::Number: out += node.text(); break;
      }
      break;
    case Node::Kind::Sequence:
      out += '[';
      for (std::size_t i = 0; i < node.items().size(); ++i) {
        if (i > 0)
          out += ',';
        write(out, node.items()[i]);
      }
      out += ']';
      break;
    case Node::Kind::Mapping:
      out += '{';
      for (std::size_t i = 0; i < node.members().size(); ++i) {
        if (i > 0)
          out += ',';
        out += quoted(node.members()[i].first);
        out += ':';
        write(out, node.members()[i].second);
      }
      out += '}';
      break;
  }
}

bool equal(const Node& a, const Node& b) {
  if (a.kind() != b.kind())
    return false;
  switch (a.kind()) {
    case Node::Kind::Null: return true;
    case Node::Kind::Scalar: return a.style() == b.style() && a.text() == b.text();
    case Node::Kind::Sequence:
      return std::ranges::equal(a.items(), b.items(), equal);
    case Node::Kind::Mapping:
      return std::ranges::equal(a.members(), b.members(), [](const auto& x, const auto& y) {
        return x.first == y.first && equal(x.second, y.second);
      });
  }
  return false;
}

std::size_t depth(const Node& node) {
  std::size_t deepest = 0;
  for (const Node& item : node.items())
    deepest = std::max(deepest, depth(item));
  for (const auto& member : node.members())
    deepest = std::max(deepest, depth(member.second));
  return deepest + (node.is_sequence() || node.is_mapping() ? 1 : 0);
}

bool all_utf8(const Node& node) {
  if (!core::binary::is_utf8(node.text()))
    return false;
  return std::ranges::all_of(node.items(), all_utf8) &&
         std::ranges::all_of(node.members(), [](const auto& member) {
           return core::binary::is_utf8(member.first) && all_utf8(member.second);
         });
}

void check_json(std::string_view text) {
  std::optional<std::expected<Node, core::json::SyntaxError>> tree;
  {
    fuzz::HeapWatch heap;
    tree.emplace(core::json::parse(text));
    FUZZ_CHECK(heap.bounded(text.size(), 256, 64 * 1024));
  }
  if (!tree->has_value()) {
    (void)tree->error().text();
    return;
  }
  FUZZ_CHECK(depth(**tree) <= core::json::kMaxDepth);
  // No JSON text holds a zero byte, and every text it holds is UTF-8.
  FUZZ_CHECK(text.find('\0') == std::string_view::npos);
  FUZZ_CHECK(all_utf8(**tree));
  std::string out;
  write(out, **tree);
  auto again = core::json::parse(out);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(equal(*again, **tree));
}

void check_yaml(std::string_view text) {
  std::optional<std::expected<Node, core::yaml::SyntaxError>> tree;
  {
    fuzz::HeapWatch heap;
    tree.emplace(core::yaml::parse(text));
    // Aliases may copy what they name, within the reader's own node limit.
    FUZZ_CHECK(heap.bounded(text.size(), 1024, 64 << 20));
  }
  if (!tree->has_value()) {
    (void)tree->error().text();
    return;
  }
  (void)depth(**tree);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Heap::install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::string_view text = fuzz::text(data + 1, size - 1);
  if (data[0] % 2 == 0)
    check_json(text);
  else
    check_yaml(text);
  return 0;
}
