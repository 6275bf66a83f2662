/*
 * Splits a request target into its path and its query pairs, checks a path against the URI path
 * grammar before taking its last segment, and gives ParseIntError its texts. Every result is a
 * string_view into the caller's target, so the target must outlive the pairs and ids taken from
 * it. No step percent-decodes or turns "+" into a space. The path check and the id cut work on the
 * same slice that target_path returns, so a query string never counts against the grammar.
 */
#include "korvane/rest/service_query.hpp"

#include <fmt/format.h>

namespace korvane::rest::service {

namespace {

// Both letter cases count, so "%3a" and "%3A" are both accepted and neither is decoded.
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// unreserved, sub-delims, ":", "@" and "/".
bool is_path_char(char c) {
  // ASCII letters and digits only; any byte of 0x80 or above fails the path.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
    return true;
  // "%" is not in this set, so a "%" passes only through the escape branch of is_uri_path; a
  // space, a quote, "{" or "}" fails.
  return std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos;
}

bool is_uri_path(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%') {
      // Two characters must follow the "%": for "/%3", i is 1 and the size is 3, so i + 2 = 3
      // reaches the size and the path is refused.
      if (i + 2 >= path.size() || !is_hex(path[i + 1]) || !is_hex(path[i + 2]))
        return false;
      // Skips the two hex digits; the loop's ++i then moves past the second one.
      i += 2;
    } else if (!is_path_char(path[i])) {
      return false;
    }
  }
  // An empty path holds no bad character and passes.
  return true;
}

}  // namespace

std::string ParseIntError::text() const {
  switch (kind_) {
    case Kind::Empty:
      return "cannot parse integer from empty string";
    case Kind::InvalidDigit:
      return "invalid digit found in string";
    case Kind::PosOverflow:
      return "number too large to fit in target type";
  }
  // Reached only by a kind value outside the three enumerators.
  return {};
}

std::string ParseIntError::description() const {
  switch (kind_) {
    case Kind::Empty:
      return "ParseIntError :: Empty";
    case Kind::InvalidDigit:
      return "ParseIntError :: InvalidDigit";
    case Kind::PosOverflow:
      return "ParseIntError :: PosOverflow";
  }
  return {};
}

std::string ParseIntError::debug() const {
  const std::string d = description();
  // Keeps the word after the last space of the description, so "ParseIntError :: PosOverflow"
  // gives "ParseIntError { kind: PosOverflow }"; the doubled braces are fmt's escape for literal
  // braces.
  return fmt::format("ParseIntError {{ kind: {} }}", d.substr(d.rfind(' ') + 1));
}

std::string_view target_path(std::string_view target) {
  // With no "?", find gives npos and substr keeps the whole target.
  return target.substr(0, target.find('?'));
}

std::optional<QueryPairs> query_pairs(std::string_view target) {
  const auto mark = target.find('?');
  if (mark == std::string_view::npos)
    return std::nullopt;
  std::string_view rest = target.substr(mark + 1);
  QueryPairs pairs;
  // Pieces without "=", such as the empty ones between "&&", are dropped at the continue below.
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    // A final piece, or a trailing "&", leaves rest empty and ends the loop without an empty extra
    // piece.
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos)
      continue;
    std::string_view value = piece.substr(eq + 1);
    // For "node=1=2" the value "1=2" is cut to "1".
    value = value.substr(0, value.find('='));
    // The key may be empty, as in "=x", and is kept as it came.
    pairs.emplace_back(piece.substr(0, eq), value);
  }
  return pairs;
}

std::optional<std::string_view> first_value(const QueryPairs& pairs, std::string_view key) {
  // A linear scan with an exact, case-sensitive compare; an empty value is still a match and is
  // returned.
  for (const auto& [k, v] : pairs) {
    if (k == key)
      return v;
  }
  return std::nullopt;
}

std::expected<std::string_view, InvalidPath> path_id(std::string_view target) {
  const std::string_view path = target_path(target);
  if (!is_uri_path(path))
    return std::unexpected(InvalidPath());
  // With no "/", rfind gives npos and npos + 1 wraps to 0, so the whole path is the id; "/node/"
  // gives "".
  return path.substr(path.rfind('/') + 1);
}

}  // namespace korvane::rest::service
