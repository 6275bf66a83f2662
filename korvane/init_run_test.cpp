#include "korvane/init_run.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "core/log.hpp"

namespace korvane::init {
namespace {

using tarvo::NodeAddress;
using tarvo::NodeId;
using tarvo::NodeRole;
using tarvo::Term;
using tarvo::cluster::commands::Command;
using tarvo::cluster::commands::LogId;
using E = Event;

// With `ports` false the node has neither a database nor an API port. decide_down then treats such
// a leader as one it cannot report to. The RunLoopTest case checks that a later ZebReady brings
// the ports into the map copy.
NodeAddress zeb_node(std::uint64_t id, bool ports = true) {
  NodeAddress node;
  node.id = NodeId{id};
  // The address follows the id, e.g. id 3 gives 10.0.0.3.
  node.ip = *core::IpAddress::parse(fmt::format("10.0.0.{}", id));
  node.role = NodeRole::ZEB;
  if (ports) {
    node.db_port = 5432;
    node.api_port = 3000;
  }
  return node;
}

// Leader 0 serves as a map with no leader, as during an election. A leader id that is not among
// `nodes` gives a map whose leader is not a member. A repeated id keeps the last node given.
ClusterMap map_of(std::uint64_t leader, std::vector<NodeAddress> nodes) {
  ClusterMap map{NodeId{leader}, {}};
  for (auto& node : nodes)
    map.nodes[node.id] = node;
  return map;
}

using SetLeader = tarvo::logs::ClusterLog::SetLeader;

// Wraps a cluster-log payload in a NewLog at fixed index 5 and term 3; the cases vary only the
// payload.
Event appended(tarvo::logs::ClusterLog payload) {
  return E::NewLog{{.index = tarvo::LogIndex{5}, .term = Term{3}, .payload = std::move(payload)}};
}

// Each case pairs an event with the map copy as it stands after that event was applied, which is
// what decide expects; this node is node 2 throughout.
TEST(RunLoopDecision, ActionPerEvent) {
  const NodeId own{2};
  const ClusterMap one = map_of(2, {zeb_node(2)});
  const ClusterMap two = map_of(1, {zeb_node(1), zeb_node(2)});
  const ClusterMap electing = map_of(0, {zeb_node(1), zeb_node(2)});
  const ClusterMap led_by_own = map_of(2, {zeb_node(1), zeb_node(2)});
  // Leader 7 is not a member, so the map names a leader no node of its own.
  const ClusterMap leader_gone = map_of(7, {zeb_node(1), zeb_node(2)});
  // `map` refers to the locals above, which outlive the case table.
  struct Case {
    const char* name;
    Event event;
    const ClusterMap& map;
    EventAction action;
  };
  const std::vector<Case> cases = {
      {"stopped", E::NodeStopped{}, two, EventAction::Finish},
      {"added, one node", E::NodeAdded{zeb_node(2, false)}, one, EventAction::Nothing},
      {"added, two nodes", E::NodeAdded{zeb_node(1, false)}, two, EventAction::WriteMarker},
      {"ready, two nodes", E::ZebReady{zeb_node(1)}, two, EventAction::WriteMarker},
      {"ready, one node", E::ZebReady{zeb_node(2)}, one, EventAction::Nothing},
      {"own election", E::LeaderElected{own, Term{3}}, led_by_own, EventAction::Promote},
      {"other's election", E::LeaderElected{NodeId{1}, Term{3}}, two, EventAction::Nothing},
      {"other ready", E::LeaderReady{NodeId{1}}, two, EventAction::Follow},
      // The map's leader is the target, whatever node the event names.
      {"ready names another", E::LeaderReady{NodeId{3}}, two, EventAction::Follow},
      // The map knows no leader (an election started, or the leader's node is gone): the
      // cluster task may know one already.
      {"ready while electing", E::LeaderReady{NodeId{1}}, electing, EventAction::AskLeader},
      {"leader not a member", E::LeaderReady{NodeId{7}}, leader_gone, EventAction::AskLeader},
      {"own ready", E::LeaderReady{own}, led_by_own, EventAction::Nothing},
      {"ready elsewhere, map names own", E::LeaderReady{NodeId{1}}, led_by_own,
       EventAction::AskLeader},
      {"started", E::NodeStarted{}, two, EventAction::Nothing},
      {"down", E::ZebDown{zeb_node(1, false)}, two, EventAction::Nothing},
      {"removed", E::NodeRemoved{NodeId{1}}, one, EventAction::Nothing},
      {"election", E::ElectionStarted{Term{4}}, electing, EventAction::Nothing},
      {"missed", E::NodesMissed{tarvo::NodeSet{NodeId{1}}}, two, EventAction::Nothing},
      {"found", E::NodesFound{tarvo::NodeSet{NodeId{1}}}, two, EventAction::Nothing},
      // A change of leader that this node accepted as leader; any other entry, or one that
      // reaches a node that no longer leads, changes nothing.
      {"handing over", appended(SetLeader{NodeId{1}, Term{4}}), led_by_own,
       EventAction::RefuseWrites},
      {"handing over, not leading", appended(SetLeader{NodeId{1}, Term{4}}), two,
       EventAction::Nothing},
      {"other entry", appended(tarvo::logs::ClusterLog::ZebDown{NodeId{1}}), led_by_own,
       EventAction::Nothing},
  };
  // The streamed name identifies a failing case in the output.
  for (const Case& c : cases)
    EXPECT_EQ(decide(c.event, c.map, own), c.action) << c.name;
}

// Only the map and this node's id matter. Own leadership ignores the judgement, and a member
// leader with an API port gets the report. No leader, a portless leader or a non-member leader
// means exiting unreported.
TEST(RunLoopDecision, DatabaseDownJudgement) {
  const NodeId own{2};
  // Node 1 without ports: a leader that the map names but that offers no API port to tell.
  NodeAddress listener_leader = zeb_node(1, false);
  struct Case {
    const char* name;
    ClusterMap map;
    DownAction action;
  };
  const std::vector<Case> cases = {
      {"own leadership", map_of(2, {zeb_node(1), zeb_node(2)}), DownAction::Ignore},
      {"follower", map_of(1, {zeb_node(1), zeb_node(2)}), DownAction::ReportAndExit},
      {"election", map_of(0, {zeb_node(1), zeb_node(2)}), DownAction::ExitUnreported},
      {"leader without api port", map_of(1, {listener_leader, zeb_node(2)}),
       DownAction::ExitUnreported},
      {"leader not in the map", map_of(5, {zeb_node(1), zeb_node(2)}), DownAction::ExitUnreported},
  };
  for (const Case& c : cases)
    EXPECT_EQ(decide_down(c.map, own), c.action) << c.name;
}

// The boundary is kFollowAttempts failures in a row. With its value 3, two failures wait and the
// third exits, but only while the leader is heard.
TEST(RunLoopDecision, AFailedRePointing) {
  struct Case {
    unsigned failures;
    bool leader_missed;
    FollowFailureAction action;
  };
  const std::vector<Case> cases = {
      {1, false, FollowFailureAction::Wait},
      {kFollowAttempts - 1, false, FollowFailureAction::Wait},
      {kFollowAttempts, false, FollowFailureAction::Exit},
      {kFollowAttempts + 1, false, FollowFailureAction::Exit},
      // A leader that nobody hears is replaced by an election: never end for it.
      {1, true, FollowFailureAction::Wait},
      {kFollowAttempts, true, FollowFailureAction::Wait},
      {100, true, FollowFailureAction::Wait},
  };
  for (const Case& c : cases)
    EXPECT_EQ(decide_follow_failure(c.failures, c.leader_missed), c.action)
        << c.failures << " failures, missed " << c.leader_missed;
}

// The run loop on one io_context with a stand-in cluster task behind a real controller, a real
// event queue, API ring and health-check queue, and effects that record what they saw.
class RunLoopTest : public testing::Test, public RunEffects {
 public:
  // Creates every channel, keeps the test's ends in the optional members and hands the others to
  // one RunLoop. That RunLoop runs as node 2 on `map_` by reference. It stays in `loop_` until
  // start() moves it out, so a test may change follow_retry before starting.
  RunLoopTest() {
    auto [commands, command_rx] = core::channel::unbounded<Command>();
    auto [events, events_rx] = core::channel::unbounded<Event>();
    auto [api, api_rx] = core::ring::channel<Event>(128);
    auto [health, health_rx] = core::channel::unbounded<Event>();
    auto [signal, signals] = core::channel::unbounded<Signal>();
    events_.emplace(std::move(events));
    // A copy of the signal sender plays the probe; the RunLoop keeps its own for FollowAgain.
    down_.emplace(signal);
    api_rx_.emplace(std::move(api_rx));
    health_rx_.emplace(std::move(health_rx));
    loop_.emplace(RunLoop{std::move(api), std::move(health),
                          tarvo::cluster::controller::ClusterCtl(std::move(commands)),
                          std::move(events_rx), std::move(signals), std::move(signal), map_,
                          NodeId{2}});
    boost::asio::co_spawn(io_, cluster_task(std::move(command_rx)), boost::asio::detached);
  }

  // Answers LeaderReady as the cluster task would: appended, then committed (or not).
  boost::asio::awaitable<void> cluster_task(core::channel::UnboundedReceiver<Command> commands) {
    // Ends once every command sender is gone.
    while (auto command = co_await commands.recv()) {
      if (auto* ready = std::get_if<Command::LeaderReady>(&command->variant())) {
        calls_.push_back(fmt::format("leader_ready {}", ready->id.value));
        // LeaderReady gets two replies: the appended entry's id, then its commit term. A nullopt
        // commit (commit_ false) makes the loop record "log is not commited" and end Fatal.
        ready->reply.send(LogId{tarvo::LogIndex{9}, Term{3}});
        ready->commit.send(commit_ ? std::optional<Term>(Term{3}) : std::nullopt);
      } else if (auto* config = std::get_if<Command::GetConfig>(&command->variant())) {
        calls_.push_back("get_config");
        tarvo::state::config::Config live;
        // A live set-leader timeout of 7 s. The handover test expects a refusal limit of 14 s,
        // twice this value.
        live.set_leader_timeout = core::Duration::seconds(7);
        config->reply.send(live);
      } else if (auto* get = std::get_if<Command::GetMap>(&command->variant())) {
        calls_.push_back("get_map");
        // Replies as node 2 with a map led by task_leader_. With task_leader_ 0 an AskLeader finds
        // no leader and follows nobody.
        get->reply.send(std::pair{NodeId{2}, map_of(task_leader_, {zeb_node(1), zeb_node(2)})});
      }
    }
  }

  // What reached the API ring and the health check so far, and the map's leader.
  std::string seen() {
    // Drains both queues on every call and adds to running totals. The counts in a record are
    // therefore the events passed on before that effect began, including those drained by earlier
    // calls.
    std::string out;
    std::size_t api = 0;
    std::size_t health = 0;
    while (api_rx_->try_recv())
      ++api;
    while (health_rx_->try_recv())
      ++health;
    api_seen_ += api;
    health_seen_ += health;
    return fmt::format("api={} health={} leader={}", api_seen_, health_seen_, map_.leader.value);
  }

  // Every effect below records its name and, where it matters, seen(), then answers with the
  // result its member is set to. Default-constructed results are successes.
  void cluster_initialized() override { calls_.push_back("marker " + seen()); }
  boost::asio::awaitable<std::expected<void, zeb::PromoteError>> promote() override {
    calls_.push_back("promote " + seen());
    // With hold_ set the promotion waits for the test to send on release_, so the loop stays
    // inside one action while input piles up.
    if (hold_) {
      auto [release, released] = core::channel::oneshot<bool>();
      release_.emplace(std::move(release));
      co_await released.recv();
    }
    co_return promoted_;
  }
  boost::asio::awaitable<std::expected<void, core::Cause>> refuse_writes(
      core::Duration limit) override {
    calls_.push_back(fmt::format("refuse_writes {} {}", limit, seen()));
    co_return refused_;
  }
  boost::asio::awaitable<std::expected<void, zeb::Error>> follow(const ClusterMap& map) override {
    calls_.push_back(fmt::format("follow {} {}", map.leader.value, seen()));
    // Queued failures are used front first; once they run out every re-pointing returns
    // `followed_`.
    if (!follow_failures_.empty()) {
      auto failure = std::move(follow_failures_.front());
      follow_failures_.erase(follow_failures_.begin());
      co_return std::unexpected(std::move(failure));
    }
    co_return followed_;
  }
  boost::asio::awaitable<std::expected<void, zeb::Error>> resume_standby() override {
    calls_.push_back("resume_standby");
    co_return resumed_;
  }
  boost::asio::awaitable<std::expected<void, core::Cause>> report_down(NodeId own) override {
    calls_.push_back(fmt::format("report_down {} {}", own.value, seen()));
    co_return reported_;
  }

  // Fails the test if the loop's receiving end is gone.
  void send(Event event) { ASSERT_TRUE(events_->send(std::move(event))); }
  // Sends the judgement once and drops the sender, as the real probe ends after its first down
  // judgement.
  void probe_says_down() {
    down_->send(Signal::DatabaseDown);
    down_.reset();
  }
  // Moves the RunLoop out, so call once per fixture. The completion handler records the ending and
  // stops io_, which also ends settle().
  void start() {
    boost::asio::co_spawn(io_, run_loop(std::move(*loop_), *this),
                          [this](std::exception_ptr e, Ending end) {
                            ASSERT_FALSE(e);
                            ending_ = end;
                            io_.stop();
                          });
  }
  // Runs until the loop ends or nothing is left to do for now: every queue here is fed from
  // this thread, so what is not ready now waits for the test.
  void settle() {
    // An io_context that was stopped or ran out of work must be restarted before it polls again.
    io_.restart();
    // Polls until a pass runs no handler. A timer still pending, such as a 10 s retry delay, does
    // not keep this waiting.
    while (!io_.stopped() && io_.poll() > 0) {
    }
  }
  // Returns nullopt when the loop is still waiting for input after settling.
  std::optional<Ending> run() {
    start();
    settle();
    return ending_;
  }

  boost::asio::io_context io_;
  ClusterMap map_ = map_of(1, {zeb_node(1), zeb_node(2)});
  std::optional<core::channel::UnboundedSender<Event>> events_;
  std::optional<core::channel::UnboundedSender<Signal>> down_;
  std::optional<core::ring::Receiver<Event>> api_rx_;
  std::optional<core::channel::UnboundedReceiver<Event>> health_rx_;
  std::optional<RunLoop> loop_;
  std::size_t api_seen_ = 0;
  std::size_t health_seen_ = 0;

  std::vector<std::string> calls_;
  std::optional<Ending> ending_;
  bool commit_ = true;
  std::uint64_t task_leader_ = 1;  // the leader that the cluster task's map names
  bool hold_ = false;
  std::optional<core::channel::OneshotSender<bool>> release_;
  std::expected<void, zeb::PromoteError> promoted_;
  std::expected<void, zeb::Error> followed_;
  std::vector<zeb::Error> follow_failures_;  // the next re-pointings fail with these, in order
  std::expected<void, zeb::Error> resumed_;
  std::expected<void, core::Cause> reported_;
  std::expected<void, core::Cause> refused_;
};

// Traces eleven events from a map led by node 1. NodeAdded makes three nodes and writes the
// marker. LeaderElected{3} only sets the map's leader, so ZebReady writes the marker again with
// leader 3, and LeaderReady{3} follows 3. After ElectionStarted, LeaderReady asks the task, which
// knows no leader. LeaderElected{2} promotes and confirms, and NodeStopped ends the loop.
TEST_F(RunLoopTest, EveryEventIsPassedOnAndAppliedBeforeItsAction) {
  task_leader_ = 0;  // the cluster task knows no leader either
  send(E::NodeAdded{zeb_node(3, false)});
  send(E::NodesMissed{tarvo::NodeSet{NodeId{3}}});
  send(E::LeaderElected{NodeId{3}, Term{2}});  // another node's election: nothing yet
  send(E::ZebReady{zeb_node(3)});
  send(E::LeaderReady{NodeId{3}});
  send(E::ElectionStarted{Term{3}});
  send(E::LeaderReady{NodeId{3}});  // no leader in the map nor in the cluster task: nothing
  send(E::LeaderElected{NodeId{2}, Term{3}});
  send(E::LeaderReady{NodeId{2}});  // this node's own: nothing
  send(E::NodeStopped{});
  send(E::NodeStarted{});  // after the end: never handled

  // NodeStarted queued after NodeStopped is never read: ten events reach the ring and the health
  // queue, not eleven.
  EXPECT_EQ(run(), Ending::NodeStopped);
  EXPECT_EQ(calls_, (std::vector<std::string>{
                        "marker api=1 health=1 leader=1",
                        "marker api=4 health=4 leader=3",
                        "follow 3 api=5 health=5 leader=3",
                        "get_map",
                        "promote api=8 health=8 leader=2",
                        "leader_ready 2",
                    }));
  // These totals also show that LeaderReady{2}, a no-op for this node, was still passed on.
  EXPECT_EQ(seen(), "api=10 health=10 leader=2");
  // NodeAdded brought node 3 without ports; ZebReady replaced it with the ported node.
  EXPECT_EQ(map_.nodes.at(NodeId{3}), zeb_node(3));
}

TEST_F(RunLoopTest, AReadyLeaderElsewhereWhileTheMapNamesThisNodeFollowsTheClusterTasksLeader) {
  // A leader that handed over learns of the new leader's election after its LeaderReady.
  map_.leader = NodeId{2};
  // The map copy names this node while the cluster task knows node 1. LeaderReady{1} thus asks the
  // task and follows node 1. At that point only one event has been passed on, yet the map copy's
  // leader is already 1.
  task_leader_ = 1;
  send(E::LeaderReady{NodeId{1}});
  send(E::LeaderElected{NodeId{1}, Term{3}});
  start();
  settle();
  EXPECT_EQ(calls_, (std::vector<std::string>{"get_map", "follow 1 api=1 health=1 leader=1"}));

  // A LeaderReady of an older term, applied after this node's own election: it stays leader.
  task_leader_ = 2;
  // This node's own election for term 4 promotes it. The older LeaderReady{1} that follows still
  // asks the task, which now names node 2, so nothing is followed.
  send(E::LeaderElected{NodeId{2}, Term{4}});
  send(E::LeaderReady{NodeId{1}});
  send(E::NodeStopped{});
  settle();
  EXPECT_EQ(ending_, Ending::NodeStopped);
  EXPECT_EQ(calls_, (std::vector<std::string>{"get_map", "follow 1 api=1 health=1 leader=1",
                                              "promote api=3 health=3 leader=2", "leader_ready 2",
                                              "get_map"}));
  // The stale LeaderReady did not move the map copy's leader away from this node.
  EXPECT_EQ(map_.leader, NodeId{2});
}

TEST_F(RunLoopTest, AReadyLeaderBeforeItsElectionInOneDeliveryIsFollowed) {
  // A cut-off node catching up learns of the new leader and applies its LeaderReady in one
  // delivery: the LeaderReady comes first, while the election it had started left the map
  // without a leader.
  task_leader_ = 1;
  // The map copy has no leader after ElectionStarted, so LeaderReady asks the task and follows
  // node 1. LeaderElected{1} then changes nothing, leaving one follow.
  send(E::ElectionStarted{Term{3}});
  send(E::LeaderReady{NodeId{1}});
  send(E::LeaderElected{NodeId{1}, Term{3}});
  send(E::NodeStopped{});
  EXPECT_EQ(run(), Ending::NodeStopped);
  EXPECT_EQ(calls_, (std::vector<std::string>{"get_map", "follow 1 api=2 health=2 leader=1"}));
}

TEST_F(RunLoopTest, ALeaderHandingOverRefusesWritesUntilItFollowsAndAFailedRefusalIsNotFatal) {
  core::log::Capture capture;
  map_.leader = NodeId{2};
  task_leader_ = 1;
  // The refusal fails; the record below shows the failure is logged and the loop goes on.
  refused_ = std::unexpected(core::make_cause(core::ForeignError("Db", "connection refused")));
  send(appended(SetLeader{NodeId{1}, Term{3}}));
  send(E::LeaderElected{NodeId{1}, Term{3}});
  send(E::LeaderReady{NodeId{1}});
  send(E::NodeStopped{});
  // GetConfig comes first, since the limit is derived from the live timeout: 2 × 7 s = 14 s. The
  // later LeaderReady{1} follows with the map copy already led by 1.
  EXPECT_EQ(run(), Ending::NodeStopped);
  // The limit is twice the live set-leader-timeout.
  EXPECT_EQ(calls_, (std::vector<std::string>{"get_config", "refuse_writes 14s api=1 health=1 leader=2",
                                              "follow 1 api=3 health=3 leader=1"}));
  const auto records = capture.messages("korvane::init");
  EXPECT_NE(std::find(records.begin(), records.end(),
                      "cannot make the local server refuse writes\nCaused by:\n  -> connection "
                      "refused"),
            records.end());
}

TEST_F(RunLoopTest, TheEndOfTheEventQueueEndsTheLoopWhileTheProbeIsSilent) {
  send(E::NodeStarted{});
  // Dropping the only event sender ends the queue; the down signal sender stays open and silent.
  events_.reset();
  EXPECT_EQ(run(), Ending::QueueEnded);
  EXPECT_EQ(seen(), "api=1 health=1 leader=1");
}

TEST_F(RunLoopTest, DatabaseDownOnAFollowerIsReportedToTheLeaderThenEndsTheProcess) {
  core::log::Capture capture;
  reported_ = std::unexpected(core::make_cause(core::ForeignError("IO", "tcp error")));
  // Sent before start: the map copy is led by node 1, which has an API port, so the judgement
  // reports to it.
  probe_says_down();
  EXPECT_EQ(run(), Ending::Fatal);
  // api=0: the report runs before any event. The report's failure is logged and the process still
  // ends Fatal.
  EXPECT_EQ(calls_, std::vector<std::string>{"report_down 2 api=0 health=0 leader=1"});
  EXPECT_EQ(capture.messages("korvane::init"),
            (std::vector<std::string>{"tcp error", "ZEB server seems to be down, exiting..."}));
}

TEST_F(RunLoopTest, DatabaseDownDuringAnElectionEndsTheProcessUnreported) {
  core::log::Capture capture;
  // Applied in a first settle so the map copy has no leader before the separate signal queue
  // carries the judgement.
  send(E::ElectionStarted{Term{2}});
  start();
  settle();
  probe_says_down();
  settle();
  EXPECT_EQ(ending_, Ending::Fatal);
  EXPECT_TRUE(calls_.empty()) << calls_.front();
  EXPECT_EQ(capture.messages("korvane::init"),
            std::vector<std::string>{"ZEB server seems to be down, exiting..."});
}

TEST_F(RunLoopTest, DatabaseDownOnTheLeaderIsIgnoredAndEventsGoOn) {
  // Here this node leads, so the judgement sent before start is ignored.
  map_.leader = NodeId{2};
  probe_says_down();
  start();
  settle();
  // The ignored judgement did not end the loop; later events are still handled, ending with the
  // queue.
  EXPECT_FALSE(ending_);
  send(E::NodeAdded{zeb_node(3, false)});
  events_.reset();
  settle();
  EXPECT_EQ(ending_, Ending::QueueEnded);
  EXPECT_EQ(calls_, std::vector<std::string>{"marker api=1 health=1 leader=2"});
}

TEST_F(RunLoopTest, WhileAPromotionRunsNothingElseIsNoticed) {
  // The promotion holds the loop open until the test releases it.
  hold_ = true;
  send(E::LeaderElected{NodeId{2}, Term{2}});
  start();
  settle();
  send(E::NodeAdded{zeb_node(3, false)});
  probe_says_down();
  settle();
  // While the promotion runs, the NodeAdded is not even passed on (api stays 1) and the judgement
  // is not acted on.
  EXPECT_EQ(calls_, std::vector<std::string>{"promote api=1 health=1 leader=2"});
  EXPECT_EQ(seen(), "api=1 health=1 leader=2");

  // After the release the loop confirms the leader, then handles the waiting event; the judgement
  // is ignored, as this node now leads.
  release_->send(true);
  settle();
  // The event that waited is handled in its order; the leader ignores the down judgement.
  EXPECT_FALSE(ending_);
  EXPECT_EQ(calls_, (std::vector<std::string>{"promote api=1 health=1 leader=2", "leader_ready 2",
                                              "marker api=2 health=2 leader=2"}));
}

// Not a fixture test: each case needs a fresh loop, since a RunLoopTest's RunLoop can run only
// once.
TEST(RunLoop, AFailedRoleSwitchEndsTheProcessWithItsStepAndCauses) {
  struct Case {
    const char* name;
    std::function<void(RunLoopTest&)> arrange;
    Event event;
    std::string record;
  };
  const std::vector<Case> cases = {
      {"promotion",
       [](RunLoopTest& t) {
         t.promoted_ = std::unexpected(zeb::PromoteError::promote(
             zeb::Error::start_pg_promote_status(core::ExitStatus::exited(1))));
       },
       E::LeaderElected{NodeId{2}, Term{2}},
       "cannot promote to master\nCaused by:\n  -> promote did not succeed"},
      {"wal switch",
       [](RunLoopTest& t) {
         t.promoted_ = std::unexpected(zeb::PromoteError::switch_wal(
             core::make_cause(core::ForeignError("Db", "server closed the connection"))));
       },
       E::LeaderElected{NodeId{2}, Term{2}},
       "cannot pg_switch_wal\nCaused by:\n  -> server closed the connection"},
      {"leader ready not committed", [](RunLoopTest& t) { t.commit_ = false; },
       E::LeaderElected{NodeId{2}, Term{2}},
       "cannot set leader ready\nCaused by:\n  -> log is not commited"},
  };
  for (const Case& c : cases) {
    // RunLoopTest is abstract until TestBody is defined, so each case builds this empty subclass.
    struct Fresh : RunLoopTest {
      void TestBody() override {}
    } t;
    c.arrange(t);
    core::log::Capture capture;
    t.send(c.event);
    // Queued after the failing event; the loop ends Fatal before it reads this.
    t.send(E::NodeStopped{});
    EXPECT_EQ(t.run(), Ending::Fatal) << c.name;
    const auto records = capture.messages("korvane::init");
    ASSERT_FALSE(records.empty()) << c.name;
    EXPECT_EQ(records.back(), c.record) << c.name;
  }
}

// A re-pointing failure whose record reads as a zeb_rewind error.
zeb::Error rewind_failed() { return zeb::Error::rewind(core::ExitStatus::exited(1)); }

bool has_record(const std::vector<std::string>& records, const std::string& record) {
  return std::find(records.begin(), records.end(), record) != records.end();
}

// The double fault: the leader that this node re-points at is killed meanwhile. The node stays,
// its server as it was, and follows the leader elected next.
TEST_F(RunLoopTest, AFailedRePointingKeepsTheNodeAVoterThatFollowsTheNextLeader) {
  core::log::Capture capture;
  // Only the first re-pointing fails; later ones succeed.
  follow_failures_ = {rewind_failed()};
  send(E::NodeAdded{zeb_node(3)});
  send(E::LeaderReady{NodeId{1}});
  start();
  settle();
  // The failure left the node running: its server resumed and a retry scheduled after the default
  // 10 s delay, which settle() never waits for.
  EXPECT_FALSE(ending_);
  EXPECT_EQ(calls_, (std::vector<std::string>{"marker api=1 health=1 leader=1",
                                              "follow 1 api=2 health=2 leader=1",
                                              "resume_standby"}));
  const auto records = capture.messages("korvane::init");
  EXPECT_TRUE(has_record(records, "cannot switch database to follower\nCaused by:\n  -> "
                                  "zeb_rewind error status exit status: 1"))
      << fmt::format("{}", fmt::join(records, " | "));
  EXPECT_TRUE(has_record(records, "waiting for a ready leader: the re-pointing at leader@1 is "
                                  "tried again in 10s while it leads"));

  send(E::NodesMissed{tarvo::NodeSet{NodeId{1}}});
  send(E::ElectionStarted{Term{4}});
  send(E::LeaderElected{NodeId{3}, Term{4}});
  send(E::LeaderReady{NodeId{3}});
  send(E::NodeStopped{});
  settle();
  EXPECT_EQ(ending_, Ending::NodeStopped);
  // Node 3 was added with ports and is followed once elected and ready. Four calls in all show
  // that no retry at node 1 ran in between.
  EXPECT_EQ(calls_.back(), "follow 3 api=6 health=6 leader=3");
  EXPECT_EQ(calls_.size(), 4u);
}

// A leader that the cluster hears is tried again after the delay; past the bound of failures in
// a row the process ends, and a success in between starts the count again.
TEST_F(RunLoopTest, ARePointingThatKeepsFailingAtAHeardLeaderEndsTheProcess) {
  core::log::Capture capture;
  // A zero delay lets each FollowAgain signal arrive within one settle(), so retries run without
  // new events (api stays 1).
  loop_->follow_retry = core::Duration::millis(0);
  follow_failures_.assign(kFollowAttempts - 1, rewind_failed());
  send(E::LeaderReady{NodeId{1}});
  start();
  settle();
  EXPECT_FALSE(ending_);
  const std::vector<std::string> failed = {"follow 1 api=1 health=1 leader=1", "resume_standby"};
  std::vector<std::string> expected;
  for (unsigned i = 0; i + 1 < kFollowAttempts; ++i)
    expected.insert(expected.end(), failed.begin(), failed.end());
  expected.push_back("follow 1 api=1 health=1 leader=1");  // the retry that succeeds
  EXPECT_EQ(calls_, expected);

  calls_.clear();
  // The earlier success started the count again: three new failures in a row at node 1, which is
  // heard, are needed to exit.
  follow_failures_.assign(kFollowAttempts, rewind_failed());
  send(E::LeaderReady{NodeId{1}});
  settle();
  EXPECT_EQ(ending_, Ending::Fatal);
  // The third failure exits at once, without bringing the server back, so only two resumes appear.
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "resume_standby"), kFollowAttempts - 1);
  EXPECT_EQ(calls_.back(), "follow 1 api=2 health=2 leader=1");
  const auto records = capture.messages("korvane::init");
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back(), fmt::format("the re-pointing at leader@1, which the cluster hears, "
                                        "failed {} times in a row: exiting, the restart joins "
                                        "the cluster again", kFollowAttempts));
}

// A delay that ends after another leader was elected tries nothing.
TEST_F(RunLoopTest, ARetryDueAfterAnotherElectionIsDropped) {
  // A zero delay again, so the retry for node 1 is due while the promotion holds the loop.
  loop_->follow_retry = core::Duration::millis(0);
  hold_ = true;  // the promotion holds the loop while the retry's delay passes
  follow_failures_ = {rewind_failed()};
  send(E::LeaderReady{NodeId{1}});
  send(E::ElectionStarted{Term{4}});
  send(E::LeaderElected{NodeId{2}, Term{4}});
  start();
  settle();
  // Releasing the promotion lets the due retry be handled; node 1 no longer leads, so it tries
  // nothing.
  release_->send(true);
  send(E::NodeStopped{});
  settle();
  EXPECT_EQ(ending_, Ending::NodeStopped);
  // A single follow: the retry after the election was dropped.
  EXPECT_EQ(calls_, (std::vector<std::string>{"follow 1 api=1 health=1 leader=1",
                                              "resume_standby", "promote api=3 health=3 leader=2",
                                              "leader_ready 2"}));
}

}  // namespace
}  // namespace korvane::init
