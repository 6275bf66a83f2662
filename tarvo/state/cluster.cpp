#include "tarvo/state/cluster.hpp"

#include <algorithm>
#include <functional>

#include "core/log.hpp"
#include "core/small_vector.hpp"
#include "tarvo/state/quorum.hpp"

namespace tarvo::state::cluster {

namespace {

constexpr std::string_view kTarget = "tarvo::state::cluster";

using core::log::Level;
using rpc::Rpc;

// Whether `report` names `id` as missing or failed.
bool reports(const Node& report, NodeId id) {
  return report.missing.contains(id) || report.missing_zeb.contains(id);
}

// Whether `report` misses so many of the voters that, as the leader, its node would resign.
bool misses_the_voters(const Node& report, const NodeTable& nodes, std::size_t voters) {
  const auto missed = std::ranges::count_if(report.missing, [&](NodeId id) {
    const auto it = nodes.find(id);
    return it != nodes.end() && !it->second.listener;
  });
  return quorum::leader_lost_voters(static_cast<std::size_t>(missed), voters);
}

}  // namespace

std::span<const rpc::Message> take_sender_group(std::span<const rpc::Message>& batch) {
  const auto end = std::ranges::find_if(
      batch, [&](const rpc::Message& m) { return m.node.id != batch.front().node.id; });
  const auto size = static_cast<std::size_t>(end - batch.begin());
  const auto group = batch.first(size);
  batch = batch.subspan(size);
  return group;
}

ClusterState::ClusterState(config::Config config, Term term, const LogContext& log)
    : log_(&log), leader_(log), config_(std::move(config)), term_(term) {}

void ClusterState::set_term(Term term) {
  term_ = std::max(term_, term);
}

NodeStat* ClusterState::node(NodeId id) {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

const NodeStat* ClusterState::node(NodeId id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

std::size_t ClusterState::voters() const {
  return static_cast<std::size_t>(
      std::ranges::count_if(nodes_, [](const auto& entry) { return !entry.second.listener; }));
}

NodeStat& ClusterState::add_listener(Time now, NodeId id, LogIndex index) {
  auto [it, added] = nodes_.try_emplace(id, NodeStat{.node = Node{.id = id,
                                                                  .commit_index = index,
                                                                  .applied_index = index,
                                                                  .minimum_index = index},
                                                     .last_seen = now,
                                                     .listener = true});
  it->second.listener = true;
  return it->second;
}

void ClusterState::update_missing(NodeId own, Time now, std::span<const rpc::Message> batch) {
  while (!batch.empty()) {
    const auto group = take_sender_group(batch);
    const NodeId sender = group.front().node.id;
    NodeStat* stat = node(sender);
    if (stat == nullptr)
      continue;
    stat->last_seen = now;
    stat->node = group.back().node;
    stat->last_term = group.back().last_term;
    missing_.remove(sender);
    missing_voters_.remove(sender);
  }
  for (const auto& [id, stat] : nodes_) {
    if (id == own || !has_passed(stat.last_seen, config_.node_timeout, now))
      continue;
    KLOG_TO(*log_, Level::Warn, kTarget, "update_missing. timeout elapsed for @{}", id);
    missing_.insert(id);
    if (!stat.listener)
      missing_voters_.insert(id);
  }
}

AppliedIndex ClusterState::applied_index(NodeId own, LogIndex last) const {
  core::SmallVector<LogIndex, 32> held;  // by voter: what it holds of the leader's entries
  LogIndex resend{~std::uint64_t{0}};
  for (const auto& [id, stat] : nodes_) {
    const Replication& answers = stat.replication;
    const bool current = id != own && answers.term == term_;
    LogIndex holds = id == own ? last : LogIndex{};
    if (current && answers.acknowledged)
      holds = *answers.acknowledged;
    if (!stat.listener)
      held.push_back(holds);
    if (id == own)
      continue;
    const bool stored = current && answers.acknowledged;
    LogIndex from = stored ? holds + 1 : std::min(stat.node.commit_index, last);
    // A refusal: its log lacks the refused entry's predecessor or differs from the leader's
    // somewhere before it; but not in what it has applied, nor in what it has stored.
    if (current && answers.refused) {
      LogIndex back = std::min(*answers.refused - 1, stat.node.applied_index + 1);
      if (stored)
        back = std::max(back, holds + 1);
      from = std::min(from, back);
    }
    resend = std::min(resend, std::max(from, LogIndex{1}));
  }
  const LogIndex replicate_from = resend.value == ~std::uint64_t{0} ? last + 1 : resend;
  if (held.empty())
    return {.commit_point = LogIndex{}, .replicate_from = replicate_from};

  const std::size_t voters = held.size();
  const std::size_t required =
      quorum::replication_count(voters, config_.replication_factor, config_.quorum_replication);
  // The required-th highest; with nothing required, the highest.
  const auto at = held.begin() + (required == 0 ? 0 : required - 1);
  std::nth_element(held.begin(), at, held.end(), std::greater<>());
  return {.commit_point = *at, .replicate_from = replicate_from};
}

void ClusterState::answered(NodeId member, bool stored, LogIndex index) {
  NodeStat* stat = node(member);
  if (stat == nullptr)
    return;
  Replication& answers = stat->replication;
  if (answers.term != term_)
    answers = Replication{.term = term_, .acknowledged = std::nullopt, .refused = std::nullopt};
  if (stored) {
    answers.acknowledged = std::max(answers.acknowledged.value_or(index), index);
    // An older refusal that a later store made good.
    if (answers.refused && *answers.refused <= *answers.acknowledged)
      answers.refused.reset();
  } else if (!answers.acknowledged || index > *answers.acknowledged) {
    // A refusal at or below a stored index was overtaken by that store.
    answers.refused = std::min(answers.refused.value_or(index), index);
  }
}

std::optional<NodeId> ClusterState::remove_candidate() const {
  const std::size_t n = nodes_.size();
  if (!config_.autoremove_enabled || !quorum::removal_allowed(n, config_.autoremove_minimum))
    return std::nullopt;

  std::map<NodeId, std::size_t> counts;
  for (const auto& [id, stat] : nodes_)
    counts.emplace(id, 0);
  const auto count = [&](NodeId id) {
    if (auto it = counts.find(id); it != counts.end())
      ++it->second;
  };
  for (const auto& [id, stat] : nodes_) {
    for (NodeId y : stat.node.missing)
      count(y);
    for (NodeId y : stat.node.missing_zeb) {
      if (!stat.node.missing.contains(y))
        count(y);
    }
  }

  std::optional<NodeId> candidate;
  std::size_t highest = 0;
  for (const auto& [id, reported] : counts) {
    // ">=": among equal counts the last one in id order is taken.
    if (quorum::removal_reported(reported, n) && reported >= highest) {
      candidate = id;
      highest = reported;
    }
  }
  return candidate;
}

NodeId ClusterState::leader_candidate(NodeId own, Term own_last_term, LogIndex own_held) const {
  const std::size_t n = nodes_.size();
  struct Log {
    Term last_term;
    LogIndex held;
    auto operator<=>(const Log&) const = default;
  };
  const Log floor{own_last_term, own_held};
  std::optional<NodeId> best;
  Log best_log{};
  for (const auto& [id, stat] : nodes_) {
    if (stat.listener || missing_voters_.contains(id) || missing_zeb_.contains(id))
      continue;
    // Its own database failed its own health check: elected, it would resign at once, and the
    // others, whose checks have not caught up yet, would elect it again, term after term.
    if (stat.node.missing_zeb.contains(id))
      continue;
    // Nor one that hears too few voters to stay: cut off from what the others send while they
    // still hear it, it would resign at once, and each vote would elect it again.
    if (misses_the_voters(stat.node, nodes_, voters()))
      continue;
    // Nor a voter that a live voter still counts a listener, not having applied its ZebReady
    // yet: that voter ignores its ballots and names another candidate, and the votes split, term
    // after term, without a leader that would let it apply the entry.
    if (stat.voter_since != LogIndex{} && std::ranges::any_of(nodes_, [&](const auto& other) {
          return !other.second.listener && !missing_voters_.contains(other.first) &&
                 other.second.node.applied_index < stat.voter_since;
        }))
      continue;
    // Who reports this candidate missing or failed, and whom it reports so itself.
    NodeSet suspects = stat.node.missing.union_with(stat.node.missing_zeb);
    for (const auto& [other, other_stat] : nodes_) {
      if (reports(other_stat.node, id))
        suspects.insert(other);
    }
    if (!quorum::trusted_candidate(suspects.size(), n))
      continue;
    const std::optional<Term> last_term = id == own ? own_last_term : stat.last_term;
    if (!last_term)
      continue;
    const Log log = id == own ? floor : Log{*last_term, stat.node.commit_index};
    if (log < floor)
      continue;
    // Ascending id order: ">=" prefers the higher id among equal logs.
    if (!best || log >= best_log) {
      best = id;
      best_log = log;
    }
  }
  if (!best) {
    KLOG_TO(*log_, Level::Warn, kTarget, "there is no leader candidate! voting for myself");
    return own;
  }
  return *best;
}

std::optional<StateEvent> ClusterState::handle_rpc(Time now, NodeId sender, NodeId sender_leader,
                                                   const Rpc& message, bool own) {
  const Term term = message.term();
  if (term < term_)
    return std::nullopt;
  const bool newer = term > term_;
  if (newer) {
    KLOG_TO(*log_, Level::Info, kTarget, "received greater term#{}", term);
    term_ = term;
    // Kept, the leader of the older term would pass for this term's: this node's header would
    // name it to the others, and the real leader of the term, named by headers of the same
    // term, would never replace it. Ballots of the older term would count in this one.
    if (sender_leader == NodeId{})
      leader_.forget_older_term();
  }

  std::optional<StateEvent> result;
  const NodeId known = leader_.leader_id();
  if (sender_leader != NodeId{} && (known == NodeId{} || (newer && sender_leader != known))) {
    leader_.set_leader(now, sender_leader, newer);
    KLOG_TO(*log_, Level::Info, kTarget, "received leader@{}", sender_leader);
    result = StateEvent::NewLeader{.term = term_, .leader = sender_leader};
  }

  if (sender != NodeId{} && sender == leader_.leader_id()) {
    if (newer)
      leader_.elect(now, sender);
    else
      leader_.heard_from_leader(now);
  }

  // The voters are counted only for votes, so that heartbeats do not walk the table.
  const auto pre_vote = [&](bool yes) -> std::optional<StateEvent> {
    const std::size_t voting = voters();
    // A voter that misses most of the others cannot tell a silent leader from its own deafness:
    // its agreement does not count, or with one other voter's passing doubt it would depose the
    // leader that the others still hear. The leader's own agreement (its resignation) counts.
    if (yes && !own && sender != leader_.leader_id()) {
      const NodeStat* stat = node(sender);
      if (stat != nullptr && misses_the_voters(stat->node, nodes_, voting))
        yes = false;
    }
    if (!leader_.pre_vote(now, voting, sender, yes, newer))
      return result;
    ++term_;
    return StateEvent::StartElection{.term = term_};
  };
  if (message.get_if<Rpc::PreVote>() != nullptr) {
    // Its sender gave up this term's leader vote, or never joined it: its ballot will not come.
    if (leader::LeaderVoting* tally = leader_.leader_voting(); tally != nullptr && !newer)
      tally->left.insert(sender);
    return pre_vote(true);
  }
  if (const auto* reply = message.get_if<Rpc::PreVoteReply>())
    return pre_vote(reply->yes);
  if (const auto* vote = message.get_if<Rpc::LeaderVote>()) {
    const bool was_voting = leader_.get_if<leader::PreVoting>() != nullptr ||
                            leader_.get_if<leader::LeaderVoting>() != nullptr;
    if (newer)
      leader_.start_leader_voting(now);
    leader::LeaderVoting* tally = leader_.leader_voting();
    if (tally == nullptr)
      return result;
    const auto outcome = tally->vote(voters(), sender, vote->candidate);
    if (outcome.won) {
      leader_.elect(now, outcome.candidate);
      return StateEvent::NewLeader{.term = term_, .leader = outcome.candidate};
    }
    // A node taking part in a pre-vote round or in a leader vote joins a leader vote of a higher
    // term. Leader votes time out at different moments on different voters, so the next vote
    // starts while some still wait in an older one; without them it may lack a majority.
    if (newer && was_voting)
      return StateEvent::StartElection{.term = term_};
  }
  return result;
}

}  // namespace tarvo::state::cluster
