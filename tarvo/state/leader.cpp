/*
 * Keeps a node's election stage as one variant value and counts votes in its two rounds. A node
 * moves from no leader or a known leader into a pre-vote round, and on a majority into a leader
 * vote. It reaches a leader again through `elect` or `set_leader`. `pre_vote` and
 * `ensure_pre_voted` drive the transitions. `forget_older_term` and `abandon_pre_voting` undo what
 * a newer term or an expired round makes stale.
 */
#include "tarvo/state/leader.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/log.hpp"
#include "tarvo/state/quorum.hpp"

namespace tarvo::state::leader {

namespace {

constexpr std::string_view kTarget = "tarvo::state::leader";

using core::log::Level;

}  // namespace

bool PreVoting::vote(std::size_t voters, NodeId id, bool yes) {
  if (!yes) {
    // A refusal takes back an earlier agreement from the same node, so the count can fall.
    votes.remove(id);
    return false;
  }
  votes.insert(id);
  return quorum::is_majority(votes.size(), voters);
}

LeaderVoting::Outcome LeaderVoting::vote(std::size_t voters, NodeId voter, NodeId candidate) {
  // A voter's first ballot is stored. A later ballot moves that voter's single vote: the old
  // candidate's count drops, possibly to a zero entry that stays in `counts`.
  auto [ballot, first] = ballots.try_emplace(voter, candidate);
  if (!first) {
    --counts[ballot->second];
    ballot->second = candidate;
  }
  // With 3 voters, two ballots for X give X a count of 2, which is more than 3/2 = 1, so X wins.
  const std::size_t count = ++counts[candidate];
  return {.won = quorum::is_majority(count, voters), .candidate = candidate};
}

bool LeaderVoting::undecidable(std::size_t voters, const NodeSet& silent) const {
  std::size_t highest = 0;
  for (const auto& [candidate, count] : counts)
    highest = std::max(highest, count);
  // Voters in `left` who are also in `silent` are counted only once, and voters who already cast a
  // ballot are counted through `ballots`.
  const auto not_waited_for = static_cast<std::size_t>(
      std::ranges::count_if(silent, [&](NodeId id) { return !ballots.contains(id); }) +
      std::ranges::count_if(
          left, [&](NodeId id) { return !ballots.contains(id) && !silent.contains(id); }));
  const std::size_t heard = ballots.size() + not_waited_for;
  // The subtraction is held at zero when more voters were heard than the caller's voter count.
  const std::size_t unheard = voters > heard ? voters - heard : 0;
  // With 5 voters, ballots X:2 and Y:2 and one silent voter without a ballot, nobody is unheard.
  // The best reach is then 2, not more than 5/2 = 2, so the vote is undecidable; without that
  // silent voter it would be 3, which is still enough to decide.
  return !quorum::is_majority(highest + unheard, voters);
}

NodeId LeaderStatus::leader_id() const {
  if (const auto* leader = get_if<Leader>())
    return leader->id;
  if (const auto* round = get_if<PreVoting>(); round != nullptr && round->previous)
    return round->previous->id;
  return NodeId{};
}

std::optional<Time> LeaderStatus::last_contact() const {
  if (const auto* leader = get_if<Leader>())
    return leader->since;
  if (const auto* round = get_if<PreVoting>(); round != nullptr && round->previous)
    return round->previous->last_heard;
  return std::nullopt;
}

void LeaderStatus::set_leader(Time now, NodeId id, bool newer) {
  if (id == NodeId{}) {
    KLOG_TO(*log_, Level::Error, kTarget, "LeaderStatus::set_leader: seting 0 leader id");
    return;
  }
  // Outside a pre-vote round, or for a newer term, the named leader replaces the current state,
  // including a running leader vote.
  if (auto* round = std::get_if<PreVoting>(&state_); round != nullptr && !newer) {
    round->previous = PreviousLeader{.last_heard = now, .id = id};
    return;
  }
  elect(now, id);
}

void LeaderStatus::elect(Time now, NodeId id) {
  state_ = Leader{.since = now, .id = id};
}

void LeaderStatus::start_leader_voting(Time now) {
  state_ = LeaderVoting{.counts = {}, .ballots = {}, .started = now};
}

void LeaderStatus::heard_from_leader(Time now) {
  if (auto* leader = std::get_if<Leader>(&state_)) {
    leader->since = now;
  } else if (auto* round = std::get_if<PreVoting>(&state_); round != nullptr && round->previous) {
    round->previous->last_heard = now;
  }
}

void LeaderStatus::forget_older_term() {
  if (std::holds_alternative<Leader>(state_)) {
    state_ = NoLeader{};
  } else if (auto* round = std::get_if<PreVoting>(&state_)) {
    round->previous.reset();
  } else if (auto* tally = std::get_if<LeaderVoting>(&state_)) {
    // Only the tallies are cleared; `started` and `left` stay, so the vote keeps its deadline.
    tally->counts.clear();
    tally->ballots.clear();
  }
}

void LeaderStatus::abandon_pre_voting() {
  const auto* round = std::get_if<PreVoting>(&state_);
  if (round == nullptr)
    return;
  if (round->previous) {
    // The previous leader is copied out before `state_` is reassigned, because that assignment
    // destroys the round `round` points into.
    const PreviousLeader previous = *round->previous;
    state_ = Leader{.since = previous.last_heard, .id = previous.id};
  } else {
    state_ = NoLeader{};
  }
}

PreVoting* LeaderStatus::pre_voting(Time now, bool restart) {
  if (restart) {
    state_ = PreVoting{.votes = {}, .started = now, .previous = std::nullopt};
  } else if (const auto* leader = std::get_if<Leader>(&state_)) {
    const PreviousLeader previous{.last_heard = leader->since, .id = leader->id};
    state_ = PreVoting{.votes = {}, .started = now, .previous = previous};
  } else if (std::holds_alternative<NoLeader>(state_)) {
    state_ = PreVoting{.votes = {}, .started = now, .previous = std::nullopt};
  }
  // A running round is returned as is, and during a leader vote no branch applies, so the result
  // is null.
  return std::get_if<PreVoting>(&state_);
}

bool LeaderStatus::pre_vote(Time now, std::size_t voters, NodeId sender, bool yes, bool newer) {
  // Agreement from the known leader itself needs no majority: that leader gives up its place
  // directly.
  const bool leader_agrees = yes && sender != NodeId{} && sender == leader_id();
  if (!leader_agrees) {
    PreVoting* round = pre_voting(now, newer);
    // During a leader vote without `restart` there is no round to count in, so the answer is
    // dropped.
    if (round == nullptr || !round->vote(voters, sender, yes))
      return false;
  }
  // Not a record but a line of its own: operators watch for it.
  log_->announce(fmt::format("leader resign! {} {} {}\n", sender, yes, leader_id()));
  start_leader_voting(now);
  return true;
}

LeaderStatus::PreVoteStart LeaderStatus::ensure_pre_voted(Time now, std::size_t voters,
                                                          NodeId own) {
  if (auto* round = std::get_if<PreVoting>(&state_)) {
    // A node's second call in the same round counts nothing and reports that nothing was started.
    if (round->votes.contains(own))
      return {.started = false, .majority = false};
    return {.started = true, .majority = round->vote(voters, own, true)};
  }
  if (std::holds_alternative<LeaderVoting>(state_))
    return {.started = true,
            .majority = pre_vote(now, voters, own, /*yes=*/true, /*newer=*/true)};
  // The leader-vote case has already returned, so `pre_voting` cannot return null here. Unlike
  // `pre_vote`, this branch only counts and does not start a leader vote on a majority.
  return {.started = true, .majority = pre_voting(now, false)->vote(voters, own, true)};
}

}  // namespace tarvo::state::leader
