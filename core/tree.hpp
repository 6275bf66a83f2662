#pragma once
// The document tree that every structured reader works on: a JSON body, the configuration file
// with its environment overrides. Mappings keep document order and repeated keys, so that
// readers can refuse a key given twice.
//
// Typed reading: a type T takes part by specialising core::tree::Read<T> with
//   static std::expected<T, Error> from(const Node&);
// Records use core::tree::Record to get the shared behaviour (required and optional keys,
// unknown keys skipped or refused, repeated keys refused, the array-of-values form).

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace core::tree {

class Node {
 public:
  enum class Kind { Null, Scalar, Sequence, Mapping };
  // How a scalar was written, which decides what it may be read as:
  //  Text    a quoted string (JSON string, quoted YAML): only a string;
  //  Plain   untyped text (plain YAML, an environment value): whatever its text reads as;
  //  Number  a JSON number, kept as its source text: only a number;
  //  Boolean a JSON true or false: only a boolean.
  enum class Style { Text, Plain, Number, Boolean };
  using Member = std::pair<std::string, Node>;

  Node() = default;
  static Node null() { return Node(); }
  static Node scalar(std::string text, Style style);
  static Node sequence(std::vector<Node> items = {});
  static Node mapping(std::vector<Member> members = {});

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_scalar() const { return kind_ == Kind::Scalar; }
  bool is_sequence() const { return kind_ == Kind::Sequence; }
  bool is_mapping() const { return kind_ == Kind::Mapping; }

  const std::string& text() const { return text_; }
  Style style() const { return style_; }
  const std::vector<Node>& items() const { return items_; }
  std::vector<Node>& items() { return items_; }
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }

  // The last member under `key`, or nullptr.
  const Node* find(std::string_view key) const;
  Node* find(std::string_view key);

  // What a reader error says it found: "string \"x\"", "integer `5`", "map", "sequence", ...
  std::string unexpected() const;

 private:
  Kind kind_ = Kind::Null;
  Style style_ = Style::Plain;
  std::string text_;
  std::vector<Node> items_;
  std::vector<Member> members_;
};

// A reader's refusal, with the path of keys to the value it refused.
class Error final : public core::Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  static Error invalid_type(const Node& found, std::string_view expected);
  static Error invalid_value(std::string_view found, std::string_view expected);
  static Error invalid_length(std::size_t length, std::string_view expected);
  static Error missing_field(std::string_view key);
  static Error duplicate_field(std::string_view key);
  static Error unknown_field(std::string_view key, std::span<const std::string_view> expected);

  // The same error, one level further down: within(key) is applied from the inside out.
  Error within(std::string_view segment) &&;

  const std::string& path() const { return path_; }
  const std::string& message() const { return message_; }
  std::string text() const override;
  std::string description() const override { return "Error :: Read"; }
  std::string debug() const override;

 private:
  std::string path_;
  std::string message_;
};

template <class T>
struct Read;

template <class T>
std::expected<T, Error> read(const Node& node) {
  return Read<T>::from(node);
}

// Unsigned and signed integers: a Plain or Number scalar of decimal digits (a leading '-' only
// for signed types), within range; no fraction, exponent or '+'.
std::expected<std::uint64_t, Error> read_unsigned(const Node& node, std::uint64_t max,
                                                  std::string_view expected);
std::expected<std::int64_t, Error> read_signed(const Node& node, std::int64_t min, std::int64_t max,
                                               std::string_view expected);

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Read<T> {
  static std::expected<T, Error> from(const Node& node) {
    if constexpr (std::is_unsigned_v<T>) {
      auto v = read_unsigned(node, std::numeric_limits<T>::max(), expected());
      if (!v) return std::unexpected(std::move(v).error());
      return static_cast<T>(*v);
    } else {
      auto v = read_signed(node, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                           expected());
      if (!v) return std::unexpected(std::move(v).error());
      return static_cast<T>(*v);
    }
  }
  static constexpr std::string_view expected() {
    if constexpr (std::is_unsigned_v<T>) {
      switch (sizeof(T)) {
        case 1: return "u8";
        case 2: return "u16";
        case 4: return "u32";
        default: return "u64";
      }
    } else {
      switch (sizeof(T)) {
        case 1: return "i8";
        case 2: return "i16";
        case 4: return "i32";
        default: return "i64";
      }
    }
  }
};

template <>
struct Read<bool> {
  static std::expected<bool, Error> from(const Node& node);
};

// A Text or Plain scalar.
template <>
struct Read<std::string> {
  static std::expected<std::string, Error> from(const Node& node);
};

// Null gives nothing, anything else the value.
template <class T>
struct Read<std::optional<T>> {
  static std::expected<std::optional<T>, Error> from(const Node& node) {
    if (node.is_null()) return std::optional<T>{};
    auto v = read<T>(node);
    if (!v) return std::unexpected(std::move(v).error());
    return std::optional<T>(std::move(*v));
  }
};

enum class Unknown { Skip, Refuse };

// The keys of a record in declared order and how it treats undeclared keys.
struct Shape {
  std::string_view expecting;  // "struct Node"
  std::span<const std::string_view> keys;
  Unknown unknown;
};

// A record as a mapping of its keys or as a sequence of its values in key order.
class Record {
 public:
  static std::expected<Record, Error> open(const Node& node, const Shape& shape);

  // The value of field i, or nullptr when it is absent.
  const Node* find(std::size_t i) const { return values_[i]; }

  template <class T>
  std::expected<T, Error> required(std::size_t i) const {
    if (values_[i] == nullptr) return std::unexpected(Error::missing_field(shape_.keys[i]));
    return field<T>(i);
  }
  // An absent field takes `fallback`.
  template <class T>
  std::expected<T, Error> optional(std::size_t i, T fallback) const {
    if (values_[i] == nullptr) return fallback;
    return field<T>(i);
  }
  // An absent field and a null value both give nothing.
  template <class T>
  std::expected<std::optional<T>, Error> nullable(std::size_t i) const {
    if (values_[i] == nullptr) return std::optional<T>{};
    return field<std::optional<T>>(i);
  }

 private:
  Record(const Shape& shape, std::vector<const Node*> values)
      : shape_(shape), values_(std::move(values)) {}

  template <class T>
  std::expected<T, Error> field(std::size_t i) const {
    auto v = read<T>(*values_[i]);
    if (!v) return std::unexpected(std::move(v).error().within(shape_.keys[i]));
    return v;
  }

  Shape shape_;
  std::vector<const Node*> values_;
};

// The elements of a sequence that must hold exactly `length` of them.
std::expected<std::span<const Node>, Error> tuple(const Node& node, std::size_t length,
                                                  std::string_view expecting);

}  // namespace core::tree
