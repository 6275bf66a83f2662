// The read routes: this node's own view of the cluster and the local configuration template.

#include <utility>

#include "core/json.hpp"
#include "korvane/rest/service.hpp"

namespace korvane::rest::service {

Handled Api::is_leader_future(ClusterCtl ctl) {
  auto answer = co_await ctl.get_map();
  if (!answer)
    co_return std::unexpected(Error::Cluster{std::move(answer).error()});
  const auto& [own_id, map] = *answer;
  if (map.leader == own_id)
    co_return accepted_answer();
  if (auto leader = map.nodes.find(map.leader); leader != map.nodes.end())
    co_return std::unexpected(Error::NotLeader{leader->second});
  co_return std::unexpected(Error::LeaderNotElected{});
}

Handled Api::get_map(ClusterCtl ctl) {
  auto answer = co_await ctl.get_map();
  if (!answer)
    co_return std::unexpected(Error::Cluster{std::move(answer).error()});
  co_return json_answer(core::json::to_string(answer->second));
}

Handled Api::get_leader(ClusterCtl ctl) {
  auto answer = co_await ctl.get_map();
  if (!answer)
    co_return std::unexpected(Error::Cluster{std::move(answer).error()});
  const auto& map = answer->second;
  auto leader = map.nodes.find(map.leader);
  if (leader == map.nodes.end())
    co_return std::unexpected(Error::LeaderNotElected{});
  co_return json_answer(core::json::to_string(leader->second));
}

Handled Api::get_cluster_info(ClusterCtl ctl) {
  auto info = co_await ctl.get_cluster_info();
  if (!info)
    co_return std::unexpected(Error::Cluster{std::move(info).error()});
  co_return json_answer(core::json::to_string(*info));
}

Handled Api::get_config(ClusterCtl ctl) {
  auto config = co_await ctl.get_config();
  if (!config)
    co_return std::unexpected(Error::Cluster{std::move(config).error()});
  co_return json_answer(core::json::to_string(*config));
}

Handled Api::get_db_config(zeb::ZebConfig zeb) {
  auto template_bytes = zeb.read_cfg();
  if (!template_bytes)
    co_return std::unexpected(Error::Zeb{std::move(template_bytes).error()});
  co_return base::Response{
      200,
      {{"content-type", "text/plain"}, {"access-control-allow-origin", "*"}},
      base::Body::full(std::move(*template_bytes))};
}

}  // namespace korvane::rest::service
