/*
 * Reads and writes the duration text and the diagnostic notation, and reads a Duration from a tree
 * node. parse_duration walks the text once, taking a number, optional spaces and a unit name per
 * item, and adds each item into separate seconds and nanoseconds sums with overflow checks.
 * format_duration splits a Duration with the same kYear and kMonth constants into unit names the
 * parser accepts, so written text reads back exactly.
 */
#include "core/duration.hpp"

#include <array>
#include <limits>
#include <utility>

namespace core {
namespace {

constexpr std::uint64_t kYear = 31'557'600;
constexpr std::uint64_t kMonth = 2'630'016;

struct Unit {
  std::string_view text;
  std::uint64_t secs;   // whole seconds per unit, or 0 for the sub-second units
  std::uint64_t nanos;  // nanoseconds per unit when below a second
};

// parse_duration matches unit text exactly, so case matters: "M" is a month and "m" a minute.
constexpr std::array kUnits{
    Unit{"nanos", 0, 1},           Unit{"nsec", 0, 1},         Unit{"ns", 0, 1},
    Unit{"usec", 0, 1'000},        Unit{"us", 0, 1'000},       Unit{"millis", 0, 1'000'000},
    Unit{"msec", 0, 1'000'000},    Unit{"ms", 0, 1'000'000},   Unit{"seconds", 1, 0},
    Unit{"second", 1, 0},          Unit{"secs", 1, 0},         Unit{"sec", 1, 0},
    Unit{"s", 1, 0},               Unit{"minutes", 60, 0},     Unit{"minute", 60, 0},
    Unit{"mins", 60, 0},           Unit{"min", 60, 0},         Unit{"m", 60, 0},
    Unit{"hours", 3600, 0},        Unit{"hour", 3600, 0},      Unit{"hrs", 3600, 0},
    Unit{"hr", 3600, 0},           Unit{"h", 3600, 0},         Unit{"days", 86400, 0},
    Unit{"day", 86400, 0},         Unit{"d", 86400, 0},        Unit{"weeks", 604800, 0},
    Unit{"week", 604800, 0},       Unit{"w", 604800, 0},       Unit{"months", kMonth, 0},
    Unit{"month", kMonth, 0},      Unit{"M", kMonth, 0},       Unit{"years", kYear, 0},
    Unit{"year", kYear, 0},        Unit{"y", kYear, 0},
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The detail is the whole input: text() ignores it for this kind, but debug() prints it.
DurationError too_large(std::string_view text) {
  return DurationError(DurationError::Kind::NumberTooLarge, std::string(text));
}

}  // namespace

std::chrono::nanoseconds Duration::to_chrono() const {
  // This evaluates to 9223372036 - 1 = 9223372035. Without the -1, 9223372036 s plus 999999999 ns
  // would pass int64's maximum of 9223372036854775807.
  constexpr auto kMaxSecs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000'000) - 1;
  if (secs_ > kMaxSecs) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(secs_) * 1'000'000'000 + nanos_);
}

std::string DurationError::text() const {
  switch (kind_) {
    case Kind::Empty: return "value was empty";
    case Kind::NumberExpected: return fmt::format("expected number at {}", detail_);
    case Kind::InvalidCharacter: return fmt::format("invalid character at {}", detail_);
    case Kind::UnknownUnit: return fmt::format("unknown time unit {:?}", detail_);
    case Kind::NumberTooLarge: return "number is too large";
  }
  return {};
}

std::string DurationError::description() const {
  switch (kind_) {
    case Kind::Empty: return "DurationError :: Empty";
    case Kind::NumberExpected: return "DurationError :: NumberExpected";
    case Kind::InvalidCharacter: return "DurationError :: InvalidCharacter";
    case Kind::UnknownUnit: return "DurationError :: UnknownUnit";
    case Kind::NumberTooLarge: return "DurationError :: NumberTooLarge";
  }
  return {};
}

std::string DurationError::debug() const {
  // The -1 drops the literal's terminating NUL, leaving just the kind name, for example Empty
  // followed by the quoted detail.
  return fmt::format("{}({:?})", description().substr(sizeof("DurationError :: ") - 1), detail_);
}

std::expected<Duration, DurationError> parse_duration(std::string_view text) {
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < text.size() && is_space(text[i])) ++i;
  };
  skip_space();
  if (i == text.size()) return std::unexpected(DurationError(DurationError::Kind::Empty, ""));

  // Seconds and nanoseconds are summed apart and carried at the end, each checked for overflow.
  std::uint64_t secs = 0;
  std::uint64_t nanos = 0;
  while (i < text.size()) {
    // Each item must start with a digit. A letter or space here is NumberExpected ("s" at 0), and
    // anything else is InvalidCharacter ("-5s" at 0). The detail is the index.
    if (!is_digit(text[i])) {
      auto kind = is_letter(text[i]) || is_space(text[i]) ? DurationError::Kind::NumberExpected
                                                          : DurationError::Kind::InvalidCharacter;
      return std::unexpected(DurationError(kind, std::to_string(i)));
    }
    std::uint64_t number = 0;
    while (i < text.size() && is_digit(text[i])) {
      unsigned digit = static_cast<unsigned>(text[i] - '0');
      // The check runs before multiplying, so "18446744073709551616s" fails on its last digit.
      if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        return std::unexpected(too_large(text));
      }
      number = number * 10 + digit;
      ++i;
    }
    skip_space();
    std::size_t unit_start = i;
    while (i < text.size() && is_letter(text[i])) ++i;
    std::string_view unit_text = text.substr(unit_start, i - unit_start);
    // A unit must be followed by the end, a space or the next number: "1.5s" fails at index 1, and
    // "5s," fails at index 2.
    if (i < text.size() && !is_space(text[i]) && !is_digit(text[i])) {
      return std::unexpected(DurationError(DurationError::Kind::InvalidCharacter, std::to_string(i)));
    }
    const Unit* unit = nullptr;
    for (const auto& u : kUnits) {
      if (u.text == unit_text) unit = &u;
    }
    // A number with no letters after it gives an empty unit text that matches no entry, so "5"
    // fails as UnknownUnit.
    if (unit == nullptr) {
      return std::unexpected(DurationError(DurationError::Kind::UnknownUnit, std::string(unit_text)));
    }
    if (unit->secs != 0) {
      if (number > std::numeric_limits<std::uint64_t>::max() / unit->secs) return std::unexpected(too_large(text));
      std::uint64_t add = number * unit->secs;
      if (secs > std::numeric_limits<std::uint64_t>::max() - add) return std::unexpected(too_large(text));
      secs += add;
    } else {
      // Carry whole seconds out of each item so the nanosecond sum cannot overflow.
      std::uint64_t per_second = 1'000'000'000 / unit->nanos;
      std::uint64_t whole = number / per_second;
      if (secs > std::numeric_limits<std::uint64_t>::max() - whole) return std::unexpected(too_large(text));
      secs += whole;
      nanos += number % per_second * unit->nanos;
      // Both parts are below 10^9, so one carry suffices: "999999999ns 1ns" reaches 10^9 and
      // carries to 1s 0ns.
      if (nanos >= 1'000'000'000) {
        if (secs == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(too_large(text));
        secs += 1;
        nanos -= 1'000'000'000;
      }
    }
    skip_space();
  }
  return Duration(secs, static_cast<std::uint32_t>(nanos));
}

std::string format_duration(Duration d) {
  if (d.is_zero()) return "0s";
  std::uint64_t secs = d.secs();
  std::uint32_t nanos = d.subsec_nanos();
  std::string out;
  auto item = [&](std::uint64_t value, std::string_view unit, bool plural) {
    if (value == 0) return;
    if (!out.empty()) out += ' ';
    // Only year, month and day take a plural "s", and only above 1: 1day, 2days, but 2h.
    fmt::format_to(std::back_inserter(out), "{}{}{}", value, unit, plural && value > 1 ? "s" : "");
  };
  item(secs / kYear, "year", true);
  secs %= kYear;
  item(secs / kMonth, "month", true);
  secs %= kMonth;
  item(secs / 86400, "day", true);
  secs %= 86400;
  item(secs / 3600, "h", false);
  secs %= 3600;
  item(secs / 60, "m", false);
  item(secs % 60, "s", false);
  item(nanos / 1'000'000, "ms", false);
  item(nanos / 1'000 % 1'000, "us", false);
  item(nanos % 1'000, "ns", false);
  return out;
}

std::string debug_duration(Duration d) {
  // The largest unit that fits, with the fraction below it written without trailing zeros.
  auto with_fraction = [](std::uint64_t whole, std::uint64_t fraction, int digits, std::string_view unit) {
    std::string out = std::to_string(whole);
    if (fraction != 0) {
      // Pads the fraction to its full width before trimming zeros: 500000000 with 9 digits becomes
      // "5", giving "1.5s".
      std::string f = fmt::format("{:0{}}", fraction, digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += '.';
      out += f;
    }
    out += unit;
    return out;
  };
  if (d.secs() > 0) return with_fraction(d.secs(), d.subsec_nanos(), 9, "s");
  std::uint32_t n = d.subsec_nanos();
  if (n >= 1'000'000) return with_fraction(n / 1'000'000, n % 1'000'000, 6, "ms");
  if (n >= 1'000) return with_fraction(n / 1'000, n % 1'000, 3, "µs");
  return with_fraction(n, 0, 0, "ns");
}

}  // namespace core

namespace core::tree {

std::expected<core::Duration, Error> Read<core::Duration>::from(const Node& node) {
  constexpr std::string_view kExpected = "a duration";
  // A non-scalar, or a scalar of another style, is refused as the wrong type before parsing. Text
  // that fails to parse becomes invalid_value.
  if (!node.is_scalar() ||
      (node.style() != Node::Style::Text && node.style() != Node::Style::Plain)) {
    return std::unexpected(Error::invalid_type(node, kExpected));
  }
  auto d = core::parse_duration(node.text());
  if (!d) return std::unexpected(Error::invalid_value(node.unexpected(), kExpected));
  return *d;
}

}  // namespace core::tree
