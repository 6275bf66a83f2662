// NodeState::handle_timer: elections by the clock, resignation, heartbeats, own status record.
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "tarvo/state/node.hpp"
#include "tarvo/state/testing/fixture.hpp"
#include "tarvo/state/testing/peer.hpp"

namespace tarvo::state::node {
namespace {

using fixture::Announcements;
using fixture::at;
using fixture::Bus;
using fixture::from;
using fixture::member;
using fixture::Output;
using fixture::receive;
using fixture::seconds;
using fixture::tick;
using rpc::Message;
using rpc::Rpc;

constexpr NodeId n1{1}, n2{2}, n3{3}, n4{4};

// Tests whether any of `rpcs` equals `message`, for rounds that send several messages where only
// presence matters and order does not.
bool has(const std::vector<Rpc>& rpcs, const Rpc& message) {
  return std::ranges::find(rpcs, message) != rpcs.end();
}

// What a call sends besides the heartbeat that every node sends after a heartbeat interval
// without messages.
std::vector<Rpc> beyond_heartbeats(std::vector<Rpc> rpcs) {
  // Drops every heartbeat, so a test can check that nothing else leaves whether or not a heartbeat
  // interval has passed at that tick.
  std::erase_if(rpcs, [](const Rpc& rpc) { return rpc.get_if<Rpc::Heartbeat>() != nullptr; });
  return rpcs;
}

// Collects what the nodes under test announce; tests read it back with text(), for example the
// resign line.
class TimerTest : public ::testing::Test {
 protected:
  Announcements out;
};

// Node 2 hears leader 1 last at 100 s. At 102.999 s only heartbeats may leave, and at exactly
// 103.000 s the pre-vote starts, so the node timeout of 3 s counts from that contact and an equal
// moment counts as passed.
TEST_F(TimerTest, AFollowerStartsAPreVoteExactlyOneNodeTimeoutAfterItLastHeardTheLeader) {
  NodeState state = member(n2, {1, 2, 3}, {}, n1, seconds(100), out);
  EXPECT_TRUE(beyond_heartbeats(tick(state, at(102'999)).rpcs).empty());

  core::log::Capture log;
  const Output round = tick(state, at(103'000));
  EXPECT_EQ(round.rpcs, std::vector<Rpc>{Rpc::PreVote{Term{1}}});
  EXPECT_TRUE(round.events.empty());
  EXPECT_EQ(log.messages("tarvo::state::cluster"),
            std::vector<std::string>{"leader is silent! start pre voting"});
  // Sending the pre-vote is a broadcast, so it restarts the node's heartbeat interval.
  EXPECT_EQ(state.last_broadcast(), at(103'000));
  // The round keeps the silent leader as its previous one.
  EXPECT_EQ(state.leader_id(), n1);
  // The round opens with the node's own agreement as its only vote.
  EXPECT_EQ(state.cluster().leader().get_if<leader::PreVoting>()->votes, NodeSet({n2}));

  // Having agreed, it does not ask again on later ticks.
  EXPECT_TRUE(tick(state, at(103'500)).rpcs.empty());
}

TEST_F(TimerTest, AFollowerStartsAPreVoteWhenItsLeadersDatabaseFailed) {
  NodeState state = member(n2, {1, 2, 3}, {}, n1, seconds(100), out);
  // Node 2's view of the cluster marks the leader's database as failed. At 100.5 s, well inside
  // the 3 s silence, the follower asks for a pre-vote anyway.
  TestPeer(state).testing_cluster().set_missing_zeb({n1});
  EXPECT_EQ(tick(state, at(100'500)).rpcs, std::vector<Rpc>{Rpc::PreVote{Term{1}}});
}

// With no known leader there is no silence to wait out, so the voter asks at its first tick at 100
// s. The listener is outside voters {1, 3}, stays quiet even at 200 s and learns no leader.
TEST_F(TimerTest, ANodeWithoutLeaderStartsAPreVoteAtOnceAndAListenerNever) {
  NodeState voter = member(n2, {1, 2, 3}, {}, NodeId{}, seconds(100), out);
  EXPECT_EQ(tick(voter, seconds(100)).rpcs, std::vector<Rpc>{Rpc::PreVote{Term{1}}});

  NodeState listener = member(n2, {1, 3}, {}, NodeId{}, seconds(100), out);
  TestPeer(listener).set_listener(true);
  EXPECT_TRUE(beyond_heartbeats(tick(listener, seconds(200)).rpcs).empty());
  EXPECT_EQ(listener.leader_id(), NodeId{});
}

// Node 2 is the only voter, so its own agreement completes the pre-vote and its own ballot
// completes the vote. A single tick therefore runs the pre-vote, the term 2 vote and its first
// heartbeat as leader, in that order.
TEST_F(TimerTest, ASingleVoterReElectsItselfWithinOneCall) {
  NodeState state = member(n2, {2}, {1}, NodeId{}, seconds(100), out);
  const Output round = tick(state, seconds(100));
  EXPECT_EQ(round.rpcs.front(), Rpc(Rpc::PreVote{Term{1}}));
  EXPECT_TRUE(has(round.rpcs, Rpc::LeaderVote{Term{2}, n2}));
  EXPECT_EQ(round.rpcs.back(), Rpc(Rpc::Heartbeat{Term{2}}));
  EXPECT_EQ(round.events.back(), StateEvent(StateEvent::NewLeader{Term{2}, n2}));
  EXPECT_EQ(state.term(), Term{2});
  EXPECT_TRUE(state.leads());
}

TEST_F(TimerTest, AVoterWhoseOwnAgreementCompletesTheRoundNamesOneCandidateInBothItsVotes) {
  NodeState state = member(n2, {1, 2, 3}, {}, n1, seconds(100), out);
  // It stores the leader's first entry: it holds more than its own record says until a tick.
  const rpc::AppendEntry first{LogIndex{}, Term{}, Term{1}, logs::ClusterLog::LeaderReady{n1}};
  // The entry also renews contact with the leader at 100.1 s, which moves the timeout to 103.1 s
  // rather than 103 s.
  receive(state, at(100'100), {from(n1, Rpc::AppendEntry{Term{1}, first}, n1)});
  // Node 3 has already agreed that the leader is gone.
  receive(state, seconds(102), {from(n3, Rpc::PreVote{Term{1}})});

  // Node 3's agreement from 102 s plus node 2's own make two of three, so this same tick moves on
  // to the leader vote.
  const Output round = tick(state, at(103'100));
  std::vector<NodeId> candidates;
  for (const Rpc& rpc : round.rpcs)
    if (const auto* vote = rpc.get_if<Rpc::LeaderVote>())
      candidates.push_back(vote->candidate);
  // The one that holds the most.
  EXPECT_EQ(candidates, (std::vector<NodeId>{n2, n2}));
  // The vote completes within the tick, taking the term from 1 to 2.
  EXPECT_EQ(state.term(), Term{2});
}

TEST_F(TimerTest, ASingleVoterLeaderWhoseDatabaseFailedResignsAndIsElectedAgain) {
  // new_cluster makes node 1 the sole voter and leader in term 0. A failed database on itself
  // makes it resign at its next tick and win term 1 at once: the pre-vote carries term 0 and the
  // vote term 1.
  NodeState state = NodeState::new_cluster(config::Config{}, seconds(100), out);
  TestPeer(state).testing_cluster().set_missing_zeb({n1});
  core::log::Capture log;
  const Output round = tick(state, at(100'200));

  EXPECT_EQ(round.rpcs, (std::vector<Rpc>{Rpc::PreVote{Term{0}}, Rpc::LeaderVote{Term{1}, n1},
                                          Rpc::Heartbeat{Term{1}}}));
  EXPECT_EQ(round.events,
            (Events{StateEvent::StartElection{Term{1}}, StateEvent::NewLeader{Term{1}, n1}}));
  EXPECT_EQ(state.term(), Term{1});
  EXPECT_TRUE(state.leads());
  EXPECT_EQ(out.text(), "leader resign! 1 true 1\n");
  const auto messages = log.messages("tarvo::state::node");
  EXPECT_EQ(messages.front(), "leader resigns: missing zeb");
  // The resignation is logged as a warning and comes before the election's own messages.
  EXPECT_EQ(log.records().front().level, core::log::Level::Warn);
  // Its own record already carries the failure it reports.
  EXPECT_EQ(state.nodes().at(n1).node.missing_zeb, NodeSet({n1}));
}

TEST_F(TimerTest, ALeaderResignsWhenMoreThanHalfOfItsVotersAreMissing) {
  // A voter counts as missing when it was last seen at 100 s. The leader resigns when missing
  // times 2 exceeds voters: 3 of 5, 3 of 4 and 2 of 3 resign, while 2 of 5, 2 of 4, 1 of 3 and 1
  // of 2 do not.
  struct Case {
    std::uint64_t voters, missing;
    bool resigns;
  };
  // The leader never misses itself, so with 2 voters (2 missing needed) it never resigns.
  const Case cases[] = {{5, 3, true}, {5, 2, false}, {4, 3, true}, {4, 2, false},
                        {3, 2, true}, {3, 1, false}, {2, 1, false}};
  for (const Case& c : cases) {
    NodeState state = NodeState::new_cluster(config::Config{}, seconds(100), out);
    // Clearing the listener flag turns each added node into a voter, so the voters are 1 through
    // `voters`.
    for (std::uint64_t id = 2; id <= c.voters; ++id)
      TestPeer(state)
          .testing_cluster()
          .add_listener(seconds(100), NodeId{id}, LogIndex{})
          .listener = false;
    // The members that are not missing speak at 103 s; the others were last seen at 100 s.
    std::vector<Message> batch;
    // When voters minus missing is 1 the loop sends nothing and every other voter stays missing.
    // Every case keeps missing below voters, so the unsigned subtraction never wraps.
    for (std::uint64_t id = 2; id <= c.voters - c.missing; ++id)
      batch.push_back(from(NodeId{id}, Rpc::Heartbeat{Term{0}}, n1));
    receive(state, seconds(103), batch);
    // In gtest, ASSERT inside this loop ends the whole test, not only the current case, when the
    // setup fails to produce the intended count.
    ASSERT_EQ(state.cluster().missing_voters().size(), c.missing);

    core::log::Capture log;
    const Output round = tick(state, seconds(103));
    EXPECT_EQ(has(round.rpcs, Rpc::PreVote{Term{0}}), c.resigns)
        << c.missing << " of " << c.voters << " missing";
    EXPECT_EQ(state.leads(), !c.resigns) << c.missing << " of " << c.voters << " missing";
    if (c.resigns) {
      EXPECT_EQ(log.messages("tarvo::state::node").front(),
                fmt::format("leader resigns: missing {} voting nodes of {}", c.missing, c.voters));
    }
  }
}

// A leader without traffic since 100 s stays silent until 101 s, one heartbeat interval later,
// then sends exactly one heartbeat, logged at debug level.
TEST_F(TimerTest, TheLeaderSendsAHeartbeatOnlyAfterAHeartbeatIntervalWithoutMessages) {
  NodeState state = member(n1, {1, 2, 3}, {}, n1, seconds(100), out);
  EXPECT_TRUE(tick(state, at(100'999)).rpcs.empty());

  core::log::Capture log;
  EXPECT_EQ(tick(state, seconds(101)).rpcs, std::vector<Rpc>{Rpc::Heartbeat{Term{1}}});
  EXPECT_EQ(log.messages("tarvo::state::node"), std::vector<std::string>{"sending rpc heartbeat"});
  EXPECT_EQ(log.records().at(0).level, core::log::Level::Debug);

  // Answering a pre-vote is a message too: it moves the heartbeat.
  const Output answer = receive(state, at(101'500), {from(n2, Rpc::PreVote{Term{1}}, n1)});
  ASSERT_FALSE(answer.rpcs.empty());
  // The answer at 101.5 s moved the next heartbeat to 102.5 s, so the tick at 102 s sends nothing.
  EXPECT_TRUE(tick(state, at(102'000)).rpcs.empty());
  EXPECT_EQ(tick(state, at(102'500)).rpcs, std::vector<Rpc>{Rpc::Heartbeat{Term{1}}});
}

TEST_F(TimerTest, EveryNodeSendsAHeartbeatAfterAHeartbeatIntervalWithoutMessages) {
  struct Case {
    const char* name;
    bool listener;
  };
  const Case cases[] = {{"a follower", false}, {"a listener", true}};
  // Follower and listener behave alike: quiet at 100.999 s, a heartbeat at 101 s that becomes
  // last_broadcast, and quiet again half a second later.
  for (const Case& c : cases) {
    NodeState state = member(n2, {1, 2, 3}, {}, n1, seconds(100), out);
    TestPeer(state).set_listener(c.listener);
    EXPECT_TRUE(tick(state, at(100'999)).rpcs.empty()) << c.name;
    EXPECT_EQ(tick(state, seconds(101)).rpcs, std::vector<Rpc>{Rpc::Heartbeat{Term{1}}}) << c.name;
    EXPECT_EQ(state.last_broadcast(), seconds(101)) << c.name;
    EXPECT_TRUE(tick(state, at(101'500)).rpcs.empty()) << c.name;
  }

  // A voter drawn into a leader vote without having voted casts its ballot at its next tick,
  // without waiting for the heartbeat's place.
  NodeState voter = member(n2, {1, 2, 3}, {}, NodeId{}, seconds(100), out);
  // Puts the voter into a leader vote started at 100 s with no ballot cast yet.
  TestPeer(voter).testing_cluster().leader().start_leader_voting(seconds(100));
  const Rpc ballot = Rpc::LeaderVote{Term{1}, n2};
  // Only the ballot goes out at 100.5 s, and it too counts as a broadcast.
  EXPECT_EQ(tick(voter, at(100'500)).rpcs, std::vector<Rpc>{ballot});
  EXPECT_EQ(voter.last_broadcast(), at(100'500));

  // Its answers to the leader's heartbeats keep a follower from sending its own.
  NodeState follower = member(n2, {1, 2, 3}, {}, n1, seconds(100), out);
  // Heartbeats arrive at 100.8 s, 101.8 s and so on up to 105.8 s, and each one must be answered.
  // Each answer is a broadcast, so the follower's own heartbeat, due a second later, never falls
  // due at the ticks 0.2 s and 0.7 s after it.
  for (std::int64_t ms = 100'800; ms < 106'000; ms += 1000) {
    ASSERT_FALSE(receive(follower, at(ms), {from(n1, Rpc::Heartbeat{Term{1}}, n1)}).rpcs.empty());
    EXPECT_TRUE(tick(follower, at(ms + 200)).rpcs.empty()) << ms;
    EXPECT_TRUE(tick(follower, at(ms + 700)).rpcs.empty()) << ms;
  }
}

TEST_F(TimerTest, APreVoteRoundThatTimesOutReturnsToItsLeaderWithItsLastContact) {
  NodeState state = member(n2, {1, 2, 3}, {}, n1, seconds(100), out);
  // The pre-vote round starts at 103 s.
  ASSERT_FALSE(tick(state, seconds(103)).rpcs.empty());
  // At 106.999 s the round is still open and its pre-vote is repeated. At 107 s, four seconds
  // after the round began, it times out, and the node follows node 1 again with `since` still at
  // 100 s.
  EXPECT_EQ(tick(state, at(106'999)).rpcs, std::vector<Rpc>{Rpc::PreVote{Term{1}}})
      << "its own pre-vote again, in the heartbeat's place: the round goes on";

  core::log::Capture log;
  EXPECT_TRUE(tick(state, seconds(107)).rpcs.empty());
  EXPECT_EQ(state.cluster().leader().state(),
            leader::LeaderStatus::State{(leader::Leader{.since = seconds(100), .id = n1})});
  EXPECT_EQ(log.messages("tarvo::state::node"), std::vector<std::string>{"pre voting timeout"});

  // Still silent: the next tick starts a new round at once.
  EXPECT_EQ(tick(state, at(107'500)).rpcs, std::vector<Rpc>{Rpc::PreVote{Term{1}}});
}

TEST_F(TimerTest, ALeaderVoteThatTimesOutRestartsThePreVoteRound) {
  NodeState state = member(n2, {1, 2, 3}, {}, NodeId{}, seconds(100), out);
  // The vote started at 100 s. At 129.999 s only the ballot goes out; at 130 s, 30 s after the
  // start, the vote times out.
  TestPeer(state).testing_cluster().leader().start_leader_voting(seconds(100));
  EXPECT_EQ(tick(state, at(129'999)).rpcs, (std::vector<Rpc>{Rpc::LeaderVote{Term{1}, n2}}))
      << "it votes in the place of its heartbeat, and the vote goes on";

  core::log::Capture log;
  EXPECT_EQ(tick(state, seconds(130)).rpcs, std::vector<Rpc>{Rpc::PreVote{Term{1}}});
  EXPECT_EQ(log.messages("tarvo::state::cluster"),
            std::vector<std::string>{"leader voting timeout! start pre voting"});
  // A fresh round holds only node 2's agreement and, having had no leader, no previous one.
  EXPECT_EQ(*state.cluster().leader().get_if<leader::PreVoting>(),
            (leader::PreVoting{.votes = {n2}, .started = seconds(130), .previous = std::nullopt}));
}

TEST_F(TimerTest, EveryNodeRefreshesItsOwnStatusRecord) {
  // Node 4 is a listener outside voters {1, 3}. After node 1's heartbeat at 103 s, node 3 was last
  // seen at 100 s and is missing, and it is also marked with a failed database. The tick at 104 s
  // copies the status into the node's own entry, with last_seen at 104 s.
  NodeState state = member(n4, {1, 3}, {}, n1, seconds(100), out);
  TestPeer(state).set_listener(true);
  TestPeer(state).testing_cluster().set_missing_zeb({n3});
  receive(state, seconds(103), {from(n1, Rpc::Heartbeat{Term{1}}, n1)});
  tick(state, seconds(104));
  EXPECT_EQ(state.nodes().at(n4).node, state.status());
  EXPECT_EQ(state.status(), (Node{.id = n4, .leader = n1, .missing = {n3}, .missing_zeb = {n3}}));
  EXPECT_EQ(state.nodes().at(n4).last_seen, seconds(104));
}

// Three voters on a lossless group, leader 1 in term 1.
class ElectionTest : public TimerTest {
 protected:
  // All three members start out following node 1, or leading as node 1, from 100 s on the same
  // bus.
  ElectionTest() {
    for (std::uint64_t id : {1, 2, 3})
      bus.nodes.push_back(member(NodeId{id}, {1, 2, 3}, {}, n1, seconds(100), out));
  }

  // Runs rounds every half second from `from_ms` to `to_ms`.
  void run(std::int64_t from_ms, std::int64_t to_ms, std::initializer_list<std::uint64_t> silent) {
    // Both ends are included, so run(100'000, 100'500) runs two rounds.
    for (std::int64_t ms = from_ms; ms <= to_ms; ms += 500)
      bus.round(at(ms), silent);
  }

  Bus bus;
};

TEST_F(ElectionTest, AHealthyClusterKeepsItsLeader) {
  // Twenty seconds of rounds with nobody silent: no election, and nothing written to `out`, so no
  // resignation.
  run(100'000, 120'000, {});
  for (auto& state : bus.nodes) {
    EXPECT_EQ(state.leader_id(), n1);
    EXPECT_EQ(state.term(), Term{1});
  }
  EXPECT_EQ(out.text(), "");
}

TEST_F(ElectionTest, ASilentLeaderIsReplacedByOneLeaderOfTheNextTerm) {
  run(100'000, 100'500, {});
  // Node 1 is present for the first two rounds and then silent from 101 s to 106 s; within those
  // five seconds nodes 2 and 3 settle on node 3 in term 2.
  run(101'000, 106'000, {1});
  EXPECT_EQ(bus.get(2).leader_id(), n3);
  EXPECT_EQ(bus.get(3).leader_id(), n3);
  EXPECT_EQ(bus.get(2).term(), Term{2});
  EXPECT_EQ(bus.get(3).term(), Term{2});

  // The old leader comes back and follows.
  run(106'500, 108'000, {});
  for (auto& state : bus.nodes) {
    EXPECT_EQ(state.leader_id(), n3) << "node " << state.id().value;
    EXPECT_EQ(state.term(), Term{2}) << "node " << state.id().value;
  }
}

}  // namespace
}  // namespace tarvo::state::node
