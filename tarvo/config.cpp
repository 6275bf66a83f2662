/*
 * Reads the node's configuration from a single flattened mapping. The cluster section sits under
 * "cluster", and the node's own keys sit beside it at the top level. Both readers skip unknown
 * keys, so each one can ignore the other's keys. After reading, each section's check runs, and its
 * errors are prefixed with that section's key.
 */
#include "tarvo/config.hpp"

#include <string_view>

namespace {

using tarvo::config::Config;
using tarvo::config::NodeConfig;
namespace tree = core::tree;

constexpr std::string_view kNodeKeys[] = {"ip", "udp", "hello-retry-interval"};
constexpr std::string_view kConfigKeys[] = {"cluster"};

// A flattened record shares its mapping with other records, so it has no sequence form.
std::expected<tree::Record, tree::Error> open_flattened(const tree::Node& node,
                                                        const tree::Shape& shape) {
  // Record::open also accepts a sequence form; rejecting it here keeps a flattened record to
  // mappings only.
  if (!node.is_mapping())
    return std::unexpected(tree::Error::invalid_type(node, shape.expecting));
  return tree::Record::open(node, shape);
}

// A refused setting of the section under `key`, with its path from the top.
std::expected<void, tree::Error> checked(std::expected<void, tree::Error> check,
                                         std::string_view key) {
  if (!check)
    return std::unexpected(std::move(check).error().within(key));
  return {};
}

}  // namespace

namespace core::tree {

std::expected<NodeConfig, Error> Read<NodeConfig>::from(const Node& node) {
  auto r = CORE_TRY(open_flattened(node, {"struct NodeConfig", kNodeKeys, Unknown::Skip}));
  // `d` is a default NodeConfig, so udp and the retry interval fall back to its values when they
  // are not given.
  const NodeConfig d;
  NodeConfig config{
      .ip = CORE_TRY(r.required<core::IpAddress>(0)),
      .udp = CORE_TRY(r.nullable<tarvo::udp::config::Config>(1)).value_or(d.udp),
      .hello_retry_interval = CORE_TRY(r.optional(2, d.hello_retry_interval)),
  };
  CORE_TRY(checked(tarvo::udp::config::check(config.udp), kNodeKeys[1]));
  return config;
}

std::expected<Config, Error> Read<Config>::from(const Node& node) {
  auto r = CORE_TRY(open_flattened(node, {"struct Config", kConfigKeys, Unknown::Skip}));
  // A null cluster section falls back to the state's default settings.
  Config config{
      .cluster = CORE_TRY(r.nullable<tarvo::state::config::Config>(0))
                     .value_or(tarvo::state::config::Config::defaults()),
      .node = CORE_TRY(read<NodeConfig>(node)),
  };
  CORE_TRY(checked(tarvo::state::config::check(config.cluster), kConfigKeys[0]));
  return config;
}

}  // namespace core::tree
