#include "tarvo/cluster/cluster.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <ranges>
#include <thread>

#include "core/json.hpp"
#include "tarvo/udp/testing/netns.hpp"

namespace tarvo::cluster {
namespace {

using events::Event;
using internal::Error;
using namespace std::chrono_literals;

constexpr auto kBound = 30s;  // generous: nothing here should take more than a few seconds

core::IpAddress ip(std::uint8_t last) {
  return core::IpAddress(std::array<std::uint8_t, 4>{10, 0, 0, last});
}

state::config::Config fast_protocol() {
  state::config::Config config;
  config.node_timeout = core::Duration::millis(300);
  config.heartbeat_interval = core::Duration::millis(100);
  config.pre_voting_timeout = core::Duration::millis(1000);
  config.leader_voting_timeout = core::Duration::millis(2000);
  config.replication_retry_interval = core::Duration::millis(200);
  return config;
}

config::NodeConfig node_config(std::uint8_t last, std::string_view group) {
  config::NodeConfig node;
  node.ip = ip(last);
  node.udp.socket = udp::testing::loopback_group(group);
  return node;
}

template <class T>
T await(core::Runtime& rt, boost::asio::awaitable<T> call) {
  auto result = boost::asio::co_spawn(rt.workers(), std::move(call), boost::asio::use_future);
  if (result.wait_for(kBound) != std::future_status::ready)
    ADD_FAILURE() << "no answer within the bound";
  return result.get();
}

// One node's handles and every event it published so far.
struct TestNode {
  explicit TestNode(ClusterHandles h) : handles(std::move(h)) {}

  // Waits for an event that `match` accepts among those not yet looked at.
  template <class Match>
  bool wait_for(Match match) {
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < until) {
      while (auto event = handles.events.try_recv()) {
        history.push_back(std::move(*event));
        if (match(history.back()))
          return true;
      }
      if (handles.events.ended())
        return false;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Waits for the event queue to end.
  bool wait_ended() {
    return wait_for([](const Event&) { return false; }), handles.events.ended();
  }

  // Drops this handle's controller, which stops the task, and waits for its events to end.
  bool stop() {
    handles.ctl = controller::ClusterCtl(core::channel::unbounded<commands::Command>().first);
    return wait_ended();
  }

  template <class V>
  std::vector<V> all() const {
    std::vector<V> out;
    for (const auto& event : history)
      if (const auto* v = event.get_if<V>())
        out.push_back(*v);
    return out;
  }

  // The texts of the events that applying an entry publishes, in order.
  std::vector<std::string> applied() const {
    std::vector<std::string> out;
    for (const auto& event : history) {
      if (event.get_if<Event::NodeAdded>() || event.get_if<Event::ZebReady>() ||
          event.get_if<Event::ZebDown>() || event.get_if<Event::NodeRemoved>() ||
          event.get_if<Event::LeaderReady>())
        out.push_back(fmt::format("{}", event));
    }
    return out;
  }

  ClusterHandles handles;
  std::vector<Event> history;
};

void stop_all(std::initializer_list<TestNode*> nodes) {
  for (TestNode* node : nodes)
    EXPECT_TRUE(node->stop());
}

template <class V>
auto is() {
  return [](const Event& event) { return event.get_if<V>() != nullptr; };
}

// Joins a node the way a joining daemon does: AddNode at the leader, its task from the answer
// with the leader's current map (as the HTTP answer carries it), then its ZebReady.
std::unique_ptr<TestNode> join(core::Runtime& rt, TestNode& leader, std::uint8_t last,
                               std::string_view group) {
  auto added = await(rt, leader.handles.ctl.add_node(ip(last), NodeRole::ZEB));
  if (!added) {
    ADD_FAILURE() << core::chain_text(added.error());
    return nullptr;
  }
  auto map = await(rt, leader.handles.ctl.get_map());
  if (!map)
    return nullptr;
  added->map = std::move(map->second);
  auto node = std::make_unique<TestNode>(run_listener_node(rt, *added, node_config(last, group)));
  auto ready = await(rt, leader.handles.ctl.zeb_ready(added->node_id, 5432, 8080));
  EXPECT_TRUE(ready) << core::chain_text(ready.error());
  EXPECT_TRUE(node->wait_for(is<Event::NodeStarted>()));
  return node;
}

// A leader other than the founding node 1 was elected.
bool elected_after_node_1(const Event& event) {
  const auto* elected = event.get_if<Event::LeaderElected>();
  return elected != nullptr && elected->id != NodeId{1};
}

// Node 1 founds a cluster on `group`, and two more nodes join it.
struct ThreeNodes {
  std::unique_ptr<TestNode> leader, second, third;
};
ThreeNodes three_nodes(core::Runtime& rt, std::string_view group) {
  config::Config founding{fast_protocol(), node_config(1, group)};
  auto leader = std::make_unique<TestNode>(run_leader_node(rt, founding, 5432, 8080));
  auto second = join(rt, *leader, 2, group);
  auto third = join(rt, *leader, 3, group);
  return {std::move(leader), std::move(second), std::move(third)};
}

// A task that cannot start ends the event queue and the protocol-message queue without any
// event, and its controller answers NodeStopped.
TEST(ClusterTask, FailedStartEndsTheQueuesWithoutEvents) {
  TARVO_REQUIRE_NETWORK_NAMESPACE();
  core::Runtime rt;
  config::Config no_tick{fast_protocol(), node_config(1, "239.1.2.9:9879")};
  no_tick.cluster.heartbeat_interval = core::Duration::millis(1);
  config::Config no_interface{fast_protocol(), node_config(1, "239.1.2.9:9879")};
  no_interface.node.udp.socket.interface = "no-such-if";
  commands::NewNode no_entry;
  no_entry.map.nodes.emplace(NodeId{2}, NodeAddress{.id = NodeId{2},
                                                    .ip = ip(2),
                                                    .role = NodeRole::ZEB,
                                                    .db_port = std::nullopt,
                                                    .api_port = std::nullopt,
                                                    .info = Node{.id = NodeId{2}}});

  const std::vector<std::pair<std::string_view, std::function<ClusterHandles()>>> starts{
      {"heartbeat-interval gives no tick",
       [&] { return run_leader_node(rt, no_tick, 5432, 8080); }},
      {"the transport cannot be set up",
       [&] { return run_leader_node(rt, no_interface, 5432, 8080); }},
      {"the join answer holds no entry",
       [&] { return run_listener_node(rt, no_entry, node_config(2, "239.1.2.9:9879")); }},
  };
  for (const auto& [why, start] : starts) {
    SCOPED_TRACE(why);
    TestNode node(start());
    EXPECT_TRUE(node.wait_ended());
    EXPECT_TRUE(node.history.empty());
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (!node.handles.rpc_events.ended() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(node.handles.rpc_events.ended());
    auto map = await(rt, node.handles.ctl.get_map());
    ASSERT_FALSE(map);
    EXPECT_TRUE(map.error().is<Error::NodeStopped>());
  }
}

TEST(ClusterTask, ThreeNodesAgreeAndElectANewLeaderWhenTheLeaderStops) {
  TARVO_REQUIRE_NETWORK_NAMESPACE();
  constexpr std::string_view kGroup = "239.1.2.1:9871";
  core::Runtime rt;
  config::Config founding{fast_protocol(), node_config(1, kGroup)};
  auto leader = std::make_unique<TestNode>(run_leader_node(rt, founding, 5432, 8080));

  auto written = await(rt, leader->handles.ctl.update_config(fast_protocol()));
  ASSERT_TRUE(written) << core::chain_text(written.error());
  EXPECT_EQ(written->index, LogIndex{1});
  EXPECT_TRUE(leader->wait_for(is<Event::NewLog>()));

  auto second = join(rt, *leader, 2, kGroup);
  auto third = join(rt, *leader, 3, kGroup);
  ASSERT_TRUE(second && third);

  // Every node holds the same entries, and sees both others as ready voters.
  auto reference = await(rt, leader->handles.ctl.get_cluster_info());
  ASSERT_TRUE(reference);
  for (TestNode* node : {second.get(), third.get()}) {
    auto map = await(rt, node->handles.ctl.get_map());
    ASSERT_TRUE(map);
    EXPECT_EQ(map->second.leader, NodeId{1});
    EXPECT_EQ(map->second.nodes.size(), 3u);
    for (const auto& [id, address] : map->second.nodes)
      EXPECT_TRUE(address.db_port) << id.value;
    auto info = await(rt, node->handles.ctl.get_cluster_info());
    ASSERT_TRUE(info);
    const auto& logs = info->logs;
    ASSERT_FALSE(logs.empty());
    for (const auto& log : logs) {
      auto same = std::ranges::find(reference->logs, log.index, &logs::Log::index);
      ASSERT_NE(same, reference->logs.end());
      EXPECT_EQ(same->payload, log.payload);
    }
  }
  // Once every node applied the leader's last entry, each published the same events for the
  // entries it applied: the later a node joined, the shorter its tail of the leader's events.
  auto last = await(rt, leader->handles.ctl.leader_ready(NodeId{1}));
  ASSERT_TRUE(last) << core::chain_text(last.error());
  for (TestNode* node : {leader.get(), second.get(), third.get()}) {
    EXPECT_TRUE(node->wait_for([](const Event& e) {
      const auto* ready = e.get_if<Event::LeaderReady>();
      return ready != nullptr && ready->id == NodeId{1};
    }));
  }
  const auto leaders = leader->applied();
  for (TestNode* node : {second.get(), third.get()}) {
    const auto applied = node->applied();
    ASSERT_GE(leaders.size(), applied.size());
    EXPECT_TRUE(
        std::ranges::equal(applied, leaders | std::views::drop(leaders.size() - applied.size())))
        << fmt::format("{}\n  vs the leader's\n{}", fmt::join(applied, "\n"),
                       fmt::join(leaders, "\n"));
  }
  EXPECT_GE(third->applied().size(), 2u);  // its own ZebReady, and the last write

  // A write on a follower passes the map checks and is refused by the protocol state.
  auto refused = await(rt, second->handles.ctl.leader_ready(NodeId{2}));
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().is<Error::PushLog>()) << refused.error().debug();
  ASSERT_NE(refused.error().cause(), nullptr);
  EXPECT_EQ(refused.error().cause()->text(), "current node is not leader node");

  // Dropping every controller handle of the leader stops its task.
  EXPECT_TRUE(leader->stop());
  EXPECT_FALSE(leader->all<Event::NodeStopped>().empty());

  EXPECT_TRUE(second->wait_for(elected_after_node_1));
  EXPECT_TRUE(third->wait_for(elected_after_node_1));
  stop_all({second.get(), third.get()});
}

TEST(ClusterTask, RemovedNodeStopsAndLeaderChangesOnRequest) {
  TARVO_REQUIRE_NETWORK_NAMESPACE();
  constexpr std::string_view kGroup = "239.1.2.2:9872";
  core::Runtime rt;
  auto [leader, second, third] = three_nodes(rt, kGroup);
  ASSERT_TRUE(second && third);

  // The removed node publishes NodeStopped and its queues end.
  auto removed = await(rt, leader->handles.ctl.remove_node(NodeId{4}));
  ASSERT_TRUE(removed) << core::chain_text(removed.error());
  EXPECT_TRUE(third->wait_ended());
  EXPECT_FALSE(third->all<Event::NodeStopped>().empty());
  auto after = await(rt, third->handles.ctl.get_map());
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is<Error::NodeStopped>());

  // SetLeader moves leadership; writes wait meanwhile.
  auto moved = boost::asio::co_spawn(rt.workers(), leader->handles.ctl.set_leader(NodeId{2}),
                                     boost::asio::use_future);
  auto meanwhile = await(rt, leader->handles.ctl.update_config(fast_protocol()));
  if (!meanwhile) {  // the change may already be over
    EXPECT_TRUE(meanwhile.error().is<Error::TryLater>()) << meanwhile.error().debug();
  }
  ASSERT_EQ(moved.wait_for(kBound), std::future_status::ready);
  auto set = moved.get();
  ASSERT_TRUE(set) << core::chain_text(set.error());
  EXPECT_TRUE(second->wait_for([](const Event& e) {
    const auto* leader = e.get_if<Event::LeaderElected>();
    return leader != nullptr && leader->id == NodeId{2};
  }));
  stop_all({leader.get(), second.get()});
}

// A member that comes back (its daemon restarted) joins from the leader's information with a map
// that already counts it a ready voter, as every other node does. If the leader then fails before
// the member's new ready report reaches it, the member must vote: with the two survivors of three
// voters, no leader could be elected without it.
TEST(ClusterTask, ARestartedMemberVotesBeforeItsNewReadyReport) {
  TARVO_REQUIRE_NETWORK_NAMESPACE();
  constexpr std::string_view kGroup = "239.1.2.3:9873";
  core::Runtime rt;
  auto [leader, second, third] = three_nodes(rt, kGroup);
  ASSERT_TRUE(second && third);
  ASSERT_TRUE(third->stop());

  auto info = await(rt, leader->handles.ctl.get_cluster_info());
  auto map = await(rt, leader->handles.ctl.get_map());
  ASSERT_TRUE(info && map);
  const auto member = std::ranges::find(map->second.nodes, ip(3),
                                        [](const auto& entry) { return entry.second.ip; });
  ASSERT_NE(member, map->second.nodes.end());
  ASSERT_TRUE(member->second.db_port);
  const NodeId third_id = member->first;
  commands::NewNode rejoined{.node_id = third_id,
                             .term = info->term,
                             .applied_index = info->applied_index,
                             .logs = info->logs,
                             .map = std::move(map->second),
                             .config = info->config};
  third = std::make_unique<TestNode>(run_listener_node(rt, std::move(rejoined),
                                                       node_config(3, kGroup)));
  EXPECT_TRUE(leader->stop());

  EXPECT_TRUE(second->wait_for(elected_after_node_1));
  EXPECT_TRUE(third->wait_for(elected_after_node_1));
  stop_all({second.get(), third.get()});
}

// Figures, not checks: the write latency through ClusterCtl on a three-node cluster with the
// default protocol settings, and the time from the leader's stop to the next LeaderElected.
TEST(ClusterTask, ReadsAfterAWriteAnswerShowTheWrite) {
  TARVO_REQUIRE_NETWORK_NAMESPACE();
  constexpr std::string_view kGroup = "239.1.2.5:9875";
  core::Runtime rt;
  config::Config founding{fast_protocol(), node_config(1, kGroup)};
  TestNode leader(run_leader_node(rt, founding, 5432, 8080));
  const auto& ctl = leader.handles.ctl;

  // Each write, and the read right after its answer on the same worker, with no wait between.
  // A snapshot published after the commit answer would be read stale here now and then.
  for (std::uint8_t i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    if (i % 2 == 0) {
      auto config = fast_protocol();
      config.replication_retry_interval = core::Duration::millis(200 + i);
      auto read = await(rt, [&ctl, config]() -> boost::asio::awaitable<std::string> {
        auto written = co_await ctl.update_config(config);
        if (!written)
          co_return "write: " + core::chain_text(written.error());
        auto latest = co_await ctl.snapshot();
        if (!latest)
          co_return "read: " + core::chain_text(latest.error());
        if ((*latest)->config != config || (*latest)->info.applied_index < written->index)
          co_return fmt::format("stale: {}", (*latest)->config_json);
        co_return "";
      }());
      EXPECT_EQ(read, "");
    } else {
      auto read = await(rt, [&ctl, i]() -> boost::asio::awaitable<std::string> {
        auto added = co_await ctl.add_node(ip(100 + i), NodeRole::XEL);
        if (!added)
          co_return "write: " + core::chain_text(added.error());
        auto latest = co_await ctl.snapshot();
        if (!latest)
          co_return "read: " + core::chain_text(latest.error());
        if (!(*latest)->map.nodes.contains(added->node_id))
          co_return fmt::format("stale: no node@{} in the map", added->node_id);
        co_return "";
      }());
      EXPECT_EQ(read, "");
    }
  }
  auto latest = await(rt, ctl.snapshot());
  ASSERT_TRUE(latest);
  EXPECT_EQ((*latest)->map.leader, NodeId{1});
  EXPECT_EQ((*latest)->map.nodes.size(), 21u);
  EXPECT_EQ((*latest)->map_json, core::json::to_string((*latest)->map));

  EXPECT_TRUE(leader.stop());
}

TEST(ClusterTaskFigures, WriteLatencyAndFailover) {
  TARVO_REQUIRE_NETWORK_NAMESPACE();
  constexpr std::string_view kGroup = "239.1.2.4:9874";
  core::Runtime rt;
  config::Config founding{state::config::Config{}, node_config(1, kGroup)};
  auto leader = std::make_unique<TestNode>(run_leader_node(rt, founding, 5432, 8080));
  auto second = join(rt, *leader, 2, kGroup);
  auto third = join(rt, *leader, 3, kGroup);
  ASSERT_TRUE(second && third);

  std::vector<double> latencies;
  for (int i = 0; i < 20; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto written = await(rt, leader->handles.ctl.leader_ready(NodeId{1}));
    latencies.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    ASSERT_TRUE(written) << core::chain_text(written.error());
  }
  std::ranges::sort(latencies);
  std::printf("write to commit answer, 3 nodes, defaults: median %.1f ms, max %.1f ms (n=%zu)\n",
              latencies[latencies.size() / 2], latencies.back(), latencies.size());

  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(leader->stop());
  ASSERT_TRUE(second->wait_for(is<Event::LeaderElected>()));
  std::printf("leader stop to LeaderElected, defaults: %.0f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stopped)
                  .count());
  stop_all({second.get(), third.get()});
}

}  // namespace
}  // namespace tarvo::cluster
