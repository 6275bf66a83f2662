/*
 * Tests the cluster task. validate() is checked against a fixed node map; a fixture builds a
 * Cluster from a NodeState and a map, then drives it by hand through process_command, step,
 * answer_commits and process_udp. Each write gives a reply oneshot, answered at once on append or
 * refusal, and a commit oneshot, answered once the entry applies: with its term when the waiting
 * log id matches, or with an empty optional otherwise. Published events are read from a channel,
 * and with a real socket in a network namespace the test also reads what the task multicasts.
 */
#include "tarvo/cluster/internal.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>

#include "core/log.hpp"
#include "tarvo/cluster/controller.hpp"
#include "tarvo/state/log_buffer.hpp"
#include "tarvo/state/testing/peer.hpp"
#include "tarvo/udp/socket.hpp"
#include "tarvo/udp/testing/netns.hpp"

namespace tarvo::cluster::internal {
namespace {

using logs::ClusterLog;

core::IpAddress ip(std::uint8_t last) {
  return core::IpAddress(std::array<std::uint8_t, 4>{10, 0, 0, last});
}

// One optional port serves as both the database and the API port; info carries only the id.
NodeAddress address(std::uint64_t id, NodeRole role, std::optional<std::uint16_t> db) {
  return NodeAddress{.id = NodeId{id},
                     .ip = ip(static_cast<std::uint8_t>(id)),
                     .role = role,
                     .db_port = db,
                     .api_port = db,
                     .info = Node{.id = NodeId{id}}};
}

TEST(Validate, ChecksEachWriteAgainstTheMapInOrder) {
  cluster_map::Nodes nodes;
  // Nodes 1 and 4 are zebs with a database port, node 2 is a zeb without one, and node 3 is a xel:
  // each check below has a node kind to trip on.
  for (auto node : {address(1, NodeRole::ZEB, 5432), address(2, NodeRole::ZEB, std::nullopt),
                    address(3, NodeRole::XEL, std::nullopt), address(4, NodeRole::ZEB, 5432)})
    nodes.emplace(node.id, node);
  const NodeId own{1};
  // Node 4 is in the missing set, so SetLeader to it fails with CannotSetLeaderToMissingNode
  // although it is a zeb with a port.
  const NodeSet missing{NodeId{4}};
  struct Case {
    ClusterLog payload;
    std::optional<std::size_t> error;  // variant index of the expected error
  };
  using E = Error::Variant;
  // Maps an alternative type to its variant index by default-constructing it, so a case is matched
  // by kind alone, not by its fields.
  auto index_of = []<class V>(V) { return E(V{}).index(); };
  const std::vector<Case> cases{
      {ClusterLog::AddNode{NodeId{3}, NodeRole::ZEB, ip(9)},
       index_of(Error::NodeAlreadyInCluster{})},
      {ClusterLog::AddNode{NodeId{9}, NodeRole::XEL, ip(2)},
       index_of(Error::NodeIpAlreadyInCluster{})},
      {ClusterLog::AddNode{NodeId{9}, NodeRole::XEL,
                           core::IpAddress(std::array<std::uint8_t, 16>{0xfe, 0x80})},
       std::nullopt},
      {ClusterLog::ZebReady{NodeId{7}, 1, 2}, index_of(Error::NodeNotFound{})},
      {ClusterLog::ZebReady{NodeId{3}, 1, 2}, index_of(Error::ZebExpected{})},
      {ClusterLog::ZebReady{NodeId{1}, 1, 2}, std::nullopt},
      {ClusterLog::ZebDown{NodeId{3}}, index_of(Error::ZebExpected{})},
      {ClusterLog::ZebDown{NodeId{1}}, index_of(Error::CannotDownSelf{})},
      {ClusterLog::ZebDown{NodeId{2}}, std::nullopt},
      {ClusterLog::RemoveNode{NodeId{1}}, index_of(Error::CannotRemoveSelf{})},
      {ClusterLog::RemoveNode{NodeId{7}}, index_of(Error::NodeNotFound{})},
      {ClusterLog::RemoveNode{NodeId{3}}, std::nullopt},
      {ClusterLog::SetLeader{NodeId{0}, Term{1}}, index_of(Error::NodeNotFound{})},
      {ClusterLog::SetLeader{NodeId{2}, Term{1}}, index_of(Error::NodeIsNotZebReady{})},
      {ClusterLog::SetLeader{NodeId{3}, Term{1}}, index_of(Error::NodeIsNotZebReady{})},
      {ClusterLog::SetLeader{NodeId{1}, Term{1}}, index_of(Error::AlreadyLeader{})},
      {ClusterLog::SetLeader{NodeId{4}, Term{1}}, index_of(Error::CannotSetLeaderToMissingNode{})},
      {ClusterLog::UpdateConfiguration{}, std::nullopt},
      {ClusterLog::LeaderReady{NodeId{7}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto checked = validate(c.payload, nodes, own, missing);
    if (c.error) {
      // ASSERT ends the case before error() could be read from a success; the payload's debug form
      // names the failing case.
      ASSERT_FALSE(checked) << fmt::format("{:?}", c.payload);
      EXPECT_EQ(checked.error().index(), *c.error) << fmt::format("{:?}", c.payload);
    } else {
      EXPECT_TRUE(checked) << fmt::format("{:?}", c.payload);
    }
  }
}

// A cluster task without a transport: node 1 founding a cluster, or a node that joined.
class TaskFixture : public ::testing::Test {
 protected:
  // 1,000,000 ms is 1000 s; the deadline log lines print whole seconds, so kStart plus 30 s shows
  // as 1030.
  static constexpr Time kStart{std::chrono::milliseconds(1'000'000)};

  // Both clocks at `at`, the wall clock showing the same count of milliseconds moved by `wall`.
  static Now reading(Time at, std::chrono::milliseconds wall = {}) {
    // With no offset the wall reading has the same count as the monotonic one, so both print the
    // same value.
    return {.time = at, .wall = WallTime{at.time_since_epoch()} + wall};
  }

  // Node 1 founds a one-member cluster at kStart under the given live settings; its map entry
  // takes the state's own status so map and state agree from the start.
  void found(const state::config::Config& live = {}) {
    auto state = state::node::NodeState::new_cluster(live, kStart);
    NodeAddress own = address(1, NodeRole::ZEB, 5432);
    own.info = state.status();
    build(std::move(state), {{own.id, own}});
  }

  // Gives the task built next a sending socket on `group`, and opens a second node's socket
  // there whose deliveries `heard()` returns. Call inside the test's own network namespace.
  void connect(std::string_view group) {
    // Both sockets join the same loopback group, so what the task's socket sends reaches the
    // second one.
    udp_.socket = udp::testing::loopback_group(group);
    auto own = udp::socket::init(udp_, io_.get_executor());
    auto other = udp::socket::init(udp_, io_.get_executor());
    ASSERT_TRUE(own && other);
    // Kept for build(), which moves the socket and sender out of it.
    transport_.emplace(std::move(*own));
    auto [deliver, deliveries] = core::channel::unbounded<udp::receiver::UdpReceiverEvent>();
    heard_.emplace(std::move(deliveries));
    // The receiver runs on io_, so heard_ fills only while the context runs; heard() runs it
    // before draining.
    udp::receiver::UdpReceiver::run(std::move(other->receiver), std::move(deliver),
                                    core::Duration::millis(50));
  }

  // Node 2, which joined node 1's cluster and knows no leader yet.
  void follow() {
    // Node 2 starts at term 0 holding only its own AddNode entry as log#1.
    std::vector<state::log_buffer::Log> logs{
        {LogIndex{1}, Term{0}, Term{0}, ClusterLog::AddNode{NodeId{2}, NodeRole::ZEB, ip(2)}}};
    auto state = state::node::NodeState::create({}, NodeId{2}, kStart, Term{0}, LogIndex{1},
                                                state::log_buffer::LogBuffer::init(logs));
    // Node 1 becomes a voter (listener cleared) that has stored nothing; the map given to build()
    // lists only node 1, so a write naming node 3 fails on the map.
    state::node::TestPeer(state)
        .testing_cluster()
        .add_listener(kStart, NodeId{1}, LogIndex{0})
        .listener = false;
    build(std::move(state), {{NodeId{1}, address(1, NodeRole::ZEB, 5432)}});
  }

  // Events go to an unbounded channel that events() drains, RPC events to a 128-slot ring, and
  // deliveries to a channel whose sender stays in transport_tx_ so a test can wake the task.
  // Without connect() the task gets an unconnected socket and a sender built from fixed sizes.
  void build(state::node::NodeState state, cluster_map::Nodes nodes) {
    auto [event_tx, event_rx] = core::channel::unbounded<Event>();
    auto [rpc_tx, rpc_rx] = core::ring::channel<rpc::RpcEvent>(128);
    auto [deliver, deliveries] = core::channel::unbounded<udp::receiver::UdpReceiverEvent>();
    transport_tx_.emplace(std::move(deliver));
    events_.emplace(std::move(event_rx));
    config::NodeConfig node;
    node.ip = ip(1);
    node.udp = udp_;
    cluster_.emplace(Cluster::Parts{
        .node = std::move(node),
        .startup = {},
        .socket = transport_ ? std::move(transport_->socket) : udp::socket::Socket(io_),
        .sender = transport_ ? std::move(transport_->sender) : udp::sender::UdpSender(8, 2048, {}),
        .state = std::move(state),
        .nodes = std::move(nodes),
        .publish = {std::move(event_tx), std::move(rpc_tx), snapshot::channel().first},
        .transport = std::move(deliveries),
        .built = kStart});
  }

  std::vector<Event> events() {
    std::vector<Event> out;
    // Drains without blocking: each call returns only what was published since the previous call.
    while (auto event = events_->try_recv())
      out.push_back(std::move(*event));
    return out;
  }

  template <class T>
  struct Write {
    // Settled at once when the command is accepted or refused.
    core::channel::OneshotReceiver<std::expected<T, Error>> answer;
    // Settled when the entry applies, or with an empty optional when the write is refused or its
    // term does not match.
    core::channel::OneshotReceiver<std::optional<Term>> commit;
  };

  template <class T, class Make>
  Write<T> send(Make make) {
    auto [reply, answer] = core::channel::oneshot<std::expected<T, Error>>();
    auto [commit, committed] = core::channel::oneshot<std::optional<Term>>();
    // Every write runs at kStart; any commit waiter the task registers lands in pending_, and
    // answer_commits settles it later.
    cluster_->process_command(reading(kStart), make(std::move(reply), std::move(commit)), pending_);
    return {std::move(answer), std::move(committed)};
  }

  Write<LogId> zeb_ready(std::uint64_t id) {
    return send<LogId>([&](auto reply, auto commit) {
      // Fixed ports 5432 and 8080; validate treats a zeb with a database port as ready.
      return Command::ZebReady{NodeId{id}, 5432, 8080, std::move(reply), std::move(commit)};
    });
  }

  Write<commands::NewNode> add_node(std::uint8_t id) {
    return send<commands::NewNode>([&](auto reply, auto commit) {
      // The new node's id is not chosen here; it comes back in the answer.
      return Command::AddNode{ip(id), NodeRole::ZEB, std::move(reply), std::move(commit)};
    });
  }

  // Node 2 reports holding node 1's entries up to `index`, stored in node 1's current term.
  void node_2_stores(LogIndex index) {
    // Sets both the reported index and the replication record in the current term; the SetLeader
    // test shows that a reported commit_index alone does not let the entry apply.
    auto* stat = state::node::TestPeer(cluster_->core().state()).testing_cluster().node(NodeId{2});
    stat->node.commit_index = index;
    stat->replication = {.term = cluster_->core().state().term(),
                         .acknowledged = index,
                         .refused = std::nullopt};
  }

  // Node 1 with node 2 as a voter, asked to hand over to node 2, has applied the SetLeader entry
  // at kStart; the term node 2 is to take over in.
  Term change_leader_with_deadline() {
    found();
    // log#1 (AddNode) and log#2 (ZebReady) each apply in the step after them, since node 1 is the
    // only voter.
    add_node(2);
    EXPECT_TRUE(cluster_->step(reading(kStart), {}));
    zeb_ready(2);
    EXPECT_TRUE(cluster_->step(reading(kStart), {}));
    // Stored in the fixture so the write's receivers live as long as the test.
    set_leader_ = send<LogId>([](auto reply, auto commit) {
      return Command::SetLeader{NodeId{2}, std::move(reply), std::move(commit)};
    });
    // gtest's ASSERT works only in functions returning void, so a missing change is reported with
    // EXPECT and a default Term is returned.
    EXPECT_TRUE(cluster_->core().change_leader());
    if (!cluster_->core().change_leader())
      return Term{};
    const Term change = cluster_->core().change_leader()->term();
    // log#3 is the SetLeader entry; once node 2 holds it in this term, the next step applies it
    // and the change moves to its deadline state.
    node_2_stores(LogIndex{3});
    EXPECT_TRUE(cluster_->step(reading(kStart), {}));
    EXPECT_TRUE(cluster_->core().change_leader() &&
                std::holds_alternative<ChangeLeaderState::Deadline>(
                    cluster_->core().change_leader()->state));
    return change;
  }

  // One delivery at `at`, run to its end.
  std::expected<void, Error> deliver(Time at, udp::receiver::UdpReceiverEvent delivery = {}) {
    return deliver(reading(at), std::move(delivery));
  }
  std::expected<void, Error> deliver(Now at, udp::receiver::UdpReceiverEvent delivery = {}) {
    // process_udp runs as a coroutine on io_, and its future is polled between single handlers,
    // each wait lasting at most 100 ms.
    auto done = boost::asio::co_spawn(io_, cluster_->process_udp(at, std::move(delivery)),
                                      boost::asio::use_future);
    // A context that ran out of work stays stopped until restart(), so each helper restarts it
    // before running it.
    io_.restart();
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      io_.run_one_for(std::chrono::milliseconds(100));
    return done.get();
  }

  // Runs the fixture's context until `done` is ready, two seconds at most.
  template <class T>
  T run_until(std::future<T>& done) {
    io_.restart();
    // 100 turns of at most 20 ms each make the two-second limit.
    for (int turns = 0;
         turns < 100 && done.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
         ++turns)
      io_.run_one_for(std::chrono::milliseconds(20));
    EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    return done.get();
  }

  // The transport messages that the other socket received by now.
  std::vector<rpc::SystemMessage> heard() {
    io_.restart();
    // A fixed 200 ms lets the receiver coroutine collect what the task sent; only system messages
    // are kept.
    io_.run_for(std::chrono::milliseconds(200));
    std::vector<rpc::SystemMessage> out;
    while (auto delivery = heard_->try_recv())
      std::ranges::move(delivery->system_messages, std::back_inserter(out));
    return out;
  }

  boost::asio::io_context io_;
  udp::config::Config udp_;
  std::optional<udp::socket::Transport> transport_;
  std::optional<core::channel::UnboundedReceiver<udp::receiver::UdpReceiverEvent>> heard_;
  std::optional<core::channel::UnboundedReceiver<Event>> events_;
  std::optional<core::channel::UnboundedSender<udp::receiver::UdpReceiverEvent>> transport_tx_;
  std::optional<Cluster> cluster_;
  // Commit waiters, each a log id paired with its commit sender; answer_commits removes those it
  // settles and leaves those beyond the applied index.
  PendingCommits pending_;
  std::optional<Write<LogId>> set_leader_;
};

TEST_F(TaskFixture, AcceptedWriteIsAppliedAndAnsweredInOrder) {
  found();
  auto added = add_node(2);
  auto got = added.answer.try_recv();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->node_id, NodeId{2});  // the AddNode entry is log#1
  EXPECT_EQ((*got)->applied_index, LogIndex{1});
  EXPECT_EQ((*got)->logs.size(), 1u);
  EXPECT_FALSE((*got)->map.nodes.contains(NodeId{2}));  // not applied yet
  // ZebReady for node 2 before its AddNode applied: the map does not hold node 2 yet.
  auto early = zeb_ready(2);
  auto unknown = early.answer.try_recv();
  ASSERT_TRUE(unknown && !*unknown);
  EXPECT_TRUE(unknown->error().is<Error::NodeNotFound>());

  // Only the append has published so far: one NewLog; the refused ZebReady published nothing.
  auto appended = events();
  ASSERT_EQ(appended.size(), 1u);
  EXPECT_EQ(fmt::format("{}", appended[0]), "new log@1 added at term#0: add-zeb@2 10.0.0.2");
  EXPECT_FALSE(added.commit.try_recv());

  // Node 1 alone commits, so the step applies log#1, and answer_commits answers the AddNode waiter
  // with term 0.
  EXPECT_TRUE(cluster_->step(reading(kStart), {}));
  cluster_->core().answer_commits(pending_);
  EXPECT_EQ(added.commit.try_recv(), std::optional<std::optional<Term>>(Term{0}));
  auto ready = zeb_ready(2);
  EXPECT_TRUE(cluster_->step(reading(kStart), {}));
  cluster_->core().answer_commits(pending_);
  EXPECT_EQ(cluster_->core().state().applied_index(), LogIndex{2});
  // Since the last drain: applying log#1 adds node 2, appending the ZebReady publishes its NewLog,
  // and applying it publishes ZebReady with the database port.
  const auto applied = events();
  ASSERT_EQ(applied.size(), 3u);
  EXPECT_NE(applied[0].get_if<Event::NodeAdded>(), nullptr);
  EXPECT_NE(applied[1].get_if<Event::NewLog>(), nullptr);
  ASSERT_NE(applied[2].get_if<Event::ZebReady>(), nullptr);
  EXPECT_EQ(applied[2].get_if<Event::ZebReady>()->address.db_port, 5432);
  EXPECT_EQ(ready.commit.try_recv(), std::optional<std::optional<Term>>(Term{0}));
  EXPECT_TRUE(pending_.empty());
  EXPECT_FALSE(cluster_->core().state().nodes().at(NodeId{2}).listener);

  // A refused write leaves nothing pending and fails its commit channel.
  auto again = add_node(2);
  auto refused = again.answer.try_recv();
  ASSERT_TRUE(refused && !*refused);
  EXPECT_TRUE(refused->error().is<Error::NodeIpAlreadyInCluster>());
  // std::in_place builds an engaged outer optional around an empty one: the channel delivered "no
  // term", not nothing.
  EXPECT_EQ(again.commit.try_recv(), std::optional<std::optional<Term>>(std::in_place));
  EXPECT_TRUE(pending_.empty());
}

// A joining node whose attempt timed out posts again: every retry gets the answer of the one
// AddNode entry, before and after it applied, until the node reports ready.
TEST_F(TaskFixture, RetriedJoinAddsOneMemberPerAddress) {
  found();
  const auto joined = [](Write<commands::NewNode>& write) {
    auto got = write.answer.try_recv();
    EXPECT_TRUE(got && *got);
    return got && *got ? std::optional((*got)->node_id) : std::nullopt;
  };
  auto first = add_node(2);
  // A second AddNode for the same ip before the first applies gets the same id and appends
  // nothing.
  auto pending_retry = add_node(2);
  EXPECT_EQ(joined(first), NodeId{2});
  EXPECT_EQ(joined(pending_retry), NodeId{2});
  EXPECT_EQ(cluster_->core().state().logs().last_index(), LogIndex{1}) << "one AddNode entry";

  // The same ip with another role is refused rather than treated as a retry.
  auto other_role = send<commands::NewNode>([](auto reply, auto commit) {
    return Command::AddNode{ip(2), NodeRole::XEL, std::move(reply), std::move(commit)};
  });
  auto refused = other_role.answer.try_recv();
  ASSERT_TRUE(refused && !*refused);
  EXPECT_TRUE(refused->error().is<Error::NodeIpAlreadyInCluster>());

  EXPECT_TRUE(cluster_->step(reading(kStart), {}));
  cluster_->core().answer_commits(pending_);
  EXPECT_EQ(first.commit.try_recv(), std::optional<std::optional<Term>>(Term{0}));
  EXPECT_EQ(pending_retry.commit.try_recv(), std::optional<std::optional<Term>>(Term{0}));

  // After the entry applied, a retry still gets node 2 and a commit answer with term 0, and no
  // entry is added.
  auto applied_retry = add_node(2);
  EXPECT_EQ(joined(applied_retry), NodeId{2});
  EXPECT_TRUE(cluster_->step(reading(kStart), {}));
  cluster_->core().answer_commits(pending_);
  EXPECT_EQ(applied_retry.commit.try_recv(), std::optional<std::optional<Term>>(Term{0}));
  EXPECT_EQ(cluster_->core().state().logs().last_index(), LogIndex{1});
  EXPECT_EQ(std::ranges::count_if(cluster_->core().nodes(),
                                  [](const auto& node) { return node.second.ip == ip(2); }),
            1);

  // Once ready, the address is a member like any other.
  zeb_ready(2);
  EXPECT_TRUE(cluster_->step(reading(kStart), {}));
  // Once node 2 has reported ready, the ip counts as taken.
  auto after_ready = add_node(2);
  auto taken = after_ready.answer.try_recv();
  ASSERT_TRUE(taken && !*taken);
  EXPECT_TRUE(taken->error().is<Error::NodeIpAlreadyInCluster>());
}

TEST_F(TaskFixture, CommitAnswerFailsWhenTheEntryAtItsIndexHasAnotherTerm) {
  found();
  auto ready = zeb_ready(1);
  ASSERT_TRUE(ready.answer.try_recv());
  auto [commit, committed] = core::channel::oneshot<std::optional<Term>>();
  // log#1 is the ZebReady at term 0, so this waiter for term 7 at the same index gets an empty
  // optional.
  pending_.emplace_back(LogId{LogIndex{1}, Term{7}}, std::move(commit));
  auto [beyond, beyond_answer] = core::channel::oneshot<std::optional<Term>>();
  // log#5 lies beyond the log and stays pending.
  pending_.emplace_back(LogId{LogIndex{5}, Term{0}}, std::move(beyond));
  EXPECT_TRUE(cluster_->step(reading(kStart), {}));
  cluster_->core().answer_commits(pending_);
  EXPECT_EQ(ready.commit.try_recv(), std::optional<std::optional<Term>>(Term{0}));
  EXPECT_EQ(committed.try_recv(), std::optional<std::optional<Term>>(std::in_place));
  EXPECT_EQ(pending_.size(), 1u);  // log#5 is not applied yet
  const auto applied = events();
  ASSERT_EQ(applied.size(), 3u);  // NewLog, ZebReady, NodeStarted
  // ZebReady of the node itself also publishes NodeStarted.
  EXPECT_NE(applied[2].get_if<Event::NodeStarted>(), nullptr);
}

TEST_F(TaskFixture, WriteOnANodeThatDoesNotLeadFailsWithNotLeaderAfterTheMapChecks) {
  follow();
  // Node 3 is not in the map, so the map check refuses the write before leadership comes into it.
  auto removed = send<LogId>([](auto reply, auto commit) {
    return Command::RemoveNode{NodeId{3}, std::move(reply), std::move(commit)};
  });
  auto refused = removed.answer.try_recv();
  ASSERT_TRUE(refused && !*refused);
  EXPECT_TRUE(refused->error().is<Error::NodeNotFound>());
  // ZebReady of node 1 passes the map checks, then the state refuses to push the log; the PushLog
  // case carries the state's error as its cause.
  auto ready = zeb_ready(1);
  auto not_leader = ready.answer.try_recv();
  ASSERT_TRUE(not_leader && !*not_leader);
  ASSERT_TRUE(not_leader->error().is<Error::PushLog>());
  EXPECT_EQ(not_leader->error().cause()->text(), "current node is not leader node");

  // Knowing no leader, it applies nothing, however far its log reaches.
  EXPECT_TRUE(cluster_->step(reading(kStart), {}));
  EXPECT_EQ(cluster_->core().state().applied_index(), LogIndex{1});
  EXPECT_TRUE(events().empty());
  // The map's leader stays NodeId{0}, the value it shows while no leader is known.
  EXPECT_EQ(cluster_->core().cluster_map().leader, NodeId{0});
}

TEST_F(TaskFixture, SetLeaderEntryWaitsUntilItsTargetHoldsIt) {
  found();
  add_node(2);
  EXPECT_TRUE(cluster_->step(reading(kStart), {}));
  zeb_ready(2);
  EXPECT_TRUE(cluster_->step(reading(kStart), {}));
  cluster_->core().answer_commits(pending_);
  auto set = send<LogId>([](auto reply, auto commit) {
    return Command::SetLeader{NodeId{2}, std::move(reply), std::move(commit)};
  });
  auto appended = set.answer.try_recv();
  ASSERT_TRUE(appended && *appended);
  // log#3 after AddNode at log#1 and ZebReady at log#2, all in term 0.
  EXPECT_EQ(**appended, (LogId{LogIndex{3}, Term{0}}));
  ASSERT_TRUE(cluster_->core().change_leader());
  // The change targets term 1, one above the current term 0.
  EXPECT_EQ(cluster_->core().change_leader()->term(), Term{1});
  // LeaderReady lands behind SetLeader as log#4; only the sending ends are passed, and the
  // receivers are dropped since nothing reads them.
  cluster_->process_command(
      reading(kStart),
      Command::LeaderReady{NodeId{1}, core::channel::oneshot<std::expected<LogId, Error>>().first,
                           core::channel::oneshot<std::optional<Term>>().first},
      pending_);

  EXPECT_TRUE(cluster_->step(reading(kStart), {}));
  EXPECT_EQ(cluster_->core().state().applied_index(), LogIndex{2});  // node 2 holds only log#1
  // Node 2 reports holding log#3, but as another leader's entry: it has stored nothing of node
  // 1's in this term.
  state::node::TestPeer(cluster_->core().state())
      .testing_cluster()
      .node(NodeId{2})
      ->node.commit_index = LogIndex{3};
  // Stored in an earlier term, node 2's log#3 does not count, so the SetLeader entry stays
  // unapplied.
  EXPECT_TRUE(cluster_->step(reading(kStart), {}));
  EXPECT_EQ(cluster_->core().state().applied_index(), LogIndex{2});
  // The LeaderReady after the change waits too, until node 2 stores it: node 2 takes over with
  // the log it holds.
  node_2_stores(LogIndex{3});
  EXPECT_TRUE(cluster_->step(reading(kStart), {}));
  EXPECT_EQ(cluster_->core().state().applied_index(), LogIndex{3});
  // log#4, the LeaderReady, likewise applies only once node 2 holds it.
  node_2_stores(LogIndex{4});
  EXPECT_TRUE(cluster_->step(reading(kStart), {}));
  EXPECT_EQ(cluster_->core().state().applied_index(), LogIndex{4});
  ASSERT_TRUE(cluster_->core().change_leader());
  const auto* deadline =
      std::get_if<ChangeLeaderState::Deadline>(&cluster_->core().change_leader()->state);
  ASSERT_NE(deadline, nullptr);
  // The deadline is 30 s after kStart, the time at which the SetLeader entry applied.
  EXPECT_EQ(deadline->deadline, kStart + std::chrono::seconds(30));
}

// A target that fails after the change was accepted never holds the SetLeader entry: the change
// expires set-leader-timeout after its append. Its term rises past the change's, and it leads that
// term no more than any other node: nobody voted in it.
TEST_F(TaskFixture, LeaderChangeWhoseTargetNeverHoldsItsEntryExpires) {
  found();
  add_node(2);
  EXPECT_TRUE(cluster_->step(reading(kStart), {}));
  zeb_ready(2);
  EXPECT_TRUE(cluster_->step(reading(kStart), {}));
  cluster_->core().answer_commits(pending_);
  auto set = send<LogId>([](auto reply, auto commit) {
    return Command::SetLeader{NodeId{2}, std::move(reply), std::move(commit)};
  });
  // ZebDown for the target is appended as log#4 behind the SetLeader entry, so it is held too.
  auto down = send<LogId>([](auto reply, auto commit) {
    return Command::ZebDown{NodeId{2}, std::move(reply), std::move(commit)};
  });
  ASSERT_TRUE(cluster_->core().change_leader());
  const Term change = cluster_->core().change_leader()->term();

  // The change expires 30 s after its append at kStart.
  const Time expiry = kStart + std::chrono::seconds(30);
  // At the expiry itself the change still holds: expiry takes a reading strictly after it.
  EXPECT_TRUE(cluster_->step(reading(expiry), {}));
  EXPECT_EQ(cluster_->core().state().applied_index(), LogIndex{2})
      << "held before the SetLeader entry";
  EXPECT_TRUE(cluster_->core().change_leader());

  core::log::Capture logs;
  // 1 ms later the change is dropped and the term is raised one past the change's term.
  EXPECT_TRUE(cluster_->step(reading(expiry + std::chrono::milliseconds(1)), {}));
  cluster_->core().answer_commits(pending_);
  EXPECT_FALSE(cluster_->core().change_leader());
  EXPECT_EQ(cluster_->core().state().term(), Term{change.value + 1});
  // Nobody elected a leader in the raised term: the members elect the next one, which commits
  // the held entries with one of its own term.
  EXPECT_EQ(cluster_->core().state().leader_id(), NodeId{});
  EXPECT_FALSE(cluster_->core().state().leads());
  EXPECT_EQ(cluster_->core().state().applied_index(), LogIndex{2});
  // Neither write applied, so neither commit receiver has an answer.
  EXPECT_FALSE(set.commit.try_recv());
  EXPECT_FALSE(down.commit.try_recv());
  const auto messages = logs.messages("tarvo::cluster::internal");
  // 1030 is kStart's 1000 s plus 30 s; the extra 1 ms does not show in whole seconds.
  EXPECT_NE(std::ranges::find(messages,
                              fmt::format("change-leader@2 expired before its target held log#3 "
                                          "(now#1030 > expiry#1030). increace term#{}",
                                          change.value + 1)),
            messages.end());
}

TEST_F(TaskFixture, LeaderChangeDeadlineRaisesTheTermOnTheFirstDeliveryAfterIt) {
  TARVO_REQUIRE_NETWORK_NAMESPACE();
  connect("239.1.3.1:9881");
  const Term change = change_leader_with_deadline();
  // A fatal failure in connect() ends the test here; the EXPECTs in the helper do not.
  if (HasFatalFailure())
    return;

  // Node 2 keeps answering, so only the deadline changes anything; the deadline itself has not
  // passed yet when it is now.
  const Time deadline = kStart + std::chrono::seconds(30);
  // Seen at the deadline, node 2 does not go missing, so only the deadline can change anything.
  state::node::TestPeer(cluster_->core().state()).testing_cluster().node(NodeId{2})->last_seen =
      deadline;
  // At the deadline itself nothing happens: the change stays and the term remains 0.
  ASSERT_TRUE(deliver(deadline));
  ASSERT_TRUE(cluster_->core().change_leader());
  EXPECT_EQ(cluster_->core().state().term(), Term{0});

  core::log::Capture logs;
  ASSERT_TRUE(deliver(deadline + std::chrono::milliseconds(1)));
  EXPECT_FALSE(cluster_->core().change_leader());
  EXPECT_EQ(cluster_->core().state().term(), Term{change.value + 1});
  const auto messages = logs.messages("tarvo::cluster::internal");
  EXPECT_NE(std::ranges::find(messages, fmt::format("change-leader timeout (now#1030 > "
                                                    "deadline#1030). increace term#{}",
                                                    change.value + 1)),
            messages.end());
}

// The deadline counts on the monotonic clock: a wall clock stepped back an hour after the entry
// applied neither holds the change off nor changes the deadline the log line shows.
TEST_F(TaskFixture, LeaderChangeDeadlinePassesWhenTheWallClockStepsBack) {
  TARVO_REQUIRE_NETWORK_NAMESPACE();
  connect("239.1.3.4:9884");
  const Term change = change_leader_with_deadline();
  if (HasFatalFailure())
    return;
  const Time deadline = kStart + std::chrono::seconds(30);
  state::node::TestPeer(cluster_->core().state()).testing_cluster().node(NodeId{2})->last_seen =
      deadline;
  // The wall clock reads an hour behind the monotonic one at both deliveries.
  const std::chrono::milliseconds back = -std::chrono::hours(1);
  ASSERT_TRUE(deliver(reading(kStart + std::chrono::seconds(10), back)));
  EXPECT_TRUE(cluster_->core().change_leader());

  core::log::Capture logs;
  ASSERT_TRUE(deliver(reading(deadline + std::chrono::milliseconds(1), back)));
  EXPECT_FALSE(cluster_->core().change_leader());
  EXPECT_EQ(cluster_->core().state().term(), Term{change.value + 1});
  const auto messages = logs.messages("tarvo::cluster::internal");
  // -2570 is the wall reading, 1030.001 s minus 3600 s, rounded down to whole seconds; the
  // deadline stays at the monotonic 1030.
  EXPECT_NE(std::ranges::find(messages, fmt::format("change-leader timeout (now#-2570 > "
                                                    "deadline#1030). increace term#{}",
                                                    change.value + 1)),
            messages.end());
}

// Automatic removal runs on the start-up copy's interval, even when the live settings give
// another, and appends its entry without a NewLog event.
TEST_F(TaskFixture, AutomaticRemovalCountsTheStartUpIntervalAndPublishesNoNewLog) {
  state::config::Config live;
  live.autoremove_enabled = true;
  live.autoremove_minimum = 1;
  live.remove_interval = core::Duration::millis(1000);
  found(live);
  // Nodes 2 and 3 are added as listeners last seen at kStart.
  for (std::uint64_t id : {2, 3}) {
    state::node::TestPeer(cluster_->core().state())
        .testing_cluster()
        .add_listener(kStart, NodeId{id}, LogIndex{0});
    // build() took the map; the fixture's map gets the members through the node table only.
  }
  // Node 3 reports node 2 as missing, and that report is the only one.
  state::node::TestPeer(cluster_->core().state()).testing_cluster().node(NodeId{3})->node.missing =
      NodeSet{NodeId{2}};

  core::log::Capture logs;
  // The live interval of 1000 ms would have fired by now; nothing is appended.
  EXPECT_TRUE(cluster_->step(reading(kStart + std::chrono::seconds(1)), {}));
  EXPECT_EQ(cluster_->core().state().logs().last_index(), LogIndex{0})
      << "the live interval is ignored";
  // The start-up interval fires at 30 s: the RemoveNode is appended and applied in the same step.
  EXPECT_TRUE(cluster_->step(reading(kStart + std::chrono::seconds(30)), {}));
  ASSERT_EQ(cluster_->core().state().logs().last_index(), LogIndex{1});
  EXPECT_EQ(cluster_->core().state().logs().get(LogIndex{1})->log.payload,
            ClusterLog{ClusterLog::RemoveNode{NodeId{2}}});
  EXPECT_FALSE(cluster_->core().state().nodes().contains(NodeId{2}));
  for (const Event& event : events())
    EXPECT_EQ(event.get_if<Event::NewLog>(), nullptr) << fmt::format("{}", event);
  const auto messages = logs.messages("tarvo::cluster::internal");
  EXPECT_NE(std::ranges::find(messages, "auto remove node@2"), messages.end());

  // The next check is one start-up interval after this one.
  EXPECT_TRUE(cluster_->step(reading(kStart + std::chrono::seconds(59)), {}));
  EXPECT_EQ(cluster_->core().state().logs().last_index(), LogIndex{1});
  EXPECT_TRUE(cluster_->step(reading(kStart + std::chrono::seconds(60)), {}));
  EXPECT_EQ(cluster_->core().state().logs().last_index(), LogIndex{2});
}

// A node that applies its own removal stops at the end of the delivery; the entries after it are
// still applied, and it stays in its own map.
TEST_F(TaskFixture, NodeThatAppliesItsOwnRemovalStopsAfterTheDelivery) {
  found();
  // Pushed straight into the state, past validate, which would refuse a node removing itself.
  ASSERT_TRUE(cluster_->core().state().push_log(ClusterLog::RemoveNode{NodeId{1}}));
  ASSERT_TRUE(cluster_->core().state().push_log(ClusterLog::LeaderReady{NodeId{1}}));
  // Both entries apply in this one step; the stop takes effect only after it, so LeaderReady still
  // applies.
  EXPECT_TRUE(cluster_->step(reading(kStart), {}));
  EXPECT_TRUE(cluster_->core().stopped());
  EXPECT_EQ(cluster_->core().state().applied_index(), LogIndex{2});
  EXPECT_TRUE(cluster_->core().nodes().contains(NodeId{1}));
  std::vector<std::string> published;
  for (const Event& event : events())
    published.push_back(std::string(event.stream_name()));
  EXPECT_EQ(published, (std::vector<std::string>{"stop-node", "leader-ready"}));
}

// In a delivery where one member goes missing and another comes back, the missing are published
// first.
TEST_F(TaskFixture, NodesMissedIsPublishedBeforeNodesFound) {
  found();
  for (std::uint64_t id : {2, 3})
    state::node::TestPeer(cluster_->core().state())
        .testing_cluster()
        .add_listener(kStart, NodeId{id}, LogIndex{0});
  // Node 2 stays last seen at kStart, while node 3 is seen at 4 s.
  state::node::TestPeer(cluster_->core().state()).testing_cluster().node(NodeId{3})->last_seen =
      kStart + std::chrono::seconds(4);
  // 4 s after kStart, node 2 counts as missing and node 3 does not.
  EXPECT_TRUE(cluster_->step(reading(kStart + std::chrono::seconds(4)), {}));
  auto first = events();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_NE(first[0].get_if<Event::NodesMissed>(), nullptr);
  EXPECT_EQ(first[0].get_if<Event::NodesMissed>()->set, NodeSet{NodeId{2}});

  udp::receiver::UdpReceiverEvent delivery;
  // A heartbeat from node 2 at 8 s: node 2 returns, while node 3, unseen since 4 s, goes missing
  // in the same step.
  delivery.messages.push_back(
      rpc::Message{.node = Node{.id = NodeId{2}}, .rpc = rpc::Rpc::Heartbeat{.term = Term{0}}});
  EXPECT_TRUE(cluster_->step(reading(kStart + std::chrono::seconds(8)), delivery));
  auto second = events();
  ASSERT_EQ(second.size(), 2u);
  ASSERT_NE(second[0].get_if<Event::NodesMissed>(), nullptr);
  EXPECT_EQ(second[0].get_if<Event::NodesMissed>()->set, NodeSet{NodeId{3}});
  ASSERT_NE(second[1].get_if<Event::NodesFound>(), nullptr);
  EXPECT_EQ(second[1].get_if<Event::NodesFound>()->set, NodeSet{NodeId{2}});
}

// However the task is stopped, NodeStopped is published once and last, a writer still waiting
// for its entry fails with NodeStopped, and so does every later command.
TEST_F(TaskFixture, StoppedTaskFailsTheWaitingWritersAndEveryLaterCommand) {
  const std::vector<std::pair<std::string_view, bool>> ways{{"the Stop command", true},
                                                            {"the command queue ending", false}};
  for (const auto& [way, by_command] : ways) {
    SCOPED_TRACE(way);
    // A second voter that never answers: with quorum replication nothing commits.
    state::config::Config live;
    // With quorum replication and node 2 never storing anything, no entry commits, so the ZebReady
    // write stays waiting.
    live.quorum_replication = true;
    found(live);
    state::node::TestPeer(cluster_->core().state())
        .testing_cluster()
        .add_listener(kStart, NodeId{2}, LogIndex{0})
        .listener = false;
    auto [commands, received] = core::channel::unbounded<Command>();
    std::optional<controller::ClusterCtl> ctl(std::in_place, commands);
    // run takes the Cluster by move; the emptied optional is reset so later helpers do not touch
    // it.
    auto running = boost::asio::co_spawn(
        io_, Cluster::run(std::move(*cluster_), std::move(received)), boost::asio::use_future);
    cluster_.reset();
    auto written =
        boost::asio::co_spawn(io_, ctl->zeb_ready(NodeId{1}, 5432, 8080), boost::asio::use_future);
    io_.restart();
    io_.run_for(std::chrono::milliseconds(100));  // appended; no delivery applies it
    ASSERT_NE(written.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    if (by_command) {
      commands.send(Command::Stop{});
    } else {
      // Releasing the controller and overwriting `commands` drops every command sender the test
      // holds, which ends the queue.
      ctl.reset();
      commands = core::channel::unbounded<Command>().first;
      transport_tx_->send({});  // the tick after which the task sees it
    }
    run_until(running);
    const auto answer = run_until(written);
    // The waiting writer gets NodeStopped rather than a commit.
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().is<Error::NodeStopped>());
    std::vector<std::string> published;
    for (const Event& event : events())
      published.push_back(std::string(event.stream_name()));
    EXPECT_EQ(std::ranges::count(published, "stop-node"), 1);
    EXPECT_EQ(published.back(), "stop-node");
    // The ZebReady entry never applied, so no zeb-ready event was published.
    EXPECT_EQ(std::ranges::count(published, "zeb-ready"), 0);
    EXPECT_TRUE(events_->ended());
    // Only the Stop-command round still holds a controller to send a later command.
    if (ctl) {
      auto later = boost::asio::co_spawn(io_, ctl->get_config(), boost::asio::use_future);
      const auto refused = run_until(later);
      ASSERT_FALSE(refused);
      EXPECT_TRUE(refused.error().is<Error::NodeStopped>());
    }
  }
}

// Every hello of one delivery is answered by one map, and only by a leader.
TEST_F(TaskFixture, HellosOfOneDeliveryGetOneMapAnswer) {
  TARVO_REQUIRE_NETWORK_NAMESPACE();
  connect("239.1.3.2:9882");
  found();
  const auto maps = [this] {
    return std::ranges::count_if(heard(), [](const rpc::SystemMessage& m) {
      return m.get_if<rpc::SystemMessage::Map>() != nullptr;
    });
  };
  // 0 hellos get no reply, while 1, 2 or 5 hellos in one delivery get a single map.
  for (const std::size_t hellos : {0, 1, 2, 5}) {
    udp::receiver::UdpReceiverEvent delivery;
    delivery.system_messages.assign(hellos, rpc::SystemMessage::Hello{});
    ASSERT_TRUE(deliver(kStart, std::move(delivery)));
    EXPECT_EQ(maps(), hellos == 0 ? 0 : 1) << hellos << " hellos";
  }

  // Node 2, which knows no leader, gets its own socket pair on another group and answers no hello.
  cluster_.reset();
  connect("239.1.3.3:9883");
  follow();
  udp::receiver::UdpReceiverEvent delivery;
  delivery.system_messages.assign(2, rpc::SystemMessage::Hello{});
  ASSERT_TRUE(deliver(kStart, std::move(delivery)));
  EXPECT_EQ(maps(), 0);
}

}  // namespace
}  // namespace tarvo::cluster::internal
