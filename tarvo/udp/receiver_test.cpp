/*
 * Tests the UDP receiving path: the key that orders a batch's protocol messages, DecodedBatch's
 * decoding, sorting and error logging, single receive passes and, on real multicast sockets, the
 * receive and tick tasks that UdpReceiver::run starts. A DecodedBatch is filled with add, then
 * sorted and logged by finish, then read through event and errors, and emptied by clear. A pass is
 * run by spawning receive_pass on an io_context until it completes. ScriptedSource takes the
 * socket's place, so the test chooses each receive call's datagrams, sender names and errno. The
 * fixture's tests each use one io_context and bound every run to 30 seconds.
 */
#include "tarvo/udp/receiver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/binary.hpp"
#include "core/log.hpp"
#include "tarvo/udp/sender.hpp"
#include "tarvo/udp/socket.hpp"
#include "tarvo/udp/testing/netns.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tarvo::LogIndex;
using tarvo::Node;
using tarvo::NodeId;
using tarvo::NodeRole;
using tarvo::NodeSet;
using tarvo::Term;
using tarvo::logs::ClusterLog;
using tarvo::rpc::Message;
using tarvo::rpc::Rpc;
using tarvo::rpc::SystemMessage;
using tarvo::udp::receiver::BatchSource;
using tarvo::udp::receiver::DecodedBatch;
using tarvo::rpc::delivery_order;
using tarvo::udp::receiver::UdpReceiver;
using tarvo::udp::receiver::UdpReceiverError;
using tarvo::udp::receiver::UdpReceiverEvent;
using Kind = UdpReceiverError::Kind;

// Sender status record for a datagram header; both indexes default to zero, so cases that set only
// the id differ in the sender alone.
Node status(std::uint64_t id, std::uint64_t ci = 0, std::uint64_t mi = 0) {
  return Node{.id = NodeId{id}, .commit_index = LogIndex{ci}, .minimum_index = LogIndex{mi}};
}

// A protocol datagram is the encoded status record followed directly by the encoded rpc; system
// messages are encoded alone, without this header.
std::string datagram(const Node& node, const Rpc& rpc) {
  return core::binary::encode_to_string(node) + core::binary::encode_to_string(rpc);
}

// A distinct address for each number.
core::IpAddress source(std::uint64_t i) {
  return core::IpAddress(std::array<std::uint8_t, 4>{10, 9, static_cast<std::uint8_t>(i >> 8),
                                                     static_cast<std::uint8_t>(i)});
}

// Views the string's characters as bytes without copying, so the string must outlive the span.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

asio::ip::udp::endpoint endpoint_of(std::string_view group) {
  return tarvo::udp::socket::endpoint(*tarvo::udp::config::SocketAddress::parse(group));
}

// An AppendEntry whose one entry sits at index, so its previous index is index - 1, e.g. append(3,
// ...) has previous index 2; every term is 1, so cases differ only in index and payload.
Rpc append(std::uint64_t index, ClusterLog payload) {
  return Rpc::AppendEntry{Term{1}, {LogIndex{index - 1}, Term{1}, Term{1}, std::move(payload)}};
}

// AddNode always for node 4, so cases built with it differ only in role or address.
ClusterLog add_node(NodeRole role, const char* ip) {
  return ClusterLog::AddNode{NodeId{4}, role, *core::IpAddress::parse(ip)};
}

// A configuration update whose only non-default field is the node timeout.
ClusterLog node_timeout(core::Duration timeout) {
  tarvo::state::config::Config config;
  config.node_timeout = timeout;
  return ClusterLog::UpdateConfiguration{config};
}

// Checks the field order of the delivery key: sender id, then rpc kind, then the rpc's fields in
// declaration order, then commit index.
TEST(DeliveryOrder, SenderThenRpcInItsNaturalOrderThenCommitIndex) {
  struct Case {
    const char* why;
    Message before, after;
  };
  // In each case the two messages first differ in the field named by why, and before must sort
  // strictly ahead of after.
  const Case cases[] = {
      {"sender first",
       {status(1), Rpc::LeaderVote{Term{9}, NodeId{9}}},
       {status(2), Rpc::Heartbeat{Term{1}}}},
      {"kind before fields",
       {status(1, 9), Rpc::Heartbeat{Term{9}}},
       {status(1, 1), Rpc::PreVote{Term{1}}}},
      {"kinds in declaration order",
       {status(1), append(1, ClusterLog::LeaderReady{NodeId{1}})},
       {status(1), Rpc::AppendEntryReply{Term{1}, false, LogIndex{1}}}},
      {"term", {status(1), Rpc::Heartbeat{Term{2}}}, {status(1), Rpc::Heartbeat{Term{3}}}},
      {"false before true, before a later field",
       {status(1), Rpc::AppendEntryReply{Term{3}, false, LogIndex{9}}},
       {status(1), Rpc::AppendEntryReply{Term{3}, true, LogIndex{1}}}},
      {"vote candidate",
       {status(1), Rpc::LeaderVote{Term{3}, NodeId{2}}},
       {status(1), Rpc::LeaderVote{Term{3}, NodeId{10}}}},
      {"entry index",
       {status(1), append(2, ClusterLog::LeaderReady{NodeId{9}})},
       {status(1), append(3, ClusterLog::LeaderReady{NodeId{1}})}},
      {"payload kind",
       {status(1), append(2, add_node(NodeRole::ZEB, "10.0.0.9"))},
       {status(1), append(2, ClusterLog::ZebReady{NodeId{1}, 1, 1})}},
      {"XEL before ZEB",
       {status(1), append(2, add_node(NodeRole::XEL, "10.0.0.9"))},
       {status(1), append(2, add_node(NodeRole::ZEB, "10.0.0.1"))}},
      {"IPv4 before IPv6",
       {status(1), append(2, add_node(NodeRole::ZEB, "255.0.0.0"))},
       {status(1), append(2, add_node(NodeRole::ZEB, "::1"))}},
      {"address bytes",
       {status(1), append(2, add_node(NodeRole::ZEB, "10.0.0.2"))},
       {status(1), append(2, add_node(NodeRole::ZEB, "10.0.0.10"))}},
      {"durations by length",
       {status(1), append(2, node_timeout(core::Duration::millis(999)))},
       {status(1), append(2, node_timeout(core::Duration::seconds(10)))}},
      {"commit index last",
       {status(1, 4), Rpc::Heartbeat{Term{3}}},
       {status(1, 5), Rpc::Heartbeat{Term{3}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // delivery_order is three-way like a comparison result; checking both argument orders shows
    // the pair is ordered the same way from either side.
    EXPECT_TRUE(delivery_order(c.before, c.after) < 0);
    EXPECT_TRUE(delivery_order(c.after, c.before) > 0);
  }
  // The minimum index is not part of the key.
  EXPECT_TRUE(delivery_order({status(1, 4, 1), Rpc::PreVote{Term{3}}},
                             {status(1, 4, 2), Rpc::PreVote{Term{3}}}) == 0);
}

// Hello and Map are system messages and go to system_messages in arrival order; the four protocol
// messages are sorted, and the two sender-1 heartbeats, equal but for minimum index, keep their
// arrival order (3 before 5).
TEST(DecodedBatch, SortsProtocolMessagesStablyAndKeepsTransportMessagesInArrivalOrder) {
  const SystemMessage map = SystemMessage::Map{NodeId{1}, {}};
  const std::string datagrams[] = {
      datagram(status(2), Rpc::Heartbeat{Term{1}}),
      datagram(status(1), Rpc::PreVote{Term{1}}),
      core::binary::encode_to_string(SystemMessage(SystemMessage::Hello{})),
      datagram(status(1, 0, 1), Rpc::Heartbeat{Term{1}}),
      core::binary::encode_to_string(map),
      datagram(status(1, 0, 2), Rpc::Heartbeat{Term{1}}),
  };
  // Eight slots for six datagrams.
  DecodedBatch batch(8);
  // Each datagram from its own address, so that a source that parts from its message shows.
  for (std::size_t i = 0; i < std::size(datagrams); ++i)
    batch.add(bytes(datagrams[i]), source(i));
  batch.finish();

  const auto event = batch.event();
  EXPECT_EQ(event.messages, (std::vector<Message>{
                                {status(1, 0, 1), Rpc::Heartbeat{Term{1}}},
                                {status(1, 0, 2), Rpc::Heartbeat{Term{1}}},
                                {status(1), Rpc::PreVote{Term{1}}},
                                {status(2), Rpc::Heartbeat{Term{1}}},
                            }));
  // sources runs parallel to messages: source(3) and source(5) for the heartbeats, source(1) for
  // the PreVote, source(0) for sender 2; system messages add no entry here.
  EXPECT_EQ(event.sources, (std::vector<core::IpAddress>{source(3), source(5), source(1),
                                                         source(0)}));
  EXPECT_EQ(event.system_messages, (std::vector<SystemMessage>{SystemMessage::Hello{}, map}));
  EXPECT_TRUE(batch.errors().empty());

  // clear resets the event to the default, empty one.
  batch.clear();
  EXPECT_EQ(batch.event(), UdpReceiverEvent{});
}

TEST(DecodedBatch, EqualKeysKeepTheirArrivalOrderInALargeBatch) {
  // Two senders' heartbeats, alike but for the minimum index, which is not part of the key.
  DecodedBatch batch(64);
  // Even i comes from sender 2 and odd i from sender 1; the minimum index records i, giving each
  // message's arrival position and the source expected beside it.
  for (std::uint64_t i = 0; i < 64; ++i)
    batch.add(bytes(datagram(status(2 - i % 2, 0, i), Rpc::Heartbeat{Term{1}})), source(i));
  batch.finish();

  std::vector<std::uint64_t> order;
  const auto event = batch.event();
  for (std::size_t i = 0; i < event.messages.size(); ++i) {
    order.push_back(event.messages[i].node.minimum_index.value);
    EXPECT_EQ(event.sources[i], source(order.back()));
  }
  // Sender 1 sorts first, so odd arrivals 1, 3, ..., 63 come before sender 2's 0, 2, ..., 62, each
  // group in arrival order.
  std::vector<std::uint64_t> expected;
  for (std::uint64_t i = 1; i < 64; i += 2)
    expected.push_back(i);  // sender 1
  for (std::uint64_t i = 0; i < 64; i += 2)
    expected.push_back(i);  // sender 2
  EXPECT_EQ(order, expected);
}

TEST(DecodedBatch, LogsEachUndecodableDatagramAndDeliversTheRest) {
  const std::string heartbeat = datagram(status(1), Rpc::Heartbeat{Term{3}});
  // Fails at the header, as the first error's kind shows.
  const std::string garbage = "\x07\x01\x02\x09\x05";
  // A whole header but an rpc two bytes short, so it fails at rpc decoding.
  const std::string cut_rpc = heartbeat.substr(0, heartbeat.size() - 2);
  core::log::Capture capture;
  DecodedBatch batch(4);
  batch.add(bytes(garbage), source(0));
  batch.add(bytes(heartbeat), source(1));
  batch.add(bytes(cut_rpc), source(2));
  EXPECT_TRUE(capture.records().empty());  // logged once sorted
  // finish logs each error in arrival order: the garbage's header error comes before the cut rpc's
  // error.
  batch.finish();

  EXPECT_EQ(batch.event().messages, (std::vector<Message>{{status(1), Rpc::Heartbeat{Term{3}}}}));
  EXPECT_EQ(batch.event().sources, std::vector<core::IpAddress>{source(1)});
  // Only the heartbeat survives; the failed datagrams leave neither a message nor a source.
  ASSERT_EQ(batch.errors().size(), 2u);
  EXPECT_EQ(batch.errors()[0].kind(), Kind::HeaderDeserialization);
  EXPECT_EQ(batch.errors()[1].kind(), Kind::RpcDeserialization);

  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  // Each record gives the error's text, then its cause after a "Caused by" line; the cause's own
  // wording is not checked.
  const char* texts[] = {"error while header deserialization", "error while rpc deserialization"};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(records[i].level, core::log::Level::Error);
    EXPECT_EQ(records[i].target, "tarvo::udp::receiver");
    EXPECT_TRUE(records[i].message.starts_with(std::string("udp deserialization error: ") +
                                               texts[i] + "\nCaused by:\n  -> "))
        << records[i].message;
  }
}

// Holds datagrams like a socket's queue and answers each receive call from a script.
class ScriptedSource final : public BatchSource {
 public:
  // Datagrams in arrival order; each receive call takes from the front.
  std::deque<std::string> waiting;
  // The sender of each waiting datagram, as the call writes it into msg_name; none: a zero-length
  // name.
  std::deque<std::optional<sockaddr_in6>> senders;
  std::deque<int> errnos;  // per receive call: an errno to fail with, or 0 to take datagrams
  // What readable() reports; the default code means ready, so the pass goes on to receive.
  boost::system::error_code readiness;
  std::vector<std::size_t> offered;  // the batch size of each receive call

  asio::awaitable<boost::system::error_code> readable() override { co_return readiness; }

  // Mimics recvmmsg: records the offered size, fails with any scripted nonzero errno, fails with
  // EAGAIN once nothing waits, and otherwise fills up to batch.size() slots, cutting each datagram
  // to its slot's first buffer.
  std::expected<std::size_t, core::OsError> receive(std::span<mmsghdr> batch) override {
    offered.push_back(batch.size());
    if (!errnos.empty()) {
      const int code = errnos.front();
      errnos.pop_front();
      if (code != 0)
        return std::unexpected(core::OsError(code));
    }
    if (waiting.empty())
      return std::unexpected(core::OsError(EAGAIN));
    std::size_t taken = 0;
    for (; taken < batch.size() && !waiting.empty(); ++taken) {
      const iovec& slot = batch[taken].msg_hdr.msg_iov[0];
      const std::size_t length = std::min(slot.iov_len, waiting.front().size());
      std::memcpy(slot.iov_base, waiting.front().data(), length);
      batch[taken].msg_len = static_cast<unsigned>(length);
      waiting.pop_front();
      msghdr& header = batch[taken].msg_hdr;
      // The receiver must give every slot a name buffer of full IPv6 size on every call, even
      // after an IPv4 name shrank msg_namelen last time; otherwise the test fails here, though the
      // slot still counts as taken.
      if (header.msg_name == nullptr || header.msg_namelen < sizeof(sockaddr_in6)) {
        ADD_FAILURE() << "no room for a sender address";
        continue;
      }
      const auto sender = senders.empty() ? std::nullopt : senders.front();
      if (!senders.empty())
        senders.pop_front();
      // The name length written back follows the family: an IPv4 sender fills only
      // sizeof(sockaddr_in), and a missing sender leaves zero.
      const socklen_t given = !sender                       ? 0
                              : sender->sin6_family == AF_INET ? sizeof(sockaddr_in)
                                                              : sizeof(sockaddr_in6);
      if (sender)
        std::memcpy(header.msg_name, &*sender, given);
      header.msg_namelen = given;
    }
    return taken;
  }
};

// A receiver whose socket the passes never touch.
UdpReceiver unused_socket_receiver(asio::io_context& ctx, std::size_t slots) {
  // 128 bytes per slot; the socket stays unopened because passes here read from a ScriptedSource.
  return UdpReceiver(asio::ip::udp::socket(ctx), slots, 128);
}

std::optional<UdpReceiverEvent> pass(asio::io_context& ctx, UdpReceiver& receiver,
                                     BatchSource& source) {
  auto done = asio::co_spawn(ctx, receiver.receive_pass(source), asio::use_future);
  // restart is needed because an earlier run left the context stopped; run returns once the pass
  // completes, so the future is ready for get.
  ctx.restart();
  ctx.run();
  return done.get();
}

// With nothing waiting, the one receive call fails with EAGAIN, and the pass still yields an empty
// event rather than nullopt.
TEST(ReceivePass, AWakeUpWithNothingToTakeStillDeliversAnEvent) {
  asio::io_context ctx;
  auto receiver = unused_socket_receiver(ctx, 4);
  ScriptedSource source;
  EXPECT_EQ(pass(ctx, receiver, source), UdpReceiverEvent{});
  EXPECT_EQ(source.offered, std::vector<std::size_t>{4});
}

TEST(ReceivePass, TakesAtMostItsSlotsInCallsOfAtMost1024) {
  asio::io_context ctx;
  auto receiver = unused_socket_receiver(ctx, 1500);
  ScriptedSource source;
  for (std::uint32_t term = 1; term <= 1600; ++term)
    source.waiting.push_back(datagram(status(1), Rpc::Heartbeat{Term{term}}));

  auto first = pass(ctx, receiver, source);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->messages.size(), 1500u);
  // 1500 slots: the first call offers min(1500, 1024) = 1024, the second the remaining 476; once
  // the slots are full no third call is made, though 100 datagrams still wait.
  EXPECT_EQ(source.offered, (std::vector<std::size_t>{1024, 476}));

  source.offered.clear();
  // This pass takes the 100 with 1400 slots free, offers 1024 again, and the empty queue answers
  // EAGAIN, ending the pass.
  auto second = pass(ctx, receiver, source);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->messages.size(), 100u);
  EXPECT_EQ(second->messages.front().rpc, Rpc(Rpc::Heartbeat{Term{1501}}));
  EXPECT_EQ(source.offered, (std::vector<std::size_t>{1024, 1024}));  // the second would block
}

sockaddr_in6 v4_sender(const char* text) {
  sockaddr_in6 name{};
  // An IPv4 name held in a sockaddr_in6, so both families fit one deque; only the first
  // sizeof(sockaddr_in) bytes get copied out.
  auto& v4 = reinterpret_cast<sockaddr_in&>(name);
  v4.sin_family = AF_INET;
  v4.sin_port = htons(9999);
  std::memcpy(&v4.sin_addr, core::IpAddress::parse(text)->bytes().data(), 4);
  return name;
}

sockaddr_in6 v6_sender(const char* text) {
  // An IPv6 name carrying the address's 16 bytes.
  sockaddr_in6 name{};
  name.sin6_family = AF_INET6;
  name.sin6_port = htons(9999);
  std::memcpy(&name.sin6_addr, core::IpAddress::parse(text)->bytes().data(), 16);
  return name;
}

// Every message keeps its own sender's address through the sort, and a slot whose last sender
// was IPv4 has room again for an IPv6 one in the next pass.
TEST(ReceivePass, DeliversEachMessageWithItsSendersAddress) {
  asio::io_context ctx;
  auto receiver = unused_socket_receiver(ctx, 3);
  ScriptedSource source;
  source.waiting = {datagram(status(3), Rpc::Heartbeat{Term{1}}),
                    core::binary::encode_to_string(SystemMessage(SystemMessage::Hello{})),
                    datagram(status(1), Rpc::Heartbeat{Term{1}})};
  source.senders = {v4_sender("10.0.0.3"), v4_sender("10.0.0.7"), v4_sender("10.0.0.1")};
  auto first = pass(ctx, receiver, source);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sources, (std::vector<core::IpAddress>{*core::IpAddress::parse("10.0.0.1"),
                                                          *core::IpAddress::parse("10.0.0.3")}));

  source.waiting = {datagram(status(2), Rpc::Heartbeat{Term{1}}),
                    datagram(status(1), Rpc::Heartbeat{Term{1}})};
  // Slot 0 last held an IPv4 name, so its name length must be back to full size for fd00::2; the
  // second datagram has no name and gets a default address, listed first because sender 1 sorts
  // first.
  source.senders = {v6_sender("fd00::2"), std::nullopt};
  auto second = pass(ctx, receiver, source);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->sources, (std::vector<core::IpAddress>{core::IpAddress(),
                                                           *core::IpAddress::parse("fd00::2")}));
}

TEST(ReceivePass, RepeatsAnInterruptedCall) {
  asio::io_context ctx;
  auto receiver = unused_socket_receiver(ctx, 4);
  ScriptedSource source;
  source.waiting = {datagram(status(1), Rpc::Heartbeat{Term{1}})};
  // The first call fails with EINTR before taking anything; the pass repeats it and the second
  // call takes the datagram.
  source.errnos = {EINTR};
  auto event = pass(ctx, receiver, source);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->messages.size(), 1u);
}

TEST(ReceivePass, ErrorsAbandonThePassAndAreLogged) {
  asio::io_context ctx;
  auto receiver = unused_socket_receiver(ctx, 4);
  core::log::Capture capture;

  ScriptedSource failing_receive;
  failing_receive.waiting = {datagram(status(1), Rpc::Heartbeat{Term{1}})};
  failing_receive.errnos = {0, ENOMEM};  // the datagram taken first is discarded
  // A failed receive makes the whole pass yield nullopt, losing what earlier calls in that pass
  // took.
  EXPECT_EQ(pass(ctx, receiver, failing_receive), std::nullopt);

  ScriptedSource failing_readiness;
  failing_readiness.readiness = asio::error::bad_descriptor;
  EXPECT_EQ(pass(ctx, receiver, failing_readiness), std::nullopt);
  // A readiness error ends the pass before any receive call.
  EXPECT_TRUE(failing_readiness.offered.empty());

  // Each failure is logged once, in order, with the OS error's text as its cause; asio's
  // bad_descriptor is reported as EBADF.
  EXPECT_EQ(
      capture.messages("tarvo::udp::receiver"),
      (std::vector<std::string>{
          "udp receive error: recvmmsg error\nCaused by:\n  -> " + core::OsError(ENOMEM).text(),
          "udp receive error: readable error\nCaused by:\n  -> " + core::OsError(EBADF).text(),
      }));
}

TEST(UdpReceiverError, TextsAndDescriptions) {
  const auto decode = core::binary::DecodeError::end("Node");
  struct Case {
    UdpReceiverError error;
    std::string text, description;
  };
  // Each factory's kind fixes the text and description, and every error keeps its source as a
  // non-null cause.
  const Case cases[] = {
      {UdpReceiverError::header_deserialization(decode), "error while header deserialization",
       "UdpReceiverError :: HeaderDeserialization"},
      {UdpReceiverError::rpc_deserialization(decode), "error while rpc deserialization",
       "UdpReceiverError :: RpcDeserialization"},
      {UdpReceiverError::readable(core::OsError(EBADF)), "readable error",
       "UdpReceiverError :: Readable"},
      {UdpReceiverError::recv_mmsg(core::OsError(ENOMEM)), "recvmmsg error",
       "UdpReceiverError :: RecvMMsg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.description(), c.description);
    EXPECT_NE(c.error.cause(), nullptr);
  }
}

// --- the tasks, on a socket in the group ------------------------------------------------------

class ReceiverTasks : public ::testing::Test {
 protected:
  // Runs before each test in this fixture, ahead of any socket creation.
  void SetUp() override { TARVO_REQUIRE_NETWORK_NAMESPACE(); }

  // A socket of the group on this thread's io_context.
  asio::ip::udp::socket group_socket(std::string_view group) {
    auto socket = tarvo::udp::socket::create_socket(tarvo::udp::testing::loopback_group(group),
                                                    ctx_.get_executor());
    // On failure the test is marked failed and an unopened socket is returned, so the test goes on
    // and fails at its checks.
    if (!socket) {
      ADD_FAILURE() << core::chain_text(socket.error());
      return asio::ip::udp::socket(ctx_);
    }
    return std::move(*socket);
  }

  // Runs the context until `task` has finished, at most for a generous bound.
  template <class T>
  std::optional<T> run_until_done(asio::awaitable<T> task) {
    std::optional<T> result;
    asio::co_spawn(
        ctx_,
        [&]() -> asio::awaitable<void> {
          result = co_await std::move(task);
          // Stopping ends run_for at once; the receiver's tasks would otherwise keep the context
          // busy until the bound.
          ctx_.stop();
        },
        asio::detached);
    ctx_.run_for(30s);
    // If 30 s pass first, result stays empty; restart lets the next call reuse the same context.
    ctx_.restart();
    return result;
  }

  asio::io_context ctx_;
};

asio::awaitable<std::vector<UdpReceiverEvent>> take(
    core::channel::UnboundedReceiver<UdpReceiverEvent>& events, std::size_t n) {
  std::vector<UdpReceiverEvent> out;
  // Awaits events one at a time until n have arrived, in the order the receiver sent them.
  while (out.size() < n)
    out.push_back(*co_await events.recv());
  co_return out;
}

TEST_F(ReceiverTasks, PassesTakeAtMostTheirSlotsAndCutLongDatagrams) {
  // Sent first, all ten wait in the socket's queue before the receiver starts.
  auto receiving = group_socket("239.1.1.1:9001");
  auto sending = group_socket("239.1.1.1:9001");
  tarvo::udp::sender::UdpSender sender(16, 128, endpoint_of("239.1.1.1:9001"));
  for (std::uint32_t term = 1; term <= 9; ++term)
    ASSERT_TRUE(sender.push(Rpc::Heartbeat{Term{term}}));
  ASSERT_TRUE(run_until_done(sender.flush(status(1), sending, 0)).value().has_value());
  Node long_header = status(1);
  long_header.missing = NodeSet{NodeId{2}};  // 64 + 8 bytes: cut to 64 by the receiver
  ASSERT_TRUE(sender.push(Rpc::Heartbeat{Term{10}}));
  ASSERT_TRUE(run_until_done(sender.flush(long_header, sending, 0)).value().has_value());

  core::log::Capture capture;
  auto [tx, rx] = core::channel::unbounded<UdpReceiverEvent>();
  // Four slots of 64 bytes and an hour-long tick: passes take 4, 4 and 2 datagrams, and of the
  // last two the cut one fails rpc decoding, leaving 4, 4 and 1 messages and one logged error.
  UdpReceiver::run(UdpReceiver(std::move(receiving), 4, 64), std::move(tx),
                   core::Duration::seconds(3600));
  // The first tick and three passes, in some order.
  auto events = run_until_done(take(rx, 4));
  ASSERT_TRUE(events);
  std::vector<std::size_t> sizes;
  for (const auto& event : *events) {
    // Empty events are the tick; only passes that decoded something are counted.
    if (!event.messages.empty())
      sizes.push_back(event.messages.size());
    // Sent on lo, where the host gives the group's datagrams no source address.
    EXPECT_EQ(event.sources, std::vector<core::IpAddress>(event.messages.size()));
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 4, 1}));
  const auto logged = capture.messages("tarvo::udp::receiver");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("udp deserialization error: error while rpc deserialization"));
}

TEST_F(ReceiverTasks, TheTickIsDueAtOnceThenOncePerPeriod) {
  auto [tx, rx] = core::channel::unbounded<UdpReceiverEvent>();
  const auto started = std::chrono::steady_clock::now();
  UdpReceiver::run(UdpReceiver(group_socket("239.1.1.2:9002"), 4, 64), std::move(tx),
                   core::Duration::millis(10));
  auto events = run_until_done(take(rx, 4));
  ASSERT_TRUE(events);
  for (const auto& event : *events)
    EXPECT_EQ(event, UdpReceiverEvent{});
  // Ticks at 0, 10, 20 and 30 ms; a timer never fires early.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);

  auto [slow_tx, slow_rx] = core::channel::unbounded<UdpReceiverEvent>();
  UdpReceiver::run(UdpReceiver(group_socket("239.1.1.2:9003"), 4, 64), std::move(slow_tx),
                   core::Duration::seconds(3600));
  // An hour-long period still delivers its first tick at once.
  EXPECT_TRUE(run_until_done(take(slow_rx, 1)));  // not an hour later
}

TEST_F(ReceiverTasks, DroppingTheReaderEndsBothTasksAtTheirNextSend) {
  auto sending = group_socket("239.1.1.3:9004");
  auto [tx, rx] = core::channel::unbounded<UdpReceiverEvent>();
  UdpReceiver::run(UdpReceiver(group_socket("239.1.1.3:9004"), 4, 64), std::move(tx),
                   core::Duration::millis(20));

  asio::co_spawn(
      ctx_,
      [&sending, reader = std::move(rx)]() mutable -> asio::awaitable<void> {
        // After the first event the reader is destroyed, which closes the channel.
        co_await reader.recv();
        { auto gone = std::move(reader); }
        // The receive task sends only after a pass: give it one.
        const char hello[4] = {};
        // Any datagram wakes the receive task; its content does not matter here.
        const auto group = endpoint_of("239.1.1.3:9004");
        ::sendto(sending.native_handle(), hello, sizeof hello, 0, group.data(), group.size());
      },
      asio::detached);
  // Returns early only once nothing is left to run: both tasks ended.
  ctx_.run_for(30s);
  // stopped() is true only if the context ran out of work; had either task lived on, run_for would
  // have lasted the full 30 s and left the context unstopped.
  EXPECT_TRUE(ctx_.stopped());
}

}  // namespace
