#pragma once
// How the routes read their parameters from a request target:
//
//   auto pairs = query_pairs("/leader?node=+5&node=2");   // {{"node", "+5"}, {"node", "2"}}
//   auto node = parse_unsigned<std::uint64_t>(*first_value(*pairs, "node"));  // 5
//   auto id = path_id("/node/3/9");                        // "9"
//
// Nothing is percent-decoded and "+" stays "+"; keys compare exactly.

#include <charconv>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace korvane::rest::service {

// Why a text is not an unsigned decimal number of the wanted width.
class ParseIntError final : public core::Error {
 public:
  enum class Kind { Empty, InvalidDigit, PosOverflow };

  constexpr explicit ParseIntError(Kind kind) : kind_(kind) {}

  Kind kind() const { return kind_; }
  std::string text() const override;
  std::string description() const override;
  std::string debug() const override;

 private:
  Kind kind_;
};

// A query value that is no IPv4 or IPv6 address.
class AddrParseError final : public core::Error {
 public:
  std::string text() const override { return "invalid IP address syntax"; }
  std::string description() const override { return "AddrParseError"; }
  std::string debug() const override { return "AddrParseError(())"; }
};

// A request path outside the URI path grammar: a character that a path may not hold, or a "%"
// without two hexadecimal digits after it.
class InvalidPath final : public core::Error {
 public:
  std::string text() const override { return "invalid character in request path"; }
  std::string description() const override { return "InvalidPath"; }
  std::string debug() const override { return "InvalidPath"; }
};

// An optional "+" and one or more digits, nothing else, within T. Digits are read from the
// left: whichever of a bad character and an overflow comes first is the failure.
template <std::unsigned_integral T>
std::expected<T, ParseIntError> parse_unsigned(std::string_view text) {
  using Kind = ParseIntError::Kind;
  if (text.empty())
    return std::unexpected(ParseIntError(Kind::Empty));
  if (text.front() == '+')
    text.remove_prefix(1);
  if (text.empty())
    return std::unexpected(ParseIntError(Kind::InvalidDigit));
  T value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return std::unexpected(ParseIntError(Kind::InvalidDigit));
    const T digit = static_cast<T>(c - '0');
    if (value > (std::numeric_limits<T>::max() - digit) / 10)
      return std::unexpected(ParseIntError(Kind::PosOverflow));
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

using QueryPairs = std::vector<std::pair<std::string_view, std::string_view>>;

// The path of a request target: everything before the first "?".
std::string_view target_path(std::string_view target);

// The pairs of the query string, in order; nullopt when the target has no "?". A piece without
// "=" is no pair; a value ends at the second "=" of its piece.
std::optional<QueryPairs> query_pairs(std::string_view target);

// The value of the first pair with `key`; later pairs with the same key never count.
std::optional<std::string_view> first_value(const QueryPairs& pairs, std::string_view key);

// The last segment of the target's path, unchanged; InvalidPath when the path breaks the URI
// path grammar anywhere.
std::expected<std::string_view, InvalidPath> path_id(std::string_view target);

}  // namespace korvane::rest::service
