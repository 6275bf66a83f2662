// The start-up path of a node that joins a running cluster: discovery and the join through the
// leader, the local server made a standby of the leader's and caught up, the HTTP API, the
// report that this node's database is ready, then the run loop.

#include "core/log.hpp"
#include "korvane/init.hpp"
#include "korvane/init_common.hpp"
#include "korvane/zeb/conninfo.hpp"
#include "tarvo/cluster_map.hpp"
#include "tarvo/init.hpp"
#include "tarvo/rest/client.hpp"

namespace korvane::init {

namespace {

constexpr std::string_view kTarget = "korvane::init";

// This node's address as the cluster map holds it, which the leader's server sees replication
// come from; the configured one when the map lacks the entry.
core::IpAddress own_address(const tarvo::cluster_map::ClusterMap& map, tarvo::NodeId id,
                            const core::IpAddress& configured) {
  const auto own = map.nodes.find(id);
  if (own == map.nodes.end()) {
    KLOG_WARN(kTarget, "@{} is not in the cluster map; waiting for replication from {}", id,
              configured);
    return configured;
  }
  return own->second.ip;
}

}  // namespace

Result init_node(core::Runtime& rt, config::Config config) {
  if (auto user = require_admin_user(config.zeb.admin_user); !user)
    co_return user;
  KLOG_INFO(kTarget, "joining existing cluster");

  auto joined = co_await tarvo::init::init_listener(rt, config.tarvo.node, tarvo::NodeRole::ZEB);
  if (!joined)
    co_return std::unexpected(Error::listener(core::make_cause(std::move(joined).error())));
  tarvo::init::Listener& node = *joined;

  auto template_bytes = co_await node.client.get_db_config();
  if (!template_bytes)
    co_return std::unexpected(Error::api(core::make_cause(std::move(template_bytes).error())));

  const tarvo::cluster_map::ClusterMap& map = node.client.map();
  if (auto started = co_await config.zeb.start_follower(map, node.member, *template_bytes,
                                                        rt.workers(), rt.blocking());
      !started)
    co_return std::unexpected(Error::zeb(std::move(started).error()));
  if (auto streams = co_await config.zeb.stream_from_leader(map, std::move(*template_bytes),
                                                            rt.workers(), rt.blocking());
      !streams)
    co_return std::unexpected(Error::zeb(std::move(streams).error()));
  // start_follower found the leader in this map.
  const core::IpAddress leader = map.nodes.at(map.leader).ip;
  KLOG_INFO(kTarget, "waiting until the replica has caught up with @{}", map.leader);
  if (auto caught_up = co_await config.zeb.wait_for_replication(
          leader, own_address(map, node.id, config.tarvo.node.ip), rt.workers());
      !caught_up)
    co_return std::unexpected(Error::zeb(std::move(caught_up).error()));

  auto api_events = start_api(rt, config, node.handles.ctl, zeb::local_db_conninfo(config.zeb),
                              std::move(node.handles.rpc_events));
  if (!api_events)
    co_return std::unexpected(std::move(api_events).error());

  if (auto ready = co_await node.client.zeb_ready(node.id, config.zeb.port, config.api_port);
      !ready)
    co_return std::unexpected(Error::api(core::make_cause(std::move(ready).error())));

  co_return co_await run_node(rt, std::move(*api_events), std::move(node.handles.ctl),
                              std::move(node.client), std::move(node.handles.events), config,
                              node.id);
}

}  // namespace korvane::init
