// The routes over real cluster tasks: a founding leader and a node that joins it through the
// leader's routes, as a joining daemon does, in a private network namespace.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "korvane/rest/content.hpp"
#include "korvane/rest/service.hpp"
#include "korvane/rest/testing/routes.hpp"
#include "korvane/zeb/testing/run.hpp"
#include "tarvo/cluster/cluster.hpp"
#include "tarvo/udp/testing/netns.hpp"

namespace korvane::rest::service {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using tarvo::NodeId;

// Both nodes' UDP sockets use this one group address, so the leader and the joining node hear each
// other.
constexpr std::string_view kGroup = "239.1.4.1:9881";

// Addresses are 10.0.0.{last}: the node with last 1 leads and the joiner is 2.
core::IpAddress ip(std::uint8_t last) {
  return core::IpAddress(std::array<std::uint8_t, 4>{10, 0, 0, last});
}

tarvo::config::NodeConfig node_config(std::uint8_t last) {
  tarvo::config::NodeConfig node;
  node.ip = ip(last);
  node.udp.socket = tarvo::udp::testing::loopback_group(kGroup);
  return node;
}

// Protocol timers in milliseconds, kept short so the waits below stay brief.
tarvo::state::config::Config fast_protocol() {
  tarvo::state::config::Config config;
  config.node_timeout = core::Duration::millis(300);
  config.heartbeat_interval = core::Duration::millis(100);
  config.pre_voting_timeout = core::Duration::millis(1000);
  config.leader_voting_timeout = core::Duration::millis(2000);
  config.replication_retry_interval = core::Duration::millis(200);
  return config;
}

// One node's routes over its cluster task.
class Node {
 public:
  // The node keeps the sender half of its own 128-slot event ring alive in events_, while the Api
  // reads the receiver. Protocol events come from the cluster handles.
  Node(core::Runtime& rt, tarvo::cluster::ClusterHandles handles)
      : rt_(rt), handles_(std::move(handles)), events_(core::ring::channel<Event>(128)) {
    // The documents are built for a fixed address, since no server listens here.
    auto content = content::StaticContent::build("127.0.0.1:3000");
    api_.emplace(std::make_shared<const content::StaticContent>(std::move(*content)),
                 handles_.ctl, zeb::ZebConfig{}, "", events_.second, handles_.rpc_events,
                 rt.workers());
  }

  Answer call(std::string method, std::string target, std::string body = {}) {
    // The Api is taken by reference. run_main hands back the finished Answer, so the reference is
    // not used after call() returns.
    auto call = [](const Api& api, base::Request request) -> boost::asio::awaitable<Answer> {
      co_return co_await testing::read_answer(co_await api.call(std::move(request)));
    };
    // The request's fields, in order: method, target, no headers, body.
    return zeb::testing::run_main(
        rt_, call(*api_, {std::move(method), std::move(target), {}, std::move(body)}));
  }

  // Asks GET /is-leader until it answers `status`.
  bool until_is_leader_answers(std::uint16_t status) {
    // Polls every 20 ms for at most 30 s, each time a real GET /is-leader through the Api.
    for (auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      // The leader waits for 200 and the follower for 417.
      if (call("GET", "/is-leader").status == status)
        return true;
    }
    return false;
  }

  std::optional<std::string> next_chunk(base::Body& body) {
    auto next = [](base::Body& body) -> boost::asio::awaitable<std::optional<std::string>> {
      co_return co_await body.next();
    };
    return zeb::testing::run_main(rt_, next(body));
  }

 private:
  core::Runtime& rt_;
  tarvo::cluster::ClusterHandles handles_;
  std::pair<core::ring::Sender<Event>, core::ring::Receiver<Event>> events_;
  std::optional<Api> api_;
};

TEST(RoutesOverClusterTasks, JoinThroughTheLeaderAndRefuseWritesOnTheFollower) {
  TARVO_REQUIRE_NETWORK_NAMESPACE();
  core::Runtime rt;
  Node leader(rt, tarvo::cluster::run_leader_node(
                      rt, tarvo::config::Config{fast_protocol(), node_config(1)}, 5432, 3000));
  ASSERT_TRUE(leader.until_is_leader_answers(200));

  // The leader's own protocol messages stream while it leads.
  Answer rpc = leader.call("GET", "/rpc");
  const auto frame = leader.next_chunk(*rpc.stream);
  ASSERT_TRUE(frame.has_value());
  EXPECT_TRUE(frame->starts_with("event: rpc-sent\ndata: ")) << *frame;

  // Join as a daemon does: the add answer carries the map with the new node already in it.
  const Answer added = leader.call("POST", "/node?ip=10.0.0.2&role=zeb");
  ASSERT_EQ(added.status, 200) << added.body;
  auto joined = core::json::from_string<tarvo::cluster::commands::NewNode>(added.body);
  ASSERT_TRUE(joined.has_value()) << added.body;
  ASSERT_TRUE(joined->map.nodes.contains(joined->node_id));
  EXPECT_EQ(joined->map.nodes.at(joined->node_id).ip, ip(2));
  // The follower starts as a listener node from the join answer, with its own node config at
  // 10.0.0.2.
  Node follower(rt, tarvo::cluster::run_listener_node(rt, *joined, node_config(2)));
  // Marks the joined node ready on the leader, giving its db-port and api-port.
  const Answer ready = leader.call(
      "PATCH", fmt::format("/node/{}?db-port=5433&api-port=3001", joined->node_id));
  EXPECT_EQ(ready.status, 200) << ready.body;

  // The leader refuses what its checks refuse.
  const struct {
    const char* method;
    const char* target;
    std::string body;
  } refused[] = {
      {"POST", "/node?ip=10.0.0.2&role=xel",
       "cluster error\nCaused by:\n  -> node with ip 10.0.0.2 already in cluster"},
      {"DELETE", "/node/1", "cluster error\nCaused by:\n  -> trying to remove leader"},
      {"DELETE", "/node/99", "cluster error\nCaused by:\n  -> node@99 not in cluster"},
  };
  // Each refusal is a cluster error with status 500, and its plain-text body is the error chain
  // that Error::response writes.
  for (const auto& r : refused) {
    SCOPED_TRACE(r.target);
    const Answer got = leader.call(r.method, r.target);
    EXPECT_EQ(got.status, 500);
    EXPECT_EQ(got.body, r.body);
  }

  // The follower names the leader for a write that passes its checks, and refuses the others.
  ASSERT_TRUE(follower.until_is_leader_answers(417));
  const auto leader_address = core::json::from_string<tarvo::NodeAddress>(
      follower.call("GET", "/leader").body);
  ASSERT_TRUE(leader_address.has_value());
  EXPECT_EQ(leader_address->id, NodeId{1});
  // Both writes pass the follower's own checks, so it answers 417 with the leader's NodeAddress as
  // JSON instead of refusing them.
  for (const auto& [method, target, body] :
       {std::tuple{"POST", "/config", "{}"}, std::tuple{"POST", "/node?ip=10.0.0.3&role=xel", ""}}) {
    SCOPED_TRACE(target);
    const Answer got = follower.call(method, target, body);
    EXPECT_EQ(got.status, 417) << got.body;
    const auto named = core::json::from_string<tarvo::NodeAddress>(got.body);
    ASSERT_TRUE(named.has_value()) << got.body;
    EXPECT_EQ(named->id, NodeId{1});
    EXPECT_EQ(named->ip, ip(1));
  }
  // A removal of an unknown node is refused on the follower itself with the error chain, rather
  // than answered with the leader.
  const Answer unknown = follower.call("DELETE", "/node/99");
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(unknown.body, "cluster error\nCaused by:\n  -> node@99 not in cluster");
}

}  // namespace
}  // namespace korvane::rest::service
