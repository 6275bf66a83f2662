// Command execution and write validation.

#include <algorithm>
#include <chrono>

#include "core/log.hpp"
#include "core/overloaded.hpp"
#include "tarvo/cluster/cluster_core.hpp"
#include "tarvo/cluster/snapshot.hpp"

namespace tarvo::cluster::internal {

namespace {

constexpr std::string_view kTarget = "tarvo::cluster::internal";

using logs::ClusterLog;

using core::Overloaded;

// The returned pointer points into `nodes` and stays valid only while the map is unchanged.
const NodeAddress* find(const cluster_map::Nodes& nodes, NodeId id) {
  auto it = nodes.find(id);
  return it == nodes.end() ? nullptr : &it->second;
}

// The AddNode entry, still in the log buffer, that already took a join from `ip`: one not yet
// applied, or an applied one whose node has not reported ready since. A join retried after its
// first answer was lost gets that entry's answer again rather than a second member at the same
// address.
const state::log_buffer::Log* earlier_join(const state::log_buffer::LogBuffer& logs,
                                           LogIndex applied, const cluster_map::Nodes& nodes,
                                           const core::IpAddress& ip) {
  // Scans the whole buffer, and the last matching entry in buffer order wins. For example, with
  // the applied index at 8, an AddNode for ip X at index 10 counts. An applied one at index 6
  // counts only while its member is still at X with no db_port.
  const state::log_buffer::Log* found = nullptr;
  for (const auto& held : logs) {
    const auto* add = held.log.payload.get_if<ClusterLog::AddNode>();
    if (add == nullptr || add->ip != ip)
      continue;
    const NodeAddress* member = find(nodes, add->id);
    const bool unready = member != nullptr && member->ip == ip && !member->db_port;
    if (held.log.index > applied || unready)
      found = &held.log;
  }
  return found;
}

}  // namespace

// Checks run against `nodes_`, which changes only when entries are applied. A write that conflicts
// with another appended but unapplied entry is not caught here.
std::expected<void, Error> validate(const ClusterLog& payload, const cluster_map::Nodes& nodes,
                                    NodeId own, const NodeSet& missing) {
  using Result = std::expected<void, Error>;
  return payload.visit(Overloaded{
      [&](const ClusterLog::AddNode& add) -> Result {
        // Both the id and the ip must be new to the map.
        if (nodes.contains(add.id))
          return std::unexpected(Error::NodeAlreadyInCluster{add.id});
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
        // A ZEB cannot mark itself down; only another node's ZebDown is accepted.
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
        // The target must be a ready ZEB, which means one with a db_port, and must not be this
        // node or in the missing set.
        if (node->role != NodeRole::ZEB || !node->db_port)
          return std::unexpected(Error::NodeIsNotZebReady{set.id});
        if (set.id == own)
          return std::unexpected(Error::AlreadyLeader{});
        if (missing.contains(set.id))
          return std::unexpected(Error::CannotSetLeaderToMissingNode{});
        return {};
      },
      [](const ClusterLog::UpdateConfiguration&) -> Result { return {}; },
      [](const ClusterLog::LeaderReady&) -> Result { return {}; },
  });
}

std::expected<LogId, Error> ClusterCore::push_log(Now now, ClusterLog payload, Outbox& out) {
  CORE_TRY(validate(payload, nodes_, state_.id(), state_.missing()));
  // Validation has passed by this point; a refusal from propose is wrapped as PushLog.
  auto pushed = state_.propose(now.time, payload, out);
  if (!pushed)
    return std::unexpected(Error::PushLog{std::move(pushed).error()});
  // The NewLog event carries prev_log_term 0 rather than the entry's real predecessor term.
  out.publish(Event::NewLog{{.index = pushed->index,
                             .term = pushed->term,
                             .prev_log_term = Term{0},
                             .payload = std::move(payload)}});
  return LogId{pushed->index, pushed->term};
}

void ClusterCore::process_log(Now now, ClusterLog payload, commands::Reply<LogId> reply,
                              CommitReply commit, PendingCommits& pending, Outbox& out) {
  // On failure both replies are answered, the commit with nullopt. On success the caller gets the
  // LogId now, and the commit waits in `pending` until answer_commits.
  auto pushed = push_log(now, std::move(payload), out);
  if (!pushed) {
    reply.send(std::unexpected(std::move(pushed).error()));
    commit.send(std::nullopt);
    return;
  }
  reply.send(*pushed);
  pending.emplace_back(*pushed, std::move(commit));
}

commands::NewNode ClusterCore::new_node_answer(NodeId id, LogId entry) {
  // Copies every log the buffer holds. Term and applied index are those of the joiner's AddNode
  // entry, so the joiner starts at its own entry.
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

void ClusterCore::add_node(Now now, Command::AddNode& add, PendingCommits& pending,
                           Outbox& out) {
  // A retried join whose role differs from the earlier entry's is refused as an ip already in the
  // cluster. With the same role it gets the earlier id and entry again, and its commit is queued
  // again.
  if (const auto* earlier =
          earlier_join(state_.logs(), state_.applied_index(), nodes_, add.ip)) {
    const auto& taken = *earlier->payload.get_if<ClusterLog::AddNode>();
    if (taken.role != add.role) {
      add.reply.send(std::unexpected(Error::NodeIpAlreadyInCluster{add.ip}));
      add.commit.send(std::nullopt);
      return;
    }
    const LogId entry{earlier->index, earlier->term};
    KLOG_INFO(kTarget, "join from {} again: node@{} of log#{}", add.ip, taken.id,
              entry.index);
    pending.emplace_back(entry, std::move(add.commit));
    add.reply.send(new_node_answer(taken.id, entry));
    return;
  }
  // The new id is the buffer's last index plus 2; for example, a last index of 14 gives node 16.
  const NodeId id{state_.logs().last_index().value + 2};
  auto pushed = push_log(now, ClusterLog::AddNode{id, add.role, add.ip}, out);
  if (!pushed) {
    add.reply.send(std::unexpected(std::move(pushed).error()));
    add.commit.send(std::nullopt);
    return;
  }
  pending.emplace_back(*pushed, std::move(add.commit));
  add.reply.send(new_node_answer(id, *pushed));
}

void ClusterCore::process_command(Now now, Command command, PendingCommits& pending,
                                  Outbox& out) {
  // During a leader change, fail_if_write may answer a write and leave nothing to run. Other
  // commands pass through unchanged.
  std::optional<Command> admitted = std::move(command);
  if (change_leader_)
    admitted = std::move(*admitted).fail_if_write();
  if (!admitted)
    return;
  using C = Command;
  std::visit(Overloaded{
                 [&](C::Stop&) {
                   // NodeStopped is published before the stop flag is set; the task ends after
                   // this command.
                   out.publish(Event::NodeStopped{});
                   stop_ = true;
                 },
                 [&](C::AddNode& add) { add_node(now, add, pending, out); },
                 [&](C::ZebReady& ready) {
                   process_log(now, ClusterLog::ZebReady{ready.id, ready.db_port, ready.api_port},
                               std::move(ready.reply), std::move(ready.commit), pending, out);
                 },
                 [&](C::ZebDown& down) {
                   process_log(now, ClusterLog::ZebDown{down.id}, std::move(down.reply),
                               std::move(down.commit), pending, out);
                 },
                 [&](C::RemoveNode& remove) {
                   process_log(now, ClusterLog::RemoveNode{remove.id}, std::move(remove.reply),
                               std::move(remove.commit), pending, out);
                 },
                 [&](C::SetLeader& set) {
                   // The change takes the next term; at term 4 the SetLeader entry carries term 5,
                   // and the change state records the same term.
                   const Term term = state_.term() + 1;
                   auto pushed = push_log(now, ClusterLog::SetLeader{set.id, term}, out);
                   if (!pushed) {
                     set.reply.send(std::unexpected(std::move(pushed).error()));
                     set.commit.send(std::nullopt);
                     return;
                   }
                   const std::chrono::milliseconds timeout(
                       state_.config().set_leader_timeout.as_millis());
                   // The change is recorded only after a successful append. It starts as Pending,
                   // with its expiry set_leader_timeout after `now` on both clocks.
                   change_leader_ = ChangeLeaderState{ChangeLeaderState::Pending{
                       set.id, pushed->index, term, now.time + timeout, now.wall + timeout}};
                   pending.emplace_back(*pushed, std::move(set.commit));
                   set.reply.send(*pushed);
                 },
                 [&](C::LeaderReady& ready) {
                   process_log(now, ClusterLog::LeaderReady{ready.id}, std::move(ready.reply),
                               std::move(ready.commit), pending, out);
                 },
                 [&](C::GetConfig& get) { get.reply.send(state_.config()); },
                 [&](C::UpdateConfig& update) {
                   process_log(now, ClusterLog::UpdateConfiguration{update.config},
                               std::move(update.reply), std::move(update.commit), pending, out);
                 },
                 [&](C::UpdateZebProb& prob) {
                   // Sets the missing-ZEB set directly: no log entry and no reply.
                   state_.set_missing_zeb(std::move(prob.missing_zeb));
                 },
                 [&](C::GetMap& get) {
                   // The reply pairs this node's id with the map as it is handed out.
                   get.reply.send(std::pair{state_.id(), cluster_map()});
                 },
                 [&](C::GetClusterInfo& get) { get.reply.send(snapshot::cluster_info(state_)); },
             },
             admitted->variant());
}

}  // namespace tarvo::cluster::internal
