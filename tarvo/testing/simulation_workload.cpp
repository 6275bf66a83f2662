// The simulation's writes: the controller's commands on the leading nodes' cluster cores, and
// the members that join during a run.

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "tarvo/testing/simulation.hpp"

namespace tarvo::state::sim {

namespace {

using tarvo::cluster::commands::Command;
using tarvo::cluster::commands::CommitReceiver;
using tarvo::cluster::commands::LogId;
using tarvo::cluster::commands::NewNode;
using tarvo::cluster::commands::ReplyReceiver;
using core::channel::oneshot;

constexpr std::uint16_t kDbPort = 5432;
constexpr std::uint16_t kApiPort = 8080;
// How many members may be joining or joined at once, beside the cluster the run was built with.
constexpr std::size_t kMostJoined = 2;

LogId entry_of(const LogId& id) {
  return id;
}
LogId entry_of(const NewNode& node) {
  return LogId{node.applied_index, node.term};
}

}  // namespace

template <class Answer>
bool Simulation::write(SimNode& node, Command command, ReplyReceiver<Answer>& reply,
                       CommitReceiver commit, Answer* accepted) {
  std::vector<rpc::Rpc> sent;
  node.command(clock_.reading(), std::move(command), sent);
  bus_.send(now(), node.state().status(), sent, members_.all(), plan_, node.state().last_term());
  auto answer = reply.try_recv();
  if (!answer || !*answer)
    return false;
  const LogId entry = entry_of(**answer);
  checker_.pushed(now(), node.state(), entry.index);
  writes_.push_back(Write{node.id(), entry.index, entry.term, now(), std::move(commit)});
  if (setup_.trace)
    trace_.push_back(fmt::format("{} @{} appends #{} in term {}", since_start(now()), node.id(),
                                 entry.index, entry.term));
  if (accepted != nullptr)
    *accepted = std::move(**answer);
  return true;
}

void Simulation::leader_ready_writes() {
  for (std::size_t place = 0; place < nodes_.size(); ++place) {
    SimNode& node = nodes_[place];
    if (!running(node.id()) || !node.state().leads())
      continue;
    auto [reply, answer] = oneshot<std::expected<LogId, tarvo::cluster::internal::Error>>();
    auto [commit, committed] = oneshot<std::optional<Term>>();
    write(node, Command::LeaderReady{node.id(), std::move(reply), std::move(commit)}, answer,
          std::move(committed));
    if (setup_.cluster_writes && workload_.chance(0.3))
      cluster_write(node);
  }
}

void Simulation::cluster_write(SimNode& leader) {
  const NodeId own = leader.id();
  const auto& map = leader.core().nodes();
  // The joined members in the leader's map, and the ready voters it could hand the lead to.
  std::vector<NodeId> joined;
  std::vector<NodeId> ready;
  for (const auto& [id, address] : map) {
    if (joined_.contains(id) && running(id))
      joined.push_back(id);
    if (id != own && address.db_port)
      ready.push_back(id);
  }
  const auto pick = [&](const std::vector<NodeId>& among) {
    return among[workload_.between(0, among.size() - 1)];
  };
  auto [reply, answer] = oneshot<std::expected<LogId, tarvo::cluster::internal::Error>>();
  auto [commit, committed] = oneshot<std::optional<Term>>();
  switch (workload_.between(0, 6)) {
    case 0:  // a new listener, or a join posted again
      if (!joins_.empty() && workload_.chance(0.5))
        return join(leader, joins_[workload_.between(0, joins_.size() - 1)].ip);
      if (joins_.size() + joined.size() < kMostJoined)
        join(leader, core::IpAddress(std::array<std::uint8_t, 4>{
                         10, 1, static_cast<std::uint8_t>(next_ip_ / 256),
                         static_cast<std::uint8_t>(next_ip_ % 256)}));
      ++next_ip_;
      return;
    case 1: {  // a joined member reports its database ready (again, after a ZebDown)
      std::vector<NodeId> unready;
      for (NodeId id : joined)
        if (!map.at(id).db_port)
          unready.push_back(id);
      if (unready.empty())
        return;
      write(leader, Command::ZebReady{pick(unready), kDbPort, kApiPort, std::move(reply),
                                      std::move(commit)},
            answer, std::move(committed));
      return;
    }
    case 2:
      if (joined.empty())
        return;
      write(leader, Command::ZebDown{pick(joined), std::move(reply), std::move(commit)}, answer,
            std::move(committed));
      return;
    case 3:  // a joined member, or the leader itself, which it refuses
      write(leader,
            Command::RemoveNode{joined.empty() || workload_.chance(0.3) ? own : pick(joined),
                                std::move(reply), std::move(commit)},
            answer, std::move(committed));
      return;
    case 4:
    case 5:
      if (ready.empty())
        return;
      write(leader, Command::SetLeader{pick(ready), std::move(reply), std::move(commit)}, answer,
            std::move(committed));
      return;
    default:
      write(leader,
            Command::UpdateConfig{leader.state().config(), std::move(reply), std::move(commit)},
            answer, std::move(committed));
      return;
  }
}

void Simulation::join(SimNode& leader, core::IpAddress ip) {
  auto [reply, answer] = oneshot<std::expected<NewNode, tarvo::cluster::internal::Error>>();
  auto [commit, committed] = oneshot<std::optional<Term>>();
  NewNode accepted;
  if (!write(leader, Command::AddNode{ip, NodeRole::ZEB, std::move(reply), std::move(commit)},
             answer, std::move(committed), &accepted))
    return;
  std::erase_if(joins_, [&](const Join& j) { return j.ip == ip; });
  joins_.push_back(Join{ip, leader.id(), std::move(accepted)});
}

// A join whose AddNode committed starts its node from the answer, with the map the leader holds
// now (as the API hands it out), and says hello to that leader; one that failed is dropped.
void Simulation::finish_joins() {
  for (; answers_joined_ < answers_.size(); ++answers_joined_) {
    const CommitAnswer& answered = answers_[answers_joined_];
    auto it = std::ranges::find_if(joins_, [&](const Join& j) {
      return j.leader == answered.node && j.answer.applied_index == answered.index;
    });
    if (it == joins_.end())
      continue;
    Join join = std::move(*it);
    joins_.erase(it);
    const NodeId id = join.answer.node_id;
    if (!answered.success || (id.value < slots_.size() && slots_[id.value] != SIZE_MAX))
      continue;
    join.answer.map = member(join.leader).map();
    add_node(SimNode::joined(std::move(join.answer), now(), announce_.get()));
    members_.listeners.insert(id);
    joined_.insert(id);
    hello_to_.insert(join.leader);
    if (setup_.trace)
      trace_.push_back(fmt::format("{} @{} joins from @{}", since_start(now()), id, join.leader));
  }
}

}  // namespace tarvo::state::sim
