#pragma once
// Starting a node's cluster task.
//
//   auto [ctl, events, rpc_events] = tarvo::cluster::run_leader_node(rt, config, 5432, 8080);
//   while (auto event = co_await events.recv()) ...  // ends after NodeStopped
//
// The task runs on a strand of the runtime's workers. When it cannot start (the transport cannot
// be opened, or the heartbeat interval gives no tick) the cause is logged, both queues end
// without any event and every controller call fails with NodeStopped.

#include <cstdint>

#include "core/channel.hpp"
#include "core/ring.hpp"
#include "core/runtime.hpp"
#include "tarvo/cluster/commands.hpp"
#include "tarvo/cluster/controller.hpp"
#include "tarvo/cluster/events.hpp"
#include "tarvo/config.hpp"
#include "tarvo/rpc.hpp"

namespace tarvo::cluster {

// The capacity of the protocol-message ring; the oldest entry goes when it is full.
inline constexpr std::size_t kRpcEventCapacity = 128;

struct ClusterHandles {
  controller::ClusterCtl ctl;
  core::channel::UnboundedReceiver<events::Event> events;
  core::ring::Receiver<rpc::RpcEvent> rpc_events;
};

// Founds a new cluster: this node is node 1, a ready database node and the leader.
ClusterHandles run_leader_node(core::Runtime& runtime, config::Config config, std::uint16_t db_port,
                               std::uint16_t api_port);

// Joins with the leader's answer to this node's AddNode. The answer must hold at least one log
// entry and a map node with the configured ip; otherwise the task does not start.
ClusterHandles run_listener_node(core::Runtime& runtime, commands::NewNode node,
                                 config::NodeConfig config);

}  // namespace tarvo::cluster
