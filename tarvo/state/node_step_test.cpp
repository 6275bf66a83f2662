#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "tarvo/state/node.hpp"
#include "tarvo/state/testing/fixture.hpp"

namespace tarvo::state::node {
namespace {

using fixture::Announcements;
using fixture::from;
using fixture::member;
using fixture::seconds;
using logs::ClusterLog;
using rpc::Rpc;

constexpr NodeId n1{1}, n3{3};

// A runtime that records where the step called it.
struct Recorder final : Runtime {
  bool received(Time) override {
    applied_when_received = state->applied_index();
    broadcast_when_received = state->last_broadcast();
    if (on_received)
      on_received();
    return go_on;
  }
  bool applying() const override { return take; }
  void apply(Time, const log_buffer::Log& entry,
             const std::expected<Applied, StateError>& result) override {
    applied.emplace_back(entry.index.value, result);
  }

  const NodeState* state = nullptr;
  std::function<void()> on_received;
  bool go_on = true;
  bool take = true;
  LogIndex applied_when_received;
  Time broadcast_when_received;
  std::vector<std::pair<std::uint64_t, std::expected<Applied, StateError>>> applied;
};

std::vector<std::uint64_t> resent_indexes(const Ready& ready) {
  std::vector<std::uint64_t> out;
  for (const Rpc& rpc : ready.resends())
    out.push_back(rpc.get_if<Rpc::AppendEntry>()->entry.pli.value + 1);
  return out;
}

// Leader 1 of voters 2 and 3 in term 1 (its own copy commits), holding one entry not yet sent;
// node 3's pre-vote arrives, which the leader answers.
class StepTest : public ::testing::Test {
 protected:
  StepTest() {
    EXPECT_TRUE(leader.push_log(ClusterLog::LeaderReady{n1}));
    runtime.state = &leader;
    // An entry appended by the runtime after the batch, as the cluster task's removal of a
    // missing node does.
    runtime.on_received = [this] { EXPECT_TRUE(leader.push_log(ClusterLog::LeaderReady{n1})); };
  }

  void step() { leader.step(seconds(101), {.batch = batch, .hold = std::nullopt}, runtime, ready); }

  Announcements out;
  NodeState leader = member(n1, {2, 3}, {}, n1, seconds(100), out);
  std::vector<rpc::Message> batch{from(n3, Rpc::PreVote{Term{1}}, n1)};
  const std::vector<Rpc> answer{Rpc::PreVoteReply{Term{1}, false}};
  Recorder runtime;
  Ready ready;
};

TEST_F(StepTest, AppliesAfterTheRuntimesPartAndSendsTheResendsBeforeTheAnswers) {
  step();
  EXPECT_EQ(runtime.broadcast_when_received, seconds(101)) << "the batch is answered first";
  EXPECT_EQ(runtime.applied_when_received, LogIndex{0});
  ASSERT_EQ(runtime.applied.size(), 2u) << "the entry the runtime appended applies too";
  EXPECT_EQ(runtime.applied[0].first, 1u);
  EXPECT_EQ(runtime.applied[1].first, 2u);
  EXPECT_EQ(runtime.applied[1].second, Applied::Done);
  EXPECT_EQ(leader.applied_index(), LogIndex{2});
  EXPECT_EQ(resent_indexes(ready), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(std::vector<Rpc>(ready.answers().begin(), ready.answers().end()), answer)
      << "the resends stand in for the heartbeat";
  EXPECT_FALSE(ready.unheld);

  // A step clears what the last one handed back.
  batch.clear();
  runtime.on_received = nullptr;
  step();
  EXPECT_TRUE(ready.messages.empty());
  EXPECT_EQ(ready.resent, 0u);
}

TEST_F(StepTest, ARuntimeThatStopsAfterTheBatchEndsTheStepThere) {
  runtime.go_on = false;
  step();
  EXPECT_TRUE(runtime.applied.empty());
  EXPECT_EQ(leader.applied_index(), LogIndex{0});
  EXPECT_EQ(ready.resent, 0u);
  EXPECT_EQ(ready.messages, answer);
}

TEST_F(StepTest, ARuntimeThatTakesNoEntriesStillGetsTheResendsAndTimers) {
  runtime.take = false;
  step();
  EXPECT_TRUE(runtime.applied.empty());
  EXPECT_EQ(leader.applied_index(), LogIndex{0});
  EXPECT_EQ(resent_indexes(ready), (std::vector<std::uint64_t>{1, 2}));
}

// A refused entry counts as applied and ends applying: the runtime then stops on a state that
// the log rules out. An entry the buffer lacks is named and not applied.
TEST(Step, ARefusedEntryEndsApplyingAndAnUnheldOneIsNamed) {
  Announcements out;
  NodeState leader = member(n1, {2, 3}, {}, n1, seconds(100), out);
  ASSERT_TRUE(leader.push_log(ClusterLog::ZebReady{NodeId{9}, 5432, 8080}));
  ASSERT_TRUE(leader.push_log(ClusterLog::LeaderReady{n1}));
  Recorder runtime;
  runtime.state = &leader;
  Ready ready;
  leader.step(seconds(101), {.batch = {}, .hold = std::nullopt}, runtime, ready);
  ASSERT_EQ(runtime.applied.size(), 1u);
  EXPECT_EQ(runtime.applied[0].second,
            std::unexpected(StateError(StateError::NodeNotInCluster{NodeId{9}})));
  EXPECT_EQ(leader.applied_index(), LogIndex{1});
  EXPECT_FALSE(ready.unheld);

  // A follower that joined with an applied index below the first entry it was handed.
  const logs::Log second{LogIndex{2}, Term{1}, Term{1}, ClusterLog::LeaderReady{n1}};
  NodeState follower = NodeState::create({}, NodeId{2}, seconds(100), Term{1}, LogIndex{0},
                                         log_buffer::LogBuffer::init({second}), out);
  follower.add_member(seconds(100), n1, true);
  ASSERT_TRUE(follower.set_leader(seconds(100), n1));
  rpc::Message resend = from(n1, Rpc::AppendEntry{Term{1}, rpc::AppendEntry::from_log(second)}, n1);
  resend.node.applied_index = LogIndex{2};
  Recorder joined;
  joined.state = &follower;
  follower.step(seconds(101), {.batch = std::span(&resend, 1), .hold = std::nullopt}, joined,
                ready);
  EXPECT_EQ(ready.unheld, LogIndex{1});
  EXPECT_TRUE(joined.applied.empty());
  EXPECT_EQ(follower.applied_index(), LogIndex{0});
}

}  // namespace
}  // namespace tarvo::state::node
