/*
 * Builds simulated nodes and runs one protocol step per delivery. The founder is created as a new
 * cluster, and each joiner copies its config, term, applied index, log and leader, so all start
 * from the same node table. During a step the apply callback gathers the applied entries into the
 * delivery record, which the caller reads until the next delivery.
 */
#include "tarvo/state/testing/sim_node.hpp"

#include <utility>

namespace tarvo::state::sim {

SimNode SimNode::found(const config::Config& config, Time now, const Membership& members,
                       std::FILE* announce) {
  SimNode node(node::NodeState::new_cluster(config, now, announce));
  node.add_members(now, members);
  return node;
}

SimNode SimNode::join(const SimNode& founder, NodeId id, Time now, const Membership& members,
                      std::FILE* announce) {
  const node::NodeState& leader = founder.state_;
  std::vector<log_buffer::Log> logs;
  for (const auto& entry : leader.logs())
    logs.push_back(entry.log);
  SimNode node(node::NodeState::create(leader.config(), id, now, leader.term(),
                                       leader.applied_index(),
                                       log_buffer::LogBuffer::init(std::move(logs)), announce));
  node.add_members(now, members);
  // Cannot fail: the founder's leader is a voter of the table just built.
  (void)node.state_.set_leader(now, leader.leader_id());
  return node;
}

void SimNode::add_members(Time now, const Membership& members) {
  for (NodeId member : members.all())
    state_.add_member(now, member, members.voters.contains(member));
}

const SimNode::Delivery& SimNode::deliver(Now reading, std::span<const rpc::Message> batch) {
  // Cleared first because apply(), called back during the step, appends to it.
  delivery_.applied.clear();
  state_.step(reading.time, {.batch = batch, .hold = std::nullopt}, *this, ready_);
  // Swapping hands the previous delivery's vector back to the step, so the storage of both vectors
  // is reused from one delivery to the next.
  delivery_.sent.swap(ready_.messages);  // the step clears the storage it gets back
  delivery_.events = ready_.events;
  delivery_.unheld = ready_.unheld;
  return delivery_;
}

std::expected<node::PushedLog, node::StateError> SimNode::push(Time now,
                                                               logs::ClusterLog payload,
                                                               std::vector<rpc::Rpc>& sent) {
  return state_.propose(now, std::move(payload), sent);
}

void SimNode::apply(Time, const log_buffer::Log& entry,
                    const std::expected<node::Applied, node::StateError>& applied) {
  // Entries whose apply returned an error are left out of the delivery.
  if (applied)
    delivery_.applied.push_back(entry);
}

}  // namespace tarvo::state::sim
