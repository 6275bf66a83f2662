// Deterministic multi-node runs of the protocol state machine (see testing/simulation.hpp).
//
// Every run is named by its seed; a failure message prints the seed, the fault plan and every
// node's state. To run more seeds or other cases by hand:
//
//   KORVANE_SIM_SEEDS=5000        seeds per sweep case (15 otherwise, in every build)
//   KORVANE_SIM_FIRST_SEED=10001  the first seed of a sweep or of the liveness table (1)
//   KORVANE_SIM_LIVENESS_SEEDS=2000
//                                 prints the liveness table (LivenessTable.Print, skipped without)
//   KORVANE_SIM_LOSSY_PROBES=1    the table's health checks probe through the cases' loss
//   KORVANE_SIM_SWEEP_TABLE=1     prints the violations of every sweep case and shape
//                                 (SweepTable.Print, skipped without), with the cluster writes
//                                 (KORVANE_SIM_CLUSTER_WRITES=0: LeaderReady alone)
//   KORVANE_SIM_LEADERLESS_SEEDS=200
//                                 prints the leaderless time under loss and with a deaf leader
//                                 (LeaderlessTable.Print, skipped without)
//   KORVANE_SIM_LATENCY_SEEDS=50  prints write to commit answer without faults
//                                 (CommitLatencyTable.Print, skipped without)
//   KORVANE_SIM_CASE=cut-off/5    only the sweep and liveness cases whose name contains this
//
//   build/tarvo/tarvo_sim_tests --gtest_filter='Sweep*:Liveness*'
//
// tarvo_sim_tests is this file alone, in the optimised build. The test run takes the first 300
// seeds of every sweep case there (scripts/test) and the first 15 in the sanitizer build's
// tarvo_tests; the long runs take 2000 seeds from 100001 on, a range CI never reaches (split by
// KORVANE_SIM_CASE to use more cores):
//
//   KORVANE_SIM_SEEDS=2000 KORVANE_SIM_FIRST_SEED=100001 build/tarvo/tarvo_sim_tests
//       --gtest_filter='Sweep/*'
//
// Runs that once broke an invariant are kept as tests that assert the sound behaviour
// (LogSafety.*, Liveness.FormerLivelocksSettle, Liveness.StaleHealthMarks...): each names its
// seed and what happened.

#include "tarvo/testing/simulation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "tarvo/rpc.hpp"
#include "tarvo/state/testing/peer.hpp"
#include "tarvo/testing/bus.hpp"
#include "tarvo/testing/clock.hpp"
#include "tarvo/testing/commit_latency.hpp"
#include "tarvo/testing/fault_plan.hpp"
#include "tarvo/testing/invariants.hpp"
#include "tarvo/testing/leaderless.hpp"
#include "tarvo/testing/liveness.hpp"
#include "tarvo/testing/random.hpp"

namespace tarvo::state::sim {
namespace {

using Kind = Violation::Kind;
using rpc::Rpc;

// Sanitizer builds are unoptimised, a hundred times slower: they run a share of the seeds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVANE_SIM_SANITIZED
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KORVANE_SIM_SANITIZED
#endif
#endif
#ifdef KORVANE_SIM_SANITIZED
constexpr std::uint64_t kSeedShare = 40;
#else
constexpr std::uint64_t kSeedShare = 1;
#endif

// The number of seeds a CI run takes, `seeds` in an optimised build.
constexpr std::uint64_t ci_seeds(std::uint64_t seeds) {
  return std::max<std::uint64_t>(seeds / kSeedShare, 5);
}

std::uint64_t env_number(const char* name, std::uint64_t otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : otherwise;
}

bool selected(std::string_view name) {
  const char* filter = std::getenv("KORVANE_SIM_CASE");
  return filter == nullptr || name.find(filter) != std::string_view::npos;
}

Time at(Millis since_start) {
  return Simulation::kStart + since_start;
}

SimSetup cluster(std::size_t voters, std::uint64_t seed) {
  SimSetup setup;
  setup.voters = voters;
  setup.seed = seed;
  return setup;
}

Node header(NodeId id, LogIndex commit_index = {}) {
  return Node{.id = id, .commit_index = commit_index};
}

std::size_t count(const Simulation& sim, Kind kind) {
  return static_cast<std::size_t>(std::ranges::count_if(
      sim.checker().violations(), [&](const Violation& v) { return v.kind == kind; }));
}

// The violations that break a property of the log, one line each; empty when none.
std::string broken_properties(const Simulation& sim) {
  std::string text;
  for (const auto& violation : sim.checker().violations())
    if (breaks_a_property(violation.kind, sim.setup().config.quorum_replication))
      text += fmt::format("{}: {}\n", kind_text(violation.kind), violation.text);
  return text;
}

// What a failure message needs: the node states, the faults, the violations and the trace.
std::string story(const Simulation& sim) {
  std::string text = sim.describe();
  for (const auto& line : sim.trace())
    text += line + '\n';
  return text;
}

// --- the harness ----------------------------------------------------------------------------

TEST(Bus, DeliversEveryFlushToEveryMemberInTheReceiversOrder) {
  Bus bus(Delays{.step = Millis{10}, .slow_share = 0, .most_steps = 1}, Random(1, 0));
  const FaultPlan plan;
  const NodeSet members{NodeId{1}, NodeId{2}, NodeId{3}};
  const Time now = at(Millis{0});
  const std::vector<Rpc> from_2{Rpc::PreVote{Term{0}}, Rpc::Heartbeat{Term{0}}};
  const std::vector<Rpc> from_1{Rpc::Heartbeat{Term{0}}};
  bus.send(now, header(NodeId{2}, LogIndex{4}), from_2, members, plan);
  bus.send(now, header(NodeId{1}, LogIndex{7}), from_1, members, plan);

  EXPECT_TRUE(bus.take(now, NodeId{3}).empty()) << "nothing arrives within the step it is sent";
  for (NodeId receiver : members) {
    const auto batch = bus.take(now + Millis{10}, receiver);
    ASSERT_EQ(batch.size(), 3u) << "at @" << receiver.value << ", the sender included";
    EXPECT_TRUE(std::ranges::is_sorted(batch, [](const auto& a, const auto& b) {
      return rpc::delivery_order(a, b) < 0;
    }));
    EXPECT_EQ(batch[0], (rpc::Message{header(NodeId{1}, LogIndex{7}), from_1[0]}));
    EXPECT_EQ(batch[1].rpc, from_2[1]) << "a heartbeat sorts before a pre-vote";
    EXPECT_EQ(batch[1].node, header(NodeId{2}, LogIndex{4}));
  }
  EXPECT_EQ(bus.counters().sent, 9u);
  EXPECT_EQ(bus.counters().delivered, 9u);
}

TEST(Bus, CutLinksAndLossDropAllButTheWayBackToTheSender) {
  Bus bus(Delays{}, Random(1, 0));
  FaultPlan plan({Fault::partition(at(Millis{0}), at(Millis{1000}), Pick::these({NodeId{1}})),
                  Fault::message_loss(at(Millis{0}), at(Millis{1000}), 1.0)},
                 Random(1, 1));
  plan.update(at(Millis{0}), Leadership{}, NodeSet{NodeId{1}, NodeId{2}, NodeId{3}});
  const NodeSet members{NodeId{1}, NodeId{2}, NodeId{3}};
  const std::vector<Rpc> heartbeat{Rpc::Heartbeat{Term{0}}};
  bus.send(at(Millis{0}), header(NodeId{1}), heartbeat, members, plan);  // cut off
  bus.send(at(Millis{0}), header(NodeId{2}), heartbeat, members, plan);  // all lost

  const Time later = at(Millis{100});
  EXPECT_EQ(bus.take(later, NodeId{1}).size(), 1u);
  EXPECT_EQ(bus.take(later, NodeId{2}).size(), 1u);
  EXPECT_TRUE(bus.take(later, NodeId{3}).empty());
  EXPECT_EQ(bus.counters().lost, 4u);
}

TEST(Bus, LaterFlushesNeverOvertakeEarlierOnesOnOneLink) {
  Bus bus(Delays{.step = Millis{10}, .slow_share = 0.5, .most_steps = 5}, Random(7, 0));
  const FaultPlan plan;
  const NodeSet members{NodeId{1}, NodeId{2}};
  for (std::uint32_t term = 0; term < 200; ++term)
    bus.send(at(Millis{10} * term), header(NodeId{1}), std::vector<Rpc>{Rpc::PreVote{Term{term}}},
             members, plan);
  std::vector<std::uint32_t> terms;
  for (Time t = at(Millis{0}); t <= at(Millis{2100}); t += Millis{10})
    for (const auto& message : bus.take(t, NodeId{2}))
      terms.push_back(message.rpc.term().value);
  ASSERT_EQ(terms.size(), 200u);
  EXPECT_TRUE(std::ranges::is_sorted(terms));
}

TEST(Clock, TicksEveryPeriodFromEachNodesFirstTick) {
  Clock clock(at(Millis{0}), Millis{10}, Millis{500});
  clock.start_ticking(NodeId{1}, Millis{0});
  clock.start_ticking(NodeId{2}, Millis{123});  // rounded down to the step: 120
  std::vector<long> ticks_1, ticks_2;
  for (int step = 0; step < 130; ++step, clock.advance()) {
    const long ms = (clock.now() - at(Millis{0})).count();
    if (clock.ticks(NodeId{1}))
      ticks_1.push_back(ms);
    if (clock.ticks(NodeId{2}))
      ticks_2.push_back(ms);
  }
  EXPECT_EQ(ticks_1, (std::vector<long>{0, 500, 1000}));
  EXPECT_EQ(ticks_2, (std::vector<long>{120, 620, 1120}));
  EXPECT_THROW(Clock(at(Millis{0}), Millis{30}, Millis{500}), std::invalid_argument);
}

TEST(FaultPlan, PicksItsNodesWhenEachFaultBegins) {
  const NodeSet voters{NodeId{1}, NodeId{2}, NodeId{3}, NodeId{4}, NodeId{5}};
  FaultPlan plan(
      {Fault::partition(at(Millis{1000}), at(Millis{5000}), Pick::the_leader(1)),
       Fault::silence(at(Millis{2000}), std::nullopt, Pick::followers(2)),
       Fault::database_failure(at(Millis{2000}), at(Millis{3000}), Pick::these({NodeId{4}}))},
      Random(3, 0));
  plan.update(at(Millis{0}), Leadership{NodeId{1}, Term{0}}, voters);
  EXPECT_TRUE(plan.connected(NodeId{1}, NodeId{2}));
  EXPECT_FALSE(plan.quiet_since());

  plan.update(at(Millis{1000}), Leadership{NodeId{3}, Term{2}}, voters);
  EXPECT_FALSE(plan.connected(NodeId{3}, NodeId{1}) && plan.connected(NodeId{3}, NodeId{2}) &&
               plan.connected(NodeId{3}, NodeId{4}) && plan.connected(NodeId{3}, NodeId{5}))
      << "the leader when the partition began, @3, is cut off with one other voter";
  std::size_t with_leader = 0;
  for (NodeId id : voters)
    with_leader += plan.connected(NodeId{3}, id) ? 1 : 0;
  EXPECT_EQ(with_leader, 2u);

  plan.update(at(Millis{2000}), Leadership{NodeId{3}, Term{2}}, voters);
  EXPECT_EQ(plan.silent_nodes().size(), 2u);
  EXPECT_FALSE(plan.silent(NodeId{3}));
  EXPECT_EQ(plan.failed_databases(), NodeSet({NodeId{4}}));

  plan.update(at(Millis{5000}), Leadership{NodeId{3}, Term{2}}, voters);
  EXPECT_TRUE(plan.connected(NodeId{3}, NodeId{1}) && plan.connected(NodeId{3}, NodeId{5}));
  EXPECT_TRUE(plan.failed_databases().empty());
  EXPECT_EQ(plan.silent_nodes().size(), 2u) << "a crash lasts";
  EXPECT_EQ(plan.quiet_since(), at(Millis{5000})) << "a crash counts as over when it begins";
}

TEST(FaultPlan, LossUntilElectedEndsAtTheFirstLeaderOfANewerTerm) {
  const NodeSet voters{NodeId{1}, NodeId{2}, NodeId{3}};
  FaultPlan plan({Fault::message_loss(at(Millis{0}), at(Millis{9000}), 0.3).until_elected()},
                 Random(1, 0));
  plan.update(at(Millis{0}), Leadership{NodeId{1}, Term{4}}, voters);
  plan.update(at(Millis{100}), Leadership{}, voters);
  plan.update(at(Millis{200}), Leadership{NodeId{2}, Term{4}}, voters);
  EXPECT_EQ(plan.loss(), 0.3);
  plan.update(at(Millis{300}), Leadership{NodeId{2}, Term{5}}, voters);
  EXPECT_EQ(plan.loss(), 0.0);
  EXPECT_EQ(plan.quiet_since(), at(Millis{300}));
}

TEST(InvariantChecker, CatchesEachKindOfViolation) {
  const config::Config config;
  const Time now = at(Millis{0});
  const auto founder = [&] { return node::NodeState::new_cluster(config, now); };
  // Node 2 leading term 0 by itself, beside the founder that leads it too.
  const auto second_leader = [&] {
    auto state = node::NodeState::create(config, NodeId{2}, now, Term{0}, LogIndex{}, {});
    node::TestPeer(state).testing_cluster().node(NodeId{2})->listener = false;
    node::TestPeer(state).set_listener(false);
    EXPECT_TRUE(state.set_leader(now, NodeId{2}));
    return state;
  };
  const auto entry = [](std::uint64_t index, std::uint32_t term, std::uint64_t by) {
    return log_buffer::Log{LogIndex{index}, Term{term}, Term{0},
                           logs::ClusterLog::LeaderReady{NodeId{by}}};
  };
  const auto applied = [](std::vector<log_buffer::Log> logs) {
    SimNode::Delivery delivery;
    delivery.applied = std::move(logs);
    return delivery;
  };

  struct Case {
    const char* name;
    std::function<void(InvariantChecker&)> run;
    Kind expected;
  };
  const std::vector<Case> cases = {
      {"two leaders of term 0",
       [&](InvariantChecker& checker) {
         checker.observe(now, founder());
         checker.observe(now, second_leader());
       },
       Kind::TwoLeaders},
      {"the same node seen in term 3, then in term 0",
       [&](InvariantChecker& checker) {
         auto state = founder();
         node::TestPeer(state).testing_cluster().set_term(Term{3});
         checker.observe(now, state);
         checker.observe(now, founder());
       },
       Kind::TermFell},
      {"applied index 2, then 1",
       [&](InvariantChecker& checker) {
         auto state = founder();
         (void)state.push_log(logs::ClusterLog::LeaderReady{NodeId{1}});
         (void)state.push_log(logs::ClusterLog::LeaderReady{NodeId{1}});
         node::TestPeer(state).advance_applied(2);
         checker.observe(now, state);
         state = founder();
         for (int i = 0; i < 3; ++i)
           (void)state.push_log(logs::ClusterLog::LeaderReady{NodeId{1}});
         node::TestPeer(state).advance_applied(1);
         checker.observe(now, state);
       },
       Kind::AppliedFell},
      {"index 1 applied with term 0 on @1 and term 1 on @2",
       [&](InvariantChecker& checker) {
         checker.delivered(now, founder(), {}, applied({entry(1, 0, 1)}));
         checker.delivered(now, second_leader(), {}, applied({entry(1, 1, 2)}));
       },
       Kind::AppliedDiverged},
      {"@1 holds another entry at an index @2 applied",
       [&](InvariantChecker& checker) {
         auto state = founder();
         checker.delivered(now, second_leader(), {}, applied({entry(1, 1, 2)}));
         checker.pushed(now, state,
                        state.push_log(logs::ClusterLog::LeaderReady{NodeId{1}})->index);
       },
       Kind::HeldDiverged},
      {"an apply target past the held entries",
       [&](InvariantChecker& checker) {
         SimNode::Delivery delivery;
         delivery.unheld = LogIndex{1};
         checker.delivered(now, founder(), {}, delivery);
       },
       Kind::Unheld},
      {"the leader of term 0 seen with two entries, then with one",
       [&](InvariantChecker& checker) {
         auto state = founder();
         (void)state.push_log(logs::ClusterLog::LeaderReady{NodeId{1}});
         (void)state.push_log(logs::ClusterLog::LeaderReady{NodeId{1}});
         checker.observe(now, state);
         state = founder();
         (void)state.push_log(logs::ClusterLog::LeaderReady{NodeId{1}});
         checker.observe(now, state);
       },
       Kind::LeaderOverwrote},
      {"index 1 of term 0 held with two payloads",
       [&](InvariantChecker& checker) {
         auto one = founder();
         auto other = founder();
         checker.pushed(now, one, one.push_log(logs::ClusterLog::LeaderReady{NodeId{1}})->index);
         checker.pushed(now, other,
                        other.push_log(logs::ClusterLog::LeaderReady{NodeId{2}})->index);
       },
       Kind::LogMismatch},
      {"a leader of term 1 without the entry committed in term 0",
       [&](InvariantChecker& checker) {
         checker.committed(NodeId{1}, Term{0}, entry(1, 0, 1));
         auto state = second_leader();
         node::TestPeer(state).testing_cluster().set_term(Term{1});
         checker.observe(now, state);
       },
       Kind::CommittedLost},
  };
  for (const auto& c : cases) {
    InvariantChecker checker;
    c.run(checker);
    ASSERT_EQ(checker.violations().size(), 1u) << c.name;
    EXPECT_EQ(checker.violations()[0].kind, c.expected) << c.name;
  }

  InvariantChecker quiet;
  quiet.observe(now, founder());
  quiet.delivered(now, founder(), {}, applied({entry(1, 0, 1)}));
  quiet.delivered(now, second_leader(), {}, applied({entry(1, 0, 1)}));
  quiet.finish_step(now, {});
  quiet.observe(now, founder());
  EXPECT_TRUE(quiet.violations().empty()) << "agreeing entries and one leader per term";
}

TEST(Simulation, TheSeedDeterminesTheWholeRun) {
  const auto run = [](std::uint64_t seed) {
    SimSetup setup = cluster(5, seed);
    setup.listeners = 1;
    setup.write_every = Millis{1000};
    setup.trace = true;
    Random random(seed, 99);
    setup.faults = random_faults(random, 5, at(Millis{5000}), Millis{30'000});
    Simulation sim(setup);
    sim.run_for(Millis{60'000});
    return std::pair{sim.trace(), sim.bus().delivered};
  };
  const auto first = run(42);
  EXPECT_EQ(run(42), first);
  EXPECT_NE(run(43), first);
}

// --- the protocol without faults -------------------------------------------------------------

TEST(NoFaults, OneLeaderAndEveryWriteAppliedOnEveryNode) {
  struct Case {
    std::size_t voters;
    std::size_t listeners;
    bool quorum;
  };
  for (const Case c : {Case{3, 0, false}, Case{3, 0, true}, Case{5, 0, false}, Case{5, 0, true},
                       Case{5, 2, true}}) {
    SimSetup setup = cluster(c.voters, 1);
    setup.listeners = c.listeners;
    setup.config.quorum_replication = c.quorum;
    setup.write_every = Millis{500};
    Simulation sim(setup);
    sim.run_for(Millis{20'001});
    sim.set_writes(Millis{0});
    const LogIndex written = sim.node(NodeId{1}).state().commit_index();
    // The last write reaches everyone within a heartbeat or two.
    sim.run_for(Millis{3000});

    const std::string name =
        fmt::format("{} voters, {} listeners, quorum {}", c.voters, c.listeners, c.quorum);
    EXPECT_EQ(written, LogIndex{40}) << name;
    EXPECT_TRUE(sim.checker().violations().empty()) << name << "\n" << story(sim);
    EXPECT_EQ(sim.checker().leaders(), (std::map<Term, NodeId>{{Term{0}, NodeId{1}}})) << name;
    for (const auto& node : sim.nodes()) {
      EXPECT_EQ(node.state().term(), Term{0}) << name;
      EXPECT_EQ(node.state().leader_id(), NodeId{1}) << name;
      EXPECT_EQ(node.state().applied_index(), written) << name << ", @" << node.id().value;
    }
  }
}

// --- a silenced leader -------------------------------------------------------------------------

// From the moment the leader stops, 5 s in, until every other voter reports the same new leader.
std::optional<Millis> election_after_silence(std::size_t voters, std::uint64_t seed, Millis limit,
                                             bool trace = false, Millis wall_step = {}) {
  SimSetup setup = cluster(voters, seed);
  setup.trace = trace;
  setup.faults = {Fault::silence(at(Millis{5000}), std::nullopt, Pick::the_leader())};
  setup.wall_step = {.at = at(Millis{6000}), .by = wall_step};
  Simulation sim(setup);
  return run_liveness(sim, limit).settled;
}

Millis election_bound(const config::Config& config) {
  const auto ms = [](core::Duration d) { return Millis{static_cast<long>(d.as_millis())}; };
  // node-timeout + pre-voting-timeout + four ticks.
  return ms(config.node_timeout) + ms(config.pre_voting_timeout) +
         2 * ms(config.heartbeat_interval);
}

// Five and seven voters used to miss this bound in many seeds. The followers heard
// each other only through their answers to the leader's heartbeats, so they all missed each
// other at the moment they missed the leader; each then voted for itself, and the split
// repeated every leader-voting-timeout (five voters, seed 1: four ways at 7.32 s). Every node
// now sends a heartbeat of its own after a heartbeat interval without messages.
TEST(SilencedLeader, EveryClusterElectsANewLeaderWithinNodeTimeoutPlusPreVotingTimeout) {
  const config::Config config;
  const Millis bound = election_bound(config);
  for (std::size_t voters : {3, 5, 7}) {
    Millis worst{0};
    for (std::uint64_t seed = 1; seed <= ci_seeds(100); ++seed) {
      const auto elected = election_after_silence(voters, seed, bound);
      ASSERT_TRUE(elected) << voters << " voters, seed " << seed;
      worst = std::max(worst, *elected);
    }
    RecordProperty(fmt::format("worst_ms_{}_voters", voters), static_cast<int>(worst.count()));
    fmt::print("{} voters: new leader at most {} ms after the leader stopped (bound {} ms)\n",
               voters, worst.count(), bound.count());
  }
}

// NTP steps the wall clock back an hour a second into the leader's silence: the timeouts run on
// the monotonic clock, so the election comes as soon as without the step.
TEST(SilencedLeader, AWallClockSteppedBackAnHourDelaysNoElection) {
  const Millis bound = election_bound(config::Config{});
  for (std::size_t voters : {3, 5}) {
    for (std::uint64_t seed = 1; seed <= ci_seeds(20); ++seed) {
      const auto elected =
          election_after_silence(voters, seed, bound, false, -std::chrono::hours(1));
      ASSERT_TRUE(elected) << voters << " voters, seed " << seed;
      EXPECT_EQ(elected, election_after_silence(voters, seed, bound)) << voters << ", " << seed;
    }
  }
}

// --- many seeds ---------------------------------------------------------------------------------

struct SweepCase {
  const char* name;
  FaultMix mix;
};

// The fault mixes of the sweeps.
constexpr SweepCase kMixes[] = {
    {"loss", FaultMix{true, false, false, false, true}},
    {"follower databases", FaultMix{false, false, false, true, false}},
    {"partitions", FaultMix{false, true, false, false, true}},
    {"silences", FaultMix{false, false, true, false, true}},
    {"databases", FaultMix{false, false, false, true, true}},
    {"everything", FaultMix{}},
};

// One cluster shape of a sweep.
struct Shape {
  std::size_t voters;
  std::size_t listeners;
  bool quorum;

  std::string name(const SweepCase& c) const {
    return fmt::format("{}/{}{}/quorum {}", c.name, voters, listeners > 0 ? "+1" : "",
                       quorum ? "on" : "off");
  }
};

std::vector<Shape> shapes(bool quorum) {
  std::vector<Shape> all;
  for (std::size_t voters : {3, 5, 7})
    for (std::size_t listeners : {0, 1})
      all.push_back({voters, listeners, quorum});
  return all;
}

struct SweepFindings {
  std::map<Kind, std::vector<std::uint64_t>> seeds;  // by kind of violation
  std::vector<std::uint64_t> unsettled;
  std::size_t runs = 0;
  Millis longest_change{0};  // a leader change, from its acceptance to its end
  Millis longest_wait{0};    // a write for its answer, after the faults healed
};

// The sweeps' leader changes expire after this, to keep the runs short.
constexpr Millis kSweepSetLeaderTimeout{10'000};

// Runs seeds of random faults, with a write every second (LeaderReady, and with `cluster_writes`
// now and then a membership or leader change, see SimSetup), and lets every run settle for the
// liveness bound after its last fault. Then every write accepted by then must be
// answered within the answer bound: the settling bound, twice set-leader-timeout (a change that
// expires, then the deadline of one applied just before) and two write periods.
SimSetup sweep_setup(const SweepCase& c, const Shape& shape, std::uint64_t seed,
                     bool cluster_writes) {
  SimSetup setup = cluster(shape.voters, seed);
  setup.listeners = shape.listeners;
  setup.config.quorum_replication = shape.quorum;
  setup.write_every = Millis{1000};
  setup.cluster_writes = cluster_writes;
  setup.config.set_leader_timeout = core::Duration::millis(kSweepSetLeaderTimeout.count());
  setup.answer_bound =
      settle_bound(setup.config) + 2 * kSweepSetLeaderTimeout + 2 * setup.write_every;
  Random random(seed, 99);
  setup.faults = random_faults(random, setup.voters, at(Millis{5000}), Millis{60'000}, c.mix);
  return setup;
}

// Runs one sweep seed to its end; whether it settled.
bool run_sweep_seed(Simulation& sim) {
  const bool settled = run_liveness(sim, settle_bound(sim.setup().config)).settled.has_value();
  // The writes go on: a later entry is what replaces those of a deposed leader.
  const Time healed = sim.now();
  sim.run_until([&](const Simulation& s) { return s.waiting(healed) == 0; },
                healed + sim.setup().answer_bound + Millis{1000});
  return settled;
}

SweepFindings sweep(const SweepCase& c, const Shape& shape, std::uint64_t count,
                    bool cluster_writes) {
  const std::uint64_t first = env_number("KORVANE_SIM_FIRST_SEED", 1);
  const std::uint64_t seeds = env_number("KORVANE_SIM_SEEDS", count);
  SweepFindings findings;
  for (std::uint64_t seed = first; seed < first + seeds; ++seed) {
    Simulation sim(sweep_setup(c, shape, seed, cluster_writes));
    if (!run_sweep_seed(sim))
      findings.unsettled.push_back(seed);
    findings.longest_change = std::max(findings.longest_change, sim.checker().longest_change());
    findings.longest_wait = std::max(findings.longest_wait, sim.longest_wait());
    std::set<Kind> kinds;
    for (const auto& violation : sim.checker().violations())
      kinds.insert(violation.kind);
    for (Kind kind : kinds)
      findings.seeds[kind].push_back(seed);
    ++findings.runs;
  }
  return findings;
}

std::string seeds_text(const std::vector<std::uint64_t>& seeds) {
  return fmt::format(
      "{} seeds, first {}", seeds.size(),
      fmt::join(seeds.begin(), seeds.begin() + std::min<std::size_t>(5, seeds.size()), ", "));
}

// Seeds per sweep case, the same in every build. A run takes about 0.3 s in the sanitizer build
// that CI runs, so the 54 cases of the two sweeps take 16 s a seed: 15 seeds are about four
// CPU-minutes, in six tests of a mix each. KORVANE_SIM_SEEDS sets another count for every case.
constexpr std::uint64_t kSweepSeeds = 15;

// Each sweep runs once per fault mix, so that the mixes can run side by side. Their writes are
// LeaderReady alone: with the membership and leader-change writes the properties do not all
// hold yet (SweepTable prints those runs; KORVANE_SIM_CLUSTER_WRITES=0 prints the table of these).
class SweepMix : public ::testing::TestWithParam<std::size_t> {
 protected:
  const SweepCase& mix() const { return kMixes[GetParam()]; }
};

// With quorum replication every property holds under every fault, the leader's too, in every
// shape: one leader per term, terms and applied indexes never fall, leaders only append, logs
// match, committed entries survive every later leader, nodes apply the same entries and only
// entries they hold; and the cluster settles after the last fault.
TEST_P(SweepMix, QuorumReplicationKeepsEveryPropertyUnderEveryFault) {
  for (const Shape& shape : shapes(true)) {
    const std::string name = shape.name(mix());
    if (!selected(name))
      continue;
    const auto findings = sweep(mix(), shape, kSweepSeeds, false);
    for (const auto& [kind, seeds] : findings.seeds)
      if (breaks_a_property(kind, true))
        ADD_FAILURE() << name << ": " << kind_text(kind) << " in " << seeds_text(seeds);
    EXPECT_TRUE(findings.unsettled.empty())
        << name << ": unsettled in " << seeds_text(findings.unsettled);
  }
}

// The defaults commit on the leader alone: a leader cut off from the others may commit what the
// next leader never sees (see breaks_a_property). Everything else holds; the shares of runs with
// lost entries are printed.
TEST_P(SweepMix, TheDefaultsLoseOnlyEntriesAndKeepEveryOtherProperty) {
  for (const Shape& shape : shapes(false)) {
    const std::string name = shape.name(mix());
    if (!selected(name) || shape.listeners > 0)
      continue;
    const auto findings = sweep(mix(), shape, kSweepSeeds, false);
    std::string shares;
    for (const auto& [kind, seeds] : findings.seeds) {
      if (breaks_a_property(kind, false))
        ADD_FAILURE() << name << ": " << kind_text(kind) << " in " << seeds_text(seeds);
      shares += fmt::format("; {}: {}", kind_text(kind), seeds_text(seeds));
    }
    EXPECT_TRUE(findings.unsettled.empty())
        << name << ": unsettled in " << seeds_text(findings.unsettled);
    if (!shares.empty())
      fmt::print("{}: {} runs{}\n", name, findings.runs, shares);
  }
}

INSTANTIATE_TEST_SUITE_P(Sweep, SweepMix, ::testing::Range<std::size_t>(0, std::size(kMixes)),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           std::string name = kMixes[info.param].name;
                           std::ranges::replace(name, ' ', '_');
                           return name;
                         });

// The seeds with each kind of violation, for every mix and shape; asserts nothing.
TEST(SweepTable, Print) {
  if (env_number("KORVANE_SIM_SWEEP_TABLE", 0) == 0)
    GTEST_SKIP() << "set KORVANE_SIM_SWEEP_TABLE=1 (and KORVANE_SIM_SEEDS) to print the table";
  for (const auto& c : kMixes) {
    for (bool quorum : {false, true}) {
      for (const Shape& shape : shapes(quorum)) {
        const std::string name = shape.name(c);
        if (!selected(name))
          continue;
        const auto findings =
            sweep(c, shape, 200, env_number("KORVANE_SIM_CLUSTER_WRITES", 1) != 0);
        std::string kinds;
        for (const auto& [kind, seeds] : findings.seeds)
          kinds += fmt::format("; {}: {}", kind_text(kind), seeds_text(seeds));
        fmt::print("{:<34} {} runs, unsettled {}, longest change {} ms, longest wait {} ms{}\n",
                   name, findings.runs, findings.unsettled.size(), findings.longest_change.count(),
                   findings.longest_wait.count(), kinds);
        std::fflush(stdout);
      }
    }
  }
}

// Seeds of the sweeps with membership and leader-change writes that once broke a property, with
// quorum replication on; each now keeps every property and settles.
TEST(ClusterWrites, FormerViolationsKeepEveryProperty) {
  struct Case {
    const char* mix;
    Shape shape;
    std::uint64_t seed;
    const char* what;
  };
  const Case cases[] = {
      // @3 led term 1 and committed SetLeader(2, term 2) with @1, @4 and @5 holding it, then a
      // partition cut off @2 and @3. @2 applied the entry and led term 2; the other three, which
      // held it but had not applied it, elected @5 in term 2 as well.
      {"partitions", {5, 0, true}, 119, "a voter holding a leader change votes in the next term"},
      // @5's change expired while a partition cut it off with @4: it raised its term to 5 and
      // went on leading it, while the other side elected @9 in term 5.
      {"partitions", {5, 0, true}, 211, "a leader whose change expires leads no unelected term"},
      // One founding voter of three crashed; @3 had not applied joined @17's ZebReady and
      // counted it a listener, while @1 and @17 voted for @17: every vote split.
      {"everything", {3, 1, true}, 5, "no candidate that a live voter counts a listener"},
  };
  for (const Case& c : cases) {
    const auto mix = std::ranges::find_if(
        kMixes, [&](const SweepCase& m) { return std::string_view(m.name) == c.mix; });
    ASSERT_NE(mix, std::end(kMixes));
    SimSetup setup = sweep_setup(*mix, c.shape, c.seed, true);
    setup.trace = true;
    Simulation sim(setup);
    EXPECT_TRUE(run_sweep_seed(sim)) << c.what << "\n" << story(sim);
    EXPECT_EQ(broken_properties(sim), "") << c.what << "\n" << story(sim);
  }
}

// --- settling after the last fault ------------------------------------------------------------

// A lost election message is sent again on the heartbeat cadence, so an election under loss
// takes about as long as one without: every case settles, and commits a write appended after
// its fault, within node-timeout + pre-voting-timeout + 2 s.
// The same holds when the health checks' probes suffer the loss too (a probe that got no answer
// is made once more before it marks a database failed; with 10% loss such a first election took
// up to 12.7 s before). One case settles within the bound but not always within the goal: with
// 30% loss the two live voters of three still mark each other's database failed in one pass of
// fifteen, and the votes split until the marking node's next pass (worst 14.8 s in 50 seeds).
TEST(Liveness, EveryCaseSettlesWithinTheBound) {
  const Millis goal = settle_goal(config::Config{});
  std::vector<LivenessCase> cases = liveness_cases();
  for (LivenessCase c : liveness_cases()) {
    c.lossy_probes = true;
    cases.push_back(c);
  }
  for (const auto& c : cases) {
    if (!selected(c.name()))
      continue;
    const bool within_goal = !c.lossy_probes || c.voters > 3 || c.loss < 0.3 ||
                             c.fault != LivenessCase::Fault::FirstElection;
    const auto result = measure_liveness(c, 1, ci_seeds(50));
    EXPECT_EQ(result.settled, result.runs)
        << c.name() << ": late seeds " << seeds_text(result.late);
    EXPECT_EQ(result.committed, result.runs)
        << c.name() << ": no commit in seeds " << seeds_text(result.uncommitted);
    EXPECT_EQ(result.runs_with_violations, 0u) << c.name();
    if (within_goal) {
      EXPECT_LE(result.worst, goal) << c.name();
      EXPECT_LE(result.commit_worst, goal) << c.name();
    }
  }
}

// Runs that once livelocked, each with the rule that now lets it settle.
TEST(Liveness, FormerLivelocksSettle) {
  struct Case {
    const char* name;  // of the liveness case
    std::uint64_t seed;
    const char* rule;
  };
  const Case cases[] = {
      // The vote of term 1 splits 2:2 at 7.48 s. Without heartbeats of their own the voters
      // then miss each other, and from term 2 on each votes for itself, every 30 s.
      {"first-election/5 voters/5% loss", 6, "every node sends its own heartbeat"},
      // @4 misses the vote of term 1 and reaches term 1 through @2's heartbeat, which names no
      // leader (8.79 s). It kept the stopped @1 as its leader and named @1 in its header, which
      // @2, knowing no leader yet, took up. @5, elected in term 1, could replace @1 on neither:
      // a header's leader was taken only when none was known or the term was newer.
      {"first-election/5 voters/30% loss", 1016,
       "a newer term whose message names no leader ends the older term's leader"},
      // Two live voters of three, which need each other's votes. Lost votes leave @3 in a vote
      // started at 37.6 s and @2 in one started at 41.9 s, for term 3; at 68.1 s @3 starts the
      // vote of term 4, which @2, still waiting in its own, did not join: term 4 was lost too.
      {"first-election/3 voters/30% loss", 655,
       "a node in a leader vote joins the leader vote of a newer term"},
      // @5 learns at 8.76 s that it won term 1 while it misses three voters and resigns at once;
      // @2, still in its vote of term 1, does not vote in term 2, nor @3, which followed @5.
      // From then on each new vote finds voters waiting in an older one.
      {"first-election/5 voters/30% loss", 1669,
       "a node in a leader vote joins the leader vote of a newer term"},
  };
  const auto all = liveness_cases();
  for (const Case& c : cases) {
    const auto found =
        std::ranges::find_if(all, [&](const LivenessCase& l) { return l.name() == c.name; });
    ASSERT_NE(found, all.end()) << c.name;
    Simulation sim(liveness_setup(*found, c.seed));
    const auto run = run_liveness(sim, settle_bound(sim.setup().config));
    EXPECT_TRUE(run.settled) << c.name << ", seed " << c.seed << " (" << c.rule << ")\n"
                             << story(sim);
    EXPECT_EQ(run.violations, 0u) << c.name << ", seed " << c.seed << "\n" << story(sim);
  }
}

// Three voters under 30% loss for 45 s, the leader running throughout, the health checks
// probing through the loss. During the loss the passes marked the other nodes' databases failed
// (seed 3: @1 marked @2 and @3, @2 marked @1 and @3, @3 marked @1 and @2). Once an election had
// started no pass ran until a leader was elected, so the marks stayed: each voter kept only
// itself as candidate, every vote split 1:1:1, was given up at once and the next round began at
// once, and at 90 s, 40 s after the loss, the cluster was in term 1107 without a leader. Now a
// pause lasts one interval at most. With that alone, seed 221 still reached term 114: a split
// vote was given up as soon as it was split, and the next one split again within a few steps.
// A split vote is now given up only once it has run a heartbeat interval, so the rounds of the
// 45 s of loss take 45 terms at most.
TEST(Liveness, StaleHealthMarksAndSplitVotesDoNotSpinTheTerms) {
  for (const std::uint64_t seed : {3, 221}) {
    SimSetup setup = cluster(3, seed);
    setup.write_every = Millis{1000};
    setup.trace = true;
    setup.faults = {Fault::message_loss(at(Millis{5000}), at(Millis{50'000}), 0.30)};
    Simulation sim(setup);
    const auto run = run_liveness(sim, settle_bound(setup.config));
    EXPECT_TRUE(run.settled && *run.settled <= settle_goal(setup.config))
        << "seed " << seed << "\n" << story(sim);
    EXPECT_TRUE(run.committed) << "seed " << seed;
    EXPECT_EQ(run.violations, 0u) << "seed " << seed << "\n" << story(sim);
    for (const auto& node : sim.nodes())
      EXPECT_LE(node.state().term(), Term{45}) << "seed " << seed << "\n" << story(sim);
  }
}

// A run of the "databases" sweep with five voters and quorum replication (seed 75), its faults
// written out. @5 leads when its database fails at 40.75 s; its own next pass marks it, and it
// resigns. The other voters' checks had not failed it yet: they elected it again, it resigned
// again, over 160 times within a second, until their own passes caught up (term 63 at the end).
// A node that reports its own database failed is no candidate now.
TEST(Liveness, ANodeWhoseOwnDatabaseFailedIsNotElectedAgain) {
  SimSetup setup = cluster(5, 75);
  setup.config.quorum_replication = true;
  setup.write_every = Millis{1000};
  setup.trace = true;
  setup.faults = {
      Fault::database_failure(at(Millis{40'748}), at(Millis{55'960}), Pick::these({NodeId{5}})),
      Fault::database_failure(at(Millis{58'901}), at(Millis{60'310}), Pick::these({NodeId{4}})),
      Fault::database_failure(at(Millis{9946}), at(Millis{21'730}), Pick::these({NodeId{1}})),
      Fault::database_failure(at(Millis{63'443}), at(Millis{64'630}), Pick::these({NodeId{4}})),
  };
  Simulation sim(setup);
  const auto run = run_liveness(sim, settle_bound(setup.config));
  EXPECT_TRUE(run.settled) << story(sim);
  EXPECT_EQ(run.violations, 0u) << story(sim);
  // One election for each database that failed under its leader, one for the start.
  for (const auto& node : sim.nodes())
    EXPECT_LE(node.state().term(), Term{5}) << story(sim);
}

// Thirty seconds of loss with every node running, or of a leader that hears nobody while what
// it sends still arrives, cost a few seconds of leadership at most. Under 30% loss the lost
// probes of the health checks used to mark the leader's database failed: about one deposition a
// run, up to 7 s (three voters) and 10 s (five) without a leader. With a deaf leader, seed 197
// of three voters went 28 s without one: the deaf node's pre-vote, repeated every second, was
// answered every second by a voter drawn into the vote, whose ballot waited for a heartbeat
// interval without messages and never came; the vote waited for it until it timed out.
TEST(Leaderless, LossOrADeafLeaderCostSecondsWithoutALeaderAtMost) {
  for (const auto& c : leaderless_cases()) {
    if (!selected(c.name()))
      continue;
    const auto r = measure_leaderless(c, 1, ci_seeds(100));
    EXPECT_LE(r.median, Millis{5000}) << c.name();
    EXPECT_LE(r.worst, Millis{10'000}) << c.name() << ", seed " << r.worst_seed;
    EXPECT_TRUE(r.unsettled.empty()) << c.name() << ": " << seeds_text(r.unsettled);
    EXPECT_EQ(r.runs_with_violations, 0u) << c.name();
  }
  Simulation sim(leaderless_setup({LeaderlessCase::Fault::DeafLeader, 3}, 197));
  const auto run = run_leaderless(sim);
  EXPECT_LE(run.leaderless, Millis{5000}) << story(sim);
  EXPECT_EQ(run.depositions.total(), 1u) << story(sim);
}

// The table of the liveness cases (see testing/liveness.hpp); it asserts nothing.
TEST(LivenessTable, Print) {
  const std::uint64_t seeds = env_number("KORVANE_SIM_LIVENESS_SEEDS", 0);
  if (seeds == 0)
    GTEST_SKIP() << "set KORVANE_SIM_LIVENESS_SEEDS to the number of seeds per case";
  const std::uint64_t first = env_number("KORVANE_SIM_FIRST_SEED", 1);
  fmt::print("{:<49} {:>9} {:>8} {:>8} {:>10} {:>8} {:>8}  late seeds; beyond the goal\n",
             "case", "settled", "median", "worst", "committed", "median", "worst");
  for (LivenessCase c : liveness_cases()) {
    c.lossy_probes = env_number("KORVANE_SIM_LOSSY_PROBES", 0) != 0;
    if (!selected(c.name()))
      continue;
    const auto r = measure_liveness(c, first, seeds);
    fmt::print("{:<49} {:>8.1f}% {:>7.2f}s {:>7.2f}s {:>9.1f}% {:>7.2f}s {:>7.2f}s  {}; {}\n",
               c.name(), 100 * r.share(), r.median.count() / 1000.0, r.worst.count() / 1000.0,
               100.0 * static_cast<double>(r.committed) / static_cast<double>(r.runs),
               r.commit_median.count() / 1000.0, r.commit_worst.count() / 1000.0,
               seeds_text(r.late), seeds_text(r.slow));
    std::fflush(stdout);
  }
}

// The leaderless time of the cases of testing/leaderless.hpp, and what deposed the leaders;
// asserts nothing.
TEST(LeaderlessTable, Print) {
  const std::uint64_t seeds = env_number("KORVANE_SIM_LEADERLESS_SEEDS", 0);
  if (seeds == 0)
    GTEST_SKIP() << "set KORVANE_SIM_LEADERLESS_SEEDS to the number of seeds per case";
  const std::uint64_t first = env_number("KORVANE_SIM_FIRST_SEED", 1);
  fmt::print("{:<22} {:>7} {:>7} {:>6}  {:>8} {:>6} {:>10} {:>5}  unsettled\n", "case",
             "median", "worst", "seed", "resigned", "health", "heartbeats", "other");
  for (const auto& c : leaderless_cases()) {
    if (!selected(c.name()))
      continue;
    const auto r = measure_leaderless(c, first, seeds);
    const Depositions& d = r.depositions;
    fmt::print("{:<22} {:>6.2f}s {:>6.2f}s {:>6}  {:>8} {:>6} {:>10} {:>5}  {}\n", c.name(),
               r.median.count() / 1000.0, r.worst.count() / 1000.0, r.worst_seed, d.resigned,
               d.health_marks, d.lost_heartbeats, d.other, seeds_text(r.unsettled));
    std::fflush(stdout);
  }
}

// Write to commit answer without faults; asserts nothing.
TEST(CommitLatencyTable, Print) {
  const std::uint64_t seeds = env_number("KORVANE_SIM_LATENCY_SEEDS", 0);
  if (seeds == 0)
    GTEST_SKIP() << "set KORVANE_SIM_LATENCY_SEEDS to the number of seeds per case";
  const std::uint64_t first = env_number("KORVANE_SIM_FIRST_SEED", 1);
  for (std::size_t voters : {3, 5}) {
    for (bool quorum : {false, true}) {
      const auto r = measure_commit_latency(voters, quorum, first, seeds);
      fmt::print("{} voters, quorum {:<3}: {} writes, {} failed, median {} ms, worst {} ms\n",
                 voters, quorum ? "on" : "off", r.writes, r.failed, r.median.count(),
                 r.worst.count());
    }
  }
}

// --- votes ------------------------------------------------------------------------------------

// A run of the "databases" sweep with three voters and a listener (seed 638), its faults written
// out. @1's database fails and @1 resigns; @3's pre-vote reaches @2 at 21.8 s, and on @2's tick
// at 22.26 s @2's own agreement completes the round. @2 then votes twice, once from the timer and
// once when it counts its own PreVote. Both votes now name the same candidate. The first used to
// read @2's own record as of its last tick, before the entries it had stored since, and named @3;
// the second named @2. The receivers sort one sender's messages and count the vote for @3 last,
// @2 counts the vote for itself last: @3 led term 1 with its own vote and @2's, and @2 with @1's.
TEST(Votes, AVoterThatCompletesThePreVoteRoundByItselfVotesForOneCandidate) {
  constexpr std::uint64_t kSeed = 638;
  SimSetup setup = cluster(3, kSeed);
  setup.listeners = 1;
  setup.write_every = Millis{1000};
  setup.trace = true;
  setup.faults = {
      Fault::database_failure(at(Millis{23'351}), at(Millis{34'090}), Pick::these({NodeId{3}})),
      Fault::database_failure(at(Millis{18'151}), at(Millis{22'630}), Pick::these({NodeId{1}})),
      Fault::database_failure(at(Millis{60'370}), at(Millis{63'480}), Pick::these({NodeId{3}})),
  };
  Simulation sim(setup);
  sim.run_for(Millis{30'000});
  EXPECT_EQ(count(sim, Kind::TwoLeaders), 0u) << story(sim);
  ASSERT_TRUE(sim.checker().leaders().contains(Term{1})) << story(sim);

  const auto settled = run_liveness(sim, settle_bound(setup.config));
  EXPECT_TRUE(settled.settled) << story(sim);
  EXPECT_EQ(count(sim, Kind::TwoLeaders), 0u) << story(sim);
}

// --- runs that once lost committed entries -------------------------------------------------

// The three runs of the "everything" sweep that showed how quorum replication lost or broke
// committed entries, their faults written out, each with the rule that now keeps the log whole.
TEST(LogSafety, FormerLossesOfCommittedEntriesKeepEveryEntry) {
  struct Case {
    const char* name;
    std::uint64_t seed;
    std::vector<Fault> faults;
    const char* rule;
  };
  const Case cases[] = {
      // Under 30% loss the followers fell behind. @1 had appended up to #27 when it stopped at
      // 27.2 s; @2, holding up to #23, was elected in term 1 and committed its own #24 to #26
      // with @4 and @5. When @1 came back and @2 stopped, @1 was elected in term 2, ranked by its
      // "ci" alone, and its commit point counted the "ci" of voters that held @2's entries at
      // those indexes: it applied its own term-0 entries #24 to #26 in their place.
      {"new leader without a committed entry", 402,
       {
           Fault::message_loss(at(Millis{12'353}), at(Millis{40'420}), 0.30),
           Fault::silence(at(Millis{36'684}), at(Millis{56'200}), Pick::these({NodeId{2}})),
           Fault::silence(at(Millis{27'190}), at(Millis{36'620}), Pick::these({NodeId{1}})),
           Fault::database_failure(at(Millis{10'911}), at(Millis{13'050}),
                                   Pick::these({NodeId{3}})),
       },
       "a voter names only candidates whose last entry's term, then index, is not behind its "
       "own; the commit point counts this term's stores and moves onto this term's entries"},
      // The leader @1 and @4 were cut off at 50.7 s; @1 appended #51 to #53, never committed.
      // The others elected @5, which appended its own entries from #51 on. When the partition
      // healed, @1 learned of @5 and applied its own #51 to #53 up to the applied index @5
      // reported; @5 resent from the lowest "ci" + 1, past the conflict, and ignored refusals.
      {"old leader's tail after a partition heals", 11,
       {
           Fault::partition(at(Millis{50'725}), at(Millis{62'700}),
                            Pick::these({NodeId{1}, NodeId{4}})),
           Fault::message_loss(at(Millis{18'860}), at(Millis{38'780}), 0.20),
       },
       "a follower applies only what it stored of the current leader's entries in this term; a "
       "refusal moves the resend start back, and the follower overwrites its conflicting tail"},
  };
  for (const Case& c : cases) {
    SimSetup setup = cluster(5, c.seed);
    setup.listeners = 1;
    setup.config.quorum_replication = true;
    setup.write_every = Millis{1000};
    setup.trace = true;
    setup.faults = c.faults;
    Simulation sim(setup);
    sim.run_for(Millis{70'000});
    const auto settled = run_liveness(sim, settle_bound(setup.config));
    sim.set_writes(Millis{0});
    // A member that was away catches up through the leader's resends, each entry at most once a
    // replication-retry-interval. When the resends of consecutive entries fall on alternate
    // rounds, only the first of a round fits after what the member holds, so it catches up one
    // entry a round: the run waits for every node, a minute at most.
    sim.run_until(
        [](const Simulation& s) {
          const NodeId leader = s.agreed_leader();
          return leader != NodeId{} && std::ranges::all_of(s.nodes(), [&](const SimNode& node) {
                   return node.state().applied_index() == s.node(leader).state().applied_index();
                 });
        },
        sim.now() + Millis{60'000});

    EXPECT_EQ(broken_properties(sim), "") << c.name << " (" << c.rule << ")\n" << story(sim);
    EXPECT_TRUE(settled.settled && settled.committed) << c.name << "\n" << story(sim);
    // Every node ends with the leader's log and has applied all of it.
    const NodeId leader = sim.agreed_leader();
    ASSERT_NE(leader, NodeId{}) << c.name;
    const auto& lead = sim.node(leader).state();
    for (const auto& node : sim.nodes()) {
      EXPECT_EQ(node.state().applied_index(), lead.applied_index())
          << c.name << ", @" << node.id().value << "\n" << story(sim);
      EXPECT_EQ(node.state().last_term(), lead.last_term()) << c.name;
    }
  }
}

// The default settings (replication-factor 0) commit an entry on the leader alone. @1 is cut
// off alone for 15 s: it commits and applies the entries of its last leading seconds, which
// nobody else holds; @3 is elected and applies other entries at those indexes. After the heal
// @1 stores the new leader's entries over the ones it had applied, says so for each, and
// applies them too. It used to apply nothing at an index it had applied already: the new
// leader's LeaderReady was among them, and the run loop, which points the database server at
// the leader that LeaderReady names, left @1's server a second primary.
TEST(LogSafety, DefaultReplicationFactorLosesOnlyTheIsolatedLeadersWrites) {
  constexpr std::uint64_t kSeed = 1;
  SimSetup setup = cluster(3, kSeed);
  setup.write_every = Millis{1000};
  setup.faults = {
      Fault::partition(at(Millis{10'000}), at(Millis{25'000}), Pick::these({NodeId{1}}))};
  core::log::Capture log;
  Simulation sim(setup);
  sim.run_for(Millis{40'000});

  std::set<LogIndex> lost;  // what @1 applied and then lost
  for (const auto& violation : sim.checker().violations()) {
    EXPECT_FALSE(breaks_a_property(violation.kind, false))
        << kind_text(violation.kind) << ": " << violation.text;
    if (violation.kind == Kind::AppliedDiverged) {
      EXPECT_NE(violation.text.find("@1 applied"), std::string::npos)
          << "only @1's entries differ: " << violation.text;
    }
  }
  for (const auto& answer : sim.answers()) {
    if (answer.node == NodeId{1} && answer.pushed >= at(Millis{10'000}) &&
        answer.pushed < at(Millis{25'000})) {
      lost.insert(answer.index);
    } else {
      EXPECT_TRUE(answer.success) << "#" << answer.index.value;
    }
  }
  EXPECT_FALSE(lost.empty()) << story(sim);
  std::size_t reported = 0;
  for (const auto& record : log.records())
    if (record.level == core::log::Level::Error && record.target == "tarvo::state::node" &&
        record.message.starts_with("node@1 applied log#"))
      ++reported;
  EXPECT_GT(reported, 0u) << "@1 reports the applied entries the new leader replaced";
  EXPECT_LE(reported, lost.size());
  EXPECT_EQ(count(sim, Kind::Unheld), 0u);

  // @1 applied the new leader's entries at the indexes where it had applied its own.
  const NodeId leader = sim.agreed_leader();
  ASSERT_TRUE(leader != NodeId{} && leader != NodeId{1}) << story(sim);
  std::map<LogIndex, std::vector<Term>> applied_on_1;
  for (const auto& entry : sim.applied(NodeId{1}))
    applied_on_1[entry.index].push_back(entry.term);
  std::map<LogIndex, Term> applied_on_leader;
  for (const auto& entry : sim.applied(leader))
    applied_on_leader.emplace(entry.index, entry.term);
  for (LogIndex index : lost) {
    EXPECT_EQ(applied_on_1[index], (std::vector<Term>{Term{0}, applied_on_leader[index]}))
        << "#" << index.value << "\n" << story(sim);
  }
  EXPECT_TRUE(std::ranges::any_of(sim.applied(NodeId{1}), [&](const log_buffer::Log& entry) {
    return entry.term > Term{0} && entry.index <= *lost.rbegin() &&
           entry.payload == logs::ClusterLog{logs::ClusterLog::LeaderReady{leader}};
  })) << "the new leader's LeaderReady at an index @1 had applied";
}

}  // namespace
}  // namespace tarvo::state::sim

