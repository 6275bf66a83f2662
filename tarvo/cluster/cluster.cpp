/*
 * Starts a node's cluster task. It splits four queues: the caller gets its ends back at once as
 * ClusterHandles, and the task keeps the command receiver and the publishers. A coroutine is
 * spawned on a new strand of the runtime; it builds the Cluster there and runs it over the command
 * receiver. When the tick is absent or the build fails, the coroutine returns early and its queue
 * ends go with its frame. The listener variant first checks the join answer, and returns the
 * handles without spawning anything when that check fails.
 */
#include "tarvo/cluster/cluster.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>
#include <utility>

#include "core/log.hpp"
#include "tarvo/cluster/internal.hpp"

namespace tarvo::cluster {

namespace {

constexpr std::string_view kTarget = "tarvo::cluster";

using internal::Cluster;
using internal::Publishers;

// Keeps the caller's ends in `handles` apart from the task's ends, so that each side can be moved
// out on its own.
struct Queues {
  ClusterHandles handles;
  core::channel::UnboundedReceiver<commands::Command> commands;
  Publishers publish;
};

// Each channel is split in two. The command sender and the snapshot receiver go into the
// controller; the event and rpc receivers go to the caller. The command receiver and the event,
// rpc and snapshot senders stay with the task. Only the rpc ring is bounded, at kRpcEventCapacity.
Queues make_queues() {
  auto [command_tx, command_rx] = core::channel::unbounded<commands::Command>();
  auto [event_tx, event_rx] = core::channel::unbounded<events::Event>();
  auto [rpc_tx, rpc_rx] = core::ring::channel<rpc::RpcEvent>(kRpcEventCapacity);
  auto [snapshot_tx, snapshot_rx] = snapshot::channel();
  return Queues{{controller::ClusterCtl(std::move(command_tx), std::move(snapshot_rx)),
                 std::move(event_rx), std::move(rpc_rx)},
                std::move(command_rx),
                {std::move(event_tx), std::move(rpc_tx), std::move(snapshot_tx)}};
}

// Returns the config's tick period unchanged. An absent tick is only logged here; the caller
// decides not to build.
std::optional<core::Duration> tick_of(const state::config::Config& config) {
  auto tick = config.tick_period();
  if (!tick)
    KLOG_ERROR(kTarget,
               "cannot start: heartbeat-interval {} gives no clock tick (half of it in whole "
               "milliseconds is zero or too large)",
               core::format_duration(config.heartbeat_interval));
  return tick;
}

// Builds the task's state with `build(tick, publish, executor)` on the task's own strand, then
// runs it. A failed build drops every queue end: the caller's queues end without any event.
template <class Build>
void spawn(core::Runtime& runtime, std::optional<core::Duration> tick,
           core::channel::UnboundedReceiver<commands::Command> commands, Publishers publish,
           Build build) {
  auto task = [](std::optional<core::Duration> tick,
                 core::channel::UnboundedReceiver<commands::Command> commands, Publishers publish,
                 Build build) -> boost::asio::awaitable<void> {
    // The leader path reaches this point even without a tick. Returning here destroys `commands`
    // and `publish` with the coroutine frame.
    if (!tick)
      co_return;
    // The build gets the executor of the strand this coroutine runs on.
    auto executor = co_await boost::asio::this_coro::executor;
    auto cluster = build(*tick, std::move(publish), executor);
    if (!cluster) {
      KLOG_ERROR(kTarget, "{}", core::chain_text(cluster.error()));
      co_return;
    }
    // Cluster::run takes ownership of the built state and the command receiver. The coroutine
    // lives until it returns.
    co_await Cluster::run(std::move(*cluster), std::move(commands));
  };
  // Detached: nothing awaits the task. Its outcome reaches the caller only through the queues and
  // the log.
  boost::asio::co_spawn(runtime.make_strand(),
                        task(tick, std::move(commands), std::move(publish), std::move(build)),
                        boost::asio::detached);
}

}  // namespace

ClusterHandles run_leader_node(core::Runtime& runtime, config::Config config, std::uint16_t db_port,
                               std::uint16_t api_port) {
  auto queues = make_queues();
  // The tick is computed before `config` is moved into the build lambda.
  const auto tick = tick_of(config.cluster);
  spawn(runtime, tick, std::move(queues.commands), std::move(queues.publish),
        [config = std::move(config), db_port, api_port](
            core::Duration tick, Publishers publish, const boost::asio::any_io_executor& executor) {
          return Cluster::new_leader_node(config, db_port, api_port, tick, std::move(publish),
                                          executor);
        });
  return std::move(queues.handles);
}

ClusterHandles run_listener_node(core::Runtime& runtime, commands::NewNode node,
                                 config::NodeConfig config) {
  auto queues = make_queues();
  // This node's id is found by matching the configured ip against the answer's map. The first
  // member with that ip wins.
  const auto own = std::ranges::find_if(
      node.map.nodes, [&](const auto& member) { return member.second.ip == config.ip; });
  if (node.logs.empty() || own == node.map.nodes.end()) {
    KLOG_ERROR(kTarget, "cannot start listener node: the join answer holds {}",
               node.logs.empty() ? "no log entry" : "no node with this node's ip");
    return std::move(queues.handles);  // every queue end but the caller's is dropped here
  }
  // The id comes from the map key; term and index come from the last log entry. For example, logs
  // ending with index 7 at term 3 are logged as "term#3 and index#7".
  const NodeId id = own->first;
  const Term term = node.logs.back().term;
  const LogIndex index = node.logs.back().index;
  KLOG_INFO(kTarget, "starting listener node@{} with term#{} and index#{}.", id, term, index);
  const auto tick = tick_of(node.config);
  if (!tick)
    return std::move(queues.handles);
  // The lambda is mutable so that Cluster::new_node can take `node` by move; it is called once,
  // inside the task.
  spawn(runtime, tick, std::move(queues.commands), std::move(queues.publish),
        [node = std::move(node), config = std::move(config)](
            core::Duration tick, Publishers publish,
            const boost::asio::any_io_executor& executor) mutable {
          return Cluster::new_node(std::move(node), config, tick, std::move(publish), executor);
        });
  // This is logged once the task is spawned, before its build has run.
  KLOG_INFO(kTarget, "listener node@{} started with term#{} and commit index#{}", id, term, index);
  return std::move(queues.handles);
}

}  // namespace tarvo::cluster
