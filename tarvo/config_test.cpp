/*
 * Checks how Config and NodeConfig are read from YAML. It covers the defaults when only ip is
 * given, reading the records' keys beside unrelated top-level keys, and the exact error text for
 * each refused input, including the section path of nested values.
 */
#include "tarvo/config.hpp"

#include <gtest/gtest.h>

#include "core/yaml.hpp"

namespace tarvo::config {
namespace {

// Parses `text` as YAML and reads a T from the resulting tree. The reader's error is returned
// unchanged so that tests can compare its text.
template <class T>
std::expected<T, core::tree::Error> read_yaml(std::string_view text) {
  auto node = core::yaml::parse(text);
  EXPECT_TRUE(node) << text;
  return core::tree::read<T>(*node);
}

// ip is the only required key; every other field, in the node and cluster parts alike, must equal
// its default.
TEST(NodeConfig, OnlyIpTakesEveryOtherDefault) {
  auto config = read_yaml<Config>("ip: 10.0.0.7\n");
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->node.ip, core::IpAddress::parse("10.0.0.7"));
  EXPECT_EQ(config->node.udp, udp::config::Config{});
  EXPECT_EQ(config->node.hello_retry_interval, core::Duration::seconds(1));
  EXPECT_EQ(config->cluster, state::config::Config::defaults());
}

// api-port and logging belong to neither record and are skipped, while fe80::1 shows that IPv6
// addresses are accepted.
TEST(NodeConfig, ReadsItsKeysBesideOthers) {
  auto config = read_yaml<Config>(R"(
api-port: 3000
logging: verbose
ip: fe80::1
udp:
  max-log-size: 2048
hello-retry-interval: 250ms
cluster:
  quorum-replication: true
)");
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->node.ip, core::IpAddress::parse("fe80::1"));
  EXPECT_EQ(config->node.udp.max_log_size, 2048u);
  EXPECT_EQ(config->node.hello_retry_interval, core::Duration::millis(250));
  auto cluster = state::config::Config::defaults();
  cluster.quorum_replication = true;
  EXPECT_EQ(config->cluster, cluster);
  // Unusual values that still elect and keep a leader are kept.
  config = read_yaml<Config>(
      "ip: 10.0.0.7\nudp: {max-log-size: 73, send-buffer-capacity: 1, recv-buffer-capacity: 1}\n"
      "cluster: {heartbeat-interval: 2ms, node-timeout: 3ms, pre-voting-timeout: 1ns, "
      "remove-interval: 0s, set-leader-timeout: 0s}\n");
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->node.udp.max_log_size, 73u);
  // A remove-interval of 0s is read as a zero duration rather than refused.
  EXPECT_EQ(config->cluster.remove_interval, core::Duration());
  // Empty sections take their defaults.
  config = read_yaml<Config>("ip: 10.0.0.7\nudp:\ncluster:\n");
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->node.udp, udp::config::Config{});
  EXPECT_EQ(config->cluster, state::config::Config::defaults());
}

// Each input must fail with exactly this text. Errors in nested values carry the section path, as
// in udp.socket or cluster.heartbeat-interval.
TEST(NodeConfig, Refusals) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Besides bad values, a repeated ip or cluster key is refused, and an underscore spelling is
  // refused with the list of accepted keys.
  const Case cases[] = {
      {"hello-retry-interval: 1s\n", "missing field `ip`"},
      {"ip: 10.0.0.7:5\n", "ip: invalid IP address syntax"},
      {"ip: zeb-1.example\n", "ip: invalid IP address syntax"},
      {"ip: ''\n", "ip: invalid IP address syntax"},
      {"ip: [10.0.0.7]\n", "ip: invalid type: sequence, expected an IP address"},
      {"ip: 10.0.0.7\nip: 10.0.0.8\n", "duplicate field `ip`"},
      {"ip: 10.0.0.7\ncluster: {}\ncluster: {}\n", "duplicate field `cluster`"},
      {"ip: 10.0.0.7\nhello-retry-interval: 5\n",
       "hello-retry-interval: invalid value: integer `5`, expected a duration"},
      {"ip: 10.0.0.7\nudp: {socket: {pacing_rate: 1}}\n",
       "udp.socket: unknown field `pacing_rate`, expected one of `group`, `loopback`, "
       "`send-buffer-size`, `recv-buffer-size`, `pacing-rate`, `interface`, `ipv4`, `ipv6`"},
      {"ip: 10.0.0.7\nudp: text\n", "udp: invalid type: string \"text\", expected struct Config"},
      {"ip: 10.0.0.7\ncluster: {node_timeout: 1s}\n",
       "cluster: unknown field `node_timeout`, expected one of `node-timeout`, "
       "`pre-voting-timeout`, `leader-voting-timeout`, `heartbeat-interval`, "
       "`replication-factor`, `quorum-replication`, `replication-retry-interval`, "
       "`autoremove-enabled`, `autoremove-minimum`, `remove-interval`, `set-leader-timeout`"},
      // Settings with which no leader can be elected or kept, and a transport that can carry
      // nothing, fail the load as any other invalid value, under their section's path.
      {"ip: 10.0.0.7\ncluster: {heartbeat-interval: 0s}\n",
       "cluster.heartbeat-interval: invalid value: duration `0s`, expected at least 2ms, as the "
       "clock tick is half of it in whole milliseconds"},
      {"ip: 10.0.0.7\ncluster: {node-timeout: 1s}\n",
       "cluster.node-timeout: invalid value: duration `1s`, expected more than 1s, the longest "
       "silence between two heartbeats of a node at heartbeat-interval 1s"},
      {"ip: 10.0.0.7\nudp: {recv-buffer-capacity: 0}\n",
       "udp.recv-buffer-capacity: invalid value: integer `0`, expected at least 1, as with no "
       "receive slot the receive task takes nothing and spins"},
      // The keys share the mapping with other records, so the sequence form means nothing here.
      {"[10.0.0.7]\n", "invalid type: sequence, expected struct Config"},
  };
  for (const auto& c : cases) {
    auto config = read_yaml<Config>(c.text);
    ASSERT_FALSE(config) << c.text;
    EXPECT_EQ(config.error().text(), c.error) << c.text;
  }
  // NodeConfig read on its own also refuses a sequence, naming its own type.
  auto node = read_yaml<NodeConfig>("- 10.0.0.7\n");
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().text(), "invalid type: sequence, expected struct NodeConfig");
}

}  // namespace
}  // namespace tarvo::config
