#pragma once
// Holds each protocol datagram's named sender against the member that the cluster map knows by
// that id: a datagram that names a member but comes from another address (a node of another
// cluster sharing the group, most likely) is not delivered.
//
//   SourceFilter filter;                        // one per cluster task
//   filter.admit(delivery, nodes);              // before the state machine sees the delivery
//
// A host tells its datagrams' source by its routing for the group, so the check holds only when
// every node's datagrams leave from its `ip`; socket::check_source refuses at start-up a node
// whose datagrams would not. Nodes that share one host's loopback send from a loopback address,
// or from none when the group is routed over lo, which cannot tell them apart: such datagrams
// pass.

#include <set>
#include <utility>

#include "core/ip.hpp"
#include "tarvo/base.hpp"
#include "tarvo/cluster_map.hpp"
#include "tarvo/udp/receiver.hpp"

namespace tarvo::udp::source_filter {

// Whether a datagram from `source` can be one that the node whose address is `ip` sent: the same
// address (an IPv4-mapped IPv6 `ip` counting as its IPv4 address), or a loopback or unspecified
// source, which names no other host.
bool sent_from(const core::IpAddress& source, const core::IpAddress& ip);

class SourceFilter {
 public:
  // Removes from `delivery` the protocol messages whose sender id names a member of `members`
  // whose ip they were not sent from, keeping the order of the rest. The first such message of
  // each source and id is logged as a warning, every later one at debug level. Needs one source
  // per message, as the receiver delivers them.
  void admit(receiver::UdpReceiverEvent& delivery, const cluster_map::Nodes& members);

 private:
  bool admitted(const rpc::Message& message, const core::IpAddress& source,
                const cluster_map::Nodes& members);

  std::set<std::pair<core::IpAddress, NodeId>> warned_;  // the pairs that were warned of
};

}  // namespace tarvo::udp::source_filter
