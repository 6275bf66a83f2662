// The start-up path of a node that founds a new cluster: the local server prepared as the
// primary, the cluster task as the leader of node 1 alone, the HTTP API, then the run loop.

#include "core/log.hpp"
#include "korvane/init.hpp"
#include "korvane/init_common.hpp"
#include "tarvo/cluster/cluster.hpp"
#include "tarvo/cluster_map.hpp"
#include "tarvo/rest/client.hpp"

namespace korvane::init {

namespace {
// The founding node of every cluster.
constexpr tarvo::NodeId kFounder{1};
}  // namespace

Result init_leader(core::Runtime& rt, config::Config config) {
  if (auto user = require_admin_user(config.zeb.admin_user); !user)
    co_return user;
  KLOG_INFO("korvane::init", "starting new cluster");

  auto conninfo = co_await config.zeb.start_leader(rt.workers(), rt.blocking());
  if (!conninfo)
    co_return std::unexpected(Error::zeb(std::move(conninfo).error()));

  auto handles =
      tarvo::cluster::run_leader_node(rt, config.tarvo, config.zeb.port, config.api_port);
  auto api_events =
      start_api(rt, config, handles.ctl, std::move(*conninfo), std::move(handles.rpc_events));
  if (!api_events)
    co_return std::unexpected(std::move(api_events).error());

  tarvo::rest::client::ApiClient client(
      rt.workers(), tarvo::cluster_map::ClusterMap::new_cluster(config.tarvo.node.ip,
                                                                config.zeb.port, config.api_port));
  co_return co_await run_node(rt, std::move(*api_events), std::move(handles.ctl), std::move(client),
                              std::move(handles.events), config, kFounder);
}

}  // namespace korvane::init
