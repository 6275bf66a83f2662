// Command execution and write validation.

#include <algorithm>

#include "core/log.hpp"
#include "tarvo/cluster/internal.hpp"
#include "core/overloaded.hpp"

namespace tarvo::cluster::internal {

namespace {

using logs::ClusterLog;

using core::Overloaded;

// The returned pointer refers into the map, so it is only valid while the map is not modified.
const NodeAddress* find(const cluster_map::Nodes& nodes, NodeId id) {
  auto it = nodes.find(id);
  return it == nodes.end() ? nullptr : &it->second;
}

}  // namespace

// This checks a proposed entry against the address map before it is proposed. The order of the
// checks decides which error is reported. For example, a SetLeader naming this ZEB-ready node
// reports AlreadyLeader only after passing the existence and readiness checks. UpdateConfiguration
// and LeaderReady are always accepted.
std::expected<void, Error> validate(const ClusterLog& payload, const cluster_map::Nodes& nodes,
                                    NodeId own, const NodeSet& missing) {
  using Result = std::expected<void, Error>;
  return payload.visit(Overloaded{
      [&](const ClusterLog::AddNode& add) -> Result {
        if (nodes.contains(add.id))
          return std::unexpected(Error::NodeAlreadyInCluster{add.id});
        // Uniqueness of IP addresses is checked by a linear scan over every node in the map.
        if (std::ranges::any_of(nodes, [&](const auto& node) { return node.second.ip == add.ip; }))
          return std::unexpected(Error::NodeIpAlreadyInCluster{add.ip});
        return {};
      },
      [&](const ClusterLog::ZebReady& ready) -> Result {
        const NodeAddress* node = find(nodes, ready.id);
        if (node == nullptr)
          return std::unexpected(Error::NodeNotFound{ready.id});
        if (node->role != NodeRole::ZEB)
          return std::unexpected(Error::ZebExpected{});
        return {};
      },
      [&](const ClusterLog::ZebDown& down) -> Result {
        const NodeAddress* node = find(nodes, down.id);
        if (node == nullptr)
          return std::unexpected(Error::NodeNotFound{down.id});
        if (node->role != NodeRole::ZEB)
          return std::unexpected(Error::ZebExpected{});
        if (down.id == own)
          return std::unexpected(Error::CannotDownSelf{});
        return {};
      },
      [&](const ClusterLog::RemoveNode& remove) -> Result {
        if (remove.id == own)
          return std::unexpected(Error::CannotRemoveSelf{});
        if (!nodes.contains(remove.id))
          return std::unexpected(Error::NodeNotFound{remove.id});
        return {};
      },
      [&](const ClusterLog::SetLeader& set) -> Result {
        const NodeAddress* node = find(nodes, set.id);
        if (node == nullptr)
          return std::unexpected(Error::NodeNotFound{set.id});
        // A ZEB node has a db_port only once its ZebReady entry has applied, because AddNode
        // records no ports.
        if (node->role != NodeRole::ZEB || !node->db_port)
          return std::unexpected(Error::NodeIsNotZebReady{set.id});
        if (set.id == own)
          return std::unexpected(Error::AlreadyLeader{});
        // The missing set comes from state_.missing(), which push_log passes in.
        if (missing.contains(set.id))
          return std::unexpected(Error::CannotSetLeaderToMissingNode{});
        return {};
      },
      [](const ClusterLog::UpdateConfiguration&) -> Result { return {}; },
      [](const ClusterLog::LeaderReady&) -> Result { return {}; },
  });
}

// Validation comes first, so a rejected entry never reaches the state. A proposal error is wrapped
// as PushLog. The published NewLog carries prev_log_term 0 rather than the real previous term.
std::expected<LogId, Error> Cluster::push_log(ClusterLog payload) {
  CORE_TRY(validate(payload, nodes_, state_.id(), state_.missing()));
  auto pushed = state_.propose(now().time, payload, sender_);
  if (!pushed)
    return std::unexpected(Error::PushLog{std::move(pushed).error()});
  publish(Event::NewLog{{.index = pushed->index,
                         .term = pushed->term,
                         .prev_log_term = Term{0},
                         .payload = std::move(payload)}});
  return LogId{pushed->index, pushed->term};
}

// The reply gets the entry's id as soon as it is proposed, and the commit answer waits in pending
// until the entry applies. On failure, the reply gets the error and the commit gets nullopt at
// once.
void Cluster::process_log(ClusterLog payload, commands::Reply<LogId> reply, CommitReply commit,
                          PendingCommits& pending) {
  auto pushed = push_log(std::move(payload));
  if (!pushed) {
    reply.send(std::unexpected(std::move(pushed).error()));
    commit.send(std::nullopt);
    return;
  }
  reply.send(*pushed);
  pending.emplace_back(*pushed, std::move(commit));
}

// The joining node receives every buffered log, the leader's config, and the map as it stands now.
// Since the AddNode entry has not applied yet, that map does not contain the new node.
commands::NewNode Cluster::new_node_answer(NodeId id, LogId entry) {
  std::vector<commands::Log> logs;
  logs.reserve(state_.logs().size());
  for (const auto& held : state_.logs())
    logs.push_back(held.log);
  return commands::NewNode{.node_id = id,
                           .term = entry.term,
                           .applied_index = entry.index,
                           .logs = std::move(logs),
                           .map = cluster_map(),
                           .config = state_.config()};
}

// This handles one command without flushing. Commands that write an entry all go through push_log,
// and each successful one leaves exactly one pending commit.
void Cluster::process_command(Command command, PendingCommits& pending) {
  using C = Command;
  std::visit(Overloaded{
                 [&](C::Stop&) {
                   publish(Event::NodeStopped{});
                   stop_ = true;
                 },
                 [&](C::AddNode& add) {
                   // The new id is derived from the last log index, so a last index of 7 gives id
                   // 9.
                   const NodeId id{state_.logs().last_index().value + 2};
                   auto pushed = push_log(ClusterLog::AddNode{id, add.role, add.ip});
                   if (!pushed) {
                     add.reply.send(std::unexpected(std::move(pushed).error()));
                     add.commit.send(std::nullopt);
                     return;
                   }
                   pending.emplace_back(*pushed, std::move(add.commit));
                   add.reply.send(new_node_answer(id, *pushed));
                 },
                 [&](C::ZebReady& ready) {
                   process_log(ClusterLog::ZebReady{ready.id, ready.db_port, ready.api_port},
                               std::move(ready.reply), std::move(ready.commit), pending);
                 },
                 [&](C::ZebDown& down) {
                   process_log(ClusterLog::ZebDown{down.id}, std::move(down.reply),
                               std::move(down.commit), pending);
                 },
                 [&](C::RemoveNode& remove) {
                   process_log(ClusterLog::RemoveNode{remove.id}, std::move(remove.reply),
                               std::move(remove.commit), pending);
                 },
                 [&](C::SetLeader& set) {
                   // The proposed term is one above the current term, so term 4 gives a SetLeader
                   // for term 5. change_leader_ is replaced only after a successful push, so a
                   // rejected request leaves any tracked change in place.
                   const Term term = state_.term() + 1;
                   auto pushed = push_log(ClusterLog::SetLeader{set.id, term});
                   if (!pushed) {
                     set.reply.send(std::unexpected(std::move(pushed).error()));
                     set.commit.send(std::nullopt);
                     return;
                   }
                   change_leader_ =
                       ChangeLeaderState{ChangeLeaderState::Pending{set.id, pushed->index, term}};
                   pending.emplace_back(*pushed, std::move(set.commit));
                   set.reply.send(*pushed);
                 },
                 [&](C::LeaderReady& ready) {
                   process_log(ClusterLog::LeaderReady{ready.id}, std::move(ready.reply),
                               std::move(ready.commit), pending);
                 },
                 [&](C::GetConfig& get) { get.reply.send(state_.config()); },
                 [&](C::UpdateConfig& update) {
                   process_log(ClusterLog::UpdateConfiguration{update.config},
                               std::move(update.reply), std::move(update.commit), pending);
                 },
                 [&](C::UpdateZebProb& prob) {
                   // This replaces the set of missing ZEB nodes and sends no reply.
                   state_.set_missing_zeb(std::move(prob.missing_zeb));
                 },
                 [&](C::GetMap& get) {
                   get.reply.send(std::pair{state_.id(), cluster_map()});
                 },
                 [&](C::GetClusterInfo& get) { get.reply.send(snapshot::cluster_info(state_)); },
             },
             command.variant());
}

}  // namespace tarvo::cluster::internal
