#include "tarvo/state/cluster.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "tarvo/state/testing/fixture.hpp"

namespace tarvo::state::cluster {
namespace {

using fixture::Announcements;
using fixture::at;
using fixture::from;
using fixture::seconds;
using leader::Leader;
using leader::LeaderStatus;
using rpc::Message;
using rpc::Rpc;

constexpr NodeId n1{1}, n2{2}, n3{3}, n4{4}, n5{5}, n6{6}, n9{9};

// A node table of voters (and listeners) all last seen at 100 s, seen from node 1.
class ClusterStateTest : public ::testing::Test {
 protected:
  Announcements out;
  ClusterState state{config::Config{}, Term{5}, out};

  void add(std::initializer_list<NodeId> voters, std::initializer_list<NodeId> listeners = {}) {
    for (NodeId id : voters)
      state.add_listener(seconds(100), id, LogIndex{}).listener = false;
    for (NodeId id : listeners)
      state.add_listener(seconds(100), id, LogIndex{});
  }
  // `id` stored this leader's entries up to `index` in the current term.
  void ack(NodeId id, LogIndex index) { state.answered(id, true, index); }
  // `id`'s last datagram: its header, and the term of its entry at "ci" after the Rpc.
  void report(NodeId id, LogIndex held, NodeSet missing = {}, NodeSet missing_zeb = {},
              std::optional<Term> last_term = Term{1}) {
    state.node(id)->last_term = last_term;
    Node& node = state.node(id)->node;
    node.commit_index = held;
    node.missing = std::move(missing);
    node.missing_zeb = std::move(missing_zeb);
  }
  std::optional<StateEvent> receive(std::int64_t ms, NodeId sender, Rpc message,
                                    NodeId sender_leader = {}) {
    return state.handle_rpc(at(ms), sender, sender_leader, message);
  }
  template <class F>
  void configure(F change) {
    config::Config config = state.config();
    change(config);
    state.set_config(config);
  }
};

TEST_F(ClusterStateTest, AddListenerInsertsOrTurnsAnEntryIntoAListener) {
  NodeStat& added = state.add_listener(seconds(100), n2, LogIndex{7});
  EXPECT_EQ(added.node, (Node{.id = n2,
                              .commit_index = LogIndex{7},
                              .applied_index = LogIndex{7},
                              .minimum_index = LogIndex{7}}));
  EXPECT_EQ(added.last_seen, seconds(100));
  EXPECT_TRUE(added.listener);

  added.listener = false;
  added.node.commit_index = LogIndex{9};
  NodeStat& again = state.add_listener(seconds(200), n2, LogIndex{1});
  EXPECT_TRUE(again.listener);
  EXPECT_EQ(again.node.commit_index, LogIndex{9});
  EXPECT_EQ(again.last_seen, seconds(100));
}

TEST_F(ClusterStateTest, AMemberIsMissingExactlyOneNodeTimeoutAfterItWasLastSeen) {
  add({n1, n2});
  state.update_missing(n1, at(102'999), {});
  EXPECT_TRUE(state.missing().empty());

  core::log::Capture log;
  state.update_missing(n1, at(103'000), {});
  EXPECT_EQ(state.missing(), NodeSet({n2}));
  EXPECT_EQ(state.missing_voters(), NodeSet({n2}));
  // This node never misses itself.
  EXPECT_EQ(log.messages("tarvo::state::cluster"),
            std::vector<std::string>{"update_missing. timeout elapsed for @2"});
  EXPECT_EQ(log.records().at(0).level, core::log::Level::Warn);

  // The record repeats on every batch while the member stays silent.
  state.update_missing(n1, at(103'500), {});
  EXPECT_EQ(log.messages("tarvo::state::cluster").size(), 2u);
}

TEST_F(ClusterStateTest, ASilentListenerIsMissingButNotAMissingVoter) {
  add({n1}, {n2});
  state.update_missing(n1, seconds(104), {});
  EXPECT_EQ(state.missing(), NodeSet({n2}));
  EXPECT_TRUE(state.missing_voters().empty());
}

TEST_F(ClusterStateTest, AMessageBringsAMemberBackWithTheHeaderOfItsLastMessage) {
  add({n1, n2, n3});
  state.update_missing(n1, seconds(104), {});
  ASSERT_EQ(state.missing(), NodeSet({n2, n3}));

  Message first = from(n2, Rpc::Heartbeat{Term{5}});
  Message last = from(n2, Rpc::PreVote{Term{5}});
  last.node.commit_index = LogIndex{8};
  const std::vector<Message> batch{first, last, from(n9, Rpc::Heartbeat{Term{5}})};
  state.update_missing(n1, seconds(105), batch);

  EXPECT_EQ(state.missing(), NodeSet({n3}));
  EXPECT_EQ(state.missing_voters(), NodeSet({n3}));
  EXPECT_EQ(state.node(n2)->node, last.node);
  EXPECT_EQ(state.node(n2)->last_seen, seconds(105));
  // An unknown sender changes nothing.
  EXPECT_EQ(state.node(n9), nullptr);
}

TEST_F(ClusterStateTest, CommitPointFollowsTheReplicationSettings) {
  add({n1, n2, n3});
  // n1 leads and holds up to 10; the others stored its entries up to 8 and 5.
  ack(n2, LogIndex{8});
  ack(n3, LogIndex{5});
  struct Case {
    std::uint64_t replication_factor;
    bool quorum;
    std::uint64_t commit;
  };
  const Case cases[] = {{0, false, 10}, {1, false, 10}, {2, false, 8}, {3, false, 5},
                        {4, false, 5},  {9, false, 5},  {0, true, 8}};
  for (const Case& c : cases) {
    configure([&](config::Config& config) {
      config.replication_factor = c.replication_factor;
      config.quorum_replication = c.quorum;
    });
    EXPECT_EQ(state.applied_index(n1, LogIndex{10}),
              (AppliedIndex{.commit_point = LogIndex{c.commit}, .replicate_from = LogIndex{6}}))
        << "replication-factor " << c.replication_factor << ", quorum " << c.quorum;
  }
}

TEST_F(ClusterStateTest, ListenersHoldNoVoteInTheCommitPointButSetTheResendStart) {
  add({n1, n2, n3}, {n4});
  ack(n2, LogIndex{8});
  ack(n3, LogIndex{5});
  ack(n4, LogIndex{3});
  EXPECT_EQ(state.applied_index(n1, LogIndex{10}),
            (AppliedIndex{.commit_point = LogIndex{10}, .replicate_from = LogIndex{4}}));
}

TEST_F(ClusterStateTest, QuorumNeedsAMajorityOfOneTwoOrThreeVoters) {
  configure([](config::Config& config) { config.quorum_replication = true; });
  // the leader's last index, then what the others stored -> commit point: R is 1 of 1, 2 of 2,
  // 2 of 3
  const std::pair<std::vector<std::uint64_t>, std::uint64_t> cases[] = {
      {{4}, 4}, {{4, 2}, 2}, {{4, 2, 3}, 3}};
  for (const auto& [held, commit] : cases) {
    ClusterState table{state.config(), Term{}, out};
    std::uint64_t id = 1;
    for (auto index : held) {
      const NodeId member{id++};
      table.add_listener(seconds(1), member, LogIndex{}).listener = false;
      if (member != n1)
        table.answered(member, true, LogIndex{index});
    }
    EXPECT_EQ(table.applied_index(n1, LogIndex{held[0]}).commit_point, LogIndex{commit})
        << held.size() << " voters";
  }
}

TEST_F(ClusterStateTest, CommitPointWithoutVotersIsZero) {
  EXPECT_EQ(state.applied_index(n1, LogIndex{}),
            (AppliedIndex{.commit_point = LogIndex{}, .replicate_from = LogIndex{1}}));
  add({}, {n2});
  report(n2, LogIndex{4});
  EXPECT_EQ(state.applied_index(n1, LogIndex{6}),
            (AppliedIndex{.commit_point = LogIndex{}, .replicate_from = LogIndex{4}}));
}

// A status header tells how far a member holds entries, not whose: an old leader's tail reports
// as high a "ci" as the current leader's entries. Only what a member stored of this leader's
// entries in this term counts, and a member that answered nothing yet is sent the entry at its
// "ci" again, so that its answer shows whether its log agrees.
TEST_F(ClusterStateTest, OnlyThisTermsStoresCountTowardsTheCommitPoint) {
  configure([](config::Config& config) { config.quorum_replication = true; });
  add({n1, n2, n3});
  report(n2, LogIndex{12});
  report(n3, LogIndex{9});
  EXPECT_EQ(state.applied_index(n1, LogIndex{10}),
            (AppliedIndex{.commit_point = LogIndex{}, .replicate_from = LogIndex{9}}));

  ack(n3, LogIndex{7});  // in term 5
  state.set_term(Term{6});
  EXPECT_EQ(state.applied_index(n1, LogIndex{10}).commit_point, LogIndex{})
      << "stored in an earlier term";

  ack(n3, LogIndex{8});
  EXPECT_EQ(state.applied_index(n1, LogIndex{10}),
            (AppliedIndex{.commit_point = LogIndex{8}, .replicate_from = LogIndex{9}}));
  ack(n2, LogIndex{10});
  ack(n3, LogIndex{10});
  EXPECT_EQ(state.applied_index(n1, LogIndex{10}),
            (AppliedIndex{.commit_point = LogIndex{10}, .replicate_from = LogIndex{11}}));
}

// A member refuses an entry whose predecessor it lacks or holds from another term. The resend
// start moves back before the refused index, but never to what the member has applied; a later
// store above the refusal makes it good.
TEST_F(ClusterStateTest, ARefusalMovesTheResendStartBack) {
  add({n1, n2, n3});
  ack(n3, LogIndex{20});
  report(n2, LogIndex{18});
  state.node(n2)->node.applied_index = LogIndex{11};
  struct Case {
    const char* what;
    bool stored;
    std::uint64_t index;
    std::uint64_t replicate_from;
  };
  const Case cases[] = {
      {"nothing answered: its ci", true, 0, 18},
      {"refused 19", false, 19, 12},
      {"refused 15 too", false, 15, 12},
      {"stored 12", true, 12, 13},
      {"a refusal below the store is outrun by it", false, 12, 13},
      {"refused 17", false, 17, 13},
      {"stored 20", true, 20, 21},
  };
  for (const Case& c : cases) {
    if (c.index > 0)
      state.answered(n2, c.stored, LogIndex{c.index});
    EXPECT_EQ(state.applied_index(n1, LogIndex{20}).replicate_from, LogIndex{c.replicate_from})
        << c.what;
  }
}

TEST_F(ClusterStateTest, RemoveCandidateNeedsMoreMembersThanTheMinimum) {
  configure([](config::Config& config) { config.autoremove_enabled = true; });
  add({n1, n2, n3, n4, n5});
  for (NodeId id : {n1, n2, n3, n4})
    report(id, LogIndex{}, {n5});
  EXPECT_EQ(state.remove_candidate(), std::nullopt);  // 5 members, minimum 5

  add({n6});
  EXPECT_EQ(state.remove_candidate(), n5);

  configure([](config::Config& config) { config.autoremove_enabled = false; });
  EXPECT_EQ(state.remove_candidate(), std::nullopt);
}

TEST_F(ClusterStateTest, RemoveCandidateNeedsReportsFromHalfOfTheTable) {
  configure([](config::Config& config) { config.autoremove_enabled = true; });
  add({n1, n2, n3, n4, n5, n6});
  // Missing and failed at once counts as one report; unknown ids are not counted.
  report(n1, LogIndex{}, {n6, n9}, {n6});
  report(n2, LogIndex{}, {}, {n6});
  EXPECT_EQ(state.remove_candidate(), std::nullopt);  // 2 reports, 3 needed

  report(n3, LogIndex{}, {n6});
  EXPECT_EQ(state.remove_candidate(), n6);

  // Equal counts: the last in ascending id order.
  report(n4, LogIndex{}, {n5});
  report(n5, LogIndex{}, {n5});
  report(n6, LogIndex{}, {n5});
  EXPECT_EQ(state.remove_candidate(), n6);
  report(n3, LogIndex{}, {n5});
  EXPECT_EQ(state.remove_candidate(), n5);
}

TEST_F(ClusterStateTest, LeaderCandidateHoldsTheMostEntriesThenHasTheHighestId) {
  add({n1, n2, n3}, {n4});
  report(n1, LogIndex{7});
  report(n2, LogIndex{9});
  report(n3, LogIndex{9});
  report(n4, LogIndex{20});  // a listener is no candidate
  EXPECT_EQ(state.leader_candidate(n1, Term{1}, LogIndex{7}), n3);
}

TEST_F(ClusterStateTest, LeaderCandidateSkipsWhomThisNodeOrTheTableMisses) {
  add({n1, n2, n3, n4});
  report(n1, LogIndex{1});
  report(n2, LogIndex{2});
  report(n3, LogIndex{3});
  report(n4, LogIndex{4});
  state.set_missing_zeb({n4});
  EXPECT_EQ(state.leader_candidate(n1, Term{1}, LogIndex{1}), n3);

  // n3 is reported by n1 and n2 and reports n4 itself: 3 of 4 suspect it.
  report(n1, LogIndex{1}, {n3});
  report(n2, LogIndex{2}, {}, {n3});
  report(n3, LogIndex{3}, {n4});
  EXPECT_EQ(state.leader_candidate(n1, Term{1}, LogIndex{1}), n2);

  // Own missing voters are no candidates.
  state.set_missing_zeb({});
  state.update_missing(n1, seconds(103), {});
  core::log::Capture log;
  EXPECT_EQ(state.leader_candidate(n1, Term{1}, LogIndex{1}), n1);
  EXPECT_TRUE(log.messages("tarvo::state::cluster").empty());
}

// One whose own health check reports its own database failed would resign as soon as it was
// elected; a single such report is too few for the count of suspects.
TEST_F(ClusterStateTest, LeaderCandidateSkipsANodeThatReportsItsOwnDatabaseFailed) {
  add({n1, n2, n3});
  report(n1, LogIndex{1});
  report(n2, LogIndex{1});
  report(n3, LogIndex{1}, {}, {n3});
  EXPECT_EQ(state.leader_candidate(n1, Term{1}, LogIndex{1}), n2);
  report(n3, LogIndex{1}, {}, {n2});
  EXPECT_EQ(state.leader_candidate(n1, Term{1}, LogIndex{1}), n3);
}

// One that misses so many voters that it would resign at once: a node cut off from what the
// others send while they still hear it, whose log is often the longest.
TEST_F(ClusterStateTest, LeaderCandidateSkipsANodeThatMissesMostVoters) {
  struct Case {
    const char* what;
    NodeSet n5_misses;
    NodeId candidate;
  };
  const Case cases[] = {
      {"hears every voter", {}, n5},
      {"misses two of five voters, as many as a leader keeps going with", {n1, n2}, n5},
      {"misses three of five voters", {n1, n2, n3}, n4},
      {"listeners do not count", {n6, n1, n2}, n5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    add({n1, n2, n3, n4, n5}, {n6});
    for (NodeId id : {n1, n2, n3, n4})
      report(id, LogIndex{1});
    report(n5, LogIndex{2}, c.n5_misses);
    EXPECT_EQ(state.leader_candidate(n1, Term{1}, LogIndex{1}), c.candidate);
  }
}

// A voter that has not applied a joined member's ZebReady yet still counts it a listener: it
// ignores the member's ballots and names another candidate. A ballot for the member would split
// the vote, term after term; the voter catches up only once a leader is elected.
TEST_F(ClusterStateTest, LeaderCandidateSkipsAVoterThatALiveVoterStillCountsAListener) {
  struct Case {
    const char* what;
    std::uint64_t n2_applied;
    bool n2_missing;
    NodeId candidate;
  };
  const Case cases[] = {
      {"every voter applied the ZebReady", 8, false, n4},
      {"a voter has not applied it", 7, false, n3},
      {"only a missing voter has not applied it", 7, true, n4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    add({n1, n2, n3, n4});
    state.node(n4)->voter_since = LogIndex{8};
    for (NodeId id : {n1, n2, n3, n4}) {
      report(id, LogIndex{9});
      state.node(id)->node.applied_index = LogIndex{9};
      state.node(id)->last_seen = seconds(103);
    }
    state.node(n2)->node.applied_index = LogIndex{c.n2_applied};
    if (c.n2_missing)
      state.node(n2)->last_seen = seconds(100);
    state.update_missing(n1, seconds(103), {});
    EXPECT_EQ(state.leader_candidate(n1, Term{1}, LogIndex{9}), c.candidate);
  }
}

// A voter never names a candidate whose log is behind its own: one that lacks an entry the
// voter holds may lack a committed one. Logs compare by the term of the entry at "ci" first,
// then by "ci"; a member whose datagrams do not carry that term counts as behind.
TEST_F(ClusterStateTest, LeaderCandidateIsAtLeastAsUpToDateAsThisNode) {
  struct Case {
    const char* what;
    std::optional<Term> n2_term;
    std::uint64_t n2_held;
    std::optional<Term> n3_term;
    std::uint64_t n3_held;
    NodeId expected;
  };
  // n1 holds up to 10, that entry of term 3.
  const Case cases[] = {
      {"the most entries", Term{3}, 12, Term{3}, 11, n2},
      {"a later last term beats more entries", Term{3}, 12, Term{4}, 8, n3},
      {"more entries of an older term are behind", Term{2}, 20, Term{2}, 30, n1},
      {"equal to this node: the higher id", Term{3}, 10, Term{3}, 9, n2},
      {"no term after the Rpc", std::nullopt, 20, Term{3}, 9, n1},
  };
  add({n1, n2, n3});
  for (const Case& c : cases) {
    report(n1, LogIndex{10}, {}, {}, Term{3});
    report(n2, LogIndex{c.n2_held}, {}, {}, c.n2_term);
    report(n3, LogIndex{c.n3_held}, {}, {}, c.n3_term);
    EXPECT_EQ(state.leader_candidate(n1, Term{3}, LogIndex{10}), c.expected) << c.what;
  }
}

TEST_F(ClusterStateTest, ACandidateThatNamesMoreNodesThanTheTableHoldsIsNotKept) {
  add({n1, n2});
  report(n1, LogIndex{1});
  report(n2, LogIndex{5}, {NodeId{11}, NodeId{12}, NodeId{13}});
  EXPECT_EQ(state.leader_candidate(n1, Term{1}, LogIndex{1}), n1);
}

TEST_F(ClusterStateTest, WithoutCandidatesThisNodeVotesForItself) {
  add({n1, n2});
  state.set_missing_zeb({n1, n2});
  core::log::Capture log;
  EXPECT_EQ(state.leader_candidate(n1, Term{}, LogIndex{}), n1);
  EXPECT_EQ(log.messages("tarvo::state::cluster"),
            std::vector<std::string>{"there is no leader candidate! voting for myself"});
}

TEST_F(ClusterStateTest, AnOlderTermChangesNothingNotEvenTheLeadersLastContact) {
  add({n1, n2, n3});
  state.leader().elect(seconds(100), n2);
  const LeaderStatus before = state.leader();
  EXPECT_EQ(receive(101'000, n2, Rpc::Heartbeat{Term{4}}, n2), std::nullopt);
  EXPECT_EQ(receive(101'000, n3, Rpc::PreVote{Term{4}}), std::nullopt);
  EXPECT_EQ(state.term(), Term{5});
  EXPECT_EQ(state.leader().last_contact(), seconds(100));
  EXPECT_TRUE(state.leader() == before);
}

TEST_F(ClusterStateTest, AGreaterTermIsTakenAndItsHeaderLeaderAdopted) {
  add({n1, n2, n3});
  state.leader().elect(seconds(100), n2);
  core::log::Capture log;
  EXPECT_EQ(receive(101'000, n3, Rpc::Heartbeat{Term{7}}, n3),
            StateEvent(StateEvent::NewLeader{.term = Term{7}, .leader = n3}));
  EXPECT_EQ(state.term(), Term{7});
  EXPECT_EQ(state.leader().state(), LeaderStatus::State{(Leader{.since = at(101'000), .id = n3})});
  EXPECT_EQ(log.messages("tarvo::state::cluster"),
            (std::vector<std::string>{"received greater term#7", "received leader@3"}));

  // The same term naming another leader changes nothing but refreshes nobody's contact.
  EXPECT_EQ(receive(102'000, n2, Rpc::Heartbeat{Term{7}}, n2), std::nullopt);
  EXPECT_EQ(state.leader().leader_id(), n3);
  EXPECT_EQ(state.leader().last_contact(), at(101'000));
}

TEST_F(ClusterStateTest, ANodeWithoutLeaderAdoptsTheOneAHeaderNames) {
  add({n1, n2, n3});
  state.leader().start_leader_voting(seconds(100));
  EXPECT_EQ(receive(101'000, n3, Rpc::Heartbeat{Term{5}}, n2),
            StateEvent(StateEvent::NewLeader{.term = Term{5}, .leader = n2}));
  EXPECT_EQ(state.leader().state(), LeaderStatus::State{(Leader{.since = at(101'000), .id = n2})});
}

TEST_F(ClusterStateTest, MessagesFromTheLeaderRefreshItsLastContact) {
  add({n1, n2, n3});
  state.leader().elect(seconds(100), n2);
  EXPECT_EQ(receive(101'000, n2, Rpc::AppendEntryReply{Term{5}, true, LogIndex{3}}, n2),
            std::nullopt);
  EXPECT_EQ(state.leader().last_contact(), at(101'000));

  state.leader().pre_voting(at(102'000), false);
  receive(103'000, n2, Rpc::Heartbeat{Term{5}}, n2);
  EXPECT_EQ(state.leader().last_contact(), at(103'000));
  EXPECT_NE(state.leader().get_if<leader::PreVoting>(), nullptr);

  // The previous leader in a newer term is the leader again.
  receive(104'000, n2, Rpc::Heartbeat{Term{6}}, n2);
  EXPECT_EQ(state.leader().state(), LeaderStatus::State{(Leader{.since = at(104'000), .id = n2})});
}

TEST_F(ClusterStateTest, APreVoteMajorityRaisesTheTermAndStartsTheElection) {
  add({n1, n2, n3});
  EXPECT_EQ(receive(100'000, n2, Rpc::PreVote{Term{5}}), std::nullopt);
  EXPECT_EQ(receive(100'000, n3, Rpc::PreVoteReply{Term{5}, false}), std::nullopt);
  EXPECT_EQ(receive(100'000, n3, Rpc::PreVoteReply{Term{5}, true}),
            StateEvent(StateEvent::StartElection{Term{6}}));
  EXPECT_EQ(state.term(), Term{6});
  EXPECT_NE(state.leader().get_if<leader::LeaderVoting>(), nullptr);
  EXPECT_EQ(out.text(), "leader resign! 3 true 0\n");
}

// Agreement from a voter that misses most of the others cannot tell a silent leader from its
// own deafness, and does not count; the leader's own agreement, its resignation, does.
TEST_F(ClusterStateTest, APreVoteFromAVoterThatMissesMostVotersIsNotCounted) {
  struct Case {
    const char* what;
    NodeSet n3_misses;
    Rpc message;
    NodeId sender_leads;  // the leader this node knows, 0 for none
    bool election;
    bool own = false;  // the message is this node's own
  };
  const Case cases[] = {
      {"misses the leader only", {n2}, Rpc::PreVote{Term{5}}, n2, true},
      {"misses both others", {n1, n2}, Rpc::PreVote{Term{5}}, n2, false},
      {"answers yes while missing both", {n1, n2}, Rpc::PreVoteReply{Term{5}, true}, n2, false},
      {"the leader that misses both resigns", {n1, n2}, Rpc::PreVote{Term{5}}, n3, true},
      // Not counted, it would be added again by the next tick and sent again, every tick.
      {"this node's own agreement counts", {n1, n2}, Rpc::PreVote{Term{5}}, n2, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    state = ClusterState{config::Config{}, Term{5}, out};
    add({n1, n2, n3});
    state.leader().elect(seconds(100), c.sender_leads);
    report(n3, LogIndex{1}, c.n3_misses);
    // This node agrees already.
    ASSERT_EQ(state.leader().ensure_pre_voted(seconds(100), 3, n1).majority, false);
    const auto event = state.handle_rpc(at(100'000), n3, NodeId{}, c.message, c.own);
    EXPECT_EQ(event == StateEvent(StateEvent::StartElection{Term{6}}), c.election);
  }
}

TEST_F(ClusterStateTest, LeaderVotesElectTheCandidateOfAMajority) {
  add({n1, n2, n3});
  state.leader().start_leader_voting(seconds(100));
  EXPECT_EQ(receive(100'000, n1, Rpc::LeaderVote{Term{5}, n3}), std::nullopt);
  EXPECT_EQ(receive(100'000, n2, Rpc::LeaderVote{Term{5}, n2}), std::nullopt);
  EXPECT_EQ(receive(100'500, n3, Rpc::LeaderVote{Term{5}, n3}),
            StateEvent(StateEvent::NewLeader{.term = Term{5}, .leader = n3}));
  EXPECT_EQ(state.leader().state(), LeaderStatus::State{(Leader{.since = at(100'500), .id = n3})});
}

TEST_F(ClusterStateTest, ALeaderVoteOfTheSameTermOutsideALeaderVoteIsNotCounted) {
  add({n1});
  state.leader().elect(seconds(100), n1);
  EXPECT_EQ(receive(100'000, n1, Rpc::LeaderVote{Term{5}, n1}), std::nullopt);
  EXPECT_EQ(state.leader().state(), LeaderStatus::State{(Leader{.since = at(100'000), .id = n1})});
}

TEST_F(ClusterStateTest, ANodeInAnElectionJoinsTheLeaderVoteOfANewerTerm) {
  add({n1, n2, n3});
  state.leader().pre_voting(seconds(100), false);
  EXPECT_EQ(receive(100'000, n2, Rpc::LeaderVote{Term{6}, n2}),
            StateEvent(StateEvent::StartElection{Term{6}}));
  const auto* tally = state.leader().get_if<leader::LeaderVoting>();
  ASSERT_NE(tally, nullptr);
  EXPECT_EQ(tally->ballots.at(n2), n2);

  // From a leader vote that has not ended: the vote of term 7 starts afresh and is joined too.
  EXPECT_EQ(receive(101'000, n3, Rpc::LeaderVote{Term{7}, n3}),
            StateEvent(StateEvent::StartElection{Term{7}}));
  EXPECT_EQ(
      *state.leader().get_if<leader::LeaderVoting>(),
      (leader::LeaderVoting{.counts = {{n3, 1}}, .ballots = {{n3, n3}}, .started = at(101'000)}));

  // A node that follows a leader takes part only in the tally.
  state.leader().elect(seconds(102), n1);
  EXPECT_EQ(receive(102'000, n3, Rpc::LeaderVote{Term{8}, n3}, n1), std::nullopt);
  EXPECT_NE(state.leader().get_if<leader::LeaderVoting>(), nullptr);
}

// A voter that asks for a pre-vote in the term of this node's leader vote is not in that vote:
// its ballot is not waited for. One of an older term tells nothing of this vote.
TEST_F(ClusterStateTest, APreVoteOfTheLeaderVotesTermMarksItsSenderAsLeft) {
  add({n1, n2, n3});
  state.leader().start_leader_voting(seconds(100));
  receive(100'000, n1, Rpc::LeaderVote{Term{5}, n1});
  receive(100'100, n2, Rpc::PreVote{Term{4}});
  EXPECT_TRUE(state.leader().get_if<leader::LeaderVoting>()->left.empty());
  receive(100'200, n3, Rpc::PreVote{Term{5}});
  const auto* tally = state.leader().get_if<leader::LeaderVoting>();
  ASSERT_NE(tally, nullptr);
  EXPECT_EQ(tally->left, NodeSet{n3});
  // n1 for itself, n2 may still vote for it, n3 will not vote: still decidable.
  EXPECT_FALSE(tally->undecidable(3, {}));
  receive(100'300, n2, Rpc::LeaderVote{Term{5}, n2});
  EXPECT_TRUE(state.leader().get_if<leader::LeaderVoting>()->undecidable(3, {}));
}

TEST_F(ClusterStateTest, ANewerTermWhoseHeaderNamesNoLeaderEndsTheOlderTermsLeader) {
  add({n1, n2, n3, n4});
  // The leader of term 5 is n2, or this node itself: both stop being leader.
  for (NodeId known : {n2, n1}) {
    for (const Rpc& message :
         {Rpc(Rpc::Heartbeat{Term{6}}), Rpc(Rpc::AppendEntryReply{Term{6}, true, LogIndex{1}})}) {
      ClusterState node{config::Config{}, Term{5}, out};
      for (NodeId id : {n1, n2, n3, n4})
        node.add_listener(seconds(100), id, LogIndex{}).listener = false;
      node.leader().elect(seconds(100), known);

      EXPECT_EQ(node.handle_rpc(at(101'000), n3, NodeId{}, message), std::nullopt);
      EXPECT_EQ(node.term(), Term{6});
      EXPECT_EQ(node.leader().state(), LeaderStatus::State{leader::NoLeader{}})
          << fmt::format("{} with leader @{}", message, known);

      // So the leader of term 6, which a header of term 6 names, is followed.
      EXPECT_EQ(node.handle_rpc(at(101'500), n3, n4, Rpc::Heartbeat{Term{6}}),
                StateEvent(StateEvent::NewLeader{.term = Term{6}, .leader = n4}));
    }
  }

  // Within the term, a header that names no leader changes nothing.
  state.leader().elect(seconds(100), n2);
  EXPECT_EQ(receive(101'000, n3, Rpc::Heartbeat{Term{5}}), std::nullopt);
  EXPECT_EQ(state.leader().leader_id(), n2);

  // The old leader itself, in a newer term that it does not lead, is not taken for its leader.
  EXPECT_EQ(receive(102'000, n2, Rpc::Heartbeat{Term{6}}), std::nullopt);
  EXPECT_EQ(state.leader().state(), LeaderStatus::State{leader::NoLeader{}});
}

TEST_F(ClusterStateTest, TheTermNeverDecreases) {
  state.set_term(Term{9});
  state.set_term(Term{3});
  EXPECT_EQ(state.term(), Term{9});
}

TEST(TakeSenderGroupTest, SplitsTheBatchBySender) {
  const std::vector<Message> batch{from(n1, Rpc::Heartbeat{Term{1}}),
                                   from(n1, Rpc::PreVote{Term{1}}),
                                   from(n3, Rpc::Heartbeat{Term{1}})};
  std::span<const Message> rest = batch;
  EXPECT_EQ(take_sender_group(rest).size(), 2u);
  const auto last = take_sender_group(rest);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last.front().node.id, n3);
  EXPECT_TRUE(rest.empty());
}

}  // namespace
}  // namespace tarvo::state::cluster
