#pragma once
// The membership view of the cluster: the members with their addresses, roles, ports and last
// known status, and the leader. The cluster task changes its map by applying committed entries;
// every other holder keeps its copy current with apply_event.
//
// Forms:
//   JSON   {"leader":1,"nodes":{"1":{...NodeAddress...}}}, members keyed by their identifier in
//          decimal; read with both keys required, other keys skipped, or from [leader, nodes];
//          a node key given twice: the later entry replaces the earlier one
//   debug  ClusterMap { leader: NodeId(1), nodes: {NodeId(1): NodeAddress { ... }} }
// Its binary form travels inside SystemMessage::Map (tarvo/rpc.hpp).

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <map>

#include "core/ip.hpp"
#include "core/json.hpp"
#include "core/tree.hpp"
#include "tarvo/base.hpp"
#include "tarvo/node.hpp"

// The protocol messages carry the map, and the protocol state builds on them, so the map names
// the cluster task's events without including them: apply_event is defined beside the events
// (tarvo/cluster/events.cpp), and its callers include tarvo/cluster/events.hpp.
namespace tarvo::cluster::events {
class Event;
}

namespace tarvo::cluster_map {

// The members by identifier. Every writer keeps each key equal to the id of its address.
using Nodes = std::map<NodeId, NodeAddress>;

struct ClusterMap {
  NodeId leader;  // 0 when none is known; need not name a member
  Nodes nodes;

  // The map of a cluster being founded: node 1 alone, a ready database node with both ports,
  // and its leader.
  static ClusterMap new_cluster(core::IpAddress ip, std::uint16_t db_port, std::uint16_t api_port);

  // Stores the address of NodeAdded, ZebReady and ZebDown under its id; removes the node of
  // NodeRemoved (clearing the leader when it was the leader); clears the leader on
  // ElectionStarted and sets it on LeaderElected. Every other event changes nothing.
  void apply_event(const cluster::events::Event& event);

  bool operator==(const ClusterMap&) const = default;
};

// The debug form of a member map: {NodeId(1): NodeAddress { ... }, ...}.
fmt::format_context::iterator format_nodes(fmt::format_context::iterator out, const Nodes& nodes);

}  // namespace tarvo::cluster_map

template <>
struct fmt::formatter<tarvo::cluster_map::ClusterMap> : tarvo::DebugOnly {
  fmt::format_context::iterator format(const tarvo::cluster_map::ClusterMap& map,
                                       fmt::format_context& ctx) const;
};

template <>
struct core::tree::Read<tarvo::cluster_map::ClusterMap> {
  static std::expected<tarvo::cluster_map::ClusterMap, Error> from(const Node& node);
};

template <>
struct core::json::Write<tarvo::cluster_map::ClusterMap> {
  static void to(Writer& w, const tarvo::cluster_map::ClusterMap& map);
};
