/*
 * Tests of the leader-election state: how a PreVoting round and a LeaderVoting tally count
 * agreements and ballots, and how LeaderStatus moves between NoLeader, Leader, PreVoting and
 * LeaderVoting. Each LeaderStatus writes its announcements to an Announcements object whose text
 * the tests compare. Every TEST_F starts from a fresh fixture, so no state carries over between
 * tests. Some tests build further LeaderStatus objects that write to the same `out`.
 */
#include "tarvo/state/leader.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "tarvo/state/testing/fixture.hpp"

namespace tarvo::state::leader {
namespace {

using fixture::Announcements;
using fixture::seconds;

// Node ids 1 to 5, used both as voters and as candidates.
constexpr NodeId n1{1}, n2{2}, n3{3}, n4{4}, n5{5};

// Each case expects the majority to be voters / 2 + 1 agreements. For example, 4 voters need 3 and
// 2 voters need 2, so a tie is never enough.
TEST(PreVotingTest, MajorityIsMoreThanHalfOfTheVoters) {
  // voters -> the number of agreeing ids that first completes the majority
  const std::pair<std::size_t, std::size_t> cases[] = {{1, 1}, {2, 2}, {3, 2}, {4, 3}, {5, 3}};
  // Each case uses a fresh round, so agreements from earlier cases never count.
  for (auto [voters, needed] : cases) {
    PreVoting round{.votes = {}, .started = seconds(10), .previous = std::nullopt};
    // Ids 1 to needed - 1 agree without completing the majority. The vote from id `needed` is the
    // first to return true.
    for (std::uint64_t id = 1; id < needed; ++id)
      EXPECT_FALSE(round.vote(voters, NodeId{id}, true)) << voters << " voters, " << id;
    EXPECT_TRUE(round.vote(voters, NodeId{needed}, true)) << voters << " voters";
  }
}

// Votes are kept as a set of agreeing ids, so the same id agreeing twice still counts as one of
// the 3 voters.
TEST(PreVotingTest, RepeatedAgreementCountsOnceAndRefusalTakesItBack) {
  PreVoting round{.votes = {}, .started = seconds(10), .previous = std::nullopt};
  EXPECT_FALSE(round.vote(3, n1, true));
  EXPECT_FALSE(round.vote(3, n1, true));
  EXPECT_EQ(round.votes, NodeSet({n1}));

  // A refusal from an id that had agreed removes it from the set, and vote returns false.
  EXPECT_FALSE(round.vote(3, n1, false));
  EXPECT_TRUE(round.votes.empty());
  EXPECT_FALSE(round.vote(3, n2, true));
  // n2 and n3 are 2 agreements of 3 voters, which is a majority. n1's earlier agreement no longer
  // counts after its refusal.
  EXPECT_TRUE(round.vote(3, n3, true));
}

// This uses the same majority table as PreVoting, but counts ballots for one candidate, n5. The
// winning vote reports that candidate in its Outcome.
TEST(LeaderVotingTest, CandidateWinsWithMoreThanHalfOfTheVoters) {
  const std::pair<std::size_t, std::size_t> cases[] = {{1, 1}, {2, 2}, {3, 2}, {4, 3}, {5, 3}};
  for (auto [voters, needed] : cases) {
    LeaderVoting vote{.counts = {}, .ballots = {}, .started = seconds(10)};
    for (std::uint64_t voter = 1; voter < needed; ++voter)
      EXPECT_FALSE(vote.vote(voters, NodeId{voter}, n5).won) << voters << " voters";
    EXPECT_EQ(vote.vote(voters, NodeId{needed}, n5),
              (LeaderVoting::Outcome{.won = true, .candidate = n5}))
        << voters << " voters";
  }
}

// A vote that no candidate can win any more, even with every ballot not yet heard from a voter
// that is not silent and has not left the vote, is split.
TEST(LeaderVotingTest, AVoteIsUndecidableOnceNoCandidateCanReachAMajority) {
  // `left` defaults to empty, so only the cases that list it as their fifth element have voters
  // that left the vote.
  struct Case {
    const char* what;
    std::vector<std::pair<NodeId, NodeId>> ballots;  // voter, candidate
    NodeSet silent;
    bool undecidable;
    NodeSet left{};
  };
  // Majority of 5 is 3. Here is how the "1, 1 and 1 of 5, two unheard" case works: each candidate
  // has 1 ballot, and n4 and n5 could still bring one candidate to 3, so the vote is not
  // undecidable. When both are silent, the best case is 1, so it is undecidable. In the case where
  // n5 is both silent and left, n3 and n4 could still bring a candidate to 3, so the result is
  // false. Because "two of three unheard left" expects true, the majority must stay 3 of 5 even
  // after voters leave.
  const Case cases[] = {
      {"nothing heard", {}, {}, false},
      {"2 and 1 of 5, two unheard", {{n1, n4}, {n2, n4}, {n3, n5}}, {}, false},
      {"2, 2 and 1 of 5", {{n1, n4}, {n2, n4}, {n3, n5}, {n4, n5}, {n5, n1}}, {}, true},
      {"1 and 1 of 5, three unheard", {{n1, n4}, {n2, n5}}, {}, false},
      {"1, 1 and 1 of 5, two unheard", {{n1, n4}, {n2, n5}, {n3, n1}}, {}, false},
      {"1, 1, 1 and 1 of 5, one unheard", {{n1, n4}, {n2, n5}, {n3, n1}, {n4, n2}}, {}, true},
      {"1, 1 and 1 of 5, the two unheard silent", {{n1, n4}, {n2, n5}, {n3, n1}}, {n4, n5},
       true},
      {"1 and 1 of 5, one of three unheard silent", {{n1, n4}, {n2, n5}}, {n5}, false},
      {"1 and 1 of 5, two of three unheard silent", {{n1, n4}, {n2, n5}}, {n4, n5}, true},
      {"2 and 1 of 5, a silent voter's ballot counts", {{n1, n4}, {n2, n4}, {n3, n5}}, {n1, n2},
       false},
      {"1 and 1 of 5, two of three unheard left", {{n1, n4}, {n2, n5}}, {}, true, {n4, n5}},
      {"1 and 1 of 5, one unheard silent and one left", {{n1, n4}, {n2, n5}}, {n4}, true, {n5}},
      {"1 and 1 of 5, one unheard both silent and left", {{n1, n4}, {n2, n5}}, {n5}, false, {n5}},
      {"2 and 1 of 5, the ballot of a voter that left counts", {{n1, n4}, {n2, n4}, {n3, n5}},
       {}, false, {n1, n2}},
  };
  // Each case votes into a fresh LeaderVoting that has its own `left` set. The outcomes of the
  // individual votes are ignored, and only undecidable() is checked.
  for (const Case& c : cases) {
    LeaderVoting vote{.counts = {}, .ballots = {}, .started = seconds(10), .left = c.left};
    for (const auto& [voter, candidate] : c.ballots)
      vote.vote(5, voter, candidate);
    EXPECT_EQ(vote.undecidable(5, c.silent), c.undecidable) << c.what;
  }
}

// Trace: n2 moves from n4 to n5, leaving each candidate with 1 ballot. n3 brings n5 to 2. Then n1
// moves from n4, bringing n5 to 3 of 5 so it wins, and n4 drops to 0.
TEST(LeaderVotingTest, AMovedVoteLeavesTheFormerCandidate) {
  LeaderVoting vote{.counts = {}, .ballots = {}, .started = seconds(10)};
  vote.vote(5, n1, n4);
  vote.vote(5, n2, n4);
  vote.vote(5, n2, n5);
  EXPECT_EQ(vote.counts.at(n4), 1u);
  EXPECT_EQ(vote.counts.at(n5), 1u);
  EXPECT_EQ(vote.ballots.at(n2), n5);

  // Voting again for the same candidate changes nothing, so a repeated datagram cannot win.
  vote.vote(5, n2, n5);
  // n2 already voted for n5, so a repeat of that vote changes neither count nor ballot.
  EXPECT_FALSE(vote.vote(5, n2, n5).won);
  EXPECT_EQ(vote.counts.at(n5), 1u);
  vote.vote(5, n3, n5);
  EXPECT_TRUE(vote.vote(5, n1, n5).won);
  // counts keeps n4's entry at 0 rather than removing it, so at() does not throw.
  EXPECT_EQ(vote.counts.at(n4), 0u);
}

// `out` is declared before `status`, so it is constructed first. status is built with a reference
// to it.
class LeaderStatusTest : public ::testing::Test {
 protected:
  Announcements out;
  LeaderStatus status{out};
};

// leader_id is NodeId{} with no leader. During a pre-vote round, it is the previous leader and
// last_contact is the time last heard from that leader.
TEST_F(LeaderStatusTest, LeaderIdIsTheLeaderOrThePreviousLeaderOfAPreVoteRound) {
  EXPECT_EQ(status.leader_id(), NodeId{});
  EXPECT_EQ(status.last_contact(), std::nullopt);

  status.elect(seconds(10), n3);
  EXPECT_EQ(status.leader_id(), n3);
  EXPECT_EQ(status.last_contact(), seconds(10));

  // With false, the round keeps n3 as the previous leader. Its last contact stays 10 until
  // heard_from_leader moves it to 13.
  status.pre_voting(seconds(12), false);
  EXPECT_EQ(status.leader_id(), n3);
  EXPECT_EQ(status.last_contact(), seconds(10));
  status.heard_from_leader(seconds(13));
  EXPECT_EQ(status.last_contact(), seconds(13));

  // With true, no previous leader is kept: leader_id is zero and last_contact is nullopt.
  status.pre_voting(seconds(14), true);
  EXPECT_EQ(status.leader_id(), NodeId{});
  EXPECT_EQ(status.last_contact(), std::nullopt);
}

// An id of zero is refused: the state stays NoLeader and one error is logged under the leader
// target.
TEST_F(LeaderStatusTest, SetLeaderRefusesIdZero) {
  core::log::Capture log;
  status.set_leader(seconds(10), NodeId{}, true);
  EXPECT_EQ(status.state(), LeaderStatus::State{NoLeader{}});
  EXPECT_EQ(log.messages("tarvo::state::leader"),
            std::vector<std::string>{"LeaderStatus::set_leader: seting 0 leader id"});
  EXPECT_EQ(log.records().at(0).level, core::log::Level::Error);
}

// Here pre_vote starts the round from NoLeader and records n2's agreement among 3 voters.
TEST_F(LeaderStatusTest, SetLeaderDuringAPreVoteRoundOfTheSameTermOnlyRecordsThePrevious) {
  status.pre_voting(seconds(10), false);
  status.pre_vote(seconds(10), 3, n2, true, false);

  // With false, the round and its votes stay. n4 is only recorded as the previous leader, last
  // heard at 11.
  status.set_leader(seconds(11), n4, false);
  const auto* round = status.get_if<PreVoting>();
  ASSERT_NE(round, nullptr);
  EXPECT_EQ(round->votes, NodeSet({n2}));
  EXPECT_EQ(round->previous, (PreviousLeader{.last_heard = seconds(11), .id = n4}));

  // With true, the round is replaced by Leader n5 since 12.
  status.set_leader(seconds(12), n5, true);
  EXPECT_EQ(status.state(), LeaderStatus::State{(Leader{.since = seconds(12), .id = n5})});
}

// A round started from Leader takes it as previous, with last_heard at the election time 10, not
// the start time 15.
TEST_F(LeaderStatusTest, PreVotingStartsFromLeaderWithItAsPreviousAndNotDuringALeaderVote) {
  status.elect(seconds(10), n3);
  PreVoting* round = status.pre_voting(seconds(15), false);
  ASSERT_NE(round, nullptr);
  EXPECT_EQ(*round, (PreVoting{.votes = {},
                               .started = seconds(15),
                               .previous = PreviousLeader{.last_heard = seconds(10), .id = n3}}));
  // The running round is kept.
  round->vote(5, n1, true);
  // The second call returns the same round, still holding n1's agreement, instead of starting a
  // new one.
  EXPECT_EQ(status.pre_voting(seconds(16), false)->votes, NodeSet({n1}));

  status.start_leader_voting(seconds(17));
  // While a LeaderVoting runs, pre_voting returns nullptr and leaves the vote in place.
  EXPECT_EQ(status.pre_voting(seconds(18), false), nullptr);
  // So answers that arrive during a leader vote of the same term are not counted.
  EXPECT_FALSE(status.pre_vote(seconds(18), 1, n1, true, false));
  EXPECT_NE(status.get_if<LeaderVoting>(), nullptr);
}

// Starting from Leader n1 with 3 voters, n2 alone is not a majority and nothing is announced. n3
// completes 2 of 3.
TEST_F(LeaderStatusTest, PreVoteMajorityTurnsIntoALeaderVoteAndAnnouncesIt) {
  status.elect(seconds(10), n1);
  EXPECT_FALSE(status.pre_vote(seconds(14), 3, n2, true, false));
  EXPECT_EQ(out.text(), "");
  EXPECT_TRUE(status.pre_vote(seconds(14), 3, n3, true, false));
  // The new LeaderVoting starts at the time of the completing agreement, 14, with no counts and no
  // ballots.
  EXPECT_EQ(
      status.state(),
      LeaderStatus::State{(LeaderVoting{.counts = {}, .ballots = {}, .started = seconds(14)})});
  EXPECT_EQ(out.text(), "leader resign! 3 true 1\n");
}

// Agreement from the current or previous leader n4 starts a LeaderVoting even though it is only 1
// of 5 voters.
TEST_F(LeaderStatusTest, TheLeaderAgreeingToBeReplacedStartsALeaderVoteAtOnce) {
  // From Leader, and from a pre-vote round with that leader as previous.
  status.elect(seconds(10), n4);
  EXPECT_TRUE(status.pre_vote(seconds(11), 5, n4, true, false));
  EXPECT_NE(status.get_if<LeaderVoting>(), nullptr);

  // elect brings the state back to Leader n4, so the second path starts from the same leader.
  status.elect(seconds(12), n4);
  status.pre_voting(seconds(13), false);
  EXPECT_TRUE(status.pre_vote(seconds(14), 5, n4, true, false));
  EXPECT_NE(status.get_if<LeaderVoting>(), nullptr);
  // Each path writes one announcement line.
  EXPECT_EQ(out.text(), "leader resign! 4 true 4\nleader resign! 4 true 4\n");
}

// A refusal from leader n4 moves the state from Leader into a PreVoting round with no agreements.
// It does not start a leader vote.
TEST_F(LeaderStatusTest, ARefusalFromTheLeaderIsCountedLikeAnyOther) {
  status.elect(seconds(10), n4);
  EXPECT_FALSE(status.pre_vote(seconds(11), 1, n4, false, false));
  const auto* round = status.get_if<PreVoting>();
  ASSERT_NE(round, nullptr);
  EXPECT_TRUE(round->votes.empty());
}

// n2's agreement belongs to the older round. The true flag restarts the round at 12, keeping only
// n3 and no previous leader.
TEST_F(LeaderStatusTest, ANewerTermRestartsTheRoundWithoutPrevious) {
  status.elect(seconds(10), n1);
  status.pre_vote(seconds(11), 5, n2, true, false);
  EXPECT_FALSE(status.pre_vote(seconds(12), 5, n3, true, true));
  EXPECT_EQ(*status.get_if<PreVoting>(),
            (PreVoting{.votes = {n3}, .started = seconds(12), .previous = std::nullopt}));
}

// ensure_pre_voted starts a round with this node's own agreement. A second call neither starts a
// round nor adds a second agreement.
TEST_F(LeaderStatusTest, EnsurePreVotedCountsTheOwnAgreementOnce) {
  status.elect(seconds(10), n1);
  EXPECT_EQ(status.ensure_pre_voted(seconds(13), 3, n2),
            (LeaderStatus::PreVoteStart{.started = true, .majority = false}));
  EXPECT_EQ(status.get_if<PreVoting>()->previous,
            (PreviousLeader{.last_heard = seconds(10), .id = n1}));
  EXPECT_EQ(status.ensure_pre_voted(seconds(14), 3, n2),
            (LeaderStatus::PreVoteStart{.started = false, .majority = false}));

  // Another voter's agreement already counted: this node's completes the majority.
  LeaderStatus other{out};
  // n3's agreement opens a round in `other`. n2's own agreement then makes 2 of 3.
  other.pre_vote(seconds(13), 3, n3, true, false);
  EXPECT_EQ(other.ensure_pre_voted(seconds(14), 3, n2),
            (LeaderStatus::PreVoteStart{.started = true, .majority = true}));
}

// From a LeaderVoting, ensure_pre_voted replaces the vote with a new round at 40 holding only the
// own agreement.
TEST_F(LeaderStatusTest, EnsurePreVotedDuringALeaderVoteRestartsThePreVoteRound) {
  status.start_leader_voting(seconds(10));
  EXPECT_EQ(status.ensure_pre_voted(seconds(40), 3, n2),
            (LeaderStatus::PreVoteStart{.started = true, .majority = false}));
  EXPECT_EQ(*status.get_if<PreVoting>(),
            (PreVoting{.votes = {n2}, .started = seconds(40), .previous = std::nullopt}));

  // A single voter's own agreement is a majority at once.
  LeaderStatus single{out};
  // With 1 voter, the own agreement is already a majority, so the state goes straight back to
  // LeaderVoting and announces it.
  single.start_leader_voting(seconds(10));
  EXPECT_EQ(single.ensure_pre_voted(seconds(40), 1, n2),
            (LeaderStatus::PreVoteStart{.started = true, .majority = true}));
  EXPECT_NE(single.get_if<LeaderVoting>(), nullptr);
  EXPECT_EQ(out.text(), "leader resign! 2 true 0\n");
}

// forget_older_term leaves NoLeader when the state was Leader. A PreVoting round keeps its votes
// and start but loses its previous leader. A LeaderVoting keeps its start but loses every ballot
// and count.
TEST_F(LeaderStatusTest, ForgettingTheOlderTermDropsItsLeaderAndItsBallots) {
  struct Case {
    const char* name;
    std::function<void(LeaderStatus&)> enter;
    LeaderStatus::State after;
  };
  const Case cases[] = {
      {"leader", [](LeaderStatus& s) { s.elect(seconds(10), n3); }, NoLeader{}},
      {"pre-vote round with a previous leader",
       [](LeaderStatus& s) {
         s.elect(seconds(10), n3);
         // This pre_vote call turns Leader n3 into a round at 11 with n3 as previous and n1
         // agreeing.
         s.pre_vote(seconds(11), 5, n1, true, false);
       },
       PreVoting{.votes = {n1}, .started = seconds(11), .previous = std::nullopt}},
      {"leader vote",  // keeps its deadline
       [](LeaderStatus& s) {
         s.start_leader_voting(seconds(12));
         // Two ballots for n3 are cast so that the expected empty counts and ballots show they
         // were dropped.
         s.leader_voting()->vote(5, n1, n3);
         s.leader_voting()->vote(5, n2, n3);
       },
       LeaderVoting{.counts = {}, .ballots = {}, .started = seconds(12)}},
      {"no leader", [](LeaderStatus&) {}, NoLeader{}},
  };
  for (const Case& c : cases) {
    // Each case uses a fresh status, so one case's state cannot leak into the next.
    LeaderStatus forgetting{out};
    c.enter(forgetting);
    forgetting.forget_older_term();
    EXPECT_EQ(forgetting.state(), c.after) << c.name;
    EXPECT_EQ(forgetting.leader_id(), NodeId{}) << c.name;
  }
}

// Abandoning a round restores its previous leader with the original `since` of 10, not the round's
// start. A round without a previous leader falls back to NoLeader.
TEST_F(LeaderStatusTest, AbandonedPreVoteRoundFallsBackToItsPreviousLeader) {
  status.elect(seconds(10), n3);
  status.pre_voting(seconds(14), false);
  status.abandon_pre_voting();
  EXPECT_EQ(status.state(), LeaderStatus::State{(Leader{.since = seconds(10), .id = n3})});

  status.pre_voting(seconds(20), true);
  status.abandon_pre_voting();
  EXPECT_EQ(status.state(), LeaderStatus::State{NoLeader{}});
}

}  // namespace
}  // namespace tarvo::state::leader
