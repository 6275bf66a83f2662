/*
 * Builds and reads a tree of null, scalar, sequence and mapping nodes whose scalars carry a style.
 * unexpected() turns a node into the words that invalid-type errors quote, and errors gather a
 * dotted path through within() as they pass outward. The readers check the node's kind, and the
 * scalar readers its style, before converting, and return an Error instead of a value.
 */
#include "core/tree.hpp"

#include <charconv>

namespace core::tree {
namespace {

// Rejects the empty string, so "" and a lone "-" never count as integers.
bool all_digits(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool looks_signed_integer(std::string_view t) {
  // One leading minus is allowed, no plus: "-12" passes, "+12" and "--1" do not.
  if (!t.empty() && t.front() == '-') t.remove_prefix(1);
  return all_digits(t);
}

bool looks_float(std::string_view t) {
  double d;
  // from_chars must consume the whole text, so "1.5x" fails; it takes no leading plus or
  // whitespace.
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  return ec == std::errc() && end == t.data() + t.size();
}

}  // namespace

Node Node::scalar(std::string text, Style style) {
  Node n;
  n.kind_ = Kind::Scalar;
  n.style_ = style;
  n.text_ = std::move(text);
  return n;
}

Node Node::sequence(std::vector<Node> items) {
  Node n;
  n.kind_ = Kind::Sequence;
  n.items_ = std::move(items);
  return n;
}

Node Node::mapping(std::vector<Member> members) {
  Node n;
  n.kind_ = Kind::Mapping;
  n.members_ = std::move(members);
  return n;
}

// Scans every member and keeps the last match, so with a repeated key the later value wins.
const Node* Node::find(std::string_view key) const {
  const Node* found = nullptr;
  for (const auto& [k, v] : members_) {
    if (k == key) found = &v;
  }
  return found;
}

Node* Node::find(std::string_view key) {
  return const_cast<Node*>(static_cast<const Node&>(*this).find(key));
}

std::string Node::unexpected() const {
  switch (kind_) {
    case Kind::Null: return "null";
    case Kind::Sequence: return "sequence";
    case Kind::Mapping: return "map";
    case Kind::Scalar: break;
  }
  // Only scalars reach here. Plain text is tried as boolean, integer, float, then string: "12"
  // integer, "yes" quoted string.
  switch (style_) {
    case Style::Text: return fmt::format("string {:?}", text_);
    case Style::Boolean: return fmt::format("boolean `{}`", text_);
    case Style::Number:
      // An optional minus and digits, such as "-3", is an integer; anything else, such as "2e5",
      // floating point.
      return looks_signed_integer(text_) ? fmt::format("integer `{}`", text_)
                                         : fmt::format("floating point `{}`", text_);
    case Style::Plain:
      if (text_ == "true" || text_ == "false") return fmt::format("boolean `{}`", text_);
      if (looks_signed_integer(text_)) return fmt::format("integer `{}`", text_);
      if (looks_float(text_)) return fmt::format("floating point `{}`", text_);
      return fmt::format("string {:?}", text_);
  }
  return {};
}

Error Error::invalid_type(const Node& found, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", found.unexpected(), expected));
}

Error Error::invalid_value(std::string_view found, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", found, expected));
}

Error Error::invalid_length(std::size_t length, std::string_view expected) {
  return Error(fmt::format("invalid length {}, expected {}", length, expected));
}

Error Error::missing_field(std::string_view key) {
  return Error(fmt::format("missing field `{}`", key));
}

Error Error::duplicate_field(std::string_view key) {
  return Error(fmt::format("duplicate field `{}`", key));
}

Error Error::unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  std::string list;
  for (auto k : expected) {
    if (!list.empty()) list += ", ";
    fmt::format_to(std::back_inserter(list), "`{}`", k);
  }
  // Three forms: no fields at all; one field ("expected `a`"); several ("expected one of `a`,
  // `b`").
  if (expected.empty()) return Error(fmt::format("unknown field `{}`, there are no fields", key));
  return Error(fmt::format("unknown field `{}`, expected {}", key,
                           expected.size() == 1 ? list : "one of " + list));
}

Error Error::within(std::string_view segment) && {
  // Each caller on the way out prepends its segment: within("port") then within("server") gives
  // "server.port".
  path_ = path_.empty() ? std::string(segment) : fmt::format("{}.{}", segment, path_);
  return std::move(*this);
}

std::string Error::text() const {
  return path_.empty() ? message_ : fmt::format("{}: {}", path_, message_);
}

std::string Error::debug() const { return fmt::format("Read({:?})", text()); }

std::expected<std::uint64_t, Error> read_unsigned(const Node& node, std::uint64_t max,
                                                  std::string_view expected) {
  // Only Plain and Number scalars may hold integers; a Text scalar "5" is an invalid type.
  bool numeric = node.is_scalar() &&
                 (node.style() == Node::Style::Plain || node.style() == Node::Style::Number);
  if (!numeric || !looks_signed_integer(node.text())) {
    return std::unexpected(Error::invalid_type(node, expected));
  }
  const std::string& t = node.text();
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // front() exists since the text passed looks_signed_integer. With max 255, "300" and "-3" are
  // invalid values, not invalid types.
  if (t.front() == '-' || ec != std::errc() || end != t.data() + t.size() || value > max) {
    return std::unexpected(Error::invalid_value(fmt::format("integer `{}`", t), expected));
  }
  return value;
}

std::expected<std::int64_t, Error> read_signed(const Node& node, std::int64_t min, std::int64_t max,
                                               std::string_view expected) {
  bool numeric = node.is_scalar() &&
                 (node.style() == Node::Style::Plain || node.style() == Node::Style::Number);
  if (!numeric || !looks_signed_integer(node.text())) {
    return std::unexpected(Error::invalid_type(node, expected));
  }
  const std::string& t = node.text();
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // Text too large for int64 makes from_chars fail, so it shares the invalid-value error with
  // values outside [min, max].
  if (ec != std::errc() || end != t.data() + t.size() || value < min || value > max) {
    return std::unexpected(Error::invalid_value(fmt::format("integer `{}`", t), expected));
  }
  return value;
}

std::expected<bool, Error> Read<bool>::from(const Node& node) {
  // Accepts only the exact words: "True" or a Boolean-style "yes" fall to the invalid-type error.
  if (node.is_scalar() &&
      (node.style() == Node::Style::Plain || node.style() == Node::Style::Boolean)) {
    if (node.text() == "true") return true;
    if (node.text() == "false") return false;
  }
  return std::unexpected(Error::invalid_type(node, "a boolean"));
}

std::expected<std::string, Error> Read<std::string>::from(const Node& node) {
  // Number and Boolean scalars are refused; a Plain "42" is read as "42".
  if (node.is_scalar() &&
      (node.style() == Node::Style::Text || node.style() == Node::Style::Plain)) {
    return node.text();
  }
  return std::unexpected(Error::invalid_type(node, "a string"));
}

std::expected<Record, Error> Record::open(const Node& node, const Shape& shape) {
  // One slot per key, in key order; a null slot means the key was not given. Slots point into
  // node.
  std::vector<const Node*> values(shape.keys.size(), nullptr);
  if (node.is_sequence()) {
    // Fewer items than keys is allowed: with 3 keys, 2 items fill slots 0 and 1; 4 items give an
    // invalid length.
    if (node.items().size() > shape.keys.size()) {
      return std::unexpected(Error::invalid_length(
          node.items().size(), fmt::format("{} with {} elements", shape.expecting, shape.keys.size())));
    }
    for (std::size_t i = 0; i < node.items().size(); ++i) values[i] = &node.items()[i];
    return Record(shape, std::move(values));
  }
  if (!node.is_mapping()) return std::unexpected(Error::invalid_type(node, shape.expecting));
  for (const auto& [key, value] : node.members()) {
    std::size_t i = 0;
    while (i < shape.keys.size() && shape.keys[i] != key) ++i;
    if (i == shape.keys.size()) {
      if (shape.unknown == Unknown::Refuse) {
        return std::unexpected(Error::unknown_field(key, shape.keys));
      }
      continue;
    }
    // A second occurrence of the same key is an error here, unlike find(), which keeps the last.
    if (values[i] != nullptr) return std::unexpected(Error::duplicate_field(key));
    values[i] = &value;
  }
  return Record(shape, std::move(values));
}

std::expected<std::span<const Node>, Error> tuple(const Node& node, std::size_t length,
                                                  std::string_view expecting) {
  if (!node.is_sequence()) return std::unexpected(Error::invalid_type(node, expecting));
  // Unlike Record::open, a tuple must have exactly length items, neither fewer nor more.
  if (node.items().size() != length) {
    return std::unexpected(Error::invalid_length(node.items().size(), expecting));
  }
  return std::span<const Node>(node.items());
}

}  // namespace core::tree
