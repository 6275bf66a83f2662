#pragma once
// The handle through which every other part of the program talks to the cluster task.
//
//   auto added = co_await ctl.add_node(ip, NodeRole::ZEB);  // appended, then applied
//   auto [id, map] = *co_await ctl.get_map();
//
// Cheap to copy; every copy feeds the same command queue, which the task executes in order. The
// task stops when every copy is gone. Callable from any task on any thread. No wait has a time
// limit: a write returns once its entry was applied on this node. A caller that stops waiting
// does not withdraw its command.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <utility>

#include "core/channel.hpp"
#include "core/ip.hpp"
#include "tarvo/base.hpp"
#include "tarvo/cluster/commands.hpp"
#include "tarvo/cluster/snapshot.hpp"
#include "tarvo/cluster_map.hpp"
#include "tarvo/node.hpp"
#include "tarvo/nodeset.hpp"
#include "tarvo/state/config.hpp"

namespace tarvo::cluster::controller {

using commands::ClusterInfo;
using commands::Command;
using commands::LogId;
using commands::NewNode;
using internal::Error;

template <class T>
using Result = boost::asio::awaitable<std::expected<T, Error>>;

class ClusterCtl {
 public:
  // `latest` reads what the task publishes; by default a task that publishes nothing.
  explicit ClusterCtl(core::channel::UnboundedSender<Command> commands,
                      snapshot::Reader latest = snapshot::Reader::ended())
      : commands_(std::move(commands)), latest_(std::move(latest)) {}

  // Writes: NodeStopped when the task is gone or drops the answer; the validation or append
  // error of the first answer; TryLater when the entry was replaced before it was applied.
  Result<NewNode> add_node(core::IpAddress ip, NodeRole role) const;
  Result<LogId> zeb_ready(NodeId id, std::uint16_t db_port, std::uint16_t api_port) const;
  Result<LogId> zeb_down(NodeId id) const;
  Result<LogId> remove_node(NodeId id) const;
  Result<LogId> set_leader(NodeId id) const;
  Result<LogId> leader_ready(NodeId id) const;
  Result<LogId> update_config(state::config::Config config) const;

  // Reads: NodeStopped when the task is gone or drops the answer.
  Result<std::pair<NodeId, cluster_map::ClusterMap>> get_map() const;
  Result<state::config::Config> get_config() const;
  Result<ClusterInfo> get_cluster_info() const;

  // The latest snapshot of what the reads answer, without a round trip to the task once the
  // task has published its first; NodeStopped once the task has ended.
  Result<std::shared_ptr<const snapshot::Snapshot>> snapshot() const { return latest_.latest(); }

  // Replaces the set of members whose database failed the health check; no answer.
  std::expected<void, Error> update_zeb_prob(NodeSet missing_zeb) const;

 private:
  template <class T, class Make>
  Result<T> write(Make make) const;
  template <class T, class Make>
  Result<T> read(Make make) const;

  core::channel::UnboundedSender<Command> commands_;
  snapshot::Reader latest_;
};

}  // namespace tarvo::cluster::controller
