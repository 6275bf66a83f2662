// The node state's part of applying committed entries, and the leader's resend pass.

#include <algorithm>

#include "core/overloaded.hpp"
#include "tarvo/state/node.hpp"
#include "tarvo/state/node_check.hpp"

namespace tarvo::state::node {

using logs::ClusterLog;

void NodeState::add_member(Time now, NodeId id, bool voter) {
  cluster_.add_listener(now, id, LogIndex{0}).listener = !voter;
  if (id == id_)
    is_listener_ = !voter;
}

ApplyRange NodeState::compact_and_find_range(std::optional<HoldBack> hold) {
  const InvariantCheck check(*this);
  const auto [commit_point, replicate_from] = cluster_.applied_index(id_, commit_index_);
  LogIndex target{};
  if (leads()) {
    // Entries of earlier terms commit with the first entry of this term that does.
    const auto* entry = commit_point > applied_index_ ? logs_.get(commit_point) : nullptr;
    if (entry != nullptr && entry->log.term == term())
      target = commit_point;
  } else if (const NodeId leader = leader_id(); leader != NodeId{}) {
    if (const auto* stat = cluster_.node(leader); stat != nullptr)
      target = std::min({commit_index_, confirmed(), stat->node.applied_index});
  }
  compact_logs(replicate_from);

  // The SetLeader entry waits until its target has stored it, and so does every entry after it
  // while the change is in progress: the target takes over with the log it holds, so an entry
  // applied (and answered as committed) here that it lacks would be lost. Only what it
  // acknowledged in this term counts: its "ci" may count another leader's entries. A target that
  // has left the node table holds nothing back: the change then runs into its deadline.
  if (hold) {
    const auto* stat = cluster_.node(hold->target);
    if (stat != nullptr && target >= hold->index) {
      const cluster::Replication& answers = stat->replication;
      const LogIndex stored = answers.term == cluster_.term()
                                  ? answers.acknowledged.value_or(LogIndex{})
                                  : LogIndex{};
      target = std::max(hold->index - 1, std::min(target, stored));
    }
  }
  if (reapply_from_)
    return {.first = *reapply_from_, .last = target};
  return {.first = applied_index_ + 1, .last = std::max(target, applied_index_)};
}

std::expected<Applied, StateError> NodeState::apply_entry(Time now, LogIndex index,
                                                          const ClusterLog& payload) {
  const InvariantCheck check(*this);
  return payload.visit(core::Overloaded{
      [&](const ClusterLog::AddNode& add) -> std::expected<Applied, StateError> {
        cluster_.add_listener(now, add.id, index);
        if (add.id == id_)
          is_listener_ = true;
        return Applied::Done;
      },
      [&](const ClusterLog::ZebReady& ready) -> std::expected<Applied, StateError> {
        auto* stat = cluster_.node(ready.id);
        if (stat == nullptr)
          return std::unexpected(StateError::NodeNotInCluster{ready.id});
        stat->listener = false;
        stat->voter_since = index;
        if (ready.id == id_)
          is_listener_ = false;
        return Applied::Done;
      },
      [&](const ClusterLog::ZebDown& down) -> std::expected<Applied, StateError> {
        cluster_.add_listener(now, down.id, index);
        if (down.id == id_)
          is_listener_ = true;
        return Applied::Done;
      },
      [&](const ClusterLog::RemoveNode& remove) -> std::expected<Applied, StateError> {
        // This node's own entry stays: the runtime stops instead.
        if (remove.id != id_)
          cluster_.remove_node(remove.id);
        return Applied::Done;
      },
      [&](const ClusterLog::UpdateConfiguration& update) -> std::expected<Applied, StateError> {
        cluster_.set_config(update.config);
        return Applied::Done;
      },
      [&](const ClusterLog::SetLeader& set) -> std::expected<Applied, StateError> {
        if (leads())
          return Applied::LeaderChangeOnLeader;
        // A node already in the change's term may have elected, or voted for, another leader
        // of it: one term, one leader.
        if (term() > set.term || (term() == set.term && leader_id() != set.id))
          return Applied::OldLeaderChange;
        if (auto led = set_leader(now, set.id); !led)
          return std::unexpected(std::move(led).error());
        cluster_.set_term(set.term);
        return Applied::LeaderSet;
      },
      [&](const ClusterLog::LeaderReady&) -> std::expected<Applied, StateError> {
        return Applied::Done;
      },
  });
}

void NodeState::raise_term(Term term) {
  const InvariantCheck check(*this);
  cluster_.set_term(term);
  // Nobody voted for a leader in the raised term, and a vote of the others may elect one in it
  // meanwhile: leading it too, this node would make two leaders of one term. The members elect
  // the next leader instead.
  cluster_.leader().forget_older_term();
}

void NodeState::send_entries(Time now, log_buffer::RpcSinkRef sink) {
  if (leads() && logs_.replicate_logs(now, term(), config().replication_retry_interval, sink))
    last_broadcast_ = now;
}

}  // namespace tarvo::state::node
