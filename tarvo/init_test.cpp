/*
 * Tests init_listener and its Error type; the network tests first require a network namespace. The
 * Joining fixture starts a real leader cluster task and a scripted HTTP peer whose handler answers
 * /info and /node by calling that leader's controller. join drives init_listener on the runtime's
 * main context, while on_workers runs controller calls on the worker pool and waits with a bound.
 * The tests check which single request each join sends, the error text chains, and that both the
 * leader and the new listener's own task hold the joined node.
 */
#include "tarvo/init.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/log.hpp"
#include "tarvo/rest/testing/peer.hpp"
#include "tarvo/udp/testing/netns.hpp"

namespace tarvo::init {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using rest::testing::Answer;
using rest::testing::ScriptedPeer;
using rest::testing::Seen;

constexpr auto kBound = 30s;  // nothing here should take more than a few seconds

core::IpAddress ip(std::string_view text) {
  // Dereferences the parse result unchecked, so every literal passed here must be a valid address.
  return *core::IpAddress::parse(text);
}

config::NodeConfig settings(std::string_view own_ip, std::string_view group) {
  config::NodeConfig node;
  node.ip = ip(own_ip);
  node.udp.socket = udp::testing::loopback_group(group);
  node.hello_retry_interval = core::Duration::millis(200);
  return node;
}

template <class T>
T on_workers(core::Runtime& rt, asio::awaitable<T> call) {
  // Runs the awaitable on the worker pool and blocks the calling thread; on timeout it records a
  // failure, but get() still waits for the result.
  auto result = asio::co_spawn(rt.workers(), std::move(call), asio::use_future);
  if (result.wait_for(kBound) != std::future_status::ready)
    ADD_FAILURE() << "no answer within the bound";
  return result.get();
}

// Runs init_listener on the main context, as the joining start-up does.
std::optional<std::expected<Listener, Error>> join(core::Runtime& rt, config::NodeConfig node) {
  using Outcome =
      std::optional<std::expected<Listener, Error>>;  // a future's value needs a default
  auto task = [](core::Runtime& rt, config::NodeConfig node) -> asio::awaitable<Outcome> {
    co_return co_await init_listener(rt, std::move(node), NodeRole::ZEB);
  };
  auto result = asio::co_spawn(rt.main(), task(rt, std::move(node)), asio::use_future);
  // A previous run that ran out of work leaves the context stopped, so restart is needed before
  // each run; run_for then returns after at most kBound.
  rt.main().restart();
  rt.main().run_for(kBound);
  // Checks without waiting: if init_listener had not finished when run_for returned, the result is
  // nullopt, which the tests report as not ended.
  if (result.wait_for(0s) != std::future_status::ready)
    return std::nullopt;
  return result.get();
}

// The members' identifiers and addresses; their status records change all the time.
std::vector<std::pair<NodeId, core::IpAddress>> addresses(const cluster_map::ClusterMap& map) {
  std::vector<std::pair<NodeId, core::IpAddress>> out;
  for (const auto& [id, node] : map.nodes)
    out.emplace_back(id, node.ip);
  return out;
}

TEST(InitError, TextsDescriptionsAndCauses) {
  // A BadRequest source: the chain text adds its message under Caused by, and debug nests the
  // source's own debug form inside the Api braces.
  const Error api = Error::Api{rest::client::Error::BadRequest{"bad ip"}};
  EXPECT_EQ(api.description(), "Error :: Api");
  EXPECT_EQ(core::chain_text(api),
            "unexpected rest api error\nCaused by:\n  -> received 420 Bad Request: bad ip");
  EXPECT_EQ(api.debug(),
            "Api { source: " +
                rest::client::Error(rest::client::Error::BadRequest{"bad ip"}).debug() + " }");

  const Error discovery = Error::Discovery{config::DiscoveryError::udp_send(core::OsError(EPERM))};
  EXPECT_EQ(discovery.description(), "Error :: Discovery");
  EXPECT_EQ(core::chain_text(discovery),
            "cannot get cluster map\nCaused by:\n  -> udp error, while sending hello\n  -> " +
                core::OsError(EPERM).text());
  EXPECT_EQ(discovery.debug(),
            "Discovery { source: UdpSend { source: " + core::OsError(EPERM).debug() + " } }");
}

TEST(InitListener, DiscoveryFailureStartsNothing) {
  TARVO_REQUIRE_NETWORK_NAMESPACE();
  core::Runtime rt;
  auto node = settings("10.0.0.9", "239.1.7.1:9871");
  // An interface name that does not exist makes discovery fail with kind ConfigError;
  // init_listener returns before creating any client, so no join request is made.
  node.udp.socket.interface = "nosuch0";
  auto joined = join(rt, std::move(node));
  ASSERT_TRUE(joined) << "init_listener did not end";
  ASSERT_FALSE(*joined);
  const auto* failed = joined->error().get_if<Error::Discovery>();
  ASSERT_NE(failed, nullptr) << joined->error().debug();
  EXPECT_EQ(failed->source.kind(), config::DiscoveryError::Kind::ConfigError);
}

// A real leader's cluster task behind a scripted API that answers /info and /node from the
// leader's controller, as the leader's HTTP API does.
class Joining : public ::testing::Test {
 protected:
  static constexpr std::string_view kGroup = "239.1.7.2:9872";
  static constexpr std::string_view kRefused = "10.0.0.66";  // the API cannot parse this one

  void SetUp() override {
    TARVO_REQUIRE_NETWORK_NAMESPACE();
    rt_storage_.emplace();  // its threads start in the namespace
    peer_.emplace([this](const Seen& request) { return serve(request); });
    config::Config founding;
    founding.cluster.heartbeat_interval = core::Duration::millis(100);
    founding.node = settings("127.0.0.1", kGroup);
    leader_.emplace(cluster::run_leader_node(rt(), founding, 5432, peer_->port()));
  }

  Answer serve(const Seen& request) {
    auto& ctl = leader_->ctl;
    if (request.method == "GET" && request.path == "/info") {
      // Controller calls go through on_workers, so each request the peer serves blocks until the
      // leader's task answers or kBound passes.
      auto info = on_workers(rt(), ctl.get_cluster_info());
      if (!info)
        return Answer{500, core::chain_text(info.error())};
      return Answer{200, core::json::to_string(*info)};
    }
    constexpr std::string_view kAdd = "/node?ip=";
    const auto role_at = request.path.find("&role=zeb");
    if (request.method == "POST" && request.path.starts_with(kAdd) &&
        role_at != std::string::npos) {
      const auto address = request.path.substr(kAdd.size(), role_at - kAdd.size());
      // Refuses before touching the controller, so a refused address never reaches the leader's
      // map.
      if (address == kRefused)
        return Answer{420, "cannot parse ip " + address};
      auto added = on_workers(rt(), ctl.add_node(ip(address), NodeRole::ZEB));
      if (!added)
        return Answer{500, core::chain_text(added.error())};
      auto map = on_workers(rt(), ctl.get_map());
      if (!map)
        return Answer{500, core::chain_text(map.error())};
      added->map = std::move(map->second);  // the HTTP answer carries the current map
      return Answer{200, core::json::to_string(*added)};
    }
    // Any other method or path gets 404 with an empty body.
    return Answer{404, ""};
  }

  // The requests that the scripted API saw, as "METHOD path".
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& seen : peer_->seen())
      out.push_back(seen.method + " " + seen.path);
    return out;
  }

  std::optional<core::Runtime> rt_storage_;
  core::Runtime& rt() { return *rt_storage_; }
  // Members are destroyed in reverse declaration order, so peer_ goes before leader_, and leader_
  // before the runtime whose threads run it.
  std::optional<cluster::ClusterHandles> leader_;
  std::optional<ScriptedPeer> peer_;  // goes first: its script uses the leader's controller
};

// A node whose ip is not in the map is added; one that is rejoins with the cluster information.
// An IPv4-mapped IPv6 address is not the IPv4 address.
TEST_F(Joining, NewNodesAreAddedAndMembersRejoin) {
  auto member = on_workers(rt(), leader_->ctl.add_node(ip("10.0.0.4"), NodeRole::ZEB));
  ASSERT_TRUE(member) << core::chain_text(member.error());

  struct Case {
    std::string_view own_ip;
    bool member;
    std::string request;
  };
  const Case cases[] = {
      {"10.0.0.3", false, "POST /node?ip=10.0.0.3&role=zeb"},
      {"10.0.0.4", true, "GET /info"},
      {"::ffff:10.0.0.4", false, "POST /node?ip=::ffff:10.0.0.4&role=zeb"},
  };
  std::vector<Listener> joined;  // each keeps its cluster task running until the end
  for (const Case& c : cases) {
    SCOPED_TRACE(c.own_ip);
    core::log::Capture capture;
    // Counts the requests seen so far, so the comparison below sees only the one this join sent.
    const auto before = requests().size();
    auto result = join(rt(), settings(c.own_ip, kGroup));
    ASSERT_TRUE(result) << "init_listener did not end";
    ASSERT_TRUE(*result) << core::chain_text(result->error());
    Listener& listener = **result;
    EXPECT_EQ(listener.member, c.member);
    const auto seen = requests();
    EXPECT_EQ(std::vector(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end()),
              std::vector{c.request});

    auto leader_map = on_workers(rt(), leader_->ctl.get_map());
    ASSERT_TRUE(leader_map);
    const auto& members = leader_map->second.nodes;
    ASSERT_TRUE(members.contains(listener.id));
    EXPECT_EQ(members.at(listener.id).ip, ip(c.own_ip));
    if (c.member) {
      // A rejoining member keeps the identifier the leader gave it, and its client's node_id stays
      // 0, unlike an added node's.
      EXPECT_EQ(listener.id, member->node_id);
      EXPECT_EQ(listener.client.node_id(), NodeId{0});
      EXPECT_EQ(capture.messages("tarvo::init"),
                std::vector<std::string>{
                    fmt::format("found our node@{} in the cluster map", listener.id)});
    } else {
      EXPECT_EQ(listener.client.node_id(), listener.id);
      // An added node's client takes the map from the add answer, which serve filled with the
      // leader's current map; leader 1 is the founding node.
      EXPECT_EQ(listener.client.map().leader, NodeId{1});
      EXPECT_EQ(addresses(listener.client.map()), addresses(leader_map->second));
    }

    // The listener's own cluster task runs with the leader's answer.
    auto own_map = on_workers(rt(), listener.handles.ctl.get_map());
    ASSERT_TRUE(own_map) << core::chain_text(own_map.error());
    EXPECT_TRUE(own_map->second.nodes.contains(listener.id));
    EXPECT_TRUE(own_map->second.nodes.contains(NodeId{1}));
    joined.push_back(std::move(listener));
  }
}

TEST_F(Joining, RefusedAddRequestEndsJoiningWithTheReason) {
  auto result = join(rt(), settings(kRefused, kGroup));
  ASSERT_TRUE(result) << "init_listener did not end";
  ASSERT_FALSE(*result);
  EXPECT_EQ(core::chain_text(result->error()),
            "unexpected rest api error\nCaused by:\n  -> received 420 Bad Request: cannot parse "
            "ip 10.0.0.66");
  // Only the add request is sent: rejoining is never tried after a refusal.
  EXPECT_EQ(requests(), std::vector<std::string>{"POST /node?ip=10.0.0.66&role=zeb"});
  auto map = on_workers(rt(), leader_->ctl.get_map());
  ASSERT_TRUE(map);
  // Only the founding leader remains, since serve refused before calling add_node.
  EXPECT_EQ(map->second.nodes.size(), 1u);
}

}  // namespace
}  // namespace tarvo::init
