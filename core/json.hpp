#pragma once
// JSON text in and out. Reading parses into a core::tree::Node (member order and repeated keys
// kept, numbers kept as their source text) for the typed readers of core/tree; writing produces
// compact JSON in the order the writer is called.
//
// A type T is written by specialising core::json::Write<T> with
//   static void to(Writer&, const T&);

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.hpp"
#include "core/tree.hpp"

namespace core::json {

// Text that is not JSON.
class SyntaxError final : public core::Error {
 public:
  SyntaxError(std::string message, std::size_t offset) : message_(std::move(message)), offset_(offset) {}

  std::string text() const override;
  std::string description() const override { return "Error :: Syntax"; }
  std::string debug() const override;

 private:
  std::string message_;
  std::size_t offset_;
};

// Nesting deeper than this is refused: the tree is freed recursively.
inline constexpr std::size_t kMaxDepth = 128;

std::expected<tree::Node, SyntaxError> parse(std::string_view text);

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void null() { scalar("null"); }
  void boolean(bool v) { scalar(v ? "true" : "false"); }
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  void integer(T v) {
    separate();
    fmt::format_to(std::back_inserter(out_), "{}", v);
  }
  void string(std::string_view s);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);

  template <class T>
  void value(const T& v);
  template <class T>
  void field(std::string_view k, const T& v) {
    key(k);
    value(v);
  }

 private:
  void scalar(std::string_view raw) {
    separate();
    out_ += raw;
  }
  // Writes the comma before every value of an array and every key of an object but the first.
  void separate();

  std::string& out_;
  std::vector<bool> first_;  // one entry per open object or array
  bool after_key_ = false;
};

template <class T>
struct Write;

template <class T>
void Writer::value(const T& v) {
  Write<T>::to(*this, v);
}

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Write<T> {
  static void to(Writer& w, T v) { w.integer(v); }
};
template <>
struct Write<bool> {
  static void to(Writer& w, bool v) { w.boolean(v); }
};
template <>
struct Write<std::string> {
  static void to(Writer& w, const std::string& v) { w.string(v); }
};
template <>
struct Write<std::string_view> {
  static void to(Writer& w, std::string_view v) { w.string(v); }
};
template <class T>
struct Write<std::optional<T>> {
  static void to(Writer& w, const std::optional<T>& v) {
    if (v) {
      w.value(*v);
    } else {
      w.null();
    }
  }
};

template <class T>
std::string to_string(const T& value) {
  std::string out;
  Writer w(out);
  w.value(value);
  return out;
}

// Parse failure or the typed reader's refusal.
class ReadError final : public core::Error {
 public:
  explicit ReadError(SyntaxError e) : cause_(make_cause(std::move(e))) {}
  explicit ReadError(tree::Error e) : cause_(make_cause(std::move(e))) {}

  std::string text() const override { return cause_->text(); }
  std::string description() const override { return cause_->description(); }
  std::string debug() const override { return cause_->debug(); }

 private:
  Cause cause_;
};

template <class T>
std::expected<T, ReadError> from_string(std::string_view text) {
  auto node = parse(text);
  if (!node) return std::unexpected(ReadError(std::move(node).error()));
  auto value = tree::read<T>(*node);
  if (!value) return std::unexpected(ReadError(std::move(value).error()));
  return std::move(*value);
}

}  // namespace core::json
