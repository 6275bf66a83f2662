#pragma once
// What a node knows of itself before it belongs to a cluster (`NodeConfig`), and that together
// with the protocol settings (`Config`).
//
// Both records are flattened: their keys stand at the top level of the configuration beside keys
// of the program's own, so their readers take that mapping whole, skip the keys they do not
// declare and refuse a declared key given twice.

#include <expected>

#include "core/duration.hpp"
#include "core/ip.hpp"
#include "core/tree.hpp"
#include "tarvo/state/config.hpp"
#include "tarvo/udp/config.hpp"

namespace tarvo::config {

struct NodeConfig {
  core::IpAddress ip;                                                // ip: required
  udp::config::Config udp;                                           // udp
  core::Duration hello_retry_interval = core::Duration::seconds(1);  // hello-retry-interval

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
