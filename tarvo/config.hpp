#pragma once
// What a node knows of itself before it belongs to a cluster (`NodeConfig`), and that together
// with the protocol settings (`Config`). A joining node finds its cluster with these settings
// alone (`NodeConfig::discovery`, in config_discovery.cpp).
//
// Both records are flattened: their keys stand at the top level of the configuration beside keys
// of the program's own, so their readers take that mapping whole, skip the keys they do not
// declare and refuse a declared key given twice.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>

#include "core/duration.hpp"
#include "core/error.hpp"
#include "core/ip.hpp"
#include "core/tree.hpp"
#include "tarvo/base.hpp"
#include "tarvo/cluster_map.hpp"
#include "tarvo/state/config.hpp"
#include "tarvo/udp/config.hpp"

namespace tarvo::udp::socket {
class ConfigError;
}

namespace tarvo::config {

// Why discovery found no cluster.
class DiscoveryError final : public core::Error {
 public:
  enum class Kind { ConfigError, UdpSend };

  // The discovery socket could not be set up; no hello was sent.
  static DiscoveryError config_error(udp::socket::ConfigError source);
  // A hello could not be sent; discovery ended there.
  static DiscoveryError udp_send(core::OsError source);

  Kind kind() const { return kind_; }
  std::string text() const override;
  const core::Error* cause() const override { return source_.get(); }
  std::string description() const override;
  std::string debug() const override;

 private:
  DiscoveryError(Kind kind, core::Cause source) : kind_(kind), source_(std::move(source)) {}

  Kind kind_;
  core::Cause source_;
};

// The leader's answer to a hello: its identifier and the cluster's members.
struct DiscoveredMap {
  NodeId leader;
  cluster_map::Nodes nodes;

  bool operator==(const DiscoveredMap&) const = default;
};

struct NodeConfig {
  core::IpAddress ip;                                                // ip: required
  udp::config::Config udp;                                           // udp
  core::Duration hello_retry_interval = core::Duration::seconds(1);  // hello-retry-interval

  // Finds the cluster: on a socket of its own in the group of `udp`, sends a hello at once, a
  // second right after it and then one every `hello-retry-interval`, until the leader's map
  // answer arrives or a hello cannot be sent. There is no time limit. Runs on the executor of
  // the awaiting coroutine, which must be in the network namespace of the group; these settings
  // must outlive the call.
  boost::asio::awaitable<std::expected<DiscoveredMap, DiscoveryError>> discovery() const;

  bool operator==(const NodeConfig&) const = default;
};

struct Config {
  state::config::Config cluster;  // cluster
  NodeConfig node;                // ip, udp, hello-retry-interval

  bool operator==(const Config&) const = default;
};

}  // namespace tarvo::config

template <>
struct core::tree::Read<tarvo::config::NodeConfig> {
  static std::expected<tarvo::config::NodeConfig, Error> from(const Node& node);
};

template <>
struct core::tree::Read<tarvo::config::Config> {
  static std::expected<tarvo::config::Config, Error> from(const Node& node);
};
