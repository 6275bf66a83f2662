/*
 * Implements IpAddress parsing and text output over the POSIX calls inet_pton and inet_ntop. The
 * hash, the binary codec, the key-tree reader and the JSON writer are built on these and on
 * bytes(). In both directions the text passes through a stack buffer of kMaxIpTextLength + 1
 * characters.
 */
#include "core/ip.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace core {

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton reads a terminated string: a text longer than the longest address, or with a NUL
  // inside, is no address.
  if (text.size() > kMaxIpTextLength || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // 45 characters plus the terminator; the size check above keeps the copy inside this buffer.
  char terminated[kMaxIpTextLength + 1];
  std::memcpy(terminated, text.data(), text.size());
  terminated[text.size()] = '\0';

  std::array<std::uint8_t, 4> v4;
  if (inet_pton(AF_INET, terminated, v4.data()) == 1)
    return IpAddress(v4);
  std::array<std::uint8_t, 16> v6;
  if (inet_pton(AF_INET6, terminated, v6.data()) == 1)
    return IpAddress(v6);
  return std::nullopt;
}

std::size_t format_ip(const IpAddress& ip, std::span<char, kMaxIpTextLength + 1> out) {
  static_assert(kMaxIpTextLength + 1 >= INET6_ADDRSTRLEN);
  // Cannot fail: the family is valid and the buffer is large enough for either family.
  inet_ntop(ip.is_v4() ? AF_INET : AF_INET6, ip.bytes().data(), out.data(),
            static_cast<socklen_t>(out.size()));
  // inet_ntop terminates the text, so strlen gives its length.
  return std::strlen(out.data());
}

}  // namespace core

std::size_t std::hash<core::IpAddress>::operator()(const core::IpAddress& ip) const noexcept {
  auto bytes = ip.bytes();
  std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return std::hash<std::string_view>{}(view);
}

namespace core::binary {

void Codec<IpAddress>::encode(Writer& w, const IpAddress& ip) {
  // Variant 0 for version 4 and 1 for version 6, then the raw bytes with no length, since the
  // variant fixes how many follow.
  w.variant(ip.is_v4() ? 0 : 1);
  auto bytes = ip.bytes();
  w.bytes(bytes.data(), bytes.size());
}

std::expected<IpAddress, DecodeError> Codec<IpAddress>::decode(Reader& r) {
  // Only indices 0 and 1 are accepted; 2 fails with BadVariant, as the binary test shows.
  auto family = CORE_TRY(r.variant("IP address", 2));
  if (family == 0) {
    auto bytes = CORE_TRY(r.bytes(4, "IPv4 address"));
    std::array<std::uint8_t, 4> v4;
    std::copy(bytes.begin(), bytes.end(), v4.begin());
    return IpAddress(v4);
  }
  // Any family other than 0 reaching here is 1, since the variant read has already refused the
  // rest.
  auto bytes = CORE_TRY(r.bytes(16, "IPv6 address"));
  std::array<std::uint8_t, 16> v6;
  std::copy(bytes.begin(), bytes.end(), v6.begin());
  return IpAddress(v6);
}

}  // namespace core::binary

namespace core::tree {

std::expected<IpAddress, Error> Read<IpAddress>::from(const Node& node) {
  auto text = read<std::string>(node);
  // A node that is not a string, such as a number or null, is refused as the wrong type before any
  // parsing.
  if (!text)
    return std::unexpected(Error::invalid_type(node, "an IP address"));
  auto ip = IpAddress::parse(*text);
  if (!ip)
    return std::unexpected(Error("invalid IP address syntax"));
  return *ip;
}

}  // namespace core::tree

namespace core::json {

void Write<IpAddress>::to(Writer& w, const IpAddress& ip) {
  std::array<char, kMaxIpTextLength + 1> text;
  w.string(std::string_view(text.data(), format_ip(ip, text)));
}

}  // namespace core::json
