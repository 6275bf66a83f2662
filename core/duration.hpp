#pragma once
// A non-negative span of time with nanosecond resolution (whole seconds plus nanoseconds), and its
// human-readable text: written "1m 30s", read from items such as "5s", "5 s", "1h 30min".

#include <fmt/format.h>

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/format.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/tree.hpp"

namespace core {

class Duration {
 public:
  constexpr Duration() = default;
  // nanos below one second; larger values carry into the seconds.
  constexpr Duration(std::uint64_t secs, std::uint32_t nanos)
      : secs_(secs + nanos / kNanosPerSecond), nanos_(nanos % kNanosPerSecond) {}

  static constexpr Duration seconds(std::uint64_t s) { return Duration(s, 0); }
  static constexpr Duration millis(std::uint64_t ms) {
    return Duration(ms / 1000, static_cast<std::uint32_t>(ms % 1000 * 1'000'000));
  }
  static constexpr Duration nanos(std::uint64_t ns) {
    return Duration(ns / kNanosPerSecond, static_cast<std::uint32_t>(ns % kNanosPerSecond));
  }

  constexpr std::uint64_t secs() const { return secs_; }
  constexpr std::uint32_t subsec_nanos() const { return nanos_; }
  // Whole milliseconds, sub-millisecond parts dropped; saturates at the largest u64.
  constexpr std::uint64_t as_millis() const {
    constexpr std::uint64_t kMax = ~std::uint64_t{0};
    if (secs_ > (kMax - nanos_ / 1'000'000) / 1000) return kMax;
    return secs_ * 1000 + nanos_ / 1'000'000;
  }
  // As a std::chrono span; saturates past what nanoseconds in 64 bits hold (about 292 years).
  std::chrono::nanoseconds to_chrono() const;

  constexpr bool is_zero() const { return secs_ == 0 && nanos_ == 0; }
  constexpr auto operator<=>(const Duration&) const = default;

 private:
  static constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;
  std::uint64_t secs_ = 0;
  std::uint32_t nanos_ = 0;
};

// Why a duration text could not be read.
class DurationError final : public core::Error {
 public:
  enum class Kind { Empty, NumberExpected, InvalidCharacter, UnknownUnit, NumberTooLarge };
  DurationError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind() const { return kind_; }
  std::string text() const override;
  std::string description() const override;
  std::string debug() const override;

 private:
  Kind kind_;
  std::string detail_;
};

std::expected<Duration, DurationError> parse_duration(std::string_view text);
// The written text: "0s", or the non-zero parts largest first ("1m 30s", "1s 500ms", "2days").
std::string format_duration(Duration d);
// The short diagnostic notation: "3s", "1.5s", "30ms", "1.000000001s".
std::string debug_duration(Duration d);

}  // namespace core

// "{}" is the written text, "{:?}" the diagnostic notation.
template <>
struct fmt::formatter<core::Duration> : core::TextOrDebug {
  auto format(core::Duration d, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", debug ? core::debug_duration(d) : core::format_duration(d));
  }
};

// A duration text such as "3s" or "1m 30s"; a number, boolean or other non-text value is refused
// (expected "a duration").
template <>
struct core::tree::Read<core::Duration> {
  static std::expected<core::Duration, Error> from(const Node& node);
};

template <>
struct core::json::Write<core::Duration> {
  static void to(Writer& w, core::Duration d) { w.string(core::format_duration(d)); }
};
