/*
 * Unit tests of NodeState: how founding and joining nodes start, how push_log numbers and refuses
 * entries, the texts of StateError, how set_leader checks its target, and how a follower stores,
 * refuses and replaces AppendEntry entries and takes part in elections. Further cases cover
 * messages from listeners, unknown senders and older terms, log levels, log compaction and
 * advance_applied. Each node is built through NodeState::create, new_cluster or member, and
 * TestPeer reaches its cluster table, log buffer and private steps directly. The tests check the
 * replies and events that the fixture's receive and tick return, together with captured log lines.
 */
#include "tarvo/state/node.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "tarvo/state/testing/fixture.hpp"
#include "tarvo/state/testing/peer.hpp"

namespace tarvo::state::node {
namespace {

using fixture::Announcements;
using fixture::at;
using fixture::from;
using fixture::member;
using fixture::Output;
using fixture::receive;
using fixture::seconds;
using log_buffer::Log;
using log_buffer::LogBuffer;
using log_buffer::LogError;
using rpc::Message;
using rpc::Rpc;

constexpr NodeId n1{1}, n2{2}, n3{3}, n4{4}, n9{9};
const logs::ClusterLog kPayload = logs::ClusterLog::LeaderReady{n1};

// prev_log_term is 0 for index 1, which has no predecessor, and otherwise equals the entry's own
// term, so a run built from one term chains: entry(3, 1) has prev_log_term 1.
Log entry(std::uint64_t index, std::uint32_t term) {
  return Log{.index = LogIndex{index},
             .term = Term{term},
             .prev_log_term = Term{index == 1 ? 0 : term},
             .payload = kPayload};
}

// Entries `first` to `last`, all of `term`.
LogBuffer held(std::uint64_t first, std::uint64_t last, std::uint32_t term = 1) {
  // Both ends are inclusive, so held(5, 9) holds the five entries 5 to 9.
  std::vector<Log> logs;
  for (std::uint64_t i = first; i <= last; ++i)
    logs.push_back(entry(i, term));
  return LogBuffer::init(std::move(logs));
}

// Indexes are collected in the buffer's iteration order, so a comparison also checks order and
// catches a missing or duplicated entry.
std::vector<LogIndex> indexes(const LogBuffer& buffer) {
  std::vector<LogIndex> out;
  for (const auto& e : buffer)
    out.push_back(e.log.index);
  return out;
}

class NodeStateTest : public ::testing::Test {
 protected:
  Announcements out;
};

TEST_F(NodeStateTest, AFoundingNodeLeadsAndAppendsAtOnce) {
  // With a default config the founding node is the only voter and leads at once, so each push_log
  // commits immediately while applied_index stays empty until something applies.
  NodeState state = NodeState::new_cluster(config::Config{}, seconds(100), out);
  EXPECT_TRUE(state.leads());
  EXPECT_FALSE(state.is_listener());
  EXPECT_FALSE(state.nodes().at(n1).listener);

  core::log::Capture log;
  auto pushed = state.push_log(kPayload);
  ASSERT_TRUE(pushed);
  // The first entry gets index 1 and the founding term 0.
  EXPECT_EQ(*pushed, (PushedLog{.index = LogIndex{1}, .term = Term{0}}));
  EXPECT_EQ(log.messages("tarvo::state::node"),
            std::vector<std::string>{"new log#1 added: leader-ready"});
  EXPECT_EQ(state.commit_index(), LogIndex{1});
  EXPECT_EQ(state.status(), (Node{.id = n1,
                                  .commit_index = LogIndex{1},
                                  .applied_index = LogIndex{},
                                  .minimum_index = LogIndex{1},
                                  .leader = n1}));
  EXPECT_EQ(state.nodes().at(n1).node.commit_index, LogIndex{1});
  EXPECT_EQ(state.logs().minimum_index(), LogIndex{1});

  // After the term is raised, push_log stamps the current term 4 on entry 2, while prev_log_term
  // still carries entry 1's term 0.
  TestPeer(state).testing_cluster().set_term(Term{4});
  ASSERT_TRUE(state.push_log(kPayload));
  EXPECT_EQ(
      state.logs().get(LogIndex{2})->log,
      (Log{.index = LogIndex{2}, .term = Term{4}, .prev_log_term = Term{0}, .payload = kPayload}));
}

TEST_F(NodeStateTest, AJoiningNodeStartsAsAListenerWithoutLeader) {
  // The joining node's own record takes commit and applied index from the index it is created with
  // (7), and its minimum index from the first held entry (5).
  NodeState state =
      NodeState::create(config::Config{}, n4, seconds(100), Term{3}, LogIndex{7}, held(5, 9), out);
  EXPECT_TRUE(state.is_listener());
  EXPECT_EQ(state.leader_id(), NodeId{});
  EXPECT_EQ(state.term(), Term{3});
  EXPECT_EQ(state.commit_index(), LogIndex{7});
  EXPECT_EQ(state.nodes().at(n4).node, (Node{.id = n4,
                                             .commit_index = LogIndex{7},
                                             .applied_index = LogIndex{7},
                                             .minimum_index = LogIndex{5}}));
  EXPECT_TRUE(state.nodes().at(n4).listener);

  // A listener without a leader refuses to append, with NotLeader.
  const auto pushed = state.push_log(kPayload);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error(), StateError(StateError::NotLeader{}));
}

TEST_F(NodeStateTest, PushLogRefusesAnIndexThatDoesNotFollowTheLastHeldEntry) {
  // Joined at 7 with entries up to 9, then made leader before the resends raised "ci".
  NodeState state =
      NodeState::create(config::Config{}, n4, seconds(100), Term{3}, LogIndex{7}, held(5, 9), out);
  // Both the table's record and the node's own flag must be cleared before set_leader accepts n4
  // as a voter.
  TestPeer(state).testing_cluster().node(n4)->listener = false;
  TestPeer(state).set_listener(false);
  ASSERT_TRUE(state.set_leader(seconds(100), n4));

  const auto pushed = state.push_log(kPayload);
  ASSERT_FALSE(pushed);
  // The refusal leaves the buffer untouched: entries 8 and 9 past the commit index stay, and the
  // commit index stays at 7.
  EXPECT_EQ(pushed.error(), StateError(StateError::LogBufferError{
                                LogError::WrongCommitCount{.count = 9, .max_apply_count = 7}}));
  EXPECT_EQ(indexes(state.logs()), (std::vector<LogIndex>{LogIndex{5}, LogIndex{6}, LogIndex{7},
                                                          LogIndex{8}, LogIndex{9}}));
  EXPECT_EQ(state.commit_index(), LogIndex{7});
}

// Only LogBufferError carries a cause; chain_text joins the error's text and its cause's text with
// a "Caused by" line.
TEST(StateErrorTest, TextsDescriptionsAndCause) {
  struct Case {
    StateError error;
    std::string_view text, description, debug;
  };
  const Case cases[] = {
      {StateError::NodeNotInCluster{n3}, "node #3 not in cluster", "StateError :: NodeNotInCluster",
       "NodeNotInCluster { id: NodeId(3) }"},
      {StateError::ListenerNode{n3}, "node #3 is listener", "StateError :: ListenerNode",
       "ListenerNode { id: NodeId(3) }"},
      {StateError::NotLeader{}, "current node is not leader node", "StateError :: NotLeader",
       "NotLeader"},
      {StateError::LogBufferError{LogError::LogNotFound{LogIndex{2}, LogIndex{4}}},
       "log buffer error", "StateError :: LogBufferError",
       "LogBufferError { source: LogNotFound { index: LogIndex(2), minimum_index: LogIndex(4) } }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.description(), c.description);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  EXPECT_EQ(cases[0].error.cause(), nullptr);
  EXPECT_EQ(core::chain_text(cases[3].error),
            "log buffer error\nCaused by:\n  -> log not found at index 2, minimum index is 4");
}

TEST_F(NodeStateTest, SetLeaderNeedsAVoterOfTheTable) {
  // Node 3 is a listener of this table, as the ListenerNode error below shows; node 9 is not in it
  // at all.
  NodeState state = member(n2, {1, 2}, {3}, NodeId{}, seconds(100), out);
  EXPECT_EQ(state.set_leader(seconds(101), n9).error(),
            StateError(StateError::NodeNotInCluster{n9}));
  EXPECT_EQ(state.set_leader(seconds(101), n3).error(), StateError(StateError::ListenerNode{n3}));
  // Neither refused call sets a leader.
  EXPECT_EQ(state.leader_id(), NodeId{});

  // Once leader voting has started, set_leader records the leader with the time of the call and
  // also writes it into the node's own record.
  TestPeer(state).testing_cluster().leader().start_leader_voting(seconds(101));
  ASSERT_TRUE(state.set_leader(seconds(102), n1));
  EXPECT_EQ(state.cluster().leader().state(),
            leader::LeaderStatus::State{(leader::Leader{.since = seconds(102), .id = n1})});
  EXPECT_EQ(state.nodes().at(n2).node.leader, n1);
}

// Follower 2 of leader 1 in term 1, holding entries 1 to 5 of term 1.
class FollowerTest : public NodeStateTest {
 protected:
  // Nodes 1 and 3 are added with their listener flags cleared, so all three are voters; node 2
  // clears both its table record and its own flag before the leader is set.
  FollowerTest() {
    TestPeer(state).testing_cluster().add_listener(seconds(100), n1, LogIndex{}).listener = false;
    TestPeer(state).testing_cluster().add_listener(seconds(100), n3, LogIndex{}).listener = false;
    TestPeer(state).testing_cluster().node(n2)->listener = false;
    TestPeer(state).set_listener(false);
    EXPECT_TRUE(state.set_leader(seconds(100), n1));
  }

  // Deliveries default to 100.5 s, half a second after the leader was set at 100 s.
  Output deliver(Message message, std::int64_t ms = 100'500) {
    return receive(state, at(ms), {std::move(message)});
  }
  // pli and plt are the previous entry's index and term and lt the new entry's term, so append(5,
  // 1, 1) offers entry 6 of term 1 after entry 5 of term 1.
  Output append(std::uint64_t pli, std::uint32_t plt, std::uint32_t lt, NodeId sender = n1) {
    return deliver(from(
        sender,
        Rpc::AppendEntry{Term{1}, rpc::AppendEntry{LogIndex{pli}, Term{plt}, Term{lt}, kPayload}},
        n1));
  }
  // An entry of term 2 after `pli` of term `plt`, from the leader of term 2.
  Output append_of_term_2(std::uint64_t pli, std::uint32_t plt) {
    return deliver(from(
        n1,
        Rpc::AppendEntry{Term{2}, rpc::AppendEntry{LogIndex{pli}, Term{plt}, Term{2}, kPayload}},
        n1));
  }
  static Rpc reply(bool success, std::uint64_t index, Term term = Term{1}) {
    return Rpc::AppendEntryReply{term, success, LogIndex{index}};
  }

  // Commit index 5 and entries 1 to 5 of term 1, all counted as applied.
  NodeState state =
      NodeState::create(config::Config{}, n2, seconds(100), Term{1}, LogIndex{5}, held(1, 5), out);
};

TEST_F(FollowerTest, StoresWhatFitsAndRefusesWhatDoesNot) {
  struct Case {
    std::uint64_t pli;
    std::uint32_t plt, lt;
    bool success;
    std::uint64_t last, commit;
  };
  // The rows run in order against the same state, so each sees what earlier rows stored: row 4
  // stores entry 6, and row 5 offers it again without adding a seventh.
  const Case cases[] = {
      {0, 0, 1, true, 5, 5},   // the first entry always fits; held with its term: kept
      {7, 1, 1, false, 5, 5},  // after a gap
      {5, 2, 1, false, 5, 5},  // the previous entry has another term
      {5, 1, 1, true, 6, 6},   // the next entry
      {5, 1, 1, true, 6, 6},   // replayed: stored once
  };
  for (const Case& c : cases) {
    const Output answer = append(c.pli, c.plt, c.lt);
    // Whether it succeeds or not, the reply names pli + 1, the index that was offered.
    EXPECT_EQ(answer.rpcs, std::vector<Rpc>{reply(c.success, c.pli + 1)}) << "pli " << c.pli;
    EXPECT_EQ(state.logs().last_index(), LogIndex{c.last}) << "pli " << c.pli;
    EXPECT_EQ(state.commit_index(), LogIndex{c.commit}) << "pli " << c.pli;
  }
  EXPECT_EQ(
      state.logs().get(LogIndex{6})->log,
      (Log{.index = LogIndex{6}, .term = Term{1}, .prev_log_term = Term{1}, .payload = kPayload}));
}

TEST_F(FollowerTest, AConflictingEntryReplacesTheRestOfTheLog) {
  // Entries 6 to 10 are appended one at a time, and the commit index follows to 10.
  for (std::uint64_t pli = 5; pli < 10; ++pli)
    append(pli, 1, 1);
  ASSERT_EQ(state.commit_index(), LogIndex{10});

  // Entry 6 of term 2 conflicts with the held 6 to 10 of term 1.
  EXPECT_EQ(append_of_term_2(5, 1).rpcs, std::vector<Rpc>{reply(true, 6, Term{2})});
  // Entries 7 to 10 go together with the replaced 6, and the commit index drops back to the new
  // last entry.
  EXPECT_EQ(state.logs().last_index(), LogIndex{6});
  EXPECT_EQ(state.logs().get(LogIndex{6})->log.term, Term{2});
  EXPECT_EQ(state.commit_index(), LogIndex{6});
}

TEST_F(FollowerTest, AnEntryBelowTheBufferIsAcknowledgedButNotStored) {
  // After entries 1 to 3 are discarded, entry 2 lies below the buffer: it is acknowledged as a
  // success but not stored, and the buffer's own log target reports it.
  TestPeer(state).testing_logs().discard_before(LogIndex{4});
  core::log::Capture log;
  EXPECT_EQ(append(1, 1, 1).rpcs, std::vector<Rpc>{reply(true, 2)});
  EXPECT_EQ(state.logs().minimum_index(), LogIndex{4});
  EXPECT_EQ(log.messages("tarvo::state::log_buffer"),
            std::vector<std::string>{"received log#2, less than min log index#4"});
}

TEST_F(FollowerTest, AnEmptyBufferTakesTheFirstEntry) {
  // This node starts with no entries and an empty commit index, so entry 1 is accepted with
  // nothing before it to match.
  NodeState fresh =
      NodeState::create(config::Config{}, n2, seconds(100), Term{1}, LogIndex{}, LogBuffer{}, out);
  TestPeer(fresh).testing_cluster().add_listener(seconds(100), n1, LogIndex{}).listener = false;
  ASSERT_TRUE(fresh.set_leader(seconds(100), n1));
  core::log::Capture log;
  const Output answer =
      receive(fresh, at(100'500),
              {from(n1, Rpc::AppendEntry{Term{1}, rpc::AppendEntry::from_log(entry(1, 1))}, n1)});
  EXPECT_EQ(answer.rpcs, std::vector<Rpc>{reply(true, 1)});
  EXPECT_EQ(indexes(fresh.logs()), std::vector<LogIndex>{LogIndex{1}});
  EXPECT_EQ(fresh.logs().minimum_index(), LogIndex{1});
  // The log lines come in the order of handling: the receipt, the raised commit index, then the
  // reply.
  EXPECT_EQ(
      log.messages("tarvo::state::node"),
      (std::vector<std::string>{"from @1 append-entry#1::leader-ready [term:1 ci:0 ai:0 leader:@1]",
                                "update commit index = 1", "sending rpc append-entry-success#1"}));
}

TEST_F(FollowerTest, OnlyTheLeaderIsAnswered) {
  // An AppendEntry from voter 3, which is not the leader, gets no reply and stores nothing.
  EXPECT_TRUE(append(5, 1, 1, n3).rpcs.empty());
  EXPECT_EQ(state.logs().last_index(), LogIndex{5});

  EXPECT_TRUE(deliver(from(n3, Rpc::Heartbeat{Term{1}}, n1)).rpcs.empty());
  // A heartbeat from a non-leader does not count as hearing the leader, so last_broadcast stays at
  // 100 s.
  EXPECT_EQ(state.last_broadcast(), seconds(100));

  // The leader's heartbeat is answered with one and moves last_broadcast to its receipt at 100.7
  // s.
  EXPECT_EQ(deliver(from(n1, Rpc::Heartbeat{Term{1}}, n1), 100'700).rpcs,
            std::vector<Rpc>{Rpc::Heartbeat{Term{1}}});
  EXPECT_EQ(state.last_broadcast(), at(100'700));
}

TEST_F(FollowerTest, AVoterRefusesAPreVoteWhileItsLeaderIsHealthy) {
  // The leader was heard 1 s ago.
  EXPECT_EQ(deliver(from(n3, Rpc::PreVote{Term{1}}, n1), 101'000).rpcs,
            (std::vector<Rpc>{Rpc::PreVoteReply{Term{1}, false}}));
  // Its database failed.
  // Its database failed: this node agrees, and its own agreement completes the majority.
  TestPeer(state).testing_cluster().set_missing_zeb({n1});
  // The granted pre-vote is followed in the same answer by the node's own ballot for term 2,
  // naming itself.
  EXPECT_EQ(deliver(from(n3, Rpc::PreVote{Term{1}}, n1), 101'500).rpcs,
            (std::vector<Rpc>{Rpc::PreVoteReply{Term{1}, true}, Rpc::LeaderVote{Term{2}, n2}}));
}

TEST_F(FollowerTest, AVoterAgreesOnceTheLeaderWasSilentForTheNodeTimeout) {
  // At 103 s the leader has been silent for 3 s since 100 s, which is enough with the default
  // config.
  EXPECT_EQ(deliver(from(n3, Rpc::PreVote{Term{1}}, n1), 103'000).rpcs,
            (std::vector<Rpc>{Rpc::PreVoteReply{Term{1}, true}, Rpc::LeaderVote{Term{2}, n2}}));
}

// The old leader applies a SetLeader entry once enough voters hold it, and its target then leads
// the entry's term without a vote. A voter that holds the entry votes in the term after it, so
// that no majority elects a second leader of that term; its candidate is the one it would name
// without the entry.
TEST_F(FollowerTest, AVoterHoldingALeaderChangeVotesInTheTermAfterIt) {
  // The leader change to node 3 in term 2 is stored as entry 6.
  const logs::ClusterLog change = logs::ClusterLog::SetLeader{n3, Term{2}};
  deliver(from(
      n1, Rpc::AppendEntry{Term{1}, rpc::AppendEntry{LogIndex{5}, Term{1}, Term{1}, change}}, n1));
  ASSERT_EQ(state.commit_index(), LogIndex{6});
  // The leader was last heard with the entry, at 100.5 s.
  EXPECT_EQ(deliver(from(n3, Rpc::PreVote{Term{1}}, n1), 103'500).rpcs,
            (std::vector<Rpc>{Rpc::PreVoteReply{Term{1}, true}, Rpc::LeaderVote{Term{3}, n2},
                              Rpc::LeaderVote{Term{3}, n2}}));
  // The node's term moves past the entry's term 2 to 3.
  EXPECT_EQ(state.term(), Term{3});
}

// Each election message goes out once when it is due; lost, it would cost the whole round. A
// voter sends its own pre-vote, and then its ballot, again in the place of its heartbeat, and
// the heartbeat comes back once a leader is known.
TEST_F(FollowerTest, AnElectionsOwnMessagesAreSentAgainInsteadOfTheHeartbeat) {
  // The pre-vote is repeated no sooner than one second later: nothing at 103.999 s, again at 104
  // s.
  EXPECT_EQ(fixture::tick(state, at(103'000)).rpcs, std::vector<Rpc>{Rpc::PreVote{Term{1}}})
      << "the leader is silent";
  EXPECT_TRUE(fixture::tick(state, at(103'999)).rpcs.empty());
  EXPECT_EQ(fixture::tick(state, at(104'000)).rpcs, std::vector<Rpc>{Rpc::PreVote{Term{1}}});

  // The granted pre-vote turns the node to its ballot, which is repeated a second later at 105.2
  // s.
  EXPECT_EQ(deliver(from(n3, Rpc::PreVoteReply{Term{1}, true}), 104'200).rpcs,
            (std::vector<Rpc>{Rpc::LeaderVote{Term{2}, n2}}));
  EXPECT_EQ(fixture::tick(state, at(105'200)).rpcs,
            (std::vector<Rpc>{Rpc::LeaderVote{Term{2}, n2}}));

  // A term-2 heartbeat from node 3 makes it the leader, and the next tick sends a heartbeat
  // instead of a ballot.
  deliver(from(n3, Rpc::Heartbeat{Term{2}}, n3), 105'300);
  ASSERT_EQ(state.leader_id(), n3);
  EXPECT_EQ(fixture::tick(state, at(106'300)).rpcs, std::vector<Rpc>{Rpc::Heartbeat{Term{2}}});
}

// Drawn into a leader vote by another voter's ballot while it still followed its leader, a voter
// casts its own at its next tick, even while the answers it sends (here to the pre-vote that a
// node which hears nobody repeats every second) fill its heartbeat interval. Waiting for a free
// interval, it never voted, and the vote waited for its ballot until the vote timed out.
TEST_F(FollowerTest, AVoterDrawnIntoALeaderVoteCastsItsBallotAtItsNextTick) {
  // Another voter's ballot puts the node into a leader vote without any reply of its own.
  EXPECT_TRUE(deliver(from(n3, Rpc::LeaderVote{Term{2}, n3}), 100'500).rpcs.empty());
  ASSERT_NE(state.cluster().leader().get_if<leader::LeaderVoting>(), nullptr);
  EXPECT_EQ(deliver(from(n1, Rpc::PreVote{Term{2}}), 100'600).rpcs,
            (std::vector<Rpc>{Rpc::PreVoteReply{Term{2}, true}}));
  // Its own ballot goes out at the next tick, and the tick at 101.4 s sends nothing more.
  EXPECT_EQ(fixture::tick(state, at(101'000)).rpcs,
            (std::vector<Rpc>{Rpc::LeaderVote{Term{2}, n2}}));
  EXPECT_TRUE(fixture::tick(state, at(101'400)).rpcs.empty()) << "voted once";
}

// With the defaults a leader cut off from the others commits alone, and its followers may have
// applied entries that the next leader does not hold. Such an entry is overwritten like any
// conflicting one, and the node says so.
TEST_F(FollowerTest, AnAppliedEntryThatTheLeaderReplacesIsReported) {
  // All five entries count as applied, so replacing entries 4 and 5 with the term-2 entry
  // overwrites an applied one.
  ASSERT_EQ(state.applied_index(), LogIndex{5});
  core::log::Capture log;
  EXPECT_EQ(append_of_term_2(3, 1).rpcs, std::vector<Rpc>{reply(true, 4, Term{2})});
  EXPECT_EQ(state.logs().last_index(), LogIndex{4});
  std::vector<std::string> errors;
  // Only records at Error level are kept, so the other log lines of the delivery do not matter
  // here.
  for (const auto& record : log.records())
    if (record.level == core::log::Level::Error)
      errors.push_back(record.message);
  EXPECT_EQ(errors, std::vector<std::string>{
                        "applied log#4 differs from the leader's: applied term#1 leader-ready, "
                        "leader's term#2 leader-ready; the leader's entry replaces it, the "
                        "applied change stays"});
}

TEST_F(FollowerTest, TheLeaderAgreesToItsOwnReplacement) {
  // A pre-vote from its own leader makes the follower start an election for the next term and
  // write a line to the announcements.
  EXPECT_EQ(deliver(from(n1, Rpc::PreVote{Term{1}}, n1)).events,
            Events{StateEvent::StartElection{Term{2}}});
  EXPECT_EQ(out.text(), "leader resign! 1 true 1\n");
}

TEST_F(NodeStateTest, AListenerAnswersNoPreVote) {
  NodeState state = member(n2, {1, 3}, {}, n1, seconds(100), out);
  TestPeer(state).set_listener(true);
  // A listener stays silent even at 104 s, when a voter would have agreed after the leader's
  // silence.
  EXPECT_TRUE(receive(state, seconds(104), {from(n3, Rpc::PreVote{Term{1}}, n1)}).rpcs.empty());
}

TEST_F(NodeStateTest, VotesOfListenersAreIgnoredTheirOtherMessagesHandled) {
  NodeState state = member(n2, {1, 2}, {3}, n1, seconds(100), out);
  core::log::Capture log;
  // A listener's ballot is logged at Warn and dropped without changing the term.
  const Output vote = receive(state, seconds(101), {from(n3, Rpc::LeaderVote{Term{2}, n3}, n1)});
  EXPECT_TRUE(vote.rpcs.empty());
  EXPECT_EQ(state.term(), Term{1});
  EXPECT_EQ(log.messages("tarvo::state::node").back(),
            "node@3 is listener: ignore message leader-vote@3");
  EXPECT_EQ(log.records().back().level, core::log::Level::Warn);

  // A listener's other messages are still handled: this reply of term 2 raises the node's term to
  // 2.
  receive(state, seconds(101), {from(n3, Rpc::AppendEntryReply{Term{2}, true, LogIndex{1}}, n1)});
  EXPECT_EQ(state.term(), Term{2});
}

TEST_F(NodeStateTest, MessagesOfUnknownSendersAreIgnoredOncePerGroupAndOwnOnesSilently) {
  NodeState state = member(n2, {1, 2}, {}, n1, seconds(100), out);
  core::log::Capture log;
  // Node 2 is the receiver itself, so its message is dropped silently; node 9's two messages in
  // one batch produce a single log line, and term 5 is never adopted.
  const Output answer =
      receive(state, seconds(101),
              {from(n2, Rpc::PreVote{Term{5}}, n1), from(n9, Rpc::Heartbeat{Term{5}}, n9),
               from(n9, Rpc::PreVote{Term{5}}, n9)});
  EXPECT_TRUE(answer.rpcs.empty());
  EXPECT_EQ(state.term(), Term{1});
  EXPECT_EQ(log.messages("tarvo::state::node"),
            std::vector<std::string>{"node@9 not in cluster: ignore message"});
}

TEST_F(NodeStateTest, MessagesOfAnOlderTermAreLoggedAndNotAnswered) {
  // The last argument starts the node in term 4, above the sender's term 3.
  NodeState state = member(n2, {1, 2, 3}, {}, n1, seconds(100), out, Term{4});
  core::log::Capture log;
  EXPECT_TRUE(receive(state, seconds(101), {from(n3, Rpc::PreVote{Term{3}}, n1)}).rpcs.empty());
  EXPECT_EQ(log.messages("tarvo::state::node"),
            (std::vector<std::string>{
                "from @3 pre-vote [term:3 ci:0 ai:0 leader:@1]",
                "ignoring old term#3 msg: from @3 pre-vote [term:3 ci:0 ai:0 leader:@1]"}));
  // The receipt is logged at Info, and the message is then ignored without reply.
  EXPECT_EQ(log.records().at(0).level, core::log::Level::Info);
}

TEST_F(NodeStateTest, HeartbeatsAreLoggedAtDebugLevel) {
  NodeState state = member(n2, {1, 2}, {}, n1, seconds(100), out);
  core::log::Capture log;
  receive(state, seconds(101), {from(n1, Rpc::Heartbeat{Term{1}}, n1)});
  const auto records = log.records();
  // Exactly two records come out, the receipt and the reply, both at Debug.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "from @1 heartbeat [term:1 ci:0 ai:0 leader:@1]");
  EXPECT_EQ(records[1].message, "sending rpc heartbeat");
  EXPECT_EQ(records[0].level, core::log::Level::Debug);
  EXPECT_EQ(records[1].level, core::log::Level::Debug);
}

TEST_F(NodeStateTest, ANodeElectedByItsOwnVoteQueuesItsHeartbeat) {
  NodeState state = NodeState::new_cluster(config::Config{}, seconds(100), out);
  Queue queue;
  // The node's own ballot for term 1 is the only vote it needs, being the sole voter.
  queue.push_back(Rpc::LeaderVote{Term{1}, n1});
  Events events;
  core::log::Capture log;
  TestPeer(state).process_rpc(seconds(101), queue, events);

  // The heartbeat is appended to the same queue after the vote that elected the node.
  EXPECT_EQ(queue, (Queue{Rpc::LeaderVote{Term{1}, n1}, Rpc::Heartbeat{Term{1}}}));
  EXPECT_EQ(events, (Events{StateEvent::NewLeader{Term{1}, n1}}));
  EXPECT_EQ(log.messages("tarvo::state::node"),
            (std::vector<std::string>{"new leader@1 elected on term#1, we are leader now!",
                                      "sending rpc heartbeat"}));
  EXPECT_EQ(state.cluster().leader().state(),
            leader::LeaderStatus::State{(leader::Leader{.since = seconds(101), .id = n1})});
}

TEST_F(NodeStateTest, AListenerRecordsElectionResultsButSendsNothingForThem) {
  NodeState state = member(n2, {1, 3}, {}, NodeId{}, seconds(100), out);
  TestPeer(state).set_listener(true);
  // A listener with no leader learns one from the heartbeat, emits NewLeader, and still answers
  // the heartbeat.
  const Output answer = receive(state, seconds(101), {from(n1, Rpc::Heartbeat{Term{1}}, n1)});
  EXPECT_EQ(answer.events, (Events{StateEvent::NewLeader{Term{1}, n1}}));
  // It answers its new leader's heartbeat all the same.
  EXPECT_EQ(answer.rpcs, std::vector<Rpc>{Rpc::Heartbeat{Term{1}}});
}

// Node 1 holds entries 1 to 10 and has applied 9; the others applied 5 and 7. Its leader, node
// 2, has confirmed every entry it holds.
class CompactionTest : public NodeStateTest {
 protected:
  // Node 2 is a voter that applied 5, node 3 a listener that applied 7, and node 1 applied 9;
  // confirm(10) makes the leader vouch for every held entry.
  CompactionTest() {
    TestPeer(state).testing_cluster().add_listener(seconds(100), n2, LogIndex{5}).listener = false;
    TestPeer(state).testing_cluster().add_listener(seconds(100), n3, LogIndex{7});
    EXPECT_TRUE(state.set_leader(seconds(100), n2));
    confirm(LogIndex{10});
  }

  // Node 2's AppendEntry of the entry at `index`, which node 1 holds already.
  void confirm(LogIndex index) {
    // The header names node 2 as leader with commit 10 and applied 5; handle_rpc treats the
    // already-held entry as the leader's confirmation up to its index.
    const Node header{.id = n2,
                      .commit_index = LogIndex{10},
                      .applied_index = LogIndex{5},
                      .minimum_index = LogIndex{1},
                      .leader = n2};
    const std::vector<Message> batch{Message{
        header, Rpc::AppendEntry{Term{1}, rpc::AppendEntry::from_log(entry(index.value, 1))}}};
    std::vector<Rpc> outgoing;
    Events events;
    TestPeer(state).handle_rpc(seconds(100), batch, outgoing, events);
  }

  NodeState state =
      NodeState::create(config::Config{}, n1, seconds(100), Term{1}, LogIndex{9}, held(1, 10), out);
};

TEST_F(CompactionTest, KeepsTheEntryBeforeTheOldestAppliedOne) {
  core::log::Capture log;
  // The lowest applied index among the members is node 2's 5, so the entry before it, 4, becomes
  // the minimum and 7 entries remain; the replicate index ends at 4, not the 2 passed in.
  TestPeer(state).compact_logs(LogIndex{2});
  EXPECT_EQ(state.logs().minimum_index(), LogIndex{4});
  EXPECT_EQ(state.logs().size(), 7u);
  EXPECT_EQ(state.logs().get(LogIndex{4})->log.index, LogIndex{4});
  EXPECT_EQ(state.logs().replicate_index(), LogIndex{4});
  EXPECT_EQ(state.nodes().at(n1).node.minimum_index, LogIndex{4});
  EXPECT_EQ(log.messages("tarvo::state::node"),
            std::vector<std::string>{"compact logs. replicate index: 2, minimum log index: 4"});
  EXPECT_EQ(log.records().at(0).level, core::log::Level::Debug);

  // A later call with 8 removes nothing more, because node 2 still applied only 5, but it raises
  // the replicate index to 8.
  TestPeer(state).compact_logs(LogIndex{8});
  EXPECT_EQ(state.logs().minimum_index(), LogIndex{4});
  EXPECT_EQ(state.logs().replicate_index(), LogIndex{8});
}

TEST_F(CompactionTest, RemovesNothingWhileAMemberHasAppliedTooLittle) {
  // Listener 4 applied only 2, so its predecessor, entry 1, stays and nothing is removed, while
  // the replicate index still becomes 3.
  TestPeer(state).testing_cluster().add_listener(seconds(100), n4, LogIndex{2});
  TestPeer(state).compact_logs(LogIndex{3});
  EXPECT_EQ(state.logs().minimum_index(), LogIndex{1});
  EXPECT_EQ(state.logs().size(), 10u);
  EXPECT_EQ(state.logs().replicate_index(), LogIndex{3});
}

// Past what its leader confirmed, a follower's entries may be another leader's, and stay until
// the leader's entries replace them.
TEST_F(NodeStateTest, AFollowerKeepsTheEntriesItsLeaderHasNotConfirmed) {
  NodeState state =
      NodeState::create(config::Config{}, n1, seconds(100), Term{1}, LogIndex{9}, held(1, 10), out);
  TestPeer(state).testing_cluster().add_listener(seconds(100), n2, LogIndex{9}).listener = false;
  ASSERT_TRUE(state.set_leader(seconds(100), n2));
  // No AppendEntry from leader 2 has confirmed any entry yet, so compaction removes nothing even
  // though everyone applied 9.
  TestPeer(state).compact_logs(LogIndex{10});
  EXPECT_EQ(state.logs().minimum_index(), LogIndex{1}) << "nothing confirmed yet";

  const Node header{.id = n2,
                    .commit_index = LogIndex{10},
                    .applied_index = LogIndex{9},
                    .minimum_index = LogIndex{1},
                    .leader = n2};
  std::vector<Rpc> outgoing;
  Events events;
  TestPeer(state).handle_rpc(
      seconds(100),
      std::vector<Message>{
          Message{header, Rpc::AppendEntry{Term{1}, rpc::AppendEntry::from_log(entry(6, 1))}}},
      outgoing, events);
  TestPeer(state).compact_logs(LogIndex{10});
  // Confirmation up to entry 6 caps compaction there, even though node 2 applied 9.
  EXPECT_EQ(state.logs().minimum_index(), LogIndex{6}) << "entries up to 6 confirmed";
}

// A member whose applied entries the leader has not seen it store in its term may have applied
// another leader's: the leader keeps its own entries from there, to replace them.
TEST_F(NodeStateTest, TheLeaderCountsAMembersAppliedEntriesAsFarAsItStoredThemInItsTerm) {
  NodeState state = NodeState::new_cluster(config::Config{}, seconds(100), out);
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(state.push_log(kPayload));
  TestPeer(state).testing_cluster().add_listener(seconds(100), n2, LogIndex{9}).listener = false;
  // Node 1 applies all ten, but node 2 has stored nothing the leader saw in this term, so its
  // applied 9 does not count yet.
  TestPeer(state).advance_applied(10);
  TestPeer(state).compact_logs(LogIndex{10});
  EXPECT_EQ(state.logs().minimum_index(), LogIndex{1}) << "node 2 stored nothing of this term";

  // After node 2 answers success for entry 7, it counts as applied up to 7, and the entry before
  // it, 6, becomes the minimum.
  TestPeer(state).testing_cluster().answered(n2, true, LogIndex{7});
  TestPeer(state).compact_logs(LogIndex{10});
  EXPECT_EQ(state.logs().minimum_index(), LogIndex{6}) << "applied 9, stored 7 of this term";
}

TEST_F(NodeStateTest, AdvanceAppliedMovesTheOwnRecord) {
  NodeState state = NodeState::new_cluster(config::Config{}, seconds(100), out);
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(state.push_log(kPayload));
  core::log::Capture log;
  // Calls add up: 3 then 2 give applied index 5, which is written to the node's own record and
  // logged once per call.
  TestPeer(state).advance_applied(3);
  TestPeer(state).advance_applied(2);
  EXPECT_EQ(state.applied_index(), LogIndex{5});
  EXPECT_EQ(state.nodes().at(n1).node.applied_index, LogIndex{5});
  EXPECT_EQ(log.messages("tarvo::state::node"),
            (std::vector<std::string>{"applied 3 logs. applied index = 3",
                                      "applied 2 logs. applied index = 5"}));
}

}  // namespace
}  // namespace tarvo::state::node
