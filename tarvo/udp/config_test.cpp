#include "tarvo/udp/config.hpp"

#include <gtest/gtest.h>

#include "core/yaml.hpp"

namespace tarvo::udp::config {
namespace {

std::expected<Config, core::tree::Error> read_yaml(std::string_view text) {
  auto node = core::yaml::parse(text);
  EXPECT_TRUE(node) << text;
  return core::tree::read<Config>(*node);
}

SocketAddress address(std::string_view text) {
  auto parsed = SocketAddress::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(SocketAddress{});
}

TEST(UdpConfig, EmptySectionTakesTheTransportDefaults) {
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
  EXPECT_EQ(fmt::format("{:>16}", address("1.2.3.4:5")), "       1.2.3.4:5");
}

}  // namespace
}  // namespace tarvo::udp::config
