// The write routes: parameter checks in their order, the controller write they send, and the
// answers to the cluster task's refusals.

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "korvane/rest/service.hpp"
#include "korvane/rest/testing/routes.hpp"

namespace korvane::rest::service {
namespace {

using testing::Answer;
using testing::RouteHarness;
using tarvo::NodeId;
using ClusterError = tarvo::cluster::internal::Error;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Writes = std::vector<std::string>;

// Headers of every 420 answer from these routes.
const Headers kText{{"content-type", "text/plain"}};
// Headers of an accepted write.
const Headers kAccepted{{"access-control-allow-origin", "*"}};

// Builds an error-chain text: the top message, then "Caused by:", then the cause on an indented
// arrow line.
std::string caused(std::string text, std::string cause) {
  return text + "\nCaused by:\n  -> " + cause;
}

// Cause texts from the integer parser for empty, non-digit and overflowing input.
const std::string kParseNode = "error parsing 'node' parameter";
const std::string kEmpty = "cannot parse integer from empty string";
const std::string kDigit = "invalid digit found in string";
const std::string kTooLarge = "number too large to fit in target type";

// Each case runs on a fresh harness, and every 420 must leave writes empty, so the checks finish
// before the controller is called. "%35" is not percent-decoded and fails as a digit.
// "18446744073709551616" is one past the largest 64-bit value. "?node" with no value and "Node"
// both count as missing. "/node/4?node=5" takes its id from the path.
TEST(WriteRoutes, ParametersAreCheckedBeforeAnythingIsSent) {
  struct Case {
    const char* method;
    const char* target;
    std::uint16_t status;
    std::string body;  // the text of a 420; empty for an accepted write
    Writes writes;
  };
  const std::string missing_node = "query string must contain 'node' parameter (integer)";
  const std::string missing_db = "query string must contain 'db-port' parameter (integer)";
  const std::string missing_api = "query string must contain 'api-port' parameter (integer)";
  const std::string missing_ip = "query string must contain 'ip' parameter (ipv4/ipv6)";
  const std::string bad_path = caused(kParseNode, "invalid character in request path");
  const Case cases[] = {
      {"POST", "/leader?node=1&node=2", 200, "", {"SetLeader 1"}},
      {"POST", "/leader?node=+5", 200, "", {"SetLeader 5"}},
      {"POST", "/leader?node=0", 200, "", {"SetLeader 0"}},
      {"POST", "/leader?node=&node=2", 420, caused(kParseNode, kEmpty), {}},
      {"POST", "/leader?node=%35", 420, caused(kParseNode, kDigit), {}},
      {"POST", "/leader?node=x", 420, caused(kParseNode, kDigit), {}},
      {"POST", "/leader?node=18446744073709551616", 420, caused(kParseNode, kTooLarge), {}},
      {"POST", "/leader?node", 420, missing_node, {}},
      {"POST", "/leader?Node=1", 420, missing_node, {}},
      {"POST", "/leader", 420, missing_node, {}},
      {"DELETE", "/node/3/9", 200, "", {"RemoveNode 9"}},
      {"DELETE", "/node/4?node=5", 200, "", {"RemoveNode 4"}},
      {"DELETE", "/node/", 420, caused(kParseNode, kEmpty), {}},
      {"DELETE", "/node/%zz", 420, bad_path, {}},
      {"DELETE", "/node/{x}/5", 420, bad_path, {}},
      {"PATCH", "/node-down/4?x=1", 200, "", {"ZebDown 4"}},
      {"PATCH", "/node-down/", 420, caused(kParseNode, kEmpty), {}},
      {"PATCH", "/node-down/-4", 420, caused(kParseNode, kDigit), {}},
      {"PATCH", "/node/3/9?db-port=5432&api-port=3000", 200, "", {"ZebReady 9 5432 3000"}},
      {"PATCH", "/node/7?api-port=+1&db-port=0", 200, "", {"ZebReady 7 0 1"}},
      {"PATCH", "/node/7", 420, missing_db, {}},
      {"PATCH", "/node/x", 420, missing_db, {}},
      {"PATCH", "/node/x?db-port=1", 420, caused(kParseNode, kDigit), {}},
      {"PATCH", "/node/7?api-port=1", 420, missing_db, {}},
      {"PATCH", "/node/7?db-port=70000&api-port=1", 420,
       caused("error parsing 'db-port' parameter", kTooLarge), {}},
      {"PATCH", "/node/7?db-port=1", 420, missing_api, {}},
      {"PATCH", "/node/7?db-port=1&api-port=", 420,
       caused("error parsing 'api-port' parameter", kEmpty), {}},
      {"PATCH", "/node/7?db-port=1&api-port=65536", 420,
       caused("error parsing 'api-port' parameter", kTooLarge), {}},
      {"POST", "/node", 420, missing_ip, {}},
      {"POST", "/node?role=zeb", 420, missing_ip, {}},
      {"POST", "/node?ip=10.0.0.300&role=x", 420,
       caused("error parsing 'ip' parameter", "invalid IP address syntax"), {}},
      {"POST", "/node?ip=10.0.0.5", 420, "query string must contain 'role' parameter [xel, zeb]",
       {}},
      {"POST", "/node?ip=10.0.0.5&role=ZEB", 420,
       "unspecified 'role'(ZEB), must be one of: 'xel', 'zeb'", {}},
      {"POST", "/node?ip=10.0.0.5&role=%7A", 420,
       "unspecified 'role'(%7A), must be one of: 'xel', 'zeb'", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.target));
    RouteHarness h;
    // A body is sent, but none of these routes reads it.
    const Answer got = h.call(c.method, c.target, "dropped unread");
    EXPECT_EQ(got.status, c.status);
    // Only 200 and 420 occur here, so the status alone picks the expected headers.
    EXPECT_EQ(got.headers, c.status == 200 ? kAccepted : kText);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(h.cluster.writes, c.writes);
  }
}

// The first role wins, so xel is added. The answer is node 3 at fd00::5, applied index 2, with the
// harness's map after the commit, one node larger than before.
TEST(WriteRoutes, AddNodeAnswersTheNewNodeWithTheMapAfterTheCommit) {
  RouteHarness h;
  const auto before = h.cluster.map;
  const Answer got = h.call("POST", "/node?role=xel&ip=fd00::5&role=zeb");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.headers, (Headers{{"content-type", "application/json"},
                                  {"access-control-allow-origin", "*"}}));
  EXPECT_EQ(h.cluster.writes, Writes{"AddNode fd00::5 xel"});
  auto answered = core::json::from_string<tarvo::cluster::commands::NewNode>(got.body);
  ASSERT_TRUE(answered.has_value()) << got.body;
  EXPECT_EQ(answered->node_id, NodeId{3});
  EXPECT_EQ(answered->applied_index, tarvo::LogIndex{2});
  EXPECT_EQ(answered->map, h.cluster.map);
  ASSERT_TRUE(answered->map.nodes.contains(NodeId{3}));
  EXPECT_EQ(answered->map.nodes.size(), before.nodes.size() + 1);
  EXPECT_EQ(answered->map.nodes.at(NodeId{3}).ip, *core::IpAddress::parse("fd00::5"));
}

// The body is the whole Config. Missing fields take their defaults, so "{}" writes the default
// config, and surrounding whitespace is allowed. Trailing text, an empty body, a number for a
// duration and broken JSON are all 420s with no write.
TEST(WriteRoutes, ConfigBodyIsTheWholeNewSettings) {
  const std::string defaults = core::json::to_string(tarvo::state::config::Config{});
  tarvo::state::config::Config seven;
  seven.node_timeout = core::Duration::seconds(7);
  tarvo::state::config::Config unusual;
  unusual.heartbeat_interval = core::Duration::millis(2);
  unusual.node_timeout = core::Duration::millis(3);
  unusual.remove_interval = core::Duration();
  unusual.set_leader_timeout = core::Duration();
  struct Case {
    const char* body;
    std::uint16_t status;
    Writes writes;
    const char* reason;  // a part of a refusal's text
  };
  const Case cases[] = {
      {"{}", 200, {"UpdateConfig " + defaults}, ""},
      {" {} \n\t", 200, {"UpdateConfig " + defaults}, ""},
      {"{\"node-timeout\":\"7s\"}", 200, {"UpdateConfig " + core::json::to_string(seven)}, ""},
      {R"({"heartbeat-interval":"2ms","node-timeout":"3ms","remove-interval":"0s",)"
       R"("set-leader-timeout":"0s"})",
       200,
       {"UpdateConfig " + core::json::to_string(unusual)},
       ""},
      {"", 420, {}, ""},
      {"{} x", 420, {}, ""},
      {"{\"node-timeout\":7}", 420, {}, ""},
      {"[", 420, {}, ""},
      // Settings with which no leader can be elected or kept never reach the cluster log.
      {"{\"heartbeat-interval\":\"0s\"}",
       420,
       {},
       "heartbeat-interval: invalid value: duration `0s`, expected at least 2ms, as the clock "
       "tick is half of it in whole milliseconds"},
      {"{\"node-timeout\":\"1s\"}", 420, {}, "expected more than 1s, the longest silence"},
      {"{\"leader-voting-timeout\":\"0s\"}", 420, {}, "leader-voting-timeout: invalid value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    RouteHarness h;
    // The query is ignored; the body decides.
    const Answer got = h.call("POST", "/config?ignored", c.body);
    EXPECT_EQ(got.status, c.status);
    // Every refusal is a request body error, and its text names the field or the bound that
    // failed.
    if (c.status == 420) {
      EXPECT_EQ(got.headers, kText);
      EXPECT_TRUE(got.body.starts_with("request body error\nCaused by:\n  -> ")) << got.body;
      EXPECT_NE(got.body.find(c.reason), std::string::npos) << got.body;
    }
    EXPECT_EQ(h.cluster.writes, c.writes);
  }
}

// A running node keeps the clock tick it started with, and new settings take effect at it.
TEST(WriteRoutes, ConfigIsCheckedAtTheTickThisNodeRunsOn) {
  // With a 500ms tick, the longest silence between two heartbeats at 10ms is 500ms, so a 20ms
  // node-timeout is refused and nothing is written.
  RouteHarness h;
  h.cluster.tick = core::Duration::millis(500);
  const Answer got =
      h.call("POST", "/config", R"({"heartbeat-interval":"10ms","node-timeout":"20ms"})");
  EXPECT_EQ(got.status, 420);
  EXPECT_NE(got.body.find("expected more than 500ms, the longest silence between two heartbeats "
                          "of a node at heartbeat-interval 10ms on the clock tick of 500ms that "
                          "this node runs on"),
            std::string::npos)
      << got.body;
  EXPECT_TRUE(h.cluster.writes.empty());
}

// One accepted request of each write route.
struct WriteRequest {
  const char* method;
  const char* target;
  const char* body;
};
// One accepted request for each of the six write routes, so every refusal case below is tried on
// all of them.
const WriteRequest kWrites[] = {
    {"POST", "/node?ip=10.0.0.5&role=zeb", ""}, {"POST", "/config", "{}"},
    {"POST", "/leader?node=2", ""},             {"DELETE", "/node/2", ""},
    {"PATCH", "/node/2?db-port=1&api-port=2", ""}, {"PATCH", "/node-down/2", ""},
};

// NotLeader, whether direct or inside PushLog, gives 417 with the leader's JSON when the leader is
// in the map. It gives 530 when there is no leader or the leader has left the map. It gives 410
// when the re-check finds this node leading. TryLater and an entry not committed also give 410;
// other errors give 500 with the cluster error chain.
TEST(WriteRoutes, RefusalsAnswerWhatTheClientShouldDoNext) {
  const auto map = testing::two_node_map();
  const std::string leader_json = core::json::to_string(map.nodes.at(NodeId{1}));
  const ClusterError::StateError not_leader = ClusterError::StateError::NotLeader{};
  struct Case {
    const char* name;
    std::optional<ClusterError> refuse;
    bool commit;
    std::uint64_t own_id;
    std::uint64_t leader;
    std::uint16_t status;
    Headers headers;
    std::string body;
  };
  const Case cases[] = {
      {"follower that knows the leader", ClusterError::NotLeader{}, true, 2, 1, 417,
       {{"content-type", "application/json"}}, leader_json},
      {"refused by the protocol state", ClusterError::PushLog{not_leader}, true, 2, 1, 417,
       {{"content-type", "application/json"}}, leader_json},
      {"follower without leader", ClusterError::NotLeader{}, true, 2, 0, 530, {}, ""},
      {"follower whose leader left the map", ClusterError::NotLeader{}, true, 2, 9, 530, {}, ""},
      {"leadership came here meanwhile", ClusterError::NotLeader{}, true, 1, 1, 410, {}, ""},
      {"leader change pending", ClusterError::TryLater{}, true, 1, 1, 410, {}, ""},
      {"entry replaced before it applied", std::nullopt, false, 1, 1, 410, {}, ""},
      {"checks refused it", ClusterError::NodeNotFound{NodeId{2}}, true, 2, 1, 500,
       {{"content-type", "text/plain"}}, caused("cluster error", "node@2 not in cluster")},
  };
  for (const auto& c : cases) {
    for (const auto& w : kWrites) {
      SCOPED_TRACE(fmt::format("{}: {} {}", c.name, w.method, w.target));
      RouteHarness h;
      h.cluster.refuse = c.refuse;
      h.cluster.commit = c.commit;
      h.cluster.own_id = NodeId{c.own_id};
      h.cluster.map.leader = NodeId{c.leader};
      const Answer got = h.call(w.method, w.target, w.body);
      EXPECT_EQ(got.status, c.status);
      EXPECT_EQ(got.headers, c.headers);
      EXPECT_EQ(got.body, c.body);
      // Every case sent the controller exactly one write: a refusal is answered, not sent again.
      EXPECT_EQ(h.cluster.writes.size(), 1u);
    }
  }
}

// With the cluster task stopped, every write route answers an empty 531.
TEST(WriteRoutes, StoppedClusterTaskAnswers531) {
  for (const auto& w : kWrites) {
    SCOPED_TRACE(fmt::format("{} {}", w.method, w.target));
    RouteHarness h;
    h.stop_cluster();
    const Answer got = h.call(w.method, w.target, w.body);
    EXPECT_EQ(got.status, 531);
    EXPECT_TRUE(got.headers.empty());
    EXPECT_EQ(got.body, "");
  }
}

}  // namespace
}  // namespace korvane::rest::service
