/*
 * Exercises the UDP socket layer from its error texts and address helpers up to a whole two-node
 * exchange. Tests that touch real interfaces run in a network namespace: the `Sockets` fixture
 * requires one, and `in_fresh_namespace` builds a new one from `ip` commands, runs a lambda there
 * and hands its result back. Datagrams are read and written with plain `poll`, `recv` and `sendto`
 * on the sockets' native handles, so the checks do not depend on asio's own receive path. Logging
 * is checked through `core::log::Capture`, filtered by target with `infos`.
 */
#include "tarvo/udp/socket.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>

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

#include "core/binary.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "tarvo/udp/testing/netns.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tarvo::LogIndex;
using tarvo::Node;
using tarvo::NodeId;
using tarvo::NodeSet;
using tarvo::Term;
using tarvo::rpc::Message;
using tarvo::rpc::Rpc;
using tarvo::rpc::SystemMessage;
using tarvo::udp::config::SocketAddress;
using tarvo::udp::receiver::UdpReceiver;
using tarvo::udp::receiver::UdpReceiverEvent;
using tarvo::udp::testing::in_fresh_namespace;
using tarvo::udp::testing::loopback_group;
namespace socket = tarvo::udp::socket;
namespace ni = tarvo::udp::ni;

// The next datagram that `fd` receives, waiting at most a generous bound.
std::optional<std::string> receive_one(int fd) {
  // Waits up to 30 000 ms, so a datagram that never arrives fails the comparison instead of
  // hanging the test. A timeout and a poll error both give nullopt.
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, 30'000) != 1)
    return std::nullopt;
  // No UDP payload reaches 65536 bytes, so a single recv never truncates a datagram.
  std::array<char, 65536> buffer;
  const ssize_t length = ::recv(fd, buffer.data(), buffer.size(), 0);
  if (length < 0)
    return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

bool send_to(int fd, std::string_view datagram, const SocketAddress& to) {
  // Converts through `socket::endpoint`, the same conversion the code under test uses, so IPv4 and
  // IPv6 groups take one path.
  const auto destination = socket::endpoint(to);
  // Counts as sent only when the kernel took the whole datagram in one call.
  return ::sendto(fd, datagram.data(), datagram.size(), 0, destination.data(),
                  destination.size()) == static_cast<ssize_t>(datagram.size());
}

// Joins the level text and message of each captured record whose target matches, one line per
// record, in capture order. Records for other targets are dropped.
std::string infos(const core::log::Capture& capture, std::string_view target) {
  std::string out;
  for (const auto& record : capture.records()) {
    if (record.target == target)
      out += fmt::format("{} {}\n", core::log::level_text(record.level), record.message);
  }
  return out;
}

// Each ConfigError variant has a fixed description. `chain_text` appends each cause after "Caused
// by:". `debug` names the variant and its source.
TEST(ConfigError, TextsDescriptionsAndCauses) {
  const auto io = socket::ConfigError::io_error(core::OsError(EADDRINUSE));
  EXPECT_EQ(io.description(), "ConfigError :: IOError");
  EXPECT_EQ(core::chain_text(io), "io error\nCaused by:\n  -> " + core::OsError(EADDRINUSE).text());

  const auto interface = socket::ConfigError::interface_error(ni::Error::not_found());
  EXPECT_EQ(interface.description(), "ConfigError :: InterfaceError");
  EXPECT_EQ(core::chain_text(interface),
            "network interface error\nCaused by:\n  -> cannot find multicast network interface");
  EXPECT_EQ(interface.debug(), "InterfaceError { source: NotFound }");

  // A source-address error has no cause. Its text begins with the group, the address that
  // datagrams would leave from and the node's ip, and `debug` quotes that whole text.
  const auto source = socket::ConfigError::source_address(*SocketAddress::parse("239.0.0.0:9999"),
                                                          *core::IpAddress::parse("10.1.0.5"),
                                                          *core::IpAddress::parse("10.0.0.5"));
  EXPECT_EQ(source.description(), "ConfigError :: SourceAddress");
  EXPECT_EQ(source.cause(), nullptr);
  EXPECT_TRUE(source.text().starts_with(
      "datagrams to 239.0.0.0:9999 would leave from 10.1.0.5, not from this node's ip 10.0.0.5"));
  EXPECT_EQ(source.debug(), "SourceAddress { text: \"" + source.text() + "\" }");
}

TEST(Socket, MulticastAddressesAndEndpoints) {
  const std::pair<const char*, bool> cases[] = {
      {"224.0.0.0", true},  {"239.255.255.255", true},   {"223.255.255.255", false},
      {"240.0.0.1", false}, {"10.0.0.1", false},         {"ff02::1", true},
      {"fe80::1", false},   {"::ffff:239.0.0.1", false},
  };
  for (const auto& [text, multicast] : cases)
    EXPECT_EQ(socket::is_multicast(*core::IpAddress::parse(text)), multicast) << text;

  EXPECT_EQ(socket::endpoint(*SocketAddress::parse("239.0.0.1:9999")),
            asio::ip::udp::endpoint(asio::ip::make_address("239.0.0.1"), 9999));
  // The `%3` zone of the parsed address survives as the endpoint's scope id, apart from the 16
  // address bytes.
  const auto v6 = socket::endpoint(*SocketAddress::parse("[ff02::1%3]:9999"));
  EXPECT_EQ(v6.address().to_v6().scope_id(), 3u);
  EXPECT_EQ(v6.address().to_v6().to_bytes(), asio::ip::make_address_v6("ff02::1").to_bytes());
  EXPECT_EQ(v6.port(), 9999);
}

// `SetUp` requires a network namespace before every test in the fixture. These tests only take
// `ctx_`'s executor and never run it.
class Sockets : public ::testing::Test {
 protected:
  void SetUp() override { TARVO_REQUIRE_NETWORK_NAMESPACE(); }
  asio::io_context ctx_;
};

// Two sockets stand for one node and the third for another node. All three share one group and
// port.
TEST_F(Sockets, SeveralSocketsBindAndJoinTheSameGroupAndPort) {
  core::log::Capture capture;
  const auto config = loopback_group("239.1.2.1:9101");
  std::vector<socket::Socket> members;
  for (int i = 0; i < 3; ++i) {  // the two sockets of one node and another node's
    auto member = socket::create_socket(config, ctx_.get_executor());
    ASSERT_TRUE(member.has_value()) << core::chain_text(member.error());
    // Each socket is bound to the group address and port themselves, not to a wildcard address.
    EXPECT_EQ(member->local_endpoint(), socket::endpoint(config.group));
    members.push_back(std::move(*member));
  }
  // Every successful join logs one INFO line, so three sockets give three identical lines.
  EXPECT_EQ(infos(capture, "tarvo::udp::socket"),
            "INFO  joined cluster multicast group 239.1.2.1:9101 on network interface 127.0.0.1\n"
            "INFO  joined cluster multicast group 239.1.2.1:9101 on network interface 127.0.0.1\n"
            "INFO  joined cluster multicast group 239.1.2.1:9101 on network interface 127.0.0.1\n");

  // One datagram from the first socket must reach all three members, the sender included.
  ASSERT_TRUE(send_to(members[0].native_handle(), "ping", config.group));
  for (auto& member : members)
    EXPECT_EQ(receive_one(member.native_handle()), "ping");
}

// Returns the option's integer value, or -1 when `getsockopt` fails.
int option(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  return ::getsockopt(fd, level, name, &value, &length) == 0 ? value : -1;
}

// Compares a socket built from a fully set config with one built from the plain loopback group on
// the same group and port. Options the config leaves alone must match a freshly made socket.
TEST_F(Sockets, SetsTheConfiguredOptionsAndLeavesTheRestAtTheSystemDefaults) {
  auto config = loopback_group("239.1.2.5:9107");
  config.loopback = false;
  config.ipv4.ttl = 3;
  config.send_buffer_size = 65536;
  config.recv_buffer_size = 131072;
  config.pacing_rate = 123456;
  auto configured = socket::create_socket(config, ctx_.get_executor());
  // Binds the same group and port while `configured` is still open.
  auto defaults = socket::create_socket(loopback_group("239.1.2.5:9107"), ctx_.get_executor());
  ASSERT_TRUE(configured && defaults);
  // A bare UDP socket, never configured, supplies the kernel's defaults for the options that
  // `defaults` must not change.
  const int fresh = ::socket(AF_INET, SOCK_DGRAM, 0);

  struct Case {
    const char* name;
    int level, option, configured, defaults;
  };
  const Case cases[] = {
      {"SO_REUSEADDR", SOL_SOCKET, SO_REUSEADDR, 1, 1},
      {"SO_MAX_PACING_RATE", SOL_SOCKET, SO_MAX_PACING_RATE, 123456, 1073741824},
      {"IP_MULTICAST_LOOP", IPPROTO_IP, IP_MULTICAST_LOOP, 0,
       option(fresh, IPPROTO_IP, IP_MULTICAST_LOOP)},
      {"IP_MULTICAST_TTL", IPPROTO_IP, IP_MULTICAST_TTL, 3,
       option(fresh, IPPROTO_IP, IP_MULTICAST_TTL)},
      // The kernel doubles what it is given.
      {"SO_SNDBUF", SOL_SOCKET, SO_SNDBUF, 2 * 65536, option(fresh, SOL_SOCKET, SO_SNDBUF)},
      {"SO_RCVBUF", SOL_SOCKET, SO_RCVBUF, 2 * 131072, option(fresh, SOL_SOCKET, SO_RCVBUF)},
  };
  // Checks each option on both sockets. The case name tags any failure.
  for (const auto& c : cases) {
    EXPECT_EQ(option(configured->native_handle(), c.level, c.option), c.configured) << c.name;
    EXPECT_EQ(option(defaults->native_handle(), c.level, c.option), c.defaults) << c.name;
  }
  // Both sockets are non-blocking, whatever the config says.
  EXPECT_TRUE(::fcntl(configured->native_handle(), F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(defaults->native_handle(), F_GETFL) & O_NONBLOCK);
  ::close(fresh);
}

// Leaving succeeds once. A second leave finds no membership. A non-multicast group skips the
// socket altogether.
TEST_F(Sockets, LeavingGivesUpTheMembership) {
  const auto config = loopback_group("239.1.2.2:9102");
  auto member = socket::create_socket(config, ctx_.get_executor());
  ASSERT_TRUE(member.has_value()) << core::chain_text(member.error());

  // Created after `create_socket`, so only the leave's own log lines are captured.
  core::log::Capture capture;
  ASSERT_TRUE(socket::leave_multicast(config, *member).has_value());
  // The leave is logged under the config target, not the socket one.
  EXPECT_EQ(infos(capture, "tarvo::udp::config"), "INFO  leaved multicast group 239.1.2.2:9102\n");
  // Nothing is left to leave.
  auto again = socket::leave_multicast(config, *member);
  // The second leave surfaces the kernel's EADDRNOTAVAIL as an io error.
  ASSERT_FALSE(again);
  EXPECT_EQ(core::chain_text(again.error()),
            "io error\nCaused by:\n  -> " + core::OsError(EADDRNOTAVAIL).text());

  // A group that is not multicast has no membership to give up; the socket is not looked at.
  socket::Socket unopened(ctx_);
  // `unopened` never got a file descriptor, so this leave succeeding shows that a unicast group
  // returns before touching the socket.
  EXPECT_TRUE(socket::leave_multicast(loopback_group("10.9.9.9:9102"), unopened).has_value());
}

// `socket::init` fails before making a socket when the interface name is unknown.
TEST_F(Sockets, AnUnknownInterfaceFailsTheSetUp) {
  tarvo::udp::config::Config config;
  config.socket = loopback_group("239.1.2.3:9103");
  config.socket.interface = "nope";
  auto transport = socket::init(config, ctx_.get_executor());
  ASSERT_FALSE(transport);
  // The error lists the interfaces present in the namespace, which holds only `lo`.
  EXPECT_EQ(core::chain_text(transport.error()),
            "network interface error\nCaused by:\n  -> network interface 'nope' not found. "
            "present interfaces: [\"lo\"]");
}

// A unicast address as the group still yields a bound, working socket. It logs an error and joins
// nothing.
TEST_F(Sockets, AUnicastGroupGivesASocketWithoutMembership) {
  core::log::Capture capture;
  struct Seen {
    std::optional<asio::ip::udp::endpoint> bound;
    std::optional<std::string> received;
    bool left = false;
  };
  auto seen =
      in_fresh_namespace({"link set lo up multicast on", "addr add 10.0.0.1/32 dev lo"}, [] {
        asio::io_context ctx;
        const auto config = loopback_group("10.0.0.1:9999");
        Seen seen;
        auto unicast = socket::create_socket(config, ctx.get_executor());
        // On failure `bound` stays empty, so the check on `bound` below fails.
        if (!unicast)
          return seen;
        seen.bound = unicast->local_endpoint();
        // A datagram sent to the socket's own unicast address comes back to that same socket.
        if (send_to(unicast->native_handle(), "ping", config.group))
          seen.received = receive_one(unicast->native_handle());
        seen.left = socket::leave_multicast(config, *unicast).has_value();
        return seen;
      });
  // A non-value means the namespace setup itself failed. The error is its text.
  ASSERT_TRUE(seen.has_value()) << seen.error();
  EXPECT_EQ(seen->bound, asio::ip::udp::endpoint(asio::ip::make_address("10.0.0.1"), 9999));
  EXPECT_EQ(seen->received, "ping");
  EXPECT_TRUE(seen->left);
  // The misconfigured group is reported once, as an ERROR, yet creation still succeeds.
  EXPECT_EQ(infos(capture, "tarvo::udp::socket"),
            "ERROR 10.0.0.1:9999 is not multicast! check config udp->socket->group\n");
  EXPECT_EQ(infos(capture, "tarvo::udp::config"), "");
}

// The bridge carries only an IPv6 address, so an IPv4 group cannot find an address to join on.
TEST_F(Sockets, AnIpv4GroupNeedsAnIpv4AddressOnTheInterface) {
  auto failure = in_fresh_namespace(
      {"link add b0 type bridge", "link set b0 up", "-6 addr add fd00::1/64 dev b0 nodad"}, [] {
        asio::io_context ctx;
        auto config = loopback_group("239.1.2.4:9104");
        config.interface = "b0";
        auto made = socket::create_socket(config, ctx.get_executor());
        return made ? std::string("a socket") : core::chain_text(made.error());
      });
  ASSERT_TRUE(failure.has_value()) << failure.error();
  EXPECT_EQ(*failure,
            "network interface error\nCaused by:\n  -> ipv4 multicast group defined, but where is "
            "no ipv4 address on network interface 'b0'");
}

// Two sockets on one side of a veth pair exchange a status-headed heartbeat over an IPv6 group,
// with the configured hop limit and loopback.
TEST_F(Sockets, AnIpv6GroupCarriesDatagramsOverAVethPair) {
  core::log::Capture capture;
  struct Seen {
    std::string error;
    unsigned index = 0;
    std::optional<std::string> received;
    std::vector<int>
        options;  // IPV6_V6ONLY, IPV6_MULTICAST_HOPS, IPV6_MULTICAST_LOOP, SO_REUSEADDR
  };
  // `addrgenmode none` keeps the kernel from adding its own addresses, and `nodad` skips duplicate
  // address detection, so the fd00 addresses are usable at once.
  auto seen = in_fresh_namespace(
      {"link add v0 type veth peer name v1", "link set v0 addrgenmode none",
       "link set v1 addrgenmode none", "-6 addr add fd00::1/64 dev v0 nodad",
       "-6 addr add fd00::2/64 dev v1 nodad", "link set v0 up", "link set v1 up",
       // The kernel's own multicast routes come once the link is ready; do not wait for them.
       "-6 route add ff15::/16 dev v0"},
      [] {
        asio::io_context ctx;
        auto config = loopback_group("[ff15::1]:9105");
        config.interface = "v0";
        config.loopback = true;
        config.ipv6.hops = 7;
        Seen seen;
        // Kept because the IPv6 join log names the interface by index, not by address.
        seen.index = if_nametoindex("v0");
        auto receiving = socket::create_socket(config, ctx.get_executor());
        auto sending = socket::create_socket(config, ctx.get_executor());
        if (!receiving || !sending) {
          // Reports whichever creation failed, the receiving one first.
          seen.error = core::chain_text(receiving ? sending.error() : receiving.error());
          return seen;
        }
        // The sender is aimed at the group's endpoint, taken from the same config as the sockets.
        tarvo::udp::sender::UdpSender sender(4, 64, socket::endpoint(config.group));
        if (!sender.push(Rpc::Heartbeat{Term{3}}))
          return seen;
        // `flush` is a coroutine. `co_spawn` with `use_future` starts it on `ctx`, and `ctx.run()`
        // drives it to completion before `get` reads its result.
        auto flushed =
            asio::co_spawn(ctx, sender.flush(Node{.id = NodeId{1}}, *sending, 0), asio::use_future);
        ctx.run();
        if (auto result = flushed.get(); !result) {
          seen.error = core::chain_text(result.error());
          return seen;
        }
        // Loopback is on, so the receiving socket gets the datagram that the sending socket sent.
        seen.received = receive_one(receiving->native_handle());
        const int fd = sending->native_handle();
        seen.options = {
            option(fd, IPPROTO_IPV6, IPV6_V6ONLY), option(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS),
            option(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP), option(fd, SOL_SOCKET, SO_REUSEADDR)};
        return seen;
      });
  ASSERT_TRUE(seen.has_value()) << seen.error();
  ASSERT_EQ(seen->error, "");
  // In order: IPv6 only, the configured 7 hops, loopback on, and address reuse.
  EXPECT_EQ(seen->options, (std::vector<int>{1, 7, 1, 1}));
  // The datagram is the sender's encoded status, followed by the same eight heartbeat bytes that
  // the transport test expects for a term-3 heartbeat.
  EXPECT_EQ(seen->received, core::binary::encode_to_string(Node{.id = NodeId{1}}) +
                                std::string("\x02\0\0\0\x03\0\0\0", 8));
  const std::string joined = fmt::format(
      "INFO  joined cluster multicast group [ff15::1]:9105 on network interface#{}\n", seen->index);
  // One join line per socket, both naming `v0` by its index.
  EXPECT_EQ(infos(capture, "tarvo::udp::socket"), joined + joined);
}

// Where the host's routing sends the group's datagrams from decides the node's ip: a node whose
// datagrams would not leave from its ip is refused before it sends any.
TEST_F(Sockets, TheIpMustBeTheSourceOfTheGroupsDatagrams) {
  const std::vector<std::string> one_network{
      "link add v0 type veth peer name v1", "addr add 10.5.0.2/24 dev v0", "link set v0 up",
      "link set v1 up", "route add 224.0.0.0/4 dev v0"};
  // Adds a second address on the same interface. The cases below expect the group's datagrams to
  // keep leaving from the first one.
  std::vector<std::string> address_added = one_network;
  address_added.push_back("addr add 10.5.0.9/24 dev v0");
  // The group is routed through a second network than the one that carries the ip.
  std::vector<std::string> two_networks = one_network;
  // Overwrites the last step, the multicast route through `v0`, with a second veth pair. The route
  // is then added through `w0`, which carries 10.6.0.2.
  two_networks.back() = "link add w0 type veth peer name w1";
  for (const char* step : {"addr add 10.6.0.2/24 dev w0", "link set w0 up", "link set w1 up",
                           "route add 224.0.0.0/4 dev w0"})
    two_networks.emplace_back(step);
  // Routes the group over lo, so datagrams carry no source that names a host.
  const std::vector<std::string> over_lo{"link set lo up multicast on",
                                         "route add 224.0.0.0/4 dev lo"};
  // Leaves the group with no route at all.
  const std::vector<std::string> no_route{"link set lo up"};

  // Builds the expected refusal text. It names the source and the ip twice each, once in the
  // problem and once in the two remedies.
  const auto refused = [](const char* source, const char* ip) {
    return fmt::format(
        "datagrams to 239.1.9.9:9999 would leave from {}, not from this node's ip {}, and the "
        "other nodes would ignore them: route the group through the interface that carries {}, "
        "or set ip to {}",
        source, ip, ip, source);
  };
  struct Case {
    const char* why;
    const std::vector<std::string>& setup;
    const char* group;
    const char* ip;
    std::string outcome;  // empty: accepted
  };
  // An empty outcome means `check_source` accepted. The cases accept a mapped ip, a loopback route
  // with any ip, a unicast group, and a group with no route, whose failure is left to the sends.
  const Case cases[] = {
      {"the ip's interface routes the group", one_network, "239.1.9.9:9999", "10.5.0.2", ""},
      {"an IPv4-mapped ip", one_network, "239.1.9.9:9999", "::ffff:10.5.0.2", ""},
      {"an address that is not the host's", one_network, "239.1.9.9:9999", "10.5.0.3",
       refused("10.5.0.2", "10.5.0.3")},
      {"a second address of the interface", address_added, "239.1.9.9:9999", "10.5.0.9",
       refused("10.5.0.2", "10.5.0.9")},
      {"the first address, once another was added", address_added, "239.1.9.9:9999", "10.5.0.2",
       ""},
      {"the group routed through another network", two_networks, "239.1.9.9:9999", "10.5.0.2",
       refused("10.6.0.2", "10.5.0.2")},
      {"nodes sharing this host's loopback", over_lo, "239.1.9.9:9999", "10.5.0.3", ""},
      {"a group that is not multicast", no_route, "10.7.0.1:9999", "10.5.0.3", ""},
      {"no route for the group, which the sends report", no_route, "239.1.9.9:9999", "10.5.0.2",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case gets its own namespace, so routes and addresses from one case never reach the
    // next. The setup steps run inside it.
    auto outcome = in_fresh_namespace({}, [&]() -> std::string {
      for (const auto& step : c.setup) {
        // A failed `ip` step becomes the outcome text, so the comparison shows which step failed.
        if (!tarvo::udp::testing::ip(step))
          return "ip " + step + " failed";
      }
      auto config = loopback_group(c.group);
      // Only the group from the config and the node's ip are checked. No socket is opened.
      auto checked = socket::check_source(config, *core::IpAddress::parse(c.ip));
      return checked ? "" : core::chain_text(checked.error());
    });
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(*outcome, c.outcome);
  }
}

// Two nodes' transports in one group: each node's receiver sees both nodes' datagrams, its own
// included, and a bystander in the group sees the bytes of the datagram format.
TEST(Transport, TwoNodesExchangeStatusHeadedDatagramsAndHellos) {
  // This test is not in the fixture, so it requires the namespace itself.
  TARVO_REQUIRE_NETWORK_NAMESPACE();
  core::Runtime rt;
  tarvo::udp::config::Config config;
  config.socket = loopback_group("239.1.2.9:9109");
  // Small buffer capacities, still enough for the few messages sent here.
  config.send_buffer_capacity = 8;
  config.recv_buffer_capacity = 8;

  // Both transports and the bystander join the same group and port on the runtime's workers.
  auto one = socket::init(config, rt.workers());
  auto two = socket::init(config, rt.workers());
  auto bystander = socket::create_socket(config.socket, rt.workers());
  ASSERT_TRUE(one && two && bystander);
  // Each receiver reports to its own unbounded channel, which the loop below drains.
  auto [one_tx, one_events] = core::channel::unbounded<UdpReceiverEvent>();
  auto [two_tx, two_events] = core::channel::unbounded<UdpReceiverEvent>();
  UdpReceiver::run(std::move(one->receiver), std::move(one_tx), core::Duration::seconds(3600));
  UdpReceiver::run(std::move(two->receiver), std::move(two_tx), core::Duration::seconds(3600));

  const Node status_one{.id = NodeId{1},
                        .commit_index = LogIndex{7},
                        .applied_index = LogIndex{7},
                        .minimum_index = LogIndex{1},
                        .leader = NodeId{1},
                        .missing = NodeSet{NodeId{4}}};
  const Node status_two{.id = NodeId{2}, .commit_index = LogIndex{5}, .leader = NodeId{1}};
  // Node one queues a protocol message and a system Hello. A single flush sends both.
  ASSERT_TRUE(one->sender.push(Rpc::Heartbeat{Term{3}}));
  ASSERT_TRUE(one->sender.push_system(SystemMessage::Hello{}));
  // Blocks on the future until the flush coroutine, running on the runtime's workers, has
  // finished.
  auto flush = [&](socket::Transport& transport, const Node& status) {
    return asio::co_spawn(rt.workers(), transport.sender.flush(status, transport.socket, 0),
                          asio::use_future)
        .get();
  };
  ASSERT_TRUE(flush(*one, status_one).has_value());
  ASSERT_TRUE(two->sender.push(Rpc::PreVote{Term{4}}));
  ASSERT_TRUE(flush(*two, status_two).has_value());

  const std::string header_one = core::binary::encode_to_string(status_one);
  // The bystander sees node one's status-headed heartbeat first. The Hello follows in its own
  // four-zero-byte datagram, then node two's prevote comes after its status.
  EXPECT_EQ(receive_one(bystander->native_handle()),
            header_one + std::string("\x02\0\0\0\x03\0\0\0", 8));
  EXPECT_EQ(receive_one(bystander->native_handle()), std::string(4, '\0'));
  EXPECT_EQ(receive_one(bystander->native_handle()),
            core::binary::encode_to_string(status_two) + std::string("\x03\0\0\0\x04\0\0\0", 8));

  for (auto* events : {&one_events, &two_events}) {
    // Messages may arrive split across several events. So events are merged until both protocol
    // messages and at least one system message are in hand.
    auto received = asio::co_spawn(
        rt.workers(),
        [events]() -> asio::awaitable<UdpReceiverEvent> {
          UdpReceiverEvent all;
          // Ends once there are at least two messages and one system message; an extra event is
          // never awaited.
          while (all.messages.size() < 2 || all.system_messages.empty()) {
            auto event = co_await events->recv();
            std::ranges::move(event->messages, std::back_inserter(all.messages));
            std::ranges::move(event->system_messages, std::back_inserter(all.system_messages));
            std::ranges::move(event->sources, std::back_inserter(all.sources));
          }
          co_return all;
        },
        asio::use_future);
    // Bounds the wait at 30 s, so a lost datagram fails the test instead of blocking it.
    ASSERT_EQ(received.wait_for(30s), std::future_status::ready);
    const core::IpAddress lo;  // lo gives the group's datagrams no source address
    // Each receiver sees both nodes' messages, its own included, with one source per message.
    EXPECT_EQ(received.get(), (UdpReceiverEvent{
                                  {Message{status_one, Rpc::Heartbeat{Term{3}}},
                                   Message{status_two, Rpc::PreVote{Term{4}}}},
                                  {SystemMessage::Hello{}},
                                  {lo, lo},
                              }));
  }
  // The transport's socket can still leave the group after its receiver has been handed off.
  EXPECT_TRUE(socket::leave_multicast(config.socket, one->socket).has_value());
}

}  // namespace
