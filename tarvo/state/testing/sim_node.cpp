#include "tarvo/state/testing/sim_node.hpp"

#include <algorithm>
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
  const Time now = reading.time;
  delivery_.sent.clear();
  delivery_.applied.clear();
  delivery_.unheld.reset();
  delivery_.events.clear();
  outgoing_.clear();

  state_.handle_rpc(now, batch, outgoing_, delivery_.events);
  apply_pass(now);
  state_.finish_delivery(now, delivery_.sent, outgoing_, delivery_.events);
  delivery_.sent.insert(delivery_.sent.end(), outgoing_.begin(), outgoing_.end());
  return delivery_;
}

std::expected<node::PushedLog, node::StateError> SimNode::push(Time now,
                                                               logs::ClusterLog payload,
                                                               std::vector<rpc::Rpc>& sent) {
  auto pushed = state_.push_log(std::move(payload));
  if (pushed)
    state_.send_entries(now, sent);
  return pushed;
}

void SimNode::apply_pass(Time now) {
  const node::ApplyRange range = state_.apply_range(std::nullopt);
  std::uint64_t count = 0;
  for (LogIndex i = range.first; i <= range.last; ++i) {
    const auto* entry = state_.logs().get(i);
    if (entry == nullptr) {
      delivery_.unheld = i;
      break;
    }
    if (!state_.apply_entry(now, i, entry->log.payload))
      break;  // as on the cluster task, which then ends
    delivery_.applied.push_back(entry->log);
    ++count;
  }
  if (count > 0)
    state_.advance_applied(count);
}

}  // namespace tarvo::state::sim
