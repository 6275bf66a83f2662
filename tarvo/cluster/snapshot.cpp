/*
 * Keeps a shared, read-only view of the cluster state for readers that must not wait on the
 * cluster task. Snapshot::of builds the map, settings and cluster info from the node state and
 * node map, and make writes their JSON forms once. Publisher::publish first asks the latest
 * snapshot whether it still shows the state, and sends a new shared pointer through a watch
 * channel only when it does not. Reader::latest borrows the channel's current pointer and waits
 * only while that pointer is null. Dropping a Publisher sends nullptr, which readers see as the
 * task having stopped.
 */
#include "tarvo/cluster/snapshot.hpp"

#include <algorithm>

#include "core/json.hpp"
#include "tarvo/state/node.hpp"

namespace tarvo::cluster::snapshot {

namespace {

// The status record that a map node shows: the node table's, or the map's own without one.
const Node& status_of(const state::node::NodeState& state, const NodeAddress& address) {
  // The reference points either into the node table held by `state` or into `address`, so it lives
  // only as long as the one it came from.
  const auto* stat = state.cluster().node(address.id);
  return stat != nullptr ? stat->node : address.info;
}

// Equal but for `info`, which the snapshot takes from the node table.
bool same_member(const NodeAddress& shown, const NodeAddress& member) {
  return shown.id == member.id && shown.ip == member.ip && shown.role == member.role &&
         shown.db_port == member.db_port && shown.api_port == member.api_port;
}

}  // namespace

const NodeAddress* Snapshot::leader() const {
  // A leader of 0, or any id missing from the map, finds no entry and gives nullptr.
  const auto found = map.nodes.find(map.leader);
  return found == map.nodes.end() ? nullptr : &found->second;
}

Snapshot Snapshot::make(NodeId own_id, cluster_map::ClusterMap map, state::config::Config config,
                        commands::ClusterInfo info) {
  Snapshot snapshot{.own_id = own_id,
                    .map = std::move(map),
                    .config = std::move(config),
                    .info = std::move(info),
                    .map_json = {},
                    .info_json = {},
                    .config_json = {},
                    .leader_json = std::nullopt,
                    .tick = std::nullopt};
  // The JSON is written from the snapshot's own fields after the moves, because the arguments are
  // empty once moved from.
  snapshot.map_json = core::json::to_string(snapshot.map);
  snapshot.info_json = core::json::to_string(snapshot.info);
  snapshot.config_json = core::json::to_string(snapshot.config);
  // leader_json stays nullopt when leader() finds no entry, so readers can tell "no leader" from
  // an empty string.
  if (const auto* leader = snapshot.leader())
    snapshot.leader_json = core::json::to_string(*leader);
  return snapshot;
}

Snapshot Snapshot::of(const state::node::NodeState& state, const cluster_map::Nodes& nodes,
                      std::optional<core::Duration> tick) {
  cluster_map::ClusterMap map{state.leader_id(), nodes};
  // Each member's info becomes the node table's record; a member with no record keeps its own,
  // since status_of then returns `address.info` itself.
  for (auto& [id, address] : map.nodes)
    address.info = status_of(state, address);
  Snapshot snapshot = make(state.id(), std::move(map), state.config(), cluster_info(state));
  // make takes no tick, so it is set here; snapshots made by hand through make keep nullopt.
  snapshot.tick = tick;
  return snapshot;
}

bool Snapshot::shows(const state::node::NodeState& state, const cluster_map::Nodes& nodes) const {
  // The cheap scalar and settings checks come first, so a changed term or index returns before any
  // member or log is compared. The settings are checked twice because the snapshot holds them both
  // directly and inside `info`.
  if (own_id != state.id() || map.leader != state.leader_id() || info.term != state.term() ||
      info.applied_index != state.applied_index() || !(config == state.config()) ||
      !(info.config == state.config()))
    return false;
  // Both sides are std::maps ordered by id, so they are walked in step; a size difference alone
  // makes them unequal. Each member must match in its fields and in the status record that of()
  // would copy now.
  const bool same_nodes = std::ranges::equal(map.nodes, nodes, [&](const auto& a, const auto& b) {
    return a.first == b.first && same_member(a.second, b.second) &&
           a.second.info == status_of(state, b.second);
  });
  // Only the `log` of each held entry is compared, the same field cluster_info copies.
  return same_nodes && std::ranges::equal(info.logs, state.logs(),
                                          [](const auto& a, const auto& b) { return a == b.log; });
}

Publisher::Publisher(Publisher&& other) noexcept
    : sender_(std::exchange(other.sender_, std::nullopt)), latest_(std::move(other.latest_)) {}

Publisher& Publisher::operator=(Publisher&& other) noexcept {
  // The swap hands this object's old sender to `other`, so that channel's readers get nullptr and
  // then NodeStopped when `other` is destroyed.
  std::swap(sender_, other.sender_);
  std::swap(latest_, other.latest_);
  return *this;
}

Publisher::~Publisher() {
  // A moved-from Publisher holds no sender and sends nothing, so only the last owner ends the
  // channel.
  if (sender_)
    sender_->send(nullptr);
}

void Publisher::publish(const state::node::NodeState& state, const cluster_map::Nodes& nodes,
                        std::optional<core::Duration> tick) {
  // The tick is compared here because shows() does not look at it. A snapshot made under a
  // different tick is replaced even when the state matches.
  if (latest_ && latest_->tick == tick && latest_->shows(state, nodes))
    return;
  publish(std::make_shared<const Snapshot>(Snapshot::of(state, nodes, tick)));
}

void Publisher::publish(std::shared_ptr<const Snapshot> snapshot) {
  latest_ = std::move(snapshot);
  // The Publisher keeps its own reference as well, so the next publish can compare against it
  // without reading the channel.
  sender_->send(latest_);
}

boost::asio::awaitable<std::expected<std::shared_ptr<const Snapshot>, internal::Error>>
Reader::latest() const {
  // A non-null pointer is returned at once; nullptr means nothing has been published yet, or the
  // publisher sent its final nullptr.
  if (auto latest = receiver_.borrow())
    co_return latest;
  // None yet, or none any more: wait for the first, or learn that the task is gone.
  Receiver waiting = receiver_;
  while (co_await waiting.changed()) {
    if (auto latest = waiting.borrow())
      co_return latest;
  }
  co_return std::unexpected(internal::Error::NodeStopped{});
}

Reader Reader::ended() {
  // The sender is dropped when this function returns, so the receiver holds nullptr on a closed
  // channel and every latest() ends in NodeStopped.
  auto [sender, receiver] = core::channel::watch<std::shared_ptr<const Snapshot>>(nullptr);
  return Reader(std::move(receiver));
}

std::pair<Publisher, Reader> channel() {
  auto [sender, receiver] = core::channel::watch<std::shared_ptr<const Snapshot>>(nullptr);
  return {Publisher(std::move(sender)), Reader(std::move(receiver))};
}

commands::ClusterInfo cluster_info(const state::node::NodeState& state) {
  std::vector<commands::Log> logs;
  // One entry is copied per held log, so the size is known and the vector is sized once.
  logs.reserve(state.logs().size());
  for (const auto& held : state.logs())
    logs.push_back(held.log);
  return commands::ClusterInfo{.term = state.term(),
                               .applied_index = state.applied_index(),
                               .logs = std::move(logs),
                               .config = state.config()};
}

}  // namespace tarvo::cluster::snapshot
