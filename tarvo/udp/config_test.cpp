/*
 * Checks the udp settings end to end: YAML text read into Config with its defaults, the exact
 * error text and key path of each refusal, SocketAddress parsing and its text round trip, the
 * measured smallest slot against the wire codec, and the bounds of check(). Errors are compared as
 * whole strings, so a change of wording in the readers or in check() must be mirrored here.
 */
#include "tarvo/udp/config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/yaml.hpp"
#include "tarvo/rpc.hpp"

namespace tarvo::udp::config {
namespace {

std::expected<Config, core::tree::Error> read_yaml(std::string_view text) {
  auto node = core::yaml::parse(text);
  // Every text in this file is valid YAML, so the failures under test come from read<Config>, not
  // from the parser.
  EXPECT_TRUE(node) << text;
  return core::tree::read<Config>(*node);
}

SocketAddress address(std::string_view text) {
  auto parsed = SocketAddress::parse(text);
  EXPECT_TRUE(parsed) << text;
  // On a refused text the helper records a failure and returns a default address, so the test goes
  // on and still reports its comparisons.
  return parsed.value_or(SocketAddress{});
}

TEST(UdpConfig, EmptySectionTakesTheTransportDefaults) {
  // The four texts reach the defaults by different roads: an empty map, a null socket section,
  // null nested records, and an empty sequence, which fills no position.
  for (const char* text : {"{}", "socket:", "socket: {ipv4: ~, ipv6: ~}", "[]"}) {
    auto config = read_yaml(text);
    ASSERT_TRUE(config) << text << ": " << config.error().text();
    EXPECT_EQ(fmt::format("{}", config->socket.group), "239.0.0.0:9999");
    EXPECT_EQ(config->socket.loopback, std::nullopt);
    EXPECT_EQ(config->socket.send_buffer_size, std::nullopt);
    EXPECT_EQ(config->socket.recv_buffer_size, std::nullopt);
    EXPECT_EQ(config->socket.pacing_rate, 1073741824u);
    EXPECT_EQ(config->socket.interface, std::nullopt);
    EXPECT_EQ(config->socket.ipv4.ttl, std::nullopt);
    EXPECT_EQ(config->socket.ipv6.hops, std::nullopt);
    EXPECT_EQ(config->max_log_size, 16384u);
    EXPECT_EQ(config->send_buffer_capacity, 256u);
    EXPECT_EQ(config->recv_buffer_capacity, 256u);
  }
}

TEST(UdpConfig, ReadsEveryKey) {
  auto config = read_yaml(R"(
socket:
  group: "[ff02::1%3]:7000"
  loopback: false
  send-buffer-size: 65536
  recv-buffer-size: 131072
  pacing-rate: 1000
  interface: eth0
  ipv4: {ttl: 4}
  ipv6: {hops: 5}
max-log-size: 1024
send-buffer-capacity: 8
recv-buffer-capacity: 16
)");
  ASSERT_TRUE(config) << config.error().text();
  const Config expected{
      .socket = {.group = address("[ff02::1%3]:7000"),
                 .loopback = false,
                 .send_buffer_size = 65536,
                 .recv_buffer_size = 131072,
                 .pacing_rate = 1000,
                 .interface = "eth0",
                 .ipv4 = {.ttl = 4},
                 .ipv6 = {.hops = 5}},
      .max_log_size = 1024,
      .send_buffer_capacity = 8,
      .recv_buffer_capacity = 16,
  };
  EXPECT_EQ(*config, expected);
  // An explicit null is an absent optional key; the sequence form takes values by position.
  config = read_yaml("socket: {loopback: ~, interface: null}\n");
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->socket, SocketConfig{});
  // The sequence form fills fields by their position in the key table, here group and loopback; a
  // max-log-size of 2 reads without complaint because only check() enforces its lower bound.
  config = read_yaml("socket: [\"10.0.0.1:9\", true]\nmax-log-size: 2\n");
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->socket.group, address("10.0.0.1:9"));
  EXPECT_EQ(config->socket.loopback, true);
  EXPECT_EQ(config->max_log_size, 2u);
}

TEST(UdpConfig, RefusesWhatDoesNotFit) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Each error starts with the dotted path of the offending key and lists the expected keys in
  // key-table order; underscore spellings are unknown keys, not alternatives to the hyphenated
  // ones.
  const Case cases[] = {
      {"socket: {pacing_rate: 1}",
       "socket: unknown field `pacing_rate`, expected one of `group`, `loopback`, "
       "`send-buffer-size`, `recv-buffer-size`, `pacing-rate`, `interface`, `ipv4`, `ipv6`"},
      {"max_log_size: 1",
       "unknown field `max_log_size`, expected one of `socket`, `max-log-size`, "
       "`send-buffer-capacity`, `recv-buffer-capacity`"},
      {"socket: {ipv4: {hops: 1}}", "socket.ipv4: unknown field `hops`, expected `ttl`"},
      {"socket: {ipv6: {ttl: 1}}", "socket.ipv6: unknown field `ttl`, expected `hops`"},
      {"socket: {ipv6: 5}", "socket.ipv6: invalid type: integer `5`, expected struct V6Config"},
      {"socket: {ipv4: [1, 2]}",
       "socket.ipv4: invalid length 2, expected struct V4Config with 1 elements"},
      {"socket: on", "socket: invalid type: string \"on\", expected struct SocketConfig"},
      {"7", "invalid type: integer `7`, expected struct Config"},
      {"socket: {}\nsocket: {}", "duplicate field `socket`"},
      {"socket: {group: 239.0.0.1}",
       "socket.group: invalid value: string \"239.0.0.1\", expected socket address"},
      {"socket: {group: [1]}", "socket.group: invalid type: sequence, expected socket address"},
      {"socket: {group: 'ff02::1:9999'}",
       "socket.group: invalid value: string \"ff02::1:9999\", expected socket address"},
      {"socket: {loopback: yes}",
       "socket.loopback: invalid type: string \"yes\", expected a boolean"},
      {"socket: {pacing-rate: 4294967296}",
       "socket.pacing-rate: invalid value: integer `4294967296`, expected u32"},
      {"socket: {send-buffer-size: -1}",
       "socket.send-buffer-size: invalid value: integer `-1`, expected u64"},
      {"socket: {interface: [eth0]}",
       "socket.interface: invalid type: sequence, expected a string"},
      {"max-log-size: ~", "max-log-size: invalid type: null, expected u64"},
      // Quoted is a string, even when it looks like a number.
      {"max-log-size: '1'", "max-log-size: invalid type: string \"1\", expected u64"},
      {"recv-buffer-capacity: 1.5",
       "recv-buffer-capacity: invalid type: floating point `1.5`, expected u64"},
      {"[{}, 1, 2, 3, 4]", "invalid length 5, expected struct Config with 4 elements"},
  };
  // ASSERT_FALSE stops at the first text that reads, since error() is only meaningful on a
  // failure.
  for (const auto& c : cases) {
    auto config = read_yaml(c.text);
    ASSERT_FALSE(config) << c.text;
    EXPECT_EQ(config.error().text(), c.error) << c.text;
  }
}

TEST(SocketAddress, ParsesAndWritesBack) {
  struct Case {
    const char* text;
    const char* written;  // nullptr when the text is refused
  };
  // Each accepted text must format to `written`, and `written` must parse back to the same value,
  // so "[FF02:0::1]" shows that the address is kept rather than its spelling, which comes back
  // lowercase and compressed. The refused texts cover a missing or empty port, 65536, signs and
  // spaces, brackets around IPv4, a bare IPv6 address, an empty or named scope, an unclosed
  // bracket and a host name.
  const Case cases[] = {
      {"239.0.0.0:9999", "239.0.0.0:9999"},
      {"10.0.0.1:0", "10.0.0.1:0"},
      {"1.2.3.4:65535", "1.2.3.4:65535"},
      {"[ff02::1]:9999", "[ff02::1]:9999"},
      {"[FF02:0::1]:9999", "[ff02::1]:9999"},
      {"[fe80::1%2]:9999", "[fe80::1%2]:9999"},
      {"[::ffff:1.2.3.4]:1", "[::ffff:1.2.3.4]:1"},
      {"239.0.0.0", nullptr},
      {"239.0.0.0:", nullptr},
      {"239.0.0.0:65536", nullptr},
      {"239.0.0.0:+1", nullptr},
      {"239.0.0.0:-1", nullptr},
      {"239.0.0.0: 1", nullptr},
      {"[239.0.0.0]:1", nullptr},
      {"ff02::1:9999", nullptr},
      {"[ff02::1]9999", nullptr},
      {"[ff02::1]:", nullptr},
      {"[ff02::1%]:1", nullptr},
      {"[ff02::1%eth0]:1", nullptr},
      {"[ff02::1:1", nullptr},
      {"localhost:1", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = SocketAddress::parse(c.text);
    if (c.written == nullptr) {
      EXPECT_FALSE(parsed) << c.text;
    } else {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(fmt::format("{}", *parsed), c.written);
      EXPECT_EQ(SocketAddress::parse(c.written), parsed) << c.text;
    }
  }
  auto scoped = address("[fe80::1%2]:9999");
  EXPECT_TRUE(scoped.ip.is_v6());
  EXPECT_EQ(scoped.port, 9999);
  EXPECT_EQ(scoped.scope_id, 2u);
  // The padding applies to the whole written address, so nine characters get seven spaces to reach
  // 16.
  EXPECT_EQ(fmt::format("{:>16}", address("1.2.3.4:5")), "       1.2.3.4:5");
}

// A slot of the smallest size takes every message of an election and a heartbeat's answer
// whole, with the status header of a node that misses nobody; one byte less cuts one of them.
TEST(UdpConfig, TheSmallestSlotHoldsEveryDatagramOfAnElection) {
  // This pins the bound that the error text of the check() test quotes as 73.
  const std::size_t smallest = smallest_max_log_size();
  EXPECT_EQ(smallest, 73u);
  // Twice the slot leaves room for a message longer than the slot to encode in full, so that
  // `kept` cuts it instead of the encoder failing.
  std::vector<std::uint8_t> bytes(2 * smallest);
  // A status with its fields set, unlike the default Node that smallest_max_log_size() encodes;
  // longest equal to smallest at the end shows that these values encode to the same maximum as the
  // defaults.
  const Node status{.id = NodeId{7}, .commit_index = LogIndex{9}, .leader = NodeId{7}};
  std::size_t longest = 0;
  for (const rpc::Rpc& message :
       {rpc::Rpc(rpc::Rpc::AppendEntryReply{Term{3}, true, LogIndex{9}}),
        rpc::Rpc(rpc::Rpc::Heartbeat{Term{3}}), rpc::Rpc(rpc::Rpc::PreVote{Term{3}}),
        rpc::Rpc(rpc::Rpc::PreVoteReply{Term{3}, true}),
        rpc::Rpc(rpc::Rpc::LeaderVote{Term{3}, NodeId{7}})}) {
    const std::size_t header = rpc::encode_header(status, bytes).value();
    const std::size_t length =
        header + rpc::encode_rpc(message, std::span(bytes).subspan(header)).value();
    longest = std::max(longest, length);
    // What a receive slot of `smallest` bytes keeps of the datagram.
    const auto kept = std::span<const std::uint8_t>(bytes).first(std::min(length, smallest));
    const auto decoded = rpc::decode_datagram(kept);
    ASSERT_TRUE(decoded.has_value()) << fmt::format("{}", message);
    EXPECT_EQ(std::get<rpc::Message>(*decoded).rpc, message);
    // A message that fills the slot exactly must fail to decode one byte shorter, which shows that
    // the bound is not larger than needed.
    if (length == smallest) {
      EXPECT_FALSE(rpc::decode_datagram(kept.first(smallest - 1)).has_value());
    }
  }
  EXPECT_EQ(longest, smallest);
}

TEST(UdpConfig, CheckRefusesOnlySettingsThatCanSendOrReceiveNothing) {
  constexpr std::uint64_t kLargest = PTRDIFF_MAX;
  struct Case {
    std::uint64_t max_log_size;
    std::uint64_t send_slots;
    std::uint64_t recv_slots;
    const char* refused;  // the key and its bound, nothing when accepted
  };
  // Cases at both edges: 73 bytes with one slot each is the least accepted and 72 the first
  // refused; PTRDIFF_MAX is the largest accepted slot and one more is refused. With 2^56-byte
  // slots, 127 per buffer fit and 128 do not, on either side, and 2^20 slots of 2^20 bytes pass
  // because check() bounds only the allocation size.
  const Case cases[] = {
      {16384, 256, 256, nullptr},
      {73, 1, 1, nullptr},
      {72, 256, 256,
       "max-log-size: invalid value: integer `72`, expected at least 73, the bytes of a status "
       "header and an election message, as no smaller datagram can be sent or received whole"},
      {0, 256, 256, "max-log-size"},
      {16384, 0, 256,
       "send-buffer-capacity: invalid value: integer `0`, expected at least 1, as with no send "
       "slot every datagram is dropped"},
      {16384, 256, 0,
       "recv-buffer-capacity: invalid value: integer `0`, expected at least 1, as with no "
       "receive slot the receive task takes nothing and spins"},
      {1 << 20, 1 << 20, 1 << 20, nullptr},
      {kLargest, 1, 1, nullptr},
      {kLargest + 1, 1, 1, "max-log-size"},
      {UINT64_MAX, 1, 1, "max-log-size"},
      // 256 slots of 2^56 bytes wrap around 64 bits.
      {std::uint64_t{1} << 56, 256, 1,
       "send-buffer-capacity: invalid value: integer `256`, expected at most 127, as more slots "
       "of max-log-size 72057594037927936 bytes exceed the largest allocation"},
      {std::uint64_t{1} << 56, 1, 128, "recv-buffer-capacity"},
      {std::uint64_t{1} << 56, 127, 127, nullptr},
  };
  for (const auto& c : cases) {
    Config config;
    config.max_log_size = c.max_log_size;
    config.send_buffer_capacity = c.send_slots;
    config.recv_buffer_capacity = c.recv_slots;
    const auto checked = check(config);
    const std::string name =
        fmt::format("{} bytes, {}/{} slots", c.max_log_size, c.send_slots, c.recv_slots);
    if (c.refused == nullptr) {
      EXPECT_TRUE(checked.has_value()) << name << ": " << checked.error().text();
      continue;
    }
    ASSERT_FALSE(checked.has_value()) << name;
    const std::string_view refused = c.refused;
    // A refusal written as a bare key is compared with the error's path only, pinning which key
    // fails without fixing the wording; one containing a space is compared as the full error text.
    if (refused.find(' ') == std::string_view::npos)
      EXPECT_EQ(checked.error().path(), refused) << name;
    else
      EXPECT_EQ(checked.error().text(), refused) << name;
  }
}

}  // namespace
}  // namespace tarvo::udp::config
