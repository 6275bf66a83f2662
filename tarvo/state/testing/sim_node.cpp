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
  auto& cluster = state_.cluster();
  for (NodeId member : members.all()) {
    if (member == id())
      continue;
    cluster.add_listener(now, member, LogIndex{}).listener = !members.voters.contains(member);
  }
  const bool voter = members.voters.contains(id());
  cluster.node(id())->listener = !voter;
  state_.set_listener(!voter);
}

const SimNode::Delivery& SimNode::deliver(Now reading, std::span<const rpc::Message> batch) {
  const Time now = reading.time;
  delivery_.sent.clear();
  delivery_.applied.clear();
  delivery_.unheld.reset();
  delivery_.events.clear();
  outgoing_.clear();

  state_.handle_rpc(now, batch, outgoing_, delivery_.events);
  apply_pass();
  if (state_.leads() &&
      state_.logs().replicate_logs(now, state_.term(), state_.config().replication_retry_interval,
                                   delivery_.sent))
    state_.set_last_broadcast(now);
  state_.handle_timer(now, outgoing_, delivery_.events);
  delivery_.sent.insert(delivery_.sent.end(), outgoing_.begin(), outgoing_.end());
  return delivery_;
}

void SimNode::apply_pass() {
  const auto [commit_index, replicate_from] = state_.cluster().applied_index();
  LogIndex target{};
  if (state_.leads()) {
    target = commit_index;
  } else if (const auto* leader = state_.cluster().node(state_.leader_id())) {
    target = std::min(state_.commit_index(), leader->node.applied_index);
  }
  if (!state_.nodes().empty())
    state_.compact_logs(replicate_from);
  LogIndex applied = state_.applied_index();
  for (; applied < target; ++applied) {
    const auto* entry = state_.logs().get(applied + 1);
    if (entry == nullptr) {
      delivery_.unheld = applied + 1;
      break;
    }
    delivery_.applied.push_back(entry->log);
  }
  if (const auto count = applied.value - state_.applied_index().value; count > 0)
    state_.advance_applied(count);
}

}  // namespace tarvo::state::sim
