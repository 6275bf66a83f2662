#pragma once
// What the read routes answer, as the cluster task last saw it: published by the task after
// every step that changes it, read on any thread without a round trip to the task.
//
//   auto [publisher, reader] = snapshot::channel();
//   publisher.publish(state, nodes);             // the task, after a step; skipped when unchanged
//   auto latest = co_await reader.latest();      // a reader: the latest, or NodeStopped
//   answer((*latest)->map_json);
//
// A snapshot never changes once published. The task publishes a step's snapshot before it
// answers the writes that the step applied, so a client that got a write's answer reads that
// write, or later ones, in every snapshot it reads after.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/channel.hpp"
#include "core/duration.hpp"
#include "tarvo/base.hpp"
#include "tarvo/cluster/commands.hpp"
#include "tarvo/cluster/internal_error.hpp"
#include "tarvo/cluster_map.hpp"
#include "tarvo/node.hpp"
#include "tarvo/state/config.hpp"

namespace tarvo::state::node {
class NodeState;
}

namespace tarvo::cluster::snapshot {

struct Snapshot {
  NodeId own_id;
  // The leader filled in from the protocol state and every node's current status record.
  cluster_map::ClusterMap map;
  state::config::Config config;  // the settings in force
  commands::ClusterInfo info;    // the term, the applied index, the buffered log, the settings
  // Their JSON forms, written once for every reader.
  std::string map_json;
  std::string info_json;
  std::string config_json;
  std::optional<std::string> leader_json;  // none when the map does not hold its leader
  // The clock tick of the task, from its start-up settings; none in a snapshot made by hand.
  std::optional<core::Duration> tick;

  // The map's entry of its leader; nullptr when it has none (leader 0 included).
  const NodeAddress* leader() const;

  // A snapshot of these, with their JSON forms.
  static Snapshot make(NodeId own_id, cluster_map::ClusterMap map, state::config::Config config,
                       commands::ClusterInfo info);
  // What `state` and the node map show now, on a task ticking every `tick`. A map node without
  // a status record keeps the one the map holds.
  static Snapshot of(const state::node::NodeState& state, const cluster_map::Nodes& nodes,
                     std::optional<core::Duration> tick = {});
  // Whether this snapshot is what of() would make now; allocates nothing.
  bool shows(const state::node::NodeState& state, const cluster_map::Nodes& nodes) const;
};

// The cluster task's end. Dropping it ends the snapshots: readers then get NodeStopped.
class Publisher {
 public:
  Publisher(Publisher&& other) noexcept;
  Publisher& operator=(Publisher&& other) noexcept;
  ~Publisher();

  // Publishes the snapshot of `state` and `nodes`, on a task ticking every `tick`, unless the
  // latest already shows them.
  void publish(const state::node::NodeState& state, const cluster_map::Nodes& nodes,
               std::optional<core::Duration> tick = {});
  // Publishes `snapshot` as the latest.
  void publish(std::shared_ptr<const Snapshot> snapshot);

 private:
  using Sender = core::channel::WatchSender<std::shared_ptr<const Snapshot>>;
  friend std::pair<Publisher, class Reader> channel();
  explicit Publisher(Sender sender) : sender_(std::move(sender)) {}

  std::optional<Sender> sender_;  // none once moved from
  std::shared_ptr<const Snapshot> latest_;
};

// A reader's end; cheap to copy, usable on any thread.
class Reader {
 public:
  // The latest snapshot; before the first one it waits for it. NodeStopped once the task has
  // ended, or when it never started.
  boost::asio::awaitable<std::expected<std::shared_ptr<const Snapshot>, internal::Error>> latest()
      const;

  // A reader of a task that never publishes: every read is NodeStopped.
  static Reader ended();

 private:
  using Receiver = core::channel::WatchReceiver<std::shared_ptr<const Snapshot>>;
  friend std::pair<Publisher, Reader> channel();
  explicit Reader(Receiver receiver) : receiver_(std::move(receiver)) {}

  Receiver receiver_;
};

std::pair<Publisher, Reader> channel();

// The cluster information that `state` shows: its term, applied index, buffered log and
// settings.
commands::ClusterInfo cluster_info(const state::node::NodeState& state);

}  // namespace tarvo::cluster::snapshot
