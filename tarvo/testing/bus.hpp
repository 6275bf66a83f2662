#pragma once
// The simulated multicast group. A node's flush goes, each message with the node's status record
// as header, to every member, the sender included, the way the group loops datagrams back to the
// sending host. Each receiver gets what reached it by a step as one batch, sorted exactly as the
// transport's receiver sorts a receive pass.
//
// Delivery takes one step, or now and then a few: a flush reaches one receiver in one piece, and
// each link keeps its order (a later flush never overtakes an earlier one on the same link), as
// datagrams on one LAN segment do. The fault plan decides which links are cut and how often a
// datagram is lost; the way back to the sender itself never loses anything.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tarvo/base.hpp"
#include "tarvo/node.hpp"
#include "tarvo/rpc.hpp"
#include "tarvo/testing/clock.hpp"
#include "tarvo/testing/fault_plan.hpp"
#include "tarvo/testing/random.hpp"
#include "tarvo/state/time.hpp"

namespace tarvo::state::sim {

struct Delays {
  Millis step{10};
  double slow_share = 0.2;       // the share of deliveries that take more than one step
  std::uint64_t most_steps = 5;  // the longest delivery
};

struct BusCounters {
  std::uint64_t sent = 0;       // datagrams handed to the group, one per receiver
  std::uint64_t lost = 0;       // of those, lost or cut off
  std::uint64_t delivered = 0;  // taken by a receiver
};

class Bus {
 public:
  Bus(Delays delays, Random random) : delays_(delays), random_(random) {}

  // One flush of `sender`: every message of `rpcs` with `header`, and `last_term` after it, to
  // each of `members`.
  void send(Time now, const Node& header, std::span<const rpc::Rpc> rpcs, const NodeSet& members,
            const FaultPlan& plan, std::optional<Term> last_term = std::nullopt);
  // What has reached `receiver` by `now`, sorted as its receiver sorts a batch.
  std::vector<rpc::Message> take(Time now, NodeId receiver);
  // Drops whatever is on its way to `receiver`.
  void discard(NodeId receiver);

  const BusCounters& counters() const { return counters_; }

 private:
  Millis delay();

  Delays delays_;
  Random random_;
  using Queue = std::multimap<Time, rpc::Message>;
  Queue& queue(NodeId receiver);

  // By receiver id: arrival time and message, in arrival order (equal times keep sending order).
  std::vector<Queue> in_flight_;
  // The latest arrival on each (sender, receiver) link, which the next flush may not precede.
  std::map<std::pair<NodeId, NodeId>, Time> last_arrival_;
  BusCounters counters_;
};

}  // namespace tarvo::state::sim
