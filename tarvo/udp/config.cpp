/*
 * Turns socket address text into a SocketAddress and writes it back, measures the smallest
 * datagram slot with the wire encoder, bounds-checks the slot and buffer settings, and reads each
 * settings record from a tree node. The readers open a record with its key table, refuse keys it
 * does not declare, and fill each field by its index in that table, so the table order is also the
 * sequence-form order and the order listed in errors. check() runs on a Config that has already
 * been read, so reading alone accepts values such as a max-log-size of 2.
 */
#include "tarvo/udp/config.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <iterator>
#include <limits>

#include "tarvo/rpc.hpp"

namespace tarvo::udp::config {
namespace {

// Decimal digits only, the whole text, within the type's range.
template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  // from_chars takes no sign, space or prefix, so "+1", "-1" and " 1" are refused, and 65536 for a
  // 16-bit port gives an out-of-range error.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

// A bracketed text is split at the first ']' and must continue with ':'; any other text is split
// at its last ':'. For "[fe80::1%2]:9999" the host is "fe80::1", the scope 2 and the port 9999;
// for "ff02::1:9999" the last colon gives host "ff02::1" and port 9999, which the bracket rule
// below then refuses.
std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  SocketAddress address;
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":")
      return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    // The scope must be decimal digits, so "%" alone and "%eth0" are refused.
    if (auto percent = host.find('%'); percent != std::string_view::npos) {
      auto scope = parse_number<std::uint32_t>(host.substr(percent + 1));
      if (!scope)
        return std::nullopt;
      address.scope_id = *scope;
      host = host.substr(0, percent);
    }
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
      return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  auto ip = core::IpAddress::parse(host);
  auto number = parse_number<std::uint16_t>(port);
  // Brackets are what tell a version 6 address from its port, and only there.
  if (!ip || !number || ip->is_v6() != text.starts_with('['))
    return std::nullopt;
  address.ip = *ip;
  address.port = *number;
  return address;
}

std::uint64_t smallest_max_log_size() {
  // Fixed-size fields only, far below a default slot.
  std::array<std::uint8_t, 256> out{};
  // Encodes into a scratch array, first the header of a default Node and then each message over
  // the same bytes, keeping only the lengths; the result is the header plus the longest of the
  // five messages.
  const auto header = rpc::encode_header(Node{}, out);
  std::size_t message = 0;
  for (const rpc::Rpc& rpc : {rpc::Rpc(rpc::Rpc::AppendEntryReply{}),
                              rpc::Rpc(rpc::Rpc::Heartbeat{}), rpc::Rpc(rpc::Rpc::PreVote{}),
                              rpc::Rpc(rpc::Rpc::PreVoteReply{}), rpc::Rpc(rpc::Rpc::LeaderVote{})})
    message = std::max(message, rpc::encode_rpc(rpc, out).value());
  return header.value() + message;
}

std::expected<void, core::tree::Error> check(const Config& config) {
  const auto refused = [](std::string_view key, std::uint64_t value, std::string_view bound) {
    return std::unexpected(
        core::tree::Error::invalid_value(fmt::format("integer `{}`", value), bound).within(key));
  };
  // The lower bound is checked before the upper one, so by the division below max_log_size is at
  // least smallest_max_log_size().
  if (const std::uint64_t smallest = smallest_max_log_size(); config.max_log_size < smallest)
    return refused("max-log-size", config.max_log_size,
                   fmt::format("at least {}, the bytes of a status header and an election "
                               "message, as no smaller datagram can be sent or received whole",
                               smallest));
  // Each buffer is one allocation of its slots, and no allocation can be larger.
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max());
  if (config.max_log_size > kLargest)
    return refused("max-log-size", config.max_log_size,
                   fmt::format("at most {}, the largest allocation", kLargest));
  // Dividing instead of multiplying slots by the slot size keeps the comparison from wrapping:
  // with 2^56-byte slots, most_slots is (2^63 - 1) / 2^56 = 127, while 256 such slots would be
  // 2^64, which wraps to 0.
  const std::uint64_t most_slots = kLargest / config.max_log_size;
  const auto too_many = [&](std::string_view key, std::uint64_t slots) {
    return refused(key, slots,
                   fmt::format("at most {}, as more slots of max-log-size {} bytes exceed the "
                               "largest allocation",
                               most_slots, config.max_log_size));
  };
  if (config.send_buffer_capacity == 0)
    return refused("send-buffer-capacity", 0,
                   "at least 1, as with no send slot every datagram is dropped");
  if (config.send_buffer_capacity > most_slots)
    return too_many("send-buffer-capacity", config.send_buffer_capacity);
  if (config.recv_buffer_capacity == 0)
    return refused("recv-buffer-capacity", 0,
                   "at least 1, as with no receive slot the receive task takes nothing and spins");
  if (config.recv_buffer_capacity > most_slots)
    return too_many("recv-buffer-capacity", config.recv_buffer_capacity);
  return {};
}

}  // namespace tarvo::udp::config

namespace {

using tarvo::udp::config::Config;
using tarvo::udp::config::SocketAddress;
using tarvo::udp::config::SocketConfig;
using tarvo::udp::config::V4Config;
using tarvo::udp::config::V6Config;

// A key's position in its table is the index the readers below pass to the record, so reordering a
// table changes which field a key fills and the order of the sequence form.
constexpr std::string_view kConfigKeys[] = {"socket", "max-log-size", "send-buffer-capacity",
                                            "recv-buffer-capacity"};
constexpr std::string_view kSocketKeys[] = {
    "group", "loopback", "send-buffer-size", "recv-buffer-size", "pacing-rate", "interface",
    "ipv4",  "ipv6"};
constexpr std::string_view kV4Keys[] = {"ttl"};
constexpr std::string_view kV6Keys[] = {"hops"};

}  // namespace

fmt::format_context::iterator fmt::formatter<SocketAddress>::format(
    const SocketAddress& address, fmt::format_context& ctx) const {
  // "[" + the longest address + "%" + a 32-bit scope + "]:" + a port
  fmt::basic_memory_buffer<char, 72> text;
  auto out = std::back_inserter(text);
  // IPv4 is written without brackets and IPv6 always with them, as parse requires; a scope of 0 is
  // left out, so "[fe80::1%0]:1" writes back as "[fe80::1]:1", which parses to the same value.
  if (address.ip.is_v4()) {
    fmt::format_to(out, "{}:{}", address.ip, address.port);
  } else if (address.scope_id == 0) {
    fmt::format_to(out, "[{}]:{}", address.ip, address.port);
  } else {
    fmt::format_to(out, "[{}%{}]:{}", address.ip, address.scope_id, address.port);
  }
  // Passing the finished text to the string_view formatter applies the spec's width and alignment
  // to the whole address, as in "{:>16}".
  return fmt::formatter<std::string_view>::format(std::string_view(text.data(), text.size()), ctx);
}

namespace core::tree {

std::expected<SocketAddress, Error> Read<SocketAddress>::from(const Node& node) {
  constexpr std::string_view kExpected = "socket address";
  auto text = read<std::string>(node);
  if (!text)
    return std::unexpected(Error::invalid_type(node, kExpected));
  auto address = SocketAddress::parse(*text);
  if (!address)
    return std::unexpected(Error::invalid_value(node.unexpected(), kExpected));
  return *address;
}

std::expected<V4Config, Error> Read<V4Config>::from(const Node& node) {
  auto r = CORE_TRY(Record::open(node, {"struct V4Config", kV4Keys, Unknown::Refuse}));
  return V4Config{.ttl = CORE_TRY(r.nullable<std::uint32_t>(0))};
}

std::expected<V6Config, Error> Read<V6Config>::from(const Node& node) {
  auto r = CORE_TRY(Record::open(node, {"struct V6Config", kV6Keys, Unknown::Refuse}));
  return V6Config{.hops = CORE_TRY(r.nullable<std::uint32_t>(0))};
}

std::expected<SocketConfig, Error> Read<SocketConfig>::from(const Node& node) {
  auto r = CORE_TRY(Record::open(node, {"struct SocketConfig", kSocketKeys, Unknown::Refuse}));
  // Absent keys take the defaults of this default-built record. Nullable fields stay empty when
  // absent or null, and a null or absent nested record falls back to its default through value_or;
  // the tests show optional() refusing an explicit null, as in "max-log-size: ~".
  const SocketConfig d;
  return SocketConfig{
      .group = CORE_TRY(r.optional(0, d.group)),
      .loopback = CORE_TRY(r.nullable<bool>(1)),
      .send_buffer_size = CORE_TRY(r.nullable<std::uint64_t>(2)),
      .recv_buffer_size = CORE_TRY(r.nullable<std::uint64_t>(3)),
      .pacing_rate = CORE_TRY(r.optional(4, d.pacing_rate)),
      .interface = CORE_TRY(r.nullable<std::string>(5)),
      .ipv4 = CORE_TRY(r.nullable<V4Config>(6)).value_or(d.ipv4),
      .ipv6 = CORE_TRY(r.nullable<V6Config>(7)).value_or(d.ipv6),
  };
}

std::expected<Config, Error> Read<Config>::from(const Node& node) {
  auto r = CORE_TRY(Record::open(node, {"struct Config", kConfigKeys, Unknown::Refuse}));
  const Config d;
  return Config{
      .socket = CORE_TRY(r.nullable<SocketConfig>(0)).value_or(d.socket),
      .max_log_size = CORE_TRY(r.optional(1, d.max_log_size)),
      .send_buffer_capacity = CORE_TRY(r.optional(2, d.send_buffer_capacity)),
      .recv_buffer_capacity = CORE_TRY(r.optional(3, d.recv_buffer_capacity)),
  };
}

}  // namespace core::tree
