// The read routes: this node's own view of the cluster, from the latest snapshot that the cluster
// task published, and the local configuration template.

#include <utility>

#include "korvane/rest/service.hpp"

namespace korvane::rest::service {

using tarvo::cluster::snapshot::Snapshot;

// Each read answers from the latest snapshot, or with the controller's error.
template <class Answer>
Handled from_snapshot(ClusterCtl ctl, Answer answer) {
  // A failed snapshot, such as TryLater or NodeStopped, becomes Error::Cluster, which the error
  // answer turns into 410, 531 or 500.
  auto latest = co_await ctl.snapshot();
  if (!latest)
    co_return std::unexpected(Error::Cluster{std::move(latest).error()});
  // The expected's value is itself dereferenced once more to reach the Snapshot that answer reads.
  co_return answer(**latest);
}

Handled Api::is_leader_future(ClusterCtl ctl) {
  return from_snapshot(std::move(ctl),
                       [](const Snapshot& snapshot) -> std::expected<base::Response, Error> {
                         // Only a node that sees itself as leader gets the accepted answer.
                         if (snapshot.map.leader == snapshot.own_id)
                           return accepted_answer();
                         // A null pointer here means no leader is known, which falls through to
                         // 530.
                         if (const auto* leader = snapshot.leader())
                           return std::unexpected(Error::NotLeader{*leader});
                         return std::unexpected(Error::LeaderNotElected{});
                       });
}

Handled Api::get_map(ClusterCtl ctl) {
  return from_snapshot(std::move(ctl),
                       [](const Snapshot& snapshot) -> std::expected<base::Response, Error> {
                         // map_json is already serialized and is sent as it stands; the config and
                         // cluster-info reads below do the same with their own fields.
                         return json_answer(snapshot.map_json);
                       });
}

Handled Api::get_leader(ClusterCtl ctl) {
  return from_snapshot(std::move(ctl),
                       [](const Snapshot& snapshot) -> std::expected<base::Response, Error> {
                         // With no leader JSON in the snapshot the answer is 530, as in
                         // is_leader_future.
                         if (!snapshot.leader_json)
                           return std::unexpected(Error::LeaderNotElected{});
                         return json_answer(*snapshot.leader_json);
                       });
}

Handled Api::get_cluster_info(ClusterCtl ctl) {
  return from_snapshot(std::move(ctl),
                       [](const Snapshot& snapshot) -> std::expected<base::Response, Error> {
                         return json_answer(snapshot.info_json);
                       });
}

Handled Api::get_config(ClusterCtl ctl) {
  return from_snapshot(std::move(ctl),
                       [](const Snapshot& snapshot) -> std::expected<base::Response, Error> {
                         return json_answer(snapshot.config_json);
                       });
}

// Reads the local template file, not the snapshot, so it answers even when the cluster task
// cannot.
Handled Api::get_db_config(zeb::ZebConfig zeb) {
  auto template_bytes = zeb.read_cfg();
  if (!template_bytes)
    co_return std::unexpected(Error::Zeb{std::move(template_bytes).error()});
  // This success answer carries access-control-allow-origin, which error answers never do.
  co_return base::Response{200,
                           {{"content-type", "text/plain"}, {"access-control-allow-origin", "*"}},
                           base::Body::full(std::move(*template_bytes))};
}

}  // namespace korvane::rest::service
