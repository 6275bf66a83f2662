/*
 * Turns each ClusterCtl call into a Command on the task's unbounded queue and awaits the answers
 * over one-shot channels. Writes pass two senders: the first carries the validation or append
 * result, the second the applied term. Reads pass one sender. update_zeb_prob sends no sender at
 * all. A refused send, or a channel whose sender is dropped without an answer, becomes
 * NodeStopped.
 */
#include "tarvo/cluster/controller.hpp"

namespace tarvo::cluster::controller {

using commands::CommitReply;
using commands::Reply;

template <class T, class Make>
Result<T> ClusterCtl::write(Make make) const {
  // The first answer says whether the command was accepted and appended: the value T, or the error
  // that stopped it.
  auto [reply, answer] = core::channel::oneshot<std::expected<T, Error>>();
  // The second answer comes once the entry is settled: a term when it was applied, an empty
  // optional when it was replaced first.
  auto [commit, committed] = core::channel::oneshot<std::optional<Term>>();
  // The send is refused only when the receiving end is gone, so the command never reaches the
  // task.
  if (!commands_.send(make(std::move(reply), std::move(commit))))
    co_return std::unexpected(Error::NodeStopped{});
  // An empty receive means the task dropped the sender without answering.
  auto appended = co_await answer.recv();
  if (!appended)
    co_return std::unexpected(Error::NodeStopped{});
  // A validation or append error is returned as is, and the commit channel is never awaited.
  if (!*appended)
    co_return std::unexpected(std::move(*appended).error());
  // Awaited only after a successful append, so the caller gets its value no earlier than the entry
  // is applied on this node.
  auto applied = co_await committed.recv();
  if (!applied)
    co_return std::unexpected(Error::NodeStopped{});
  if (!*applied)
    co_return std::unexpected(Error::TryLater{});
  // The result is the value from the first answer; the applied term itself is discarded.
  co_return std::move(**appended);
}

template <class T, class Make>
Result<T> ClusterCtl::read(Make make) const {
  auto [reply, answer] = core::channel::oneshot<std::expected<T, Error>>();
  if (!commands_.send(make(std::move(reply))))
    co_return std::unexpected(Error::NodeStopped{});
  // The answer is passed through unchanged, whether it holds a value or the task's error.
  auto answered = co_await answer.recv();
  if (!answered)
    co_return std::unexpected(Error::NodeStopped{});
  co_return std::move(*answered);
}

Result<NewNode> ClusterCtl::add_node(core::IpAddress ip, NodeRole role) const {
  // ip and role are copied into the lambda, and write builds the command from the two fresh
  // senders.
  return write<NewNode>([=](Reply<NewNode> reply, CommitReply commit) {
    return Command::AddNode{ip, role, std::move(reply), std::move(commit)};
  });
}

Result<LogId> ClusterCtl::zeb_ready(NodeId id, std::uint16_t db_port,
                                    std::uint16_t api_port) const {
  return write<LogId>([=](Reply<LogId> reply, CommitReply commit) {
    return Command::ZebReady{id, db_port, api_port, std::move(reply), std::move(commit)};
  });
}

Result<LogId> ClusterCtl::zeb_down(NodeId id) const {
  return write<LogId>([=](Reply<LogId> reply, CommitReply commit) {
    return Command::ZebDown{id, std::move(reply), std::move(commit)};
  });
}

Result<LogId> ClusterCtl::remove_node(NodeId id) const {
  return write<LogId>([=](Reply<LogId> reply, CommitReply commit) {
    return Command::RemoveNode{id, std::move(reply), std::move(commit)};
  });
}

Result<LogId> ClusterCtl::set_leader(NodeId id) const {
  return write<LogId>([=](Reply<LogId> reply, CommitReply commit) {
    return Command::SetLeader{id, std::move(reply), std::move(commit)};
  });
}

Result<LogId> ClusterCtl::leader_ready(NodeId id) const {
  return write<LogId>([=](Reply<LogId> reply, CommitReply commit) {
    return Command::LeaderReady{id, std::move(reply), std::move(commit)};
  });
}

Result<LogId> ClusterCtl::update_config(state::config::Config config) const {
  // config is captured by copy, so the command owns its own Config.
  return write<LogId>([config](Reply<LogId> reply, CommitReply commit) {
    return Command::UpdateConfig{config, std::move(reply), std::move(commit)};
  });
}

Result<std::pair<NodeId, cluster_map::ClusterMap>> ClusterCtl::get_map() const {
  using Answer = std::pair<NodeId, cluster_map::ClusterMap>;
  return read<Answer>([](Reply<Answer> reply) { return Command::GetMap{std::move(reply)}; });
}

Result<state::config::Config> ClusterCtl::get_config() const {
  return read<state::config::Config>(
      [](Reply<state::config::Config> reply) { return Command::GetConfig{std::move(reply)}; });
}

Result<ClusterInfo> ClusterCtl::get_cluster_info() const {
  return read<ClusterInfo>(
      [](Reply<ClusterInfo> reply) { return Command::GetClusterInfo{std::move(reply)}; });
}

std::expected<void, Error> ClusterCtl::update_zeb_prob(NodeSet missing_zeb) const {
  // No channel is passed, so success means only that the command was queued, not that it was
  // handled.
  if (!commands_.send(Command::UpdateZebProb{std::move(missing_zeb)}))
    return std::unexpected(Error::NodeStopped{});
  return {};
}

}  // namespace tarvo::cluster::controller
