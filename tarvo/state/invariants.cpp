/*
 * Checks each reported node state against the invariants listed in the header and against the last
 * state checked, and returns a message for each broken invariant. `start` sets the baseline
 * without checking it. `check` reports term, applied-index and leader regressions only once a
 * baseline exists, then checks the held entries. It updates the baseline even when something
 * broke, so each regression is reported once.
 */
#include "tarvo/state/invariants.hpp"

#include <fmt/format.h>

namespace tarvo::state::node {

void NodeInvariants::start(const NodeFacts& facts) {
  started_ = true;
  term_ = facts.term;
  applied_ = facts.applied;
  leader_ = facts.leader;
}

std::vector<std::string> NodeInvariants::check(const NodeFacts& facts) {
  std::vector<std::string> broken;
  if (started_) {
    if (facts.term < term_)
      broken.push_back(fmt::format("term fell from {} to {}", term_, facts.term));
    if (facts.applied < applied_)
      broken.push_back(fmt::format("applied index fell from {} to {}", applied_, facts.applied));
    // A change of leader within one term is flagged only when both the remembered and the new
    // leader are known; a change to or from 0 is allowed.
    if (facts.term == term_ && leader_ != NodeId{} && facts.leader != NodeId{} &&
        facts.leader != leader_) {
      broken.push_back(fmt::format("leader of term {} changed from node@{} to node@{}",
                                   facts.term, leader_, facts.leader));
    }
  }
  if (facts.applied > facts.held && !facts.reapplying)
    broken.push_back(
        fmt::format("applied index {} beyond the last held log#{}", facts.applied, facts.held));
  // The walk starts at the buffer's own lowest index, so only gaps inside the buffer count; where
  // it starts is not checked.
  LogIndex expected = facts.logs->minimum_index();
  Term previous{};
  for (const auto& held : *facts.logs) {
    if (held.log.index != expected)
      broken.push_back(fmt::format("held log#{} where log#{} belongs", held.log.index, expected));
    if (held.log.term < previous)
      broken.push_back(fmt::format("held log#{} of term {} after one of term {}", held.log.index,
                                   held.log.term, previous));
    expected = held.log.index + 1;
    previous = held.log.term;
  }
  // `previous` is the last held entry's term, or 0 when nothing is held; with non-falling terms it
  // is the highest.
  if (previous > facts.term)
    broken.push_back(fmt::format("held log of term {} beyond the current term {}", previous,
                                 facts.term));

  failures_ += broken.size();
  // Within one term a switch to no leader keeps the remembered one. For example, n1, then none,
  // then n3 in term 3 still reports that n1 changed to n3.
  if (facts.term != term_ || facts.leader != NodeId{})
    leader_ = facts.leader;
  started_ = true;
  term_ = facts.term;
  applied_ = facts.applied;
  return broken;
}

}  // namespace tarvo::state::node
