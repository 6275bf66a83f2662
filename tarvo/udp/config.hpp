#pragma once
// The transport settings: the `udp` section of the node settings.
//
// Every key may be absent and takes its default; a key that a record does not declare is refused,
// in each nested record too. An optional key given as null is absent, and so is a nested record
// given as null (the way YAML writes an empty section). The records also read from the sequence
// of their values in key order.

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/ip.hpp"
#include "core/tree.hpp"

namespace tarvo::udp::config {

// An IP address with a port. Text: "239.0.0.0:9999" or "[ff02::1]:9999", where an IPv6 address
// may carry its scope as "[fe80::1%2]:9999".
struct SocketAddress {
  core::IpAddress ip;
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;  // IPv6 only

  static std::optional<SocketAddress> parse(std::string_view text);

  bool operator==(const SocketAddress&) const = default;
};

// Used when the group is IPv4.
struct V4Config {
  std::optional<std::uint32_t> ttl;  // ttl: IP_MULTICAST_TTL, system default when absent

  bool operator==(const V4Config&) const = default;
};

// Used when the group is IPv6.
struct V6Config {
  std::optional<std::uint32_t> hops;  // hops: IPV6_MULTICAST_HOPS, system default when absent

  bool operator==(const V6Config&) const = default;
};

// The socket settings. Every optional option is left at the system default when absent.
struct SocketConfig {
  // group: bound to, joined, and the destination of every datagram.
  SocketAddress group{core::IpAddress(std::array<std::uint8_t, 4>{239, 0, 0, 0}), 9999};
  std::optional<bool> loopback;                   // loopback: the group family's multicast loop
  std::optional<std::uint64_t> send_buffer_size;  // send-buffer-size: SO_SNDBUF
  std::optional<std::uint64_t> recv_buffer_size;  // recv-buffer-size: SO_RCVBUF
  std::uint32_t pacing_rate = 1073741824;         // pacing-rate: SO_MAX_PACING_RATE, bytes/s
  std::optional<std::string> interface;           // interface: carries the membership
  V4Config ipv4;                                  // ipv4
  V6Config ipv6;                                  // ipv6

  bool operator==(const SocketConfig&) const = default;
};

struct Config {
  SocketConfig socket;                       // socket
  std::uint64_t max_log_size = 16384;        // max-log-size: bytes of every datagram slot
  std::uint64_t send_buffer_capacity = 256;  // send-buffer-capacity: send slots
  std::uint64_t recv_buffer_capacity = 256;  // recv-buffer-capacity: receive slots

  bool operator==(const Config&) const = default;
};

// The smallest `max-log-size` with which a node can take part in an election and hear its
// leader: the status header of a node that misses nobody followed by the largest message that
// carries no log entry (each election message, a heartbeat and an entry's answer).
std::uint64_t smallest_max_log_size();

// Refuses the settings with which a node can send or receive nothing: `max-log-size` below
// smallest_max_log_size(), no send slot or no receive slot, and buffers of slots larger than
// any allocation. The error names the key (its path), the value and the bound.
std::expected<void, core::tree::Error> check(const Config& config);

}  // namespace tarvo::udp::config

// The text form, as parsed.
template <>
struct fmt::formatter<tarvo::udp::config::SocketAddress> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const tarvo::udp::config::SocketAddress& address,
                                       fmt::format_context& ctx) const;
};

// A string holding a socket address (expected "socket address").
template <>
struct core::tree::Read<tarvo::udp::config::SocketAddress> {
  static std::expected<tarvo::udp::config::SocketAddress, Error> from(const Node& node);
};

template <>
struct core::tree::Read<tarvo::udp::config::V4Config> {
  static std::expected<tarvo::udp::config::V4Config, Error> from(const Node& node);
};

template <>
struct core::tree::Read<tarvo::udp::config::V6Config> {
  static std::expected<tarvo::udp::config::V6Config, Error> from(const Node& node);
};

template <>
struct core::tree::Read<tarvo::udp::config::SocketConfig> {
  static std::expected<tarvo::udp::config::SocketConfig, Error> from(const Node& node);
};

template <>
struct core::tree::Read<tarvo::udp::config::Config> {
  static std::expected<tarvo::udp::config::Config, Error> from(const Node& node);
};
