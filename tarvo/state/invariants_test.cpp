/*
 * Tests `NodeInvariants` by feeding sequences of node states built from one sound state by small
 * edits. The tests check that sound sequences report nothing, that each broken invariant gives its
 * own message in check order, and that comparisons use the state checked last. `failures()` must
 * match the number of messages.
 */
#include "tarvo/state/invariants.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo::state::node {
namespace {

using log_buffer::LogBuffer;
using testing::ElementsAreArray;

constexpr NodeId n1{1};
constexpr NodeId n2{2};
constexpr NodeId n3{3};

// Builds a buffer from (index, term) pairs in the order given; every entry gets the same payload
// because the invariants read only index and term.
LogBuffer held(std::vector<std::pair<std::uint64_t, std::uint64_t>> index_and_term) {
  std::vector<logs::Log> logs;
  for (auto [index, term] : index_and_term)
    logs.push_back({.index = LogIndex{index},
                    .term = Term{static_cast<std::uint32_t>(term)},
                    .payload = logs::ClusterLog::LeaderReady{n1}});
  return LogBuffer::init(std::move(logs));
}

const LogBuffer kNone;
// Indexes 4, 5 and 6 are consecutive, terms 1, 2 and 2 never fall, and the highest, 2, stays below
// the current term of 3.
const LogBuffer kSound = held({{4, 1}, {5, 2}, {6, 2}});

// Node 2, a voter in term 3 following node 1, having applied 5 of the 6 entries it holds.
NodeFacts sound() {
  return {.id = n2,
          .term = Term{3},
          .applied = LogIndex{5},
          .held = LogIndex{6},
          .reapplying = false,
          .leader = n1,
          .logs = &kSound};
}

// Each state is a fresh copy of `sound()` with one edit applied, so the cases differ from the
// sound state only in what they name.
template <class F>
NodeFacts with(F change) {
  NodeFacts facts = sound();
  change(facts);
  return facts;
}

TEST(NodeInvariants, SoundSequencesBreakNothing) {
  // Only entry 4 remains, so in the next state applied 5 exceeds held 4; that is accepted only
  // because `reapplying` is set.
  const LogBuffer replaced = held({{4, 1}});
  const std::vector<std::vector<NodeFacts>> sequences = {
      {sound(), sound()},
      // The leader is lost and a new one elected in a later term.
      {sound(), with([](auto& f) { f.leader = NodeId{}; }),
       with([](auto& f) { f.term = Term{4}, f.leader = n3; })},
      // Elected in the same term after none was known.
      {with([](auto& f) { f.leader = NodeId{}; }), sound()},
      // Applied entries replaced by the leader's wait to be applied again.
      {sound(), with([&](auto& f) { f.held = LogIndex{4}, f.reapplying = true, f.logs = &replaced; })},
      {with([](auto& f) { f.applied = f.held = LogIndex{}, f.logs = &kNone; })},
  };
  // Each sequence gets a new checker with no `start`, so its first state is checked only on its
  // own, with nothing to compare against.
  for (std::size_t i = 0; i < sequences.size(); ++i) {
    NodeInvariants invariants;
    for (const NodeFacts& facts : sequences[i])
      EXPECT_THAT(invariants.check(facts), testing::IsEmpty()) << "sequence " << i;
    EXPECT_EQ(invariants.failures(), 0U);
  }
}

// Every state before the last is sound and adds no failures, so the total count must equal the
// number of messages from the last state.
TEST(NodeInvariants, CountsEveryBrokenInvariantOfEachState) {
  const LogBuffer gap = held({{4, 1}, {6, 1}});
  const LogBuffer falling = held({{4, 2}, {5, 1}});
  const LogBuffer ahead = held({{4, 1}, {5, 4}});
  struct Case {
    const char* name;
    std::vector<NodeFacts> sequence;
    std::vector<std::string> last;  // what the last state broke
  };
  const std::vector<Case> cases = {
      {"term falls", {sound(), with([](auto& f) { f.term = Term{2}; })},
       {"term fell from 3 to 2"}},
      {"applied index falls", {sound(), with([](auto& f) { f.applied = LogIndex{4}; })},
       {"applied index fell from 5 to 4"}},
      {"a second leader in the term", {sound(), with([](auto& f) { f.leader = n3; })},
       {"leader of term 3 changed from node@1 to node@3"}},
      {"a second leader after none",
       {sound(), with([](auto& f) { f.leader = NodeId{}; }), with([](auto& f) { f.leader = n3; })},
       {"leader of term 3 changed from node@1 to node@3"}},
      {"applied beyond held", {with([](auto& f) { f.applied = LogIndex{7}; })},
       {"applied index 7 beyond the last held log#6"}},
      {"a gap", {with([&](auto& f) { f.logs = &gap; })}, {"held log#6 where log#5 belongs"}},
      {"log terms fall", {with([&](auto& f) { f.logs = &falling; })},
       {"held log#5 of term 1 after one of term 2"}},
      {"a log term beyond the current term", {with([&](auto& f) { f.logs = &ahead; })},
       {"held log of term 4 beyond the current term 3"}},
      {"several at once",
       {sound(), with([&](auto& f) {
          // The falling term, the applied index 9 beyond held 6 and the gap at 5 are three
          // separate breaks. They are expected in the order `check` tests them, and the failure
          // count rises by 3.
          f.term = Term{2}, f.applied = LogIndex{9}, f.logs = &gap;
        })},
       {"term fell from 3 to 2", "applied index 9 beyond the last held log#6",
        "held log#6 where log#5 belongs"}},
  };
  for (const Case& c : cases) {
    NodeInvariants invariants;
    std::vector<std::string> last;
    for (const NodeFacts& facts : c.sequence)
      last = invariants.check(facts);
    EXPECT_THAT(last, ElementsAreArray(c.last)) << c.name;
    EXPECT_EQ(invariants.failures(), c.last.size()) << c.name;
  }
}

// Each change of a term's leader counts once; a state that keeps the new one adds nothing.
TEST(NodeInvariants, ComparesWithTheStateCheckedLast) {
  NodeInvariants invariants;
  // The unchecked baseline has term 5, so the first sound state (term 3) fails once. After that
  // the baseline is term 3 and the same state passes.
  invariants.start(with([](auto& f) { f.term = Term{5}; }));
  EXPECT_EQ(invariants.check(sound()).size(), 1U);  // the term fell
  EXPECT_EQ(invariants.check(sound()).size(), 0U);
  // Node 3 replaces node 1 in term 3 and is remembered, so repeating node 3 adds nothing, which
  // gives 2 failures in all.
  EXPECT_EQ(invariants.check(with([](auto& f) { f.leader = n3; })).size(), 1U);
  EXPECT_EQ(invariants.check(with([](auto& f) { f.leader = n3; })).size(), 0U);
  EXPECT_EQ(invariants.failures(), 2U);
}

}  // namespace
}  // namespace tarvo::state::node
