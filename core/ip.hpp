#pragma once
// An IPv4 or IPv6 address as a plain value: no zone, no port. The transport converts it to and
// from its socket library's address type; everything else uses this one.
//
// Forms: the standard text (dotted decimal, RFC 5952 for version 6), a JSON string holding that
// text, and the binary tagged union (variant 0 and 4 bytes, or variant 1 and 16 bytes, network
// order).

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "core/binary.hpp"
#include "core/format.hpp"
#include "core/json.hpp"
#include "core/tree.hpp"

namespace core {

class IpAddress {
 public:
  // The unspecified IPv4 address, 0.0.0.0.
  constexpr IpAddress() = default;
  // From the address bytes in network order; IpAddress({10, 0, 0, 3}) is version 4.
  constexpr explicit IpAddress(const std::uint8_t (&v4)[4]) : IpAddress(false, v4) {}
  constexpr explicit IpAddress(const std::uint8_t (&v6)[16]) : IpAddress(true, v6) {}
  constexpr explicit IpAddress(const std::array<std::uint8_t, 4>& v4) : IpAddress(false, v4) {}
  constexpr explicit IpAddress(const std::array<std::uint8_t, 16>& v6) : IpAddress(true, v6) {}

  // Dotted decimal or RFC 4291 text, exactly: no brackets, port, zone or surrounding blanks.
  static std::optional<IpAddress> parse(std::string_view text);

  constexpr bool is_v4() const { return !v6_; }
  constexpr bool is_v6() const { return v6_; }
  // The 4 or 16 address bytes in network order.
  std::span<const std::uint8_t> bytes() const {
    return std::span(bytes_).first(v6_ ? std::size_t{16} : std::size_t{4});
  }

  // Every IPv4 address orders before every IPv6 address.
  constexpr auto operator<=>(const IpAddress&) const = default;

 private:
  constexpr IpAddress(bool v6, std::span<const std::uint8_t> bytes) : v6_(v6) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }

  bool v6_ = false;
  std::array<std::uint8_t, 16> bytes_{};  // an IPv4 address keeps its last 12 bytes zero
};

// The longest standard text of an address, "0000:0000:0000:0000:0000:0000:255.255.255.255".
inline constexpr std::size_t kMaxIpTextLength = 45;

// Writes the standard text into `out` and returns its length; never allocates.
std::size_t format_ip(const IpAddress& ip, std::span<char, kMaxIpTextLength + 1> out);

}  // namespace core

template <>
struct std::hash<core::IpAddress> {
  std::size_t operator()(const core::IpAddress& ip) const noexcept;
};

// "{}" and "{:?}" both give the standard text.
template <>
struct fmt::formatter<core::IpAddress> : core::TextOrDebug {
  auto format(const core::IpAddress& ip, fmt::format_context& ctx) const {
    std::array<char, core::kMaxIpTextLength + 1> text;
    std::size_t length = core::format_ip(ip, text);
    return std::copy_n(text.data(), length, ctx.out());
  }
};

template <>
struct core::binary::Codec<core::IpAddress> {
  static void encode(Writer& w, const core::IpAddress& ip);
  static std::expected<core::IpAddress, DecodeError> decode(Reader& r);
};

// A string holding the standard text of an address.
template <>
struct core::tree::Read<core::IpAddress> {
  static std::expected<core::IpAddress, Error> from(const Node& node);
};

template <>
struct core::json::Write<core::IpAddress> {
  static void to(Writer& w, const core::IpAddress& ip);
};
