/*
 * Simulates the multicast group's delivery of flushes. send puts one copy of each message, stamped
 * with the sender's header, into every member's arrival queue. take hands a receiver everything
 * due by now as one batch in delivery order, and discard empties a queue. Arrival times come from
 * delay, with a per-link floor in last_arrival_ so that a later flush never lands before an
 * earlier one. The counters follow each datagram: sent once per receiver, then lost to a cut, to
 * random loss or to discard, or delivered.
 */
#include "tarvo/testing/bus.hpp"

#include <algorithm>

#include "tarvo/rpc.hpp"

namespace tarvo::state::sim {

void Bus::send(Time now, const Node& header, std::span<const rpc::Rpc> rpcs, const NodeSet& members,
               const FaultPlan& plan, std::optional<Term> last_term) {
  if (rpcs.empty())
    return;
  const NodeId sender = header.id;
  for (NodeId receiver : members) {
    counters_.sent += rpcs.size();
    const bool self = receiver == sender;
    // A cut-off receiver loses the whole flush at once and never draws a delay, so the link's last
    // arrival stays where it was.
    if (!self && (plan.silent(receiver) || plan.deaf(receiver) || !plan.connected(sender, receiver))) {
      counters_.lost += rpcs.size();
      continue;
    }
    Time& last = last_arrival_[{sender, receiver}];
    // The copy to itself always takes exactly one step. The max keeps each link in order: a flush
    // sent at 0 ms that draws 50 ms, then one sent at 10 ms that draws 10 ms, both arrive at 50
    // ms, and the multimap keeps them in sending order.
    const Time arrival = std::max(now + (self ? delays_.step : delay()), last);
    last = arrival;
    auto& arriving = queue(receiver);
    for (const auto& rpc : rpcs) {
      if (!self && random_.chance(plan.loss())) {
        ++counters_.lost;
        continue;
      }
      arriving.emplace(arrival, rpc::Message{.node = header, .rpc = rpc, .last_term = last_term});
    }
  }
}

std::vector<rpc::Message> Bus::take(Time now, NodeId receiver) {
  std::vector<rpc::Message> batch;
  auto& arrived = queue(receiver);
  if (arrived.empty() || arrived.begin()->first > now)
    return batch;
  // upper_bound includes messages arriving exactly at now.
  const auto end = arrived.upper_bound(now);
  for (auto it = arrived.begin(); it != end; ++it)
    batch.push_back(std::move(it->second));
  arrived.erase(arrived.begin(), end);
  counters_.delivered += batch.size();
  // A stable sort, so messages that delivery_order ranks equal keep their arrival order.
  std::ranges::stable_sort(batch, [](const rpc::Message& a, const rpc::Message& b) {
    return rpc::delivery_order(a, b) < 0;
  });
  return batch;
}

void Bus::discard(NodeId receiver) {
  auto& arrived = queue(receiver);
  counters_.lost += arrived.size();
  arrived.clear();
}

Bus::Queue& Bus::queue(NodeId receiver) {
  if (receiver.value >= in_flight_.size())
    in_flight_.resize(receiver.value + 1);
  return in_flight_[receiver.value];
}

Millis Bus::delay() {
  if (!random_.chance(delays_.slow_share))
    return delays_.step;
  return delays_.step * static_cast<Millis::rep>(random_.between(2, delays_.most_steps));
}

}  // namespace tarvo::state::sim
