/*
 * Exercises NodeConfig::discovery over multicast groups on the loopback link, each test on a group
 * and port of its own so that the datagrams of one test never reach another. An Observer joins the
 * same group to watch the hellos and to send the datagrams that discovery must pass over or
 * accept. Discovery runs as a coroutine whose result the test thread waits for through a future,
 * always with a bound. Hello timings are checked against the retry interval, and captured log
 * lines are counted to tie the logs to the hellos actually sent.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "tarvo/cluster/cluster.hpp"
#include "tarvo/config.hpp"
#include "tarvo/rpc.hpp"
#include "tarvo/udp/socket.hpp"
#include "tarvo/udp/testing/netns.hpp"

namespace tarvo::config {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kBound = 30s;  // nothing here should take more than a few seconds
constexpr std::string_view kTarget = "tarvo::config";

// Builds 10.0.0.<last>: ip(9) is the joining node, and ip(1), ip(4) and ip(5) stand for cluster
// members.
core::IpAddress ip(std::uint8_t last) {
  return core::IpAddress(std::array<std::uint8_t, 4>{10, 0, 0, last});
}

NodeConfig joining(std::string_view group, core::Duration retry = core::Duration::seconds(1)) {
  NodeConfig settings;
  settings.ip = ip(9);
  settings.udp.socket = udp::testing::loopback_group(group);
  settings.hello_retry_interval = retry;
  return settings;
}

using Found = std::expected<DiscoveredMap, DiscoveryError>;

// Spawns discovery on a strand of the runtime and hands back its result as a future, so the test
// thread can wait on it with a bound; `settings` must outlive the future becoming ready.
std::future<Found> start(core::Runtime& rt, const NodeConfig& settings) {
  return asio::co_spawn(rt.make_strand(), settings.discovery(), asio::use_future);
}

// Encodes into a 4096-byte buffer, then shrinks it to the encoded length so the datagram carries
// no trailing zeros.
Bytes system_datagram(const rpc::SystemMessage& message) {
  Bytes out(4096);
  out.resize(*rpc::encode_system(message, out));
  return out;
}

// A datagram shaped like the group's protocol traffic, a status header followed by an RPC body,
// which discovery must not take for a map answer.
Bytes protocol_datagram(const Node& status, const rpc::Rpc& rpc) {
  Bytes header(512), body(512);
  header.resize(*rpc::encode_header(status, header));
  body.resize(*rpc::encode_rpc(rpc, body));
  header.insert(header.end(), body.begin(), body.end());
  return header;
}

// A plain member of the group that watches what discovery sends and plays the other side.
class Observer {
 public:
  // Members are initialized in declaration order (ctx_, config_, socket_), so the socket is
  // created after the context and the group settings it is built from. The context is never run
  // here, because the socket is only used through its native handle.
  explicit Observer(std::string_view group)
      : config_(udp::testing::loopback_group(group)),
        socket_(*udp::socket::create_socket(config_, ctx_.get_executor())) {}

  // The next datagram, waiting at most `wait`.
  std::optional<Bytes> receive(std::chrono::milliseconds wait = kBound) {
    // Uses `wait` in milliseconds as the poll timeout; a timeout or a poll error yields no
    // datagram.
    pollfd ready{socket_.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1)
      return std::nullopt;
    // 65536 bytes hold any UDP datagram whole, so nothing is cut off.
    Bytes buffer(65536);
    const ssize_t length = ::recv(socket_.native_handle(), buffer.data(), buffer.size(), 0);
    if (length < 0)
      return std::nullopt;
    buffer.resize(static_cast<std::size_t>(length));
    return buffer;
  }

  // The arrival time of the next hello; other datagrams (our own, looped back) are passed over.
  std::optional<Clock::time_point> next_hello() {
    // Bounded in time as well as per receive, so a steady stream of other datagrams cannot keep
    // this loop going forever.
    const auto until = Clock::now() + kBound;
    while (Clock::now() < until) {
      auto datagram = receive();
      if (!datagram)
        return std::nullopt;
      // Only a datagram equal to the encoded four-byte hello counts. The time is taken on receipt,
      // so it measures arrival, not sending.
      if (*datagram == Bytes{0, 0, 0, 0})
        return Clock::now();
    }
    return std::nullopt;
  }

  // How many hellos wait already.
  std::size_t drain_hellos() {
    // Polls with zero wait, so it takes only datagrams already queued and consumes all of them,
    // hellos or not. It counts the hellos sent after the test stopped reading.
    std::size_t hellos = 0;
    while (auto datagram = receive(0ms))
      hellos += *datagram == Bytes{0, 0, 0, 0};
    return hellos;
  }

  void send(const Bytes& datagram) {
    // Sends straight to the group through the raw handle; the assertion fails the test if the
    // datagram went out short or not at all.
    const auto to = udp::socket::endpoint(config_.group);
    ASSERT_EQ(::sendto(socket_.native_handle(), datagram.data(), datagram.size(), 0, to.data(),
                       to.size()),
              static_cast<ssize_t>(datagram.size()));
  }

 private:
  asio::io_context ctx_;
  udp::config::SocketConfig config_;
  udp::socket::Socket socket_;
};

// Counts log lines equal to `message` as a whole, not lines that merely contain it.
std::size_t count(const std::vector<std::string>& messages, std::string_view message) {
  return static_cast<std::size_t>(std::ranges::count(messages, message));
}

// Pins, for a send failure and for a set-up failure, the kind, the description, the debug form and
// the cause chain that chain_text builds.
TEST(DiscoveryError, TextsDescriptionsAndCauses) {
  const auto send = DiscoveryError::udp_send(core::OsError(ENETUNREACH));
  EXPECT_EQ(send.kind(), DiscoveryError::Kind::UdpSend);
  EXPECT_EQ(send.description(), "DiscoveryError :: UdpSend");
  EXPECT_EQ(core::chain_text(send), "udp error, while sending hello\nCaused by:\n  -> " +
                                        core::OsError(ENETUNREACH).text());
  EXPECT_EQ(send.debug(), "UdpSend { source: " + core::OsError(ENETUNREACH).debug() + " }");

  const auto setup = DiscoveryError::config_error(
      udp::socket::ConfigError::interface_error(udp::ni::Error::not_found()));
  EXPECT_EQ(setup.kind(), DiscoveryError::Kind::ConfigError);
  EXPECT_EQ(setup.description(), "DiscoveryError :: ConfigError");
  EXPECT_EQ(core::chain_text(setup),
            "error initializing udp socket\nCaused by:\n  -> network interface error\n"
            "  -> cannot find multicast network interface");
  EXPECT_EQ(setup.debug(), "ConfigError { source: InterfaceError { source: NotFound } }");
}

// A leader founded with run_leader_node answers the hello with its map.
TEST(Discovery, FindsARunningLeader) {
  TARVO_REQUIRE_NETWORK_NAMESPACE();
  constexpr std::string_view kGroup = "239.1.6.1:9861";
  core::Runtime rt;
  Config founding;
  // A 100ms heartbeat makes the leader send its status records often while discovery waits, so
  // this test also covers passing over them.
  founding.cluster.heartbeat_interval = core::Duration::millis(100);
  founding.node.ip = ip(1);
  founding.node.udp.socket = udp::testing::loopback_group(kGroup);
  // The two ports come back in the leader's map as db_port and api_port.
  auto leader = cluster::run_leader_node(rt, founding, 5432, 8080);

  // The leader's own heartbeats, which the discovery socket also receives, come from node 1 with
  // nothing applied: they must not pass for an answer.
  const auto settings = joining(kGroup, core::Duration::millis(200));
  auto found = start(rt, settings);
  ASSERT_EQ(found.wait_for(kBound), std::future_status::ready);
  auto map = found.get();
  ASSERT_TRUE(map) << core::chain_text(map.error());
  EXPECT_EQ(map->leader, NodeId{1});
  // The founding leader is the map's only member, under identifier 1.
  ASSERT_EQ(map->nodes.size(), 1u);
  const NodeAddress& node = map->nodes.at(NodeId{1});
  EXPECT_EQ(node.ip, ip(1));
  EXPECT_EQ(node.role, NodeRole::ZEB);
  EXPECT_EQ(node.db_port, 5432);
  EXPECT_EQ(node.api_port, 8080);
  EXPECT_EQ(node.info.id, NodeId{1});
}

// Hellos go out at once, again at once, then once per interval; nothing but a map answer ends
// discovery, and the first one does.
TEST(Discovery, RepeatsHellosUntilAMapAnswerArrives) {
  TARVO_REQUIRE_NETWORK_NAMESPACE();
  constexpr std::string_view kGroup = "239.1.6.2:9862";
  // With 400ms, the second hello must follow the first within 200ms, and later hellos must be at
  // least 350ms apart.
  const auto interval = 400ms;
  core::log::Capture capture;
  Observer observer(kGroup);
  core::Runtime rt;
  const auto settings = joining(kGroup, core::Duration::millis(interval.count()));
  auto found = start(rt, settings);

  std::vector<Clock::time_point> hellos;
  for (int i = 0; i < 2; ++i) {
    auto at = observer.next_hello();
    ASSERT_TRUE(at);
    hellos.push_back(*at);
  }
  EXPECT_LT(hellos[1] - hellos[0], interval / 2) << "the second hello follows the first at once";

  const Bytes not_answers[] = {
      {0xde, 0xad, 0xbe, 0xef, 0x99},                                          // noise
      {0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00},                              // a map cut short
      protocol_datagram(Node{.id = NodeId{1}}, rpc::Rpc::Heartbeat{Term{1}}),  // reads as a map
      protocol_datagram(Node{.id = NodeId{3},
                             .commit_index = LogIndex{7},
                             .applied_index = LogIndex{7},
                             .leader = NodeId{3}},
                        rpc::Rpc::Heartbeat{Term{2}}),
  };
  for (const Bytes& datagram : not_answers)
    observer.send(datagram);

  for (int i = 0; i < 2; ++i) {
    auto at = observer.next_hello();
    ASSERT_TRUE(at);
    hellos.push_back(*at);
  }
  // Two more hellos went out after the non-answers and the future is still pending, so none of
  // those datagrams ended discovery.
  EXPECT_EQ(found.wait_for(0s), std::future_status::timeout);
  // Each gap from the second hello on must be at least the interval less 50ms of slack, 350ms
  // here.
  for (std::size_t i = 2; i < hellos.size(); ++i)
    EXPECT_GE(hellos[i] - hellos[i - 1], interval - 50ms) << "hello " << i;

  NodeAddress four{.id = NodeId{4},
                   .ip = ip(4),
                   .role = NodeRole::ZEB,
                   .db_port = 5432,
                   .api_port = 8080,
                   .info = Node{.id = NodeId{4}, .leader = NodeId{4}}};
  NodeAddress five{.id = NodeId{5}, .ip = ip(5), .role = NodeRole::XEL};
  // The answer names leader 4 with members 4 and 5. `later` is a different map sent right after
  // it, so a result equal to `answer` shows that the first map answer ends discovery.
  const rpc::SystemMessage::Map answer{NodeId{4}, {{NodeId{4}, four}, {NodeId{5}, five}}};
  const rpc::SystemMessage::Map later{NodeId{6}, {{NodeId{6}, five}}};
  observer.send(system_datagram(answer));
  observer.send(system_datagram(later));
  ASSERT_EQ(found.wait_for(kBound), std::future_status::ready);
  auto map = found.get();
  ASSERT_TRUE(map) << core::chain_text(map.error());
  EXPECT_EQ(*map, (DiscoveredMap{answer.leader, answer.nodes}));

  // The hellos the observer read plus those still queued make up every hello sent. The first one
  // is reported by the waiting line instead of "hello sended", hence sent - 1: with 4 read and 1
  // queued, 5 were sent and 4 logged.
  const std::size_t sent = hellos.size() + observer.drain_hellos();
  const auto messages = capture.messages(kTarget);
  EXPECT_EQ(count(messages, "hello sended"), sent - 1) << "every hello but the first is logged";
  EXPECT_EQ(count(messages,
                  "waiting for the cluster map: hello sent to 239.1.6.2:9862, "
                  "repeated every 400ms"),
            1u);
}

TEST(Discovery, SocketSetUpFailureSendsNoHello) {
  TARVO_REQUIRE_NETWORK_NAMESPACE();
  constexpr std::string_view kGroup = "239.1.6.3:9863";
  Observer observer(kGroup);
  core::Runtime rt;
  auto settings = joining(kGroup);
  // An interface that does not exist makes socket set-up fail before any hello can go out.
  settings.udp.socket.interface = "nosuch0";
  auto found = start(rt, settings);
  ASSERT_EQ(found.wait_for(kBound), std::future_status::ready);
  auto map = found.get();
  ASSERT_FALSE(map);
  EXPECT_EQ(map.error().kind(), DiscoveryError::Kind::ConfigError);
  // Only the prefix is pinned; the full chain is printed if it does not match.
  EXPECT_TRUE(core::chain_text(map.error())
                  .starts_with("error initializing udp socket\nCaused by:\n  -> network "
                               "interface error\n  -> "))
      << core::chain_text(map.error());
  // Nothing reaches the observer within 300ms, so no hello was sent.
  EXPECT_EQ(observer.receive(300ms), std::nullopt);
}

// A hello that cannot be sent ends discovery with the system's error, whether it is the first
// one or a later one. The group loses its route in a namespace of the test's own.
TEST(Discovery, AFailedHelloEndsDiscovery) {
  TARVO_REQUIRE_NETWORK_NAMESPACE();
  struct Case {
    const char* name;
    bool routed;                 // whether the group has a route when discovery starts
    std::size_t hellos_arrived;  // before the route goes
  };
  // In the first case the group has no route from the start, so the very first send fails. In the
  // second, two hellos arrive and then the route is deleted, so the next send fails.
  const Case cases[] = {{"the first hello", false, 0}, {"a later hello", true, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::log::Capture capture;
    std::vector<std::string_view> setup{"link set lo up multicast on"};
    if (c.routed)
      setup.push_back("route add 224.0.0.0/4 dev lo");
    // The lambda yields no result when a set-up command fails or when discovery does not end
    // within the bound.
    auto outcome = udp::testing::in_fresh_namespace({}, [&]() -> std::optional<Found> {
      for (auto command : setup) {
        if (!udp::testing::ip(command))
          return std::nullopt;
      }
      constexpr std::string_view kGroup = "239.1.6.4:9864";
      Observer observer(kGroup);
      asio::io_context ctx;  // run by this thread, in the fresh namespace
      const auto settings = joining(kGroup, core::Duration::millis(300));
      auto found = asio::co_spawn(ctx, settings.discovery(), asio::use_future);
      // ctx runs on a thread of its own so that this thread can read hellos and delete the route
      // in the meantime.
      std::thread run([&] { ctx.run(); });
      for (std::size_t i = 0; i < c.hellos_arrived; ++i)
        EXPECT_TRUE(observer.next_hello());
      if (c.routed) {
        EXPECT_TRUE(udp::testing::ip("route del 224.0.0.0/4 dev lo"));
      }
      // If discovery never ended, ctx.run would not return and join would block, so the context is
      // stopped first.
      const bool ended = found.wait_for(kBound) == std::future_status::ready;
      if (!ended)
        ctx.stop();
      run.join();
      if (!ended)
        return std::nullopt;
      return found.get();
    });
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(*outcome) << "discovery did not end";
    const Found& found = **outcome;
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind(), DiscoveryError::Kind::UdpSend);
    EXPECT_EQ(core::chain_text(found.error()), "udp error, while sending hello\nCaused by:\n  -> " +
                                                   core::OsError(ENETUNREACH).text());
    const auto messages = capture.messages(kTarget);
    // With two hellos arrived, the first logs only the waiting line, the second logs "hello
    // sended" and the third fails: one line. When the first hello fails there are none.
    EXPECT_EQ(count(messages, "hello sended"), c.hellos_arrived == 0 ? 0 : 1);
  }
}

}  // namespace
}  // namespace tarvo::config
