#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "tarvo/state/node.hpp"
#include "tarvo/state/testing/fixture.hpp"
#include "tarvo/state/testing/peer.hpp"

namespace tarvo::state::node {
namespace {

using fixture::Announcements;
using fixture::member;
using fixture::seconds;
using logs::ClusterLog;

constexpr NodeId n1{1}, n2{2}, n3{3}, n7{7}, n9{9};

// Leader 1 of voters 2 and 3 (the default settings: its own copy commits), with entries 1 to 5.
class ApplyRangeTest : public ::testing::Test {
 protected:
  ApplyRangeTest() {
    for (int i = 0; i < 5; ++i)
      EXPECT_TRUE(leader.push_log(ClusterLog::LeaderReady{n1}));
  }
  // `id` reports holding up to `index`, and stored this leader's entries up to `stored`.
  void holds(NodeId id, std::uint64_t index, std::optional<std::uint64_t> stored = std::nullopt) {
    auto* stat = TestPeer(leader).testing_cluster().node(id);
    stat->node.commit_index = LogIndex{index};
    stat->replication = {.term = leader.term(),
                         .acknowledged = LogIndex{stored.value_or(index)},
                         .refused = std::nullopt};
  }

  Announcements out;
  NodeState leader = member(n1, {2, 3}, {}, n1, seconds(100), out, Term{0});
};

TEST_F(ApplyRangeTest, TheLeaderAppliesToItsCommitPointHoldingBackALeaderChange) {
  struct Case {
    const char* name;
    std::optional<HoldBack> hold;
    std::uint64_t target_holds;  // node 2's "ci", all of it stored from this leader
    std::uint64_t last;
  };
  const Case cases[] = {
      {"no change in progress", std::nullopt, 0, 5},
      {"the target lacks the SetLeader entry", HoldBack{n2, LogIndex{4}}, 3, 3},
      {"the target holds it and what follows", HoldBack{n2, LogIndex{4}}, 5, 5},
      {"the target holds it but not what follows", HoldBack{n2, LogIndex{4}}, 4, 4},
      {"a target outside the table holds nothing back", HoldBack{n9, LogIndex{4}}, 0, 5},
      {"the entry is the first", HoldBack{n2, LogIndex{1}}, 0, 0},
  };
  for (const Case& c : cases) {
    holds(n2, c.target_holds);
    const ApplyRange range = TestPeer(leader).compact_and_find_range(c.hold);
    EXPECT_EQ(range.first, LogIndex{1}) << c.name;
    EXPECT_EQ(range.last, LogIndex{c.last}) << c.name;
    EXPECT_EQ(range.size(), c.last) << c.name;
  }
  holds(n2, 5, 3);
  EXPECT_EQ(TestPeer(leader).compact_and_find_range(HoldBack{n2, LogIndex{4}}).last, LogIndex{3})
      << "a target whose \"ci\" counts an earlier leader's entries holds the change back";
  TestPeer(leader).advance_applied(3);
  holds(n2, 3);
  EXPECT_TRUE(TestPeer(leader).compact_and_find_range(HoldBack{n2, LogIndex{4}}).empty());
}

TEST_F(ApplyRangeTest, AFollowerAppliesWhatItsLeaderReportsAppliedAsFarAsItHoldsIt) {
  // Follower 2, joined with the leader's five entries and an applied index of 2; the leader's
  // resend of entry 5 then raises its "ci" to 5.
  std::vector<logs::Log> logs;
  for (const auto& held : leader.logs())
    logs.push_back(held.log);
  NodeState follower = NodeState::create({}, n2, seconds(100), Term{0}, LogIndex{2},
                                         log_buffer::LogBuffer::init(logs), out);
  follower.add_member(seconds(100), n1, true);
  TestPeer(follower).testing_cluster().node(n1)->node.applied_index = LogIndex{5};
  EXPECT_TRUE(TestPeer(follower).compact_and_find_range(std::nullopt).empty()) << "no leader known";
  ASSERT_TRUE(follower.set_leader(seconds(100), n1));
  EXPECT_TRUE(TestPeer(follower).compact_and_find_range(std::nullopt).empty())
      << "entries that the leader has not sent in this term may be another leader's";
  fixture::receive(follower, seconds(101),
                   {fixture::from(n1,
                                  rpc::Rpc::AppendEntry{Term{0}, rpc::AppendEntry::from_log(logs[4])},
                                  n1)});
  ASSERT_EQ(follower.commit_index(), LogIndex{5});
  for (auto [reported, last] : {std::pair{3u, 3u}, {5u, 5u}, {9u, 5u}, {0u, 2u}}) {
    TestPeer(follower).testing_cluster().node(n1)->node.applied_index = LogIndex{reported};
    const ApplyRange range = TestPeer(follower).compact_and_find_range(std::nullopt);
    EXPECT_EQ(range.first, LogIndex{3}) << reported;
    EXPECT_EQ(range.last, LogIndex{last}) << reported;
  }
}

// Leader 1 of voters 2 and 3 under quorum replication. Its commit point counts what the others
// stored of its entries in its term, and moves only onto an entry of its term; a refusal sends
// the entries from before the refused one again at once.
TEST(LeaderReplication, CommitsWhatAMajorityStoredInItsTermAndResendsAfterARefusal) {
  Announcements out;
  NodeState leader = member(n1, {2, 3}, {}, n1, seconds(100), out, Term{1});
  config::Config quorum;
  quorum.quorum_replication = true;
  TestPeer(leader).testing_cluster().set_config(quorum);
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(leader.push_log(ClusterLog::LeaderReady{n1}));

  // One step: how many entries it applied, and the indexes it resent.
  fixture::NothingToApply runtime;
  Ready ready;
  const auto deliver = [&](std::int64_t ms, std::vector<rpc::Message> batch) {
    const LogIndex before = leader.applied_index();
    leader.step(fixture::at(ms), {.batch = batch, .hold = std::nullopt}, runtime, ready);
    std::vector<std::uint64_t> indexes;
    for (const auto& rpc : ready.resends())
      indexes.push_back(rpc.get_if<rpc::Rpc::AppendEntry>()->entry.pli.value + 1);
    return std::pair{leader.applied_index().value - before.value, indexes};
  };
  const auto answer = [](NodeId from, std::uint32_t term, bool stored, std::uint64_t index,
                         std::uint64_t ci = 0, std::uint64_t ai = 0) {
    rpc::Message message =
        fixture::from(from, rpc::Rpc::AppendEntryReply{Term{term}, stored, LogIndex{index}}, n1);
    message.node.commit_index = LogIndex{ci};
    message.node.applied_index = LogIndex{ai};
    return message;
  };
  using Sent = std::vector<std::uint64_t>;

  rpc::Message old_tail = fixture::from(n3, rpc::Rpc::Heartbeat{Term{1}}, n1);
  old_tail.node.commit_index = LogIndex{8};
  old_tail.node.applied_index = LogIndex{1};

  EXPECT_EQ(deliver(100'100, {}), std::pair(std::uint64_t{0}, Sent{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(deliver(100'200, {answer(n2, 0, true, 6, 6), old_tail}),
            std::pair(std::uint64_t{0}, Sent{}))
      << "a store of an earlier term, and a header's ci, hold nothing of this leader's";
  EXPECT_EQ(deliver(100'300, {answer(n2, 1, true, 4, 6)}), std::pair(std::uint64_t{4}, Sent{5, 6}))
      << "n2 stored up to 4 in this term";
  EXPECT_EQ(deliver(100'400, {answer(n3, 1, false, 6, 8, 1)}),
            std::pair(std::uint64_t{0}, Sent{2, 3, 4, 5, 6}))
      << "n3 holds an old leader's tail: sent again from what it applied on";

  // A new term of the same leader: its entries of term 1 wait for one of term 2.
  TestPeer(leader).testing_cluster().set_term(Term{2});
  EXPECT_EQ(deliver(100'500, {answer(n2, 2, true, 6, 6)}), std::pair(std::uint64_t{0}, Sent{}));
  ASSERT_TRUE(leader.push_log(ClusterLog::LeaderReady{n1}));
  EXPECT_EQ(deliver(100'600, {answer(n3, 2, true, 7, 7)}), std::pair(std::uint64_t{3}, Sent{7}));
}

// What each payload changes in the table, the listener flag, the term and the leader.
TEST(ApplyEntry, EachPayloadChangesTheProtocolStateAsItsRowSays) {
  Announcements out;
  NodeState state = member(n2, {1, 3}, {}, n1, seconds(100), out, Term{1});
  const auto apply = [&](std::uint64_t index, ClusterLog payload) {
    return TestPeer(state).apply_entry(seconds(101), LogIndex{index}, payload);
  };

  ASSERT_EQ(apply(4, ClusterLog::AddNode{n9, NodeRole::ZEB, {}}), Applied::Done);
  const auto& added = state.nodes().at(n9);
  EXPECT_TRUE(added.listener);
  EXPECT_EQ(added.node.commit_index, LogIndex{4});
  EXPECT_EQ(added.node.minimum_index, LogIndex{4});
  ASSERT_EQ(apply(5, ClusterLog::ZebReady{n9, 5432, 8080}), Applied::Done);
  EXPECT_FALSE(state.nodes().at(n9).listener);
  EXPECT_EQ(state.nodes().at(n9).node.commit_index, LogIndex{4}) << "the record stays";

  EXPECT_EQ(apply(6, ClusterLog::ZebReady{n7, 5432, 8080}),
            std::unexpected(StateError(StateError::NodeNotInCluster{n7})));
  EXPECT_FALSE(state.nodes().contains(n7));

  ASSERT_EQ(apply(6, ClusterLog::ZebDown{n2}), Applied::Done);
  EXPECT_TRUE(state.is_listener());
  EXPECT_TRUE(state.nodes().at(n2).listener);
  ASSERT_EQ(apply(7, ClusterLog::ZebReady{n2, 5432, 8080}), Applied::Done);
  EXPECT_FALSE(state.is_listener());

  ASSERT_EQ(apply(8, ClusterLog::RemoveNode{n3}), Applied::Done);
  EXPECT_FALSE(state.nodes().contains(n3));
  ASSERT_EQ(apply(9, ClusterLog::RemoveNode{n2}), Applied::Done);
  EXPECT_TRUE(state.nodes().contains(n2)) << "this node's own record stays";

  config::Config settings;
  settings.replication_factor = 2;
  ASSERT_EQ(apply(10, ClusterLog::UpdateConfiguration{settings}), Applied::Done);
  EXPECT_EQ(state.config(), settings);

  EXPECT_EQ(apply(11, ClusterLog::SetLeader{n9, Term{0}}), Applied::OldLeaderChange);
  EXPECT_EQ(state.leader_id(), n1);
  EXPECT_EQ(apply(12, ClusterLog::SetLeader{n9, Term{4}}), Applied::LeaderSet);
  EXPECT_EQ(state.leader_id(), n9);
  EXPECT_EQ(state.term(), Term{4});
  EXPECT_EQ(apply(13, ClusterLog::SetLeader{n2, Term{5}}), Applied::LeaderSet);
  EXPECT_EQ(apply(14, ClusterLog::SetLeader{n9, Term{6}}), Applied::LeaderChangeOnLeader);
  EXPECT_EQ(state.leader_id(), n2);
  EXPECT_EQ(state.term(), Term{5});
}

// A node may reach the change's term before it applies the SetLeader entry: by the target's own
// messages once it took over, or by an election in that term, which another node may have won.
TEST(ApplyEntry, ASetLeaderEntryOfTheCurrentTermMovesNoNodeThatFollowsAnotherLeaderInIt) {
  struct Case {
    const char* name;
    std::uint64_t leader;  // followed in term 5 when the entry applies
    Applied applied;
  };
  const Case cases[] = {
      {"another leader was elected in the change's term", 3, Applied::OldLeaderChange},
      {"the vote of the change's term is still open", 0, Applied::OldLeaderChange},
      {"it follows the target already", 2, Applied::LeaderSet},
  };
  for (const Case& c : cases) {
    Announcements out;
    NodeState state =
        member(NodeId{4}, {1, 2, 3}, {}, NodeId{c.leader}, seconds(100), out, Term{5});
    EXPECT_EQ(
        TestPeer(state).apply_entry(seconds(101), LogIndex{1}, ClusterLog::SetLeader{n2, Term{5}}),
        c.applied)
        << c.name;
    EXPECT_EQ(state.leader_id(), c.applied == Applied::LeaderSet ? n2 : NodeId{c.leader})
        << c.name;
    EXPECT_EQ(state.term(), Term{5}) << c.name;
  }
}

TEST(ApplyEntry, ASetLeaderEntryForAListenerIsRefusedAndChangesNothing) {
  Announcements out;
  NodeState state = member(n2, {1}, {3}, n1, seconds(100), out, Term{1});
  EXPECT_EQ(
      TestPeer(state).apply_entry(seconds(101), LogIndex{1}, ClusterLog::SetLeader{n3, Term{2}}),
      std::unexpected(StateError(StateError::ListenerNode{n3})));
  EXPECT_EQ(state.leader_id(), n1);
  EXPECT_EQ(state.term(), Term{1});
}

// Debug builds check the state's invariants on leaving each operation. A join answer whose
// entries leave a gap is the one way in from outside; the next tick stops the node.
TEST(InvariantCheck, AGapInTheHeldEntriesStopsADebugBuild) {
#ifdef NDEBUG
  GTEST_SKIP() << "the checks run in debug builds";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto log = [](std::uint64_t index) {
    return logs::Log{.index = LogIndex{index}, .payload = ClusterLog::LeaderReady{n1}};
  };
  Announcements out;
  NodeState state = NodeState::create({}, n2, seconds(100), Term{0}, LogIndex{1},
                                      log_buffer::LogBuffer::init({log(1), log(2)}), out);
  std::vector<rpc::Rpc> sent;
  Events events;
  TestPeer(state).handle_timer(seconds(101), sent, events);  // consecutive: no complaint
  NodeState gap = NodeState::create({}, n2, seconds(100), Term{0}, LogIndex{1},
                                    log_buffer::LogBuffer::init({log(1), log(3)}), out);
  EXPECT_DEATH(TestPeer(gap).handle_timer(seconds(101), sent, events),
               "held log#3 where log#2 belongs");
#endif
}

}  // namespace
}  // namespace tarvo::state::node
