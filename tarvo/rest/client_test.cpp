/*
 * Tests the cluster REST client against ScriptedPeer servers that answer each request from a
 * script. They check how each status steers the retry loop, how the target and cluster map change,
 * which records are logged under the client's target, and how bodies and errors come back.
 * ClientTest owns a core::Runtime: the client's connection drivers run on its workers, while run()
 * spawns the operation on the main context and pumps that context until the coroutine finishes.
 * Records are captured per test and filtered by kTarget.
 */
#include "tarvo/rest/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "tarvo/rest/testing/peer.hpp"

namespace tarvo::rest::client {
namespace {

using cluster::commands::ClusterInfo;
using cluster::commands::NewNode;
using cluster_map::ClusterMap;
using testing::always;
using testing::Answer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::in_turn;
using testing::ScriptedPeer;

// Matches the target string h2.cpp logs under, so records from the connection layer are captured
// too.
constexpr std::string_view kTarget = "tarvo::rest::client";
const core::IpAddress kLocal({127, 0, 0, 1});

// Short bounds so that the slow paths take milliseconds.
constexpr RetryPolicy kFast{std::chrono::milliseconds(5), std::chrono::milliseconds(20),
                            std::chrono::milliseconds(300), std::chrono::milliseconds(300),
                            std::chrono::milliseconds(1500)};

// A database node. with_db false leaves db_port and api_port unset, which makes it a node the
// rotation must pass over. info.id is given the same id as the entry itself.
NodeAddress zeb(std::uint64_t id, std::uint16_t api_port, bool with_db = true) {
  NodeAddress node{NodeId{id}, kLocal, NodeRole::ZEB, std::nullopt, std::nullopt, {}};
  if (with_db) {
    node.db_port = 5432;
    node.api_port = api_port;
  }
  node.info.id = NodeId{id};
  return node;
}

// A listener entry with neither port set.
NodeAddress xel(std::uint64_t id) {
  NodeAddress node{NodeId{id}, kLocal, NodeRole::XEL, std::nullopt, std::nullopt, {}};
  node.info.id = NodeId{id};
  return node;
}

// Keys nodes by id under the given leader. emplace keeps the first entry when an id repeats, and
// the leader need not be among the nodes.
ClusterMap map_of(std::uint64_t leader, std::vector<NodeAddress> nodes) {
  ClusterMap map{NodeId{leader}, {}};
  for (auto& node : nodes)
    map.nodes.emplace(node.id, std::move(node));
  return map;
}

// The host:port form that the client writes in its "http connecting to" record and sends as the
// request authority. An IPv6 peer gets brackets instead.
std::string authority(const ScriptedPeer& peer) {
  return fmt::format("127.0.0.1:{}", peer.port());
}

// Runs one client coroutine on the main context, as the daemon does, with the connection's
// driver on the workers.
class ClientTest : public ::testing::Test {
 protected:
  // The result type comes from the awaitable's value_type. main().run() returns only once the
  // context has no work left. restart() is needed because a context that ran out of work stays
  // stopped, and the next run() would otherwise return at once.
  template <class F>
  auto run(F operation) {
    using R = typename decltype(operation())::value_type;
    std::optional<R> out;
    boost::asio::co_spawn(
        rt_.main(), [&]() -> boost::asio::awaitable<void> { out.emplace(co_await operation()); },
        boost::asio::detached);
    rt_.main().run();
    rt_.main().restart();
    return std::move(*out);
  }

  // The client's connections run on the worker executor, apart from the main context that drives
  // the operation.
  std::unique_ptr<ApiClient> client(ClusterMap map, RetryPolicy policy = kFast) {
    return std::make_unique<ApiClient>(rt_.workers(), std::move(map), policy);
  }

  std::vector<std::string> messages() const { return capture_.messages(kTarget); }

  core::Runtime rt_;
  core::log::Capture capture_;
};

// --- the outcome of one attempt --------------------------------------------------------------

// Every status's meaning, without a peer; the tests below see the client act on them.
TEST(Classify, GivesEachStatusItsMeaning) {
  // One row per status: the action the client takes, whether the target leaves the map, and the
  // fixed log cause.
  struct Case {
    unsigned status;
    Action action;
    bool remove_target;
    std::string_view cause;  // empty: the body gives the reason, or nothing is retried
  };
  // Example: 531 gives ChangeNode with remove_target set and a fixed cause, while 532 falls into
  // the catch-all ChangeNode with no cause of its own.
  const Case cases[] = {
      {200, Action::Done, false, ""},
      {410, Action::Retry, false, "http 410: log missed, try later"},
      {412, Action::ChangeNode, false, "http 412: node not ready"},
      {417, Action::Follow, false, ""},
      {420, Action::Stop, false, ""},
      {530, Action::ChangeNode, false, "http 530: cluster leader is not elected"},
      {531, Action::ChangeNode, true, "http 531: node removed from cluster"},
      // Statuses without a meaning of their own: a peer that cannot serve the request.
      {201, Action::ChangeNode, false, ""},
      {404, Action::ChangeNode, false, ""},
      {500, Action::ChangeNode, false, ""},
      {532, Action::ChangeNode, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const Outcome outcome = classify(c.status);
    EXPECT_EQ(outcome.action, c.action);
    EXPECT_EQ(outcome.remove_target, c.remove_target);
    EXPECT_EQ(outcome.cause, c.cause);
    // A fixed cause comes with a fixed record; only the body's reason goes without one.
    if (!c.cause.empty()) {
      EXPECT_FALSE(outcome.record.empty());
    }
  }
}

// Two 410s, then 200. All three requests carry connection index 0, so the client repeats on the
// same connection, logs each 410 once, and keeps node 1 as leader.
TEST_F(ClientTest, A410RepeatsTheRequestOnTheSameConnection) {
  ScriptedPeer a(in_turn({{410}, {410}, {200, "template"}}));
  auto c = client(map_of(1, {zeb(1, a.port())}));

  auto got = run([&] { return c->get_db_config(); });

  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "template");
  const auto seen = a.seen();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& request : seen)
    EXPECT_EQ(request.connection, 0u);
  EXPECT_EQ(a.connections(), 1u);
  EXPECT_EQ(c->map().leader, NodeId{1});
  EXPECT_THAT(messages(),
              ElementsAre("http connecting to " + authority(a), "http 410: log missed, try later",
                          "http 410: log missed, try later"));
}

// In each case node 1 answers a status it cannot serve and node 2 answers 200. The client must
// finish on node 2 after one request to node 1 and log the case's record at its level. Statuses
// without a fixed cause are logged as the status, its reason phrase and the body, so an empty body
// leaves ": ." in the text.
TEST_F(ClientTest, StatusesThatTheTargetCannotServeTurnToTheNextDatabaseNode) {
  struct Case {
    Answer answer;
    core::log::Level level;
    std::string record;
  };
  const std::vector<Case> cases{
      {{412}, core::log::Level::Info, "http 412: node not ready, changing node"},
      {{530}, core::log::Level::Warn, "http 530: cluster leader is not elected, changing node"},
      {{500, "cannot reach the cluster task"},
       core::log::Level::Error,
       "http 500 Internal Server Error: cannot reach the cluster task. changing node"},
      {{204}, core::log::Level::Error, "http 204 No Content: . changing node"},
      // The client's own spellings of two phrases.
      {{203, "proxied"},
       core::log::Level::Error,
       "http 203 Non Authoritative Information: proxied. changing node"},
      {{418}, core::log::Level::Error, "http 418 I'm a teapot: . changing node"},
      {{599, "odd"}, core::log::Level::Error, "http 599 <unknown status code>: odd. changing node"},
      {{502, std::string("ab\xff", 3)},
       core::log::Level::Error,
       "http 502 Bad Gateway: cannot read response body as utf8: invalid utf-8 sequence of 1 "
       "bytes from index 2. changing node"},
      {{503, std::string("\xe2\x82", 2)},
       core::log::Level::Error,
       "http 503 Service Unavailable: cannot read response body as utf8: incomplete utf-8 byte "
       "sequence from index 0. changing node"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.record);
    // Clears the log so each case checks only its own records.
    capture_.clear();
    // Fresh peers per case keep the request counts starting at zero.
    ScriptedPeer a(always(test.answer));
    ScriptedPeer b(always({200, "template"}));
    auto c = client(map_of(1, {zeb(1, a.port()), zeb(2, b.port())}));

    auto got = run([&] { return c->get_db_config(); });

    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(c->map().leader, NodeId{2});
    EXPECT_EQ(a.seen().size(), 1u);
    // The request keeps the address it was built with; it goes over the new target's connection.
    ASSERT_EQ(b.seen().size(), 1u);
    EXPECT_EQ(b.seen()[0].authority, authority(a));
    bool logged = false;
    for (const auto& r : capture_.records())
      logged |= r.target == kTarget && r.level == test.level && r.message == test.record;
    EXPECT_TRUE(logged);
  }
}

// Node 1 answers 417 with the JSON of node 3, which points at leader's port. The client must add
// node 3 to the map, make it the leader and connect there.
TEST_F(ClientTest, A417MakesTheNamedLeaderTheTargetAndAddsItToTheMap) {
  ScriptedPeer leader(always({200, "template"}));
  ScriptedPeer a(always({417, core::json::to_string(zeb(3, leader.port()))}));
  auto c = client(map_of(1, {zeb(1, a.port())}));

  auto got = run([&] { return c->get_db_config(); });

  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(c->map().leader, NodeId{3});
  EXPECT_EQ(c->map().nodes.at(NodeId{3}), zeb(3, leader.port()));
  EXPECT_EQ(leader.seen().size(), 1u);
  EXPECT_THAT(messages(),
              ElementsAre("http connecting to " + authority(a), "http 417: leader changed",
                          "http 417: new leader is node@3 with address " + authority(leader),
                          "http connecting to " + authority(leader)));

  // The connection to the new leader stays for the next request.
  ASSERT_TRUE(run([&] { return c->get_db_config(); }));
  // The second request reuses the connection opened on the 417.
  EXPECT_EQ(leader.connections(), 1u);
}

// A 417 naming a listener ends the request with LeaderIsListener instead of rotating to b. A 417
// body that is not valid JSON ends it with Deserialize, whose cause carries the parse failure. In
// both cases b sees nothing.
TEST_F(ClientTest, A417ThatNamesNoUsableLeaderEndsTheRequest) {
  ScriptedPeer listener(always({417, core::json::to_string(xel(4))}));
  ScriptedPeer garbled(always({417, "{\"id\":"}));
  ScriptedPeer b(always({200}));

  auto c = client(map_of(1, {zeb(1, listener.port()), zeb(2, b.port())}));
  auto got = run([&] { return c->get_db_config(); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "received listener as leader. node@4 with ip 127.0.0.1");
  EXPECT_EQ(got.error().description(), "Error :: LeaderIsListener");
  EXPECT_THAT(messages(),
              ::testing::Contains(
                  "http 417: new leader is node@4 with ip address 127.0.0.1 dont have api port!"));

  // Reassigning c replaces the first client with a new one that has a fresh map.
  c = client(map_of(1, {zeb(1, garbled.port()), zeb(2, b.port())}));
  got = run([&] { return c->get_db_config(); });
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is<Error::Deserialize>());
  EXPECT_EQ(got.error().text(), "response deserialization error");
  ASSERT_NE(got.error().cause(), nullptr);

  EXPECT_EQ(listener.seen().size(), 1u);
  EXPECT_EQ(garbled.seen().size(), 1u);
  EXPECT_TRUE(b.seen().empty());
}

// A 420 stops at once: the body becomes BadRequest's reason, and b never receives the request.
TEST_F(ClientTest, A420EndsTheRequestWithTheReason) {
  ScriptedPeer a(always({420, "invalid ip address syntax"}));
  ScriptedPeer b(always({200}));
  auto c = client(map_of(1, {zeb(1, a.port()), zeb(2, b.port())}));

  auto got = run([&] { return c->add_node(kLocal, NodeRole::ZEB); });

  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "received 420 Bad Request: invalid ip address syntax");
  EXPECT_EQ(got.error().description(), "Error :: BadRequest");
  EXPECT_EQ(a.seen().size(), 1u);
  EXPECT_TRUE(b.seen().empty());
  EXPECT_THAT(messages(), ::testing::Contains("http 420: invalid ip address syntax. stopping"));
}

// Leader 2 answers 531, so it is erased from the map. The rotation continues with node 3, which
// followed it, rather than restarting at node 1, leaving two nodes with node 3 as leader.
TEST_F(ClientTest, A531RemovesTheTargetBeforeTurningToTheNextNode) {
  ScriptedPeer a(always({200, "from a"}));
  ScriptedPeer removed(always({531}));
  ScriptedPeer c3(always({200, "from 3"}));
  auto c = client(map_of(2, {zeb(1, a.port()), zeb(2, removed.port()), zeb(3, c3.port())}));

  auto got = run([&] { return c->get_db_config(); });

  ASSERT_TRUE(got) << got.error().text();
  // The rotation goes on with the node that followed the removed one.
  EXPECT_EQ(*got, "from 3");
  EXPECT_EQ(c->map().nodes.count(NodeId{2}), 0u);
  EXPECT_EQ(c->map().nodes.size(), 2u);
  EXPECT_EQ(c->map().leader, NodeId{3});
  EXPECT_THAT(messages(),
              ::testing::Contains("http 531: node removed from cluster, changing node"));
}

// A peer that never answers and a port nothing listens on both count as failed attempts. The
// client logs each as an error chain whose cause text is checked, then moves on to node 2.
TEST_F(ClientTest, PeersThatDoNotAnswerOrRefuseCountAsFailedAttempts) {
  ScriptedPeer silent(always(Answer::never()));
  ScriptedPeer b(always({200, "template"}));
  const std::uint16_t refused = testing::closed_port();

  struct Case {
    std::string name;
    std::uint16_t port;
    std::string record;
  };
  for (const Case& test :
       {Case{"silent", silent.port(), "http error\nCaused by:\n  -> no response within 300ms"},
        Case{"refused", refused,
             "tcp error\nCaused by:\n  -> Connection refused (os error 111)"}}) {
    SCOPED_TRACE(test.name);
    capture_.clear();
    auto c = client(map_of(1, {zeb(1, test.port), zeb(2, b.port())}));
    auto got = run([&] { return c->get_db_config(); });
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(c->map().leader, NodeId{2});
    EXPECT_THAT(messages(), ::testing::Contains(test.record));
  }
  // Only the silent case sent to this peer, and it got a single request.
  EXPECT_EQ(silent.seen().size(), 1u);
}

// The add_node answer makes this client node 2, in a map whose leader is node 1. Node 3 is a
// listener, node 4 has no database port and node 2 is the client itself, and all three point at
// wrong's port, so any request reaching wrong means the rotation failed to skip one. The leader
// answers 200 to zeb_ready and then 530, leaving node 5 as the next valid candidate.
TEST_F(ClientTest, TheRotationSkipsListenersNodesWithoutDatabaseAndThisNode) {
  ScriptedPeer wrong(always({200, "wrong node"}));
  ScriptedPeer leader(in_turn({{200}, {530}}));
  ScriptedPeer right(always({200, "template"}));

  // The joining client's id, node 2, comes from this answer.
  NewNode added{NodeId{2}, Term{1}, LogIndex{1}, {}, {}, {}};
  added.map = map_of(1, {zeb(1, leader.port()), zeb(2, wrong.port()), xel(3),
                         zeb(4, wrong.port(), false), zeb(5, right.port())});
  added.map.nodes.at(NodeId{3}).api_port = wrong.port();  // listeners never get one; be sure
  added.map.nodes.at(NodeId{4}).api_port = wrong.port();
  ScriptedPeer first(always({200, core::json::to_string(added)}));
  auto c = client(map_of(9, {zeb(9, first.port())}));

  auto joined = run([&] { return c->add_node(kLocal, NodeRole::ZEB); });
  ASSERT_TRUE(joined) << joined.error().text();
  EXPECT_EQ(c->node_id(), NodeId{2});
  // The answer's map replaces the client's map whole.
  EXPECT_EQ(c->map(), added.map);

  // The map's leader is now the target: the connection to node 9 is not reused. The position
  // stays where it was: 0, node 1 in the new map; the leader then answers 530.
  ASSERT_TRUE(run([&] { return c->zeb_ready(NodeId{2}, 5432, 8080); }));
  EXPECT_EQ(first.seen().size(), 1u);
  auto got = run([&] { return c->get_db_config(); });
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "template");
  EXPECT_EQ(c->map().leader, NodeId{5});
  EXPECT_EQ(leader.seen().size(), 2u);
  EXPECT_TRUE(wrong.seen().empty());
}

// Node 2 is a listener, so node 1 is the only candidate. Each 530 sends the client back to node 1
// on a new connection, which gives three connections for three requests.
TEST_F(ClientTest, TheOnlyCandidateIsTriedAgainOnANewConnection) {
  ScriptedPeer a(in_turn({{530}, {530}, {200, "template"}}));
  auto c = client(map_of(1, {zeb(1, a.port()), xel(2)}));

  auto got = run([&] { return c->get_db_config(); });

  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(a.connections(), 3u);
  EXPECT_EQ(c->map().leader, NodeId{1});
}

// Leader 0 is not in the map, and node 1 is a listener without an api port. The rotation must
// therefore supply the first target, node 2.
TEST_F(ClientTest, ATargetWithoutAddressIsReplacedByTheRotation) {
  ScriptedPeer a(always({200, "template"}));
  auto c = client(map_of(0, {xel(1), zeb(2, a.port())}));

  auto got = run([&] { return c->get_db_config(); });

  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(c->map().leader, NodeId{2});
  // Built without an address, the request takes the first one it is sent to.
  EXPECT_EQ(a.seen().at(0).authority, authority(a));
}

// Two ways to never reach a final answer: a node that always answers 530, and an empty map whose
// leader is missing. Both must end in GaveUp after more than three attempts, within three seconds,
// with the last attempt's error reachable through cause().
TEST_F(ClientTest, TheRequestGivesUpAfterItsBound) {
  ScriptedPeer a(always({530}));
  struct Case {
    std::string name;
    ClusterMap map;
    std::string last;
  };
  for (const Case& test :
       {Case{"no leader anywhere", map_of(1, {zeb(1, a.port())}),
             "http 530: cluster leader is not elected"},
        Case{"no node at all", map_of(0, {}), "node@0 is not a member with an api port"}}) {
    SCOPED_TRACE(test.name);
    auto c = client(test.map);
    const auto start = std::chrono::steady_clock::now();
    auto got = run([&] { return c->get_info(); });
    const auto took = std::chrono::steady_clock::now() - start;

    ASSERT_FALSE(got);
    ASSERT_TRUE(got.error().is<Error::GaveUp>()) << got.error().debug();
    EXPECT_EQ(got.error().description(), "Error :: GaveUp");
    EXPECT_THAT(got.error().text(), HasSubstr("no final answer from the cluster after "));
    ASSERT_NE(got.error().cause(), nullptr);
    EXPECT_THAT(core::chain_text(got.error()), HasSubstr(test.last));
    EXPECT_GT(got.error().get_if<Error::GaveUp>()->attempts, 3u);
    // kFast's short bounds keep the whole give-up well below this limit.
    EXPECT_LT(took, std::chrono::seconds(3));
  }
}

// --- the operations ----------------------------------------------------------------------------

TEST_F(ClientTest, OperationsSendTheirMethodPathAndQuery) {
  // Answers the peer returns for /info and for the add request.
  ClusterInfo info{Term{4}, LogIndex{17}, {}, {}};
  NewNode added{NodeId{18}, Term{4}, LogIndex{17}, {}, {}, {}};
  std::mutex mutex;  // the answer to the add request names the peer's port
  std::string added_json;
  // The handler runs on the peer's side. It answers by path: /info gets info, the add request gets
  // added_json, and anything else gets "template".
  ScriptedPeer a([&](const testing::Seen& r) -> Answer {
    if (r.path == "/info")
      return {200, core::json::to_string(info)};
    if (r.path.starts_with("/node?")) {
      std::lock_guard lock(mutex);
      return {200, added_json};
    }
    return {200, "template"};
  });
  // added.map needs a.port(), which is known only once the peer exists, so the JSON is built late
  // under the mutex.
  added.map = map_of(1, {zeb(1, a.port()), xel(18)});
  {
    std::lock_guard lock(mutex);
    added_json = core::json::to_string(added);
  }
  auto c = client(map_of(1, {zeb(1, a.port())}));
  const ClusterMap before = c->map();

  auto got_info = run([&] { return c->get_info(); });
  ASSERT_TRUE(got_info) << got_info.error().text();
  EXPECT_EQ(*got_info, info);
  // get_info leaves the client's id and map untouched.
  EXPECT_EQ(c->node_id(), NodeId{0});
  EXPECT_EQ(c->map(), before);

  ASSERT_TRUE(run([&] { return c->get_db_config(); }));
  ASSERT_TRUE(run([&] { return c->zeb_ready(NodeId{2}, 5433, 8081); }));
  ASSERT_TRUE(run([&] { return c->node_down(NodeId{2}); }));
  auto joined = run([&] { return c->add_node(core::IpAddress({10, 0, 0, 7}), NodeRole::XEL); });
  ASSERT_TRUE(joined) << core::chain_text(joined.error());

  // All five requests must go over one connection with the original authority.
  const auto seen = a.seen();
  ASSERT_EQ(seen.size(), 5u);
  // Example: zeb_ready(NodeId{2}, 5433, 8081) becomes PATCH /node/2?db-port=5433&api-port=8081.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"GET", "/info"},
      {"GET", "/db-config"},
      {"PATCH", "/node/2?db-port=5433&api-port=8081"},
      {"PATCH", "/node-down/2"},
      {"POST", "/node?ip=10.0.0.7&role=xel"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(seen[i].method, expected[i].first);
    EXPECT_EQ(seen[i].path, expected[i].second);
    EXPECT_EQ(seen[i].authority, authority(a));
    EXPECT_EQ(seen[i].connection, 0u);
  }
  // Only add_node takes the id and the map from its answer.
  EXPECT_EQ(c->node_id(), NodeId{18});
  EXPECT_EQ(c->map(), added.map);
}

// An IPv6 address is bracketed both in the log record and in the authority.
TEST_F(ClientTest, AnIpv6PeerIsNamedByItsBracketedAddress) {
  ScriptedPeer a(always({200, "template"}), /*ipv6=*/true);
  NodeAddress node = zeb(1, a.port());
  node.ip = *core::IpAddress::parse("::1");
  auto c = client(map_of(1, {node}));

  ASSERT_TRUE(run([&] { return c->get_db_config(); }));

  const std::string address = fmt::format("[::1]:{}", a.port());
  EXPECT_THAT(messages(), ElementsAre("http connecting to " + address));
  ASSERT_EQ(a.seen().size(), 1u);
  EXPECT_EQ(a.seen()[0].authority, address);
}

// zeb_ready and node_down set or clear the ports of a known database node, and an unknown id 9
// leaves the map as it was. Listener 5 fails with ZebReady only after the peer has answered. That
// is why the peer counts six requests: two for node 3, two for node 9 and two for node 5.
TEST_F(ClientTest, ReadyAndDownReportsUpdateTheMapEntry) {
  ScriptedPeer a(always({200}));
  auto c = client(map_of(1, {zeb(1, a.port()), zeb(3, 0, false), xel(5)}));

  ASSERT_TRUE(run([&] { return c->zeb_ready(NodeId{3}, 5433, 8081); }));
  EXPECT_EQ(c->map().nodes.at(NodeId{3}).db_port, 5433);
  EXPECT_EQ(c->map().nodes.at(NodeId{3}).api_port, 8081);

  ASSERT_TRUE(run([&] { return c->node_down(NodeId{3}); }));
  EXPECT_EQ(c->map().nodes.at(NodeId{3}).db_port, std::nullopt);
  EXPECT_EQ(c->map().nodes.at(NodeId{3}).api_port, std::nullopt);

  const ClusterMap before = c->map();
  ASSERT_TRUE(run([&] { return c->zeb_ready(NodeId{9}, 5433, 8081); }));
  ASSERT_TRUE(run([&] { return c->node_down(NodeId{9}); }));
  EXPECT_EQ(c->map(), before);

  // The peer has accepted the report of a listener before the client refuses it.
  for (auto got : {run([&] { return c->zeb_ready(NodeId{5}, 5433, 8081); }),
                   run([&] { return c->node_down(NodeId{5}); })}) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().description(), "Error :: ZebReady");
    EXPECT_EQ(core::chain_text(got.error()),
              "error after zeb-ready request\nCaused by:\n  -> zeb node expected");
  }
  EXPECT_EQ(c->map(), before);
  EXPECT_EQ(a.seen().size(), 6u);
}

// A 200 whose JSON lacks the expected fields fails with Deserialize for both get_info and
// add_node. The failed add leaves node_id at 0.
TEST_F(ClientTest, AnAnswerThatIsNotTheExpectedDocumentFailsWithDeserialize) {
  ScriptedPeer a(always({200, "{\"term\":1}"}));
  auto c = client(map_of(1, {zeb(1, a.port())}));

  auto info = run([&] { return c->get_info(); });
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().description(), "Error :: Deserialize");
  auto added = run([&] { return c->add_node(kLocal, NodeRole::ZEB); });
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().description(), "Error :: Deserialize");
  EXPECT_EQ(c->node_id(), NodeId{0});
}

// The peer closes after each answer. The client must open a new connection before the next request
// without spending an attempt, so three rounds give three connections and no Error record.
TEST_F(ClientTest, AConnectionThePeerClosedIsReopenedWithoutAFailedAttempt) {
  ScriptedPeer a(always(Answer::then_close(200, "template")));
  auto c = client(map_of(1, {zeb(1, a.port())}));

  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(run([&] { return c->get_db_config(); }));
    // The peer closes right after its answer; give the driver time to read the end.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  EXPECT_EQ(a.seen().size(), 3u);
  EXPECT_EQ(a.connections(), 3u);
  for (const auto& r : capture_.records())
    EXPECT_NE(r.level, core::log::Level::Error) << r.message;
}

// --- bodies ------------------------------------------------------------------------------------

TEST_F(ClientTest, BodiesLargerThanTheFlowControlWindowArriveWhole) {
  std::string config;
  // Appends numbered lines until the text reaches at least 300,000 bytes.
  for (int i = 0; config.size() < 300'000; ++i)
    config += fmt::format("setting_{} = {}\n", i, i * 7);
  ScriptedPeer a(always({200, config}));
  auto c = client(map_of(1, {zeb(1, a.port())}));

  for (int round = 0; round < 2; ++round) {
    auto got = run([&] { return c->get_db_config(); });
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, config);
  }
  EXPECT_EQ(a.connections(), 1u);
}

// A peer that cuts a 40,000-byte body short. After a 200 the failure is ReadBody. After a 420, the
// read failure becomes part of the BadRequest reason.
TEST_F(ClientTest, ABodyCutShortFailsWithReadBody) {
  const std::string long_text(40'000, 'x');
  ScriptedPeer cut_ok(always(Answer::cut(200, long_text)));
  ScriptedPeer cut_420(always(Answer::cut(420, long_text)));

  auto c = client(map_of(1, {zeb(1, cut_ok.port())}));
  auto got = run([&] { return c->get_db_config(); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().description(), "Error :: ReadBody");
  EXPECT_THAT(core::chain_text(got.error()), HasSubstr("stream closed before the end of the body"));

  // The reason of a 420 says that it could not be read.
  c = client(map_of(1, {zeb(1, cut_420.port())}));
  auto added = run([&] { return c->add_node(kLocal, NodeRole::ZEB); });
  ASSERT_FALSE(added);
  EXPECT_THAT(added.error().text(),
              HasSubstr("received 420 Bad Request: cannot read response body: stream closed"));
}

}  // namespace
}  // namespace tarvo::rest::client
