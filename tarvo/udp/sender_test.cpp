/*
 * Drives UdpSender through a scripted BatchSink that records each send call's batch size, flags,
 * datagram bytes and destinations, and runs each flush to completion on a private io_context. The
 * tests check how protocol and transport datagrams are laid out, when the slot window refuses
 * pushes and in what order it fills after a flush, batching at kMaxBatch, resuming after partial,
 * interrupted and blocked sends, and what stays queued after a failed send or a readiness error.
 * They also check the error kinds and texts. Terms are read back by decoding the Rpc that follows
 * a 56-byte status record.
 */
#include "tarvo/udp/sender.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/binary.hpp"
#include "core/log.hpp"

namespace {

namespace asio = boost::asio;
using tarvo::LogIndex;
using tarvo::Node;
using tarvo::NodeId;
using tarvo::NodeSet;
using tarvo::Term;
using tarvo::rpc::Rpc;
using tarvo::rpc::SystemMessage;
using tarvo::udp::sender::BatchSink;
using tarvo::udp::sender::UdpSender;
using tarvo::udp::sender::UdpSenderError;
using Kind = UdpSenderError::Kind;

// Every sender in these tests addresses this endpoint, so the recorded destinations can be
// compared against it.
const asio::ip::udp::endpoint kGroup(asio::ip::make_address("239.1.2.3"), 9999);

// Answers each send call from a script and keeps what the calls took.
class ScriptedSink final : public BatchSink {
 public:
  // Per send call: how many datagrams to take, or an errno. Past the script a call takes all.
  std::deque<std::expected<std::size_t, int>> script;
  // Default-constructed, so every wait succeeds unless a test sets an error here.
  boost::system::error_code readiness;  // what every readiness wait answers

  // The size is pushed before the script is read, so a call answered with an errno still counts
  // here.
  std::vector<std::size_t> offered;  // the batch size of each send call
  std::vector<std::string> sent;     // each datagram taken, as its bytes
  std::vector<asio::ip::udp::endpoint> destinations;
  std::vector<int> flags;
  // Counts writable() calls, so a test can tell which send attempts were preceded by a readiness
  // wait.
  int waits = 0;

  // Completes without suspending, so a flush driven by this sink never blocks its io_context.
  asio::awaitable<boost::system::error_code> writable() override {
    ++waits;
    co_return readiness;
  }

  std::expected<std::size_t, core::OsError> send(std::span<mmsghdr> batch,
                                                 int call_flags) override {
    offered.push_back(batch.size());
    flags.push_back(call_flags);
    std::size_t take = batch.size();
    // Each send call consumes one scripted answer. An errno becomes the call's OsError, and
    // nothing is recorded as sent for that call.
    if (!script.empty()) {
      auto answer = script.front();
      script.pop_front();
      if (!answer)
        return std::unexpected(core::OsError(answer.error()));
      // Clamped, so a scripted count larger than the batch takes the whole batch.
      take = std::min(*answer, batch.size());
    }
    // Only the first `take` messages are recorded, as sendmmsg takes datagrams from the front of
    // the batch.
    for (const mmsghdr& message : batch.first(take)) {
      const msghdr& header = message.msg_hdr;
      std::string bytes;
      // Concatenating the iovecs rebuilds the datagram as sent: header, payload and trailer for a
      // protocol datagram, the payload alone for a transport datagram.
      for (std::size_t i = 0; i < header.msg_iovlen; ++i)
        bytes.append(static_cast<const char*>(header.msg_iov[i].iov_base),
                     header.msg_iov[i].iov_len);
      sent.push_back(bytes);
      asio::ip::udp::endpoint destination;
      // Rebuilds the destination from the raw socket address the message names.
      std::memcpy(destination.data(), header.msg_name, header.msg_namelen);
      destinations.push_back(destination);
    }
    return take;
  }
};

// The future is ready once the coroutine returns. Because ScriptedSink never suspends, ctx.run()
// returns only after the whole flush has finished.
std::expected<void, UdpSenderError> flush(UdpSender& sender, const Node& header, BatchSink& sink,
                                          int flags = 0,
                                          std::optional<Term> last_term = std::nullopt) {
  asio::io_context ctx;
  auto done = asio::co_spawn(ctx, sender.flush(header, sink, flags, last_term), asio::use_future);
  ctx.run();
  return done.get();
}

// A heartbeat encodes to 8 bytes (see the first test), so it fits even the 64-byte slots used
// below.
Rpc heartbeat(std::uint32_t term) {
  return Rpc::Heartbeat{Term{term}};
}

// The terms of heartbeat datagrams sent under a 56-byte status record.
std::vector<std::uint32_t> terms(const std::vector<std::string>& datagrams) {
  std::vector<std::uint32_t> out;
  for (const auto& datagram : datagrams) {
    // A datagram that does not decode yields 0, so a mismatch shows in the compared vector rather
    // than ending the test.
    auto rpc = core::binary::decode_from<Rpc>(std::string_view(datagram).substr(56));
    out.push_back(rpc ? rpc->term().value : 0);
  }
  return out;
}

Node status(std::uint64_t id) {
  // commit_index is id * 10, so status(1) and status(2) encode differently and a test can tell
  // which flush's record heads a datagram.
  return Node{.id = NodeId{id}, .commit_index = LogIndex{id * 10}};
}

// Both datagrams go out in one call, each to the group. The protocol one is the 64-byte header
// followed by the 8-byte Rpc; the transport one is the 4-byte message alone.
TEST(UdpSender, LaysOutProtocolAndTransportDatagrams) {
  UdpSender sender(4, 16384, kGroup);
  ASSERT_EQ(sender.push(heartbeat(3)), 8u);
  ASSERT_EQ(sender.push_system(SystemMessage::Hello{}), 4u);
  const Node header{.id = NodeId{1},
                    .commit_index = LogIndex{7},
                    .applied_index = LogIndex{7},
                    .minimum_index = LogIndex{1},
                    .leader = NodeId{1},
                    .missing = NodeSet{NodeId{4}}};

  ScriptedSink sink;
  ASSERT_TRUE(flush(sender, header, sink, MSG_DONTWAIT).has_value());

  const std::string encoded_header = core::binary::encode_to_string(header);
  // 56 bytes plus 8 for the one missing member; the later 72-byte case adds a second member.
  ASSERT_EQ(encoded_header.size(), 64u);  // 56 bytes and one missing member
  ASSERT_EQ(sink.sent.size(), 2u);
  EXPECT_EQ(sink.sent[0], encoded_header + std::string("\x02\0\0\0\x03\0\0\0", 8));
  EXPECT_EQ(sink.sent[1], std::string(4, '\0'));
  EXPECT_EQ(sink.destinations, (std::vector{kGroup, kGroup}));
  // A single entry, because both datagrams fit one batch and the flags are passed through
  // unchanged.
  EXPECT_EQ(sink.flags, std::vector<int>{MSG_DONTWAIT});
  EXPECT_EQ(sender.count(), 0u);
}

// Given, the term of the sender's last entry follows the Rpc of every protocol datagram of a
// flush; a transport datagram stays alone, and a flush without it sends the Rpc last.
TEST(UdpSender, TheLastEntrysTermEndsEveryProtocolDatagram) {
  UdpSender sender(4, 16384, kGroup);
  ASSERT_TRUE(sender.push(heartbeat(3)));
  ASSERT_TRUE(sender.push_system(SystemMessage::Hello{}));
  ScriptedSink sink;
  // With a last term, the protocol datagram gains a 4-byte trailer after its Rpc, while the
  // transport datagram stays 4 bytes.
  ASSERT_TRUE(flush(sender, status(1), sink, 0, Term{0x0102}).has_value());
  const std::string header = core::binary::encode_to_string(status(1));
  ASSERT_EQ(sink.sent.size(), 2u);
  EXPECT_EQ(sink.sent[0], header + std::string("\x02\0\0\0\x03\0\0\0", 8) +
                              std::string("\x02\x01\0\0", 4));
  EXPECT_EQ(sink.sent[1], std::string(4, '\0'));

  // The second flush passes no term, and this shows no trailer is carried over from the earlier
  // flush.
  ASSERT_TRUE(sender.push(heartbeat(4)));
  ScriptedSink without;
  ASSERT_TRUE(flush(sender, status(1), without).has_value());
  EXPECT_EQ(without.sent, std::vector<std::string>{header + std::string("\x02\0\0\0\x04\0\0\0", 8)});
}

TEST(UdpSender, ATwoSlotWindowRefusesTheThirdDatagram) {
  UdpSender sender(2, 16384, kGroup);
  ASSERT_TRUE(sender.push(heartbeat(1)));
  ASSERT_TRUE(sender.push_system(SystemMessage::Hello{}));
  // Both slots are occupied, so the window has no room on either side. A push of either kind is
  // refused.
  auto third = sender.push(heartbeat(3));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().kind(), Kind::BufferIsFull);
  EXPECT_EQ(sender.push_system(SystemMessage::Hello{}).error().kind(), Kind::BufferIsFull);

  // The refused pushes left the two queued datagrams untouched; both are sent, in slot order.
  ScriptedSink sink;
  ASSERT_TRUE(flush(sender, status(1), sink).has_value());
  ASSERT_EQ(sink.sent.size(), 2u);
  EXPECT_EQ(terms({sink.sent[0]}), std::vector<std::uint32_t>{1});
  EXPECT_EQ(sink.sent[1], std::string(4, '\0'));
}

TEST(UdpSender, RefusesMessagesLongerThanASlot) {
  // With 16-byte slots, the AppendEntryReply (17 bytes) is one byte too long, and an empty Map (20
  // bytes) is too long as well.
  UdpSender sender(4, 16, kGroup);
  // 17 bytes.
  auto reply = sender.push(Rpc::AppendEntryReply{Term{3}, true, LogIndex{9}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), Kind::RpcSerialization);
  // Serialization errors carry their BufferFull as cause, unlike BufferIsFull.
  ASSERT_NE(reply.error().cause(), nullptr);
  // 20 bytes without any member.
  auto map = sender.push_system(SystemMessage::Map{NodeId{1}, {}});
  ASSERT_FALSE(map);
  EXPECT_EQ(map.error().kind(), Kind::SysSerialization);
  EXPECT_EQ(sender.count(), 0u);

  // 16 bytes fit exactly, in the slot the refused ones would have taken.
  ASSERT_EQ(sender.push(Rpc::LeaderVote{Term{3}, NodeId{2}}), 16u);
  // The refusals left start 0 and count 0, so next_slot() returns count_ = 0.
  EXPECT_EQ(sender.start(), 0u);
  EXPECT_EQ(sender.count(), 1u);
}

// Traced: pushes 1 and 2 take slots 0 and 1. The flush leaves start 2, count 0. Push 3 takes slot
// 1 (start > 0), and push 4 takes slot 0. With start now 0, push 5 takes slot count_ = 2. Slot
// order 0, 1, 2 sends terms 4, 3, 5.
TEST(UdpSender, AfterAFlushFillsTheSlotsBeforeTheWindowThenAfterIt) {
  UdpSender sender(4, 64, kGroup);
  ASSERT_TRUE(sender.push(heartbeat(1)));
  ASSERT_TRUE(sender.push(heartbeat(2)));
  ScriptedSink first;
  ASSERT_TRUE(flush(sender, status(1), first).has_value());
  EXPECT_EQ(sender.start(), 2u);
  EXPECT_EQ(sender.count(), 0u);

  ASSERT_TRUE(sender.push(heartbeat(3)));  // slot 1
  ASSERT_TRUE(sender.push(heartbeat(4)));  // slot 0
  ASSERT_TRUE(sender.push(heartbeat(5)));  // slot 2, after the window
  EXPECT_EQ(sender.start(), 0u);
  EXPECT_EQ(sender.count(), 3u);

  ScriptedSink second;
  ASSERT_TRUE(flush(sender, status(1), second).has_value());
  EXPECT_EQ(terms(second.sent), (std::vector<std::uint32_t>{4, 3, 5}));
}

TEST(UdpSender, SendsAtMost1024DatagramsPerCall) {
  // 1500 queued datagrams go out as one full batch of kMaxBatch = 1024 and a second batch of the
  // remaining 476, in slot order.
  UdpSender sender(1500, 64, kGroup);
  for (std::uint32_t term = 1; term <= 1500; ++term)
    ASSERT_TRUE(sender.push(heartbeat(term)));

  ScriptedSink sink;
  ASSERT_TRUE(flush(sender, status(1), sink).has_value());
  EXPECT_EQ(sink.offered, (std::vector<std::size_t>{1024, 476}));
  const auto sent = terms(sink.sent);
  ASSERT_EQ(sent.size(), 1500u);
  for (std::uint32_t i = 0; i < 1500; ++i)
    ASSERT_EQ(sent[i], i + 1);
}

TEST(UdpSender, PartialSendsInterruptionsAndWouldBlockResumeWithTheRest) {
  UdpSender sender(8, 64, kGroup);
  for (std::uint32_t term = 1; term <= 5; ++term)
    ASSERT_TRUE(sender.push(heartbeat(term)));

  ScriptedSink sink;
  // Traced: wait, then 5 offered and 3 taken. Wait, then 2 offered and EINTR, retried at once.
  // That retry of 2 hits EAGAIN. Wait, then 2 offered and 1 taken. Wait, then 1 offered, past the
  // script, so all taken. Five calls, four waits.
  sink.script = {3, std::unexpected(EINTR), std::unexpected(EAGAIN), 1};
  ASSERT_TRUE(flush(sender, status(1), sink).has_value());
  // An interrupted call is repeated at once; a blocked one waits for writability first.
  EXPECT_EQ(sink.offered, (std::vector<std::size_t>{5, 2, 2, 2, 1}));
  EXPECT_EQ(sink.waits, 4);
  EXPECT_EQ(terms(sink.sent), (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(sender.count(), 0u);
}

TEST(UdpSender, AFailedSendKeepsTheRestForTheNextFlushUnderItsStatusRecord) {
  UdpSender sender(4, 64, kGroup);
  for (std::uint32_t term = 1; term <= 3; ++term)
    ASSERT_TRUE(sender.push(heartbeat(term)));

  ScriptedSink failing;
  // Of 3 queued datagrams the first call takes 1 and the second fails. The window then moves to
  // start 1, count 2.
  failing.script = {1, std::unexpected(ENOBUFS)};
  auto failed = flush(sender, status(1), failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(core::chain_text(failed.error()),
            "sendmmsg error\nCaused by:\n  -> " + core::OsError(ENOBUFS).text());
  EXPECT_EQ(sender.start(), 1u);
  EXPECT_EQ(sender.count(), 2u);

  ScriptedSink next;
  // Leftovers are sent under the new flush's status(2) record, not the one in force when they were
  // pushed.
  ASSERT_TRUE(flush(sender, status(2), next).has_value());
  const std::string header = core::binary::encode_to_string(status(2));
  ASSERT_EQ(next.sent.size(), 2u);
  for (const auto& datagram : next.sent)
    EXPECT_EQ(datagram.substr(0, header.size()), header);
  EXPECT_EQ(terms(next.sent), (std::vector<std::uint32_t>{2, 3}));
}

TEST(UdpSender, AReadinessErrorEndsTheFlushBeforeAnySend) {
  UdpSender sender(4, 64, kGroup);
  ASSERT_TRUE(sender.push(heartbeat(1)));
  ScriptedSink sink;
  // Asio's operation_aborted is ECANCELED on POSIX, which is why the cause's text matches
  // OsError(ECANCELED).
  sink.readiness = asio::error::operation_aborted;
  auto failed = flush(sender, status(1), sink);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Kind::Writable);
  EXPECT_EQ(failed.error().cause()->text(), core::OsError(ECANCELED).text());
  // The failed wait comes before any send, so nothing is offered and the datagram stays queued.
  EXPECT_TRUE(sink.offered.empty());
  EXPECT_EQ(sender.count(), 1u);
}

TEST(UdpSender, AStatusRecordLongerThanASlotSendsNothing) {
  // 60-byte slots hold status(1) (56 bytes) but not a record with two missing members (72 bytes).
  UdpSender sender(4, 60, kGroup);
  ScriptedSink sink;
  // With nothing queued, flush returns without a readiness wait.
  ASSERT_TRUE(flush(sender, status(1), sink).has_value());  // nothing queued: no call at all
  EXPECT_EQ(sink.waits, 0);

  ASSERT_TRUE(sender.push(heartbeat(1)));
  Node large = status(1);
  large.missing = NodeSet{NodeId{2}, NodeId{3}};  // 72 bytes
  auto failed = flush(sender, large, sink);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Kind::HeaderSerialization);
  // The header is encoded before the first wait, so a record that is too long fails without
  // waiting and keeps the queue.
  EXPECT_EQ(sink.waits, 0);
  EXPECT_EQ(sender.count(), 1u);

  // The datagram kept from the refused flush goes out once a record fits.
  ASSERT_TRUE(flush(sender, status(1), sink).has_value());
  EXPECT_EQ(terms(sink.sent), std::vector<std::uint32_t>{1});
}

TEST(UdpSender, PushBackLogsAndDropsWhatItCannotQueue) {
  core::log::Capture capture;
  // One slot: the second push_back finds the window full, is logged at Error level, and is
  // dropped.
  UdpSender sender(1, 64, kGroup);
  sender.push_back(heartbeat(1));
  sender.push_back(heartbeat(2));

  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, core::log::Level::Error);
  EXPECT_EQ(records[0].target, "tarvo::udp::sender");
  // The message is the drop notice followed by the error's text().
  EXPECT_EQ(records[0].message, "rpc is dropped!: udp send buffer is full");

  ScriptedSink sink;
  ASSERT_TRUE(flush(sender, status(1), sink).has_value());
  // Only the first heartbeat was queued, so only term 1 is sent.
  EXPECT_EQ(terms(sink.sent), std::vector<std::uint32_t>{1});
}

// Checks text() and description() for every factory. BufferIsFull alone has no cause, and its
// debug() is the bare kind name.
TEST(UdpSenderError, TextsAndDescriptions) {
  const core::binary::BufferFull full;
  struct Case {
    UdpSenderError error;
    std::string text, description;
  };
  const Case cases[] = {
      {UdpSenderError::buffer_is_full(), "udp send buffer is full",
       "UdpSenderError :: BufferIsFull"},
      {UdpSenderError::header_serialization(full), "error while header serialization",
       "UdpSenderError :: HeaderSerialization"},
      {UdpSenderError::rpc_serialization(full), "error while rpc serialization",
       "UdpSenderError :: RpcSerialization"},
      {UdpSenderError::sys_serialization(full), "error while sys message serialization",
       "UdpSenderError :: SysSerialization"},
      {UdpSenderError::send_mmsg(core::OsError(EPERM)), "sendmmsg error",
       "UdpSenderError :: SendMMsg"},
      {UdpSenderError::writable(core::OsError(EBADF)), "socket::writable error",
       "UdpSenderError :: Writable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.description(), c.description);
  }
  EXPECT_EQ(UdpSenderError::buffer_is_full().cause(), nullptr);
  EXPECT_EQ(UdpSenderError::buffer_is_full().debug(), "BufferIsFull");
}

}  // namespace
