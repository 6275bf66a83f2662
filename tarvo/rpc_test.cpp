/*
 * Checks the wire and text forms declared in rpc.hpp: the exact byte layout of each Rpc and
 * SystemMessage, what their readers refuse, the text forms of Rpc, Message and RpcEvent, and how
 * decode_datagram reads a buffer as a status record, an Rpc and an optional Term, or falls back to
 * a SystemMessage. The helpers build datagrams the way a sender does: they call encode_header,
 * encode_rpc and encode_system into fixed-size string buffers, then trim each buffer to the
 * returned length. Each test therefore runs the encoders and the decoder together. The later tests
 * cut, mutate and randomise those images. They check that decoding either fails with a stage and a
 * kind, or gives a value that encodes and decodes back unchanged.
 */
#include "tarvo/rpc.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <random>

#include "tarvo/state/log_buffer.hpp"

namespace tarvo::rpc {
namespace {

using core::binary::DecodeError;
using logs::ClusterLog;
using state::log_buffer::Log;

// Builds a byte string from literal values. Each int is narrowed to char, so a value such as 0xff
// keeps its low eight bits.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values)
    out.push_back(static_cast<char>(v));
  return out;
}

// A little-endian integer of `width` bytes.
std::string le(std::uint64_t value, int width) {
  std::string out;
  // Shifts out byte i in turn, low byte first, and drops bits above width*8. For example, le(263,
  // 4) gives 07 01 00 00.
  for (int i = 0; i < width; ++i)
    out.push_back(static_cast<char>(value >> (8 * i)));
  return out;
}

// The span borrows the string's storage, so it is valid only while that string lives and is not
// resized.
std::span<const std::uint8_t> view(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Writable view for the encoders. Callers size the string first, because an encoder writes only
// inside the span and reports BufferFull rather than growing it.
std::span<std::uint8_t> slot(std::string& s) {
  return {reinterpret_cast<std::uint8_t*>(s.data()), s.size()};
}

// Every status record here has commit and applied index 7, minimum 1 and leader @1; only the id
// and the two sets vary. The expected text forms below, such as "ci:7 ai:7 leader:@1", rely on
// these values.
Node status(std::uint64_t id, NodeSet missing = {}, NodeSet missing_zeb = {}) {
  Node node;
  node.id = NodeId{id};
  node.commit_index = LogIndex{7};
  node.applied_index = LogIndex{7};
  node.minimum_index = LogIndex{1};
  node.leader = NodeId{1};
  node.missing = std::move(missing);
  node.missing_zeb = std::move(missing_zeb);
  return node;
}

// A protocol datagram as the sender puts it on the wire: header part, then payload part.
std::string datagram(const Node& node, const Rpc& rpc) {
  // 4096 bytes is more than the records and Rpcs used here need. value() throws
  // bad_expected_access on BufferFull, so an encoding failure stops the test instead of yielding a
  // short image.
  std::string header(4096, '\0');
  std::string payload(4096, '\0');
  header.resize(encode_header(node, slot(header)).value());
  payload.resize(encode_rpc(rpc, slot(payload)).value());
  // Header then payload, concatenated as one datagram. No trailing Term is added, so decoding this
  // image gives last_term as nothing.
  return header + payload;
}

std::string transport(const SystemMessage& message) {
  // The buffer is large enough for a map answer with full NodeAddress entries, then trimmed to the
  // length encode_system reports.
  std::string out(65536, '\0');
  out.resize(encode_system(message, slot(out)).value());
  return out;
}

// Sets only the id, ip, role and the id inside the member's status info. Every other NodeAddress
// field keeps its default.
NodeAddress member(std::uint64_t id, core::IpAddress ip, NodeRole role) {
  NodeAddress a;
  a.id = NodeId{id};
  a.ip = ip;
  a.role = role;
  a.info.id = NodeId{id};
  return a;
}

// Two members: an IPv4 ZEB with ports and a status record whose missing set is nonempty, and an
// IPv6 XEL with defaults. Both address forms and both filled and default fields go through the
// codec.
SystemMessage::Map answer() {
  SystemMessage::Map map;
  map.leader = NodeId{1};
  NodeAddress first =
      member(1, core::IpAddress(std::array<std::uint8_t, 4>{10, 0, 0, 1}), NodeRole::ZEB);
  first.db_port = 5432;
  first.api_port = 3000;
  first.info = status(1, NodeSet{NodeId{3}});
  map.nodes.emplace(NodeId{1}, first);
  map.nodes.emplace(NodeId{3}, member(3, *core::IpAddress::parse("fd00::3"), NodeRole::XEL));
  return map;
}

// Wraps one entry as sent at `index`: pli is index - 1 and plt is fixed at 1, while the message
// term and the entry's own term are both `term`. For example, append(4, ...) carries pli 3.
// Callers here pass index 1 or more.
Rpc append(std::uint64_t index, ClusterLog payload, Term term = Term{2}) {
  return Rpc::AppendEntry{term,
                          AppendEntry{LogIndex{index - 1}, Term{1}, term, std::move(payload)}};
}

// An AppendEntry at index 12 carrying a config with two non-default fields. It gives a longer,
// nested payload than the other Rpcs for the size and truncation tests.
Rpc update_configuration() {
  state::config::Config config;
  config.heartbeat_interval = core::Duration::millis(250);
  config.quorum_replication = true;
  return append(12, ClusterLog::UpdateConfiguration{config});
}

// Each case pins the whole image: a four-byte little-endian variant index, then the fields in
// declaration order. Term takes four bytes, LogIndex and NodeId eight, and a bool one. The
// LeaderVote values are chosen so byte order shows: term 0x01020304 is written 04 03 02 01.
TEST(Rpc, BinaryFormsAreExact) {
  struct Case {
    Rpc rpc;
    std::string encoded;
  };
  const Case cases[] = {
      {Rpc::Heartbeat{Term{3}}, bytes({2, 0, 0, 0, 3, 0, 0, 0})},
      {Rpc::PreVote{Term{3}}, bytes({3, 0, 0, 0, 3, 0, 0, 0})},
      {Rpc::AppendEntryReply{Term{3}, true, LogIndex{9}},
       bytes({1, 0, 0, 0, 3, 0, 0, 0, 1, 9, 0, 0, 0, 0, 0, 0, 0})},
      {Rpc::AppendEntryReply{Term{3}, false, LogIndex{9}},
       bytes({1, 0, 0, 0, 3, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0})},
      {Rpc::PreVoteReply{Term{4}, true}, bytes({4, 0, 0, 0, 4, 0, 0, 0, 1})},
      {Rpc::LeaderVote{Term{0x01020304}, NodeId{0x0102}},
       bytes({5, 0, 0, 0, 4, 3, 2, 1, 2, 1, 0, 0, 0, 0, 0, 0})},
      {Rpc::AppendEntry{
           Term{7}, AppendEntry{LogIndex{4}, Term{6}, Term{7}, ClusterLog::RemoveNode{NodeId{5}}}},
       bytes({0, 0, 0, 0}) + le(7, 4) + le(4, 8) + le(6, 4) + le(7, 4) + bytes({3, 0, 0, 0}) +
           le(5, 8)},
  };
  // Both directions are checked against one image: encoding must match it byte for byte, and
  // decoding it must give the same Rpc back.
  for (const auto& c : cases) {
    EXPECT_EQ(core::binary::encode_to_string(c.rpc), c.encoded) << fmt::format("{:?}", c.rpc);
    auto back = core::binary::decode_from<Rpc>(c.encoded);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.rpc);
  }
}

// Each image breaks one rule. Index 6 is past the six kinds. A bool byte of 2 or 0xff is refused
// rather than read as true. A LeaderVote ends one byte short of its NodeId. The AppendEntry's
// ClusterLog has kind index 7. Three bytes cannot hold a variant index.
TEST(Rpc, ReaderRefusals) {
  struct Case {
    std::string encoded;
    DecodeError::Kind kind;
  };
  const Case cases[] = {
      {bytes({6, 0, 0, 0, 3, 0, 0, 0}), DecodeError::Kind::BadVariant},
      {bytes({1, 0, 0, 0, 3, 0, 0, 0, 2, 9, 0, 0, 0, 0, 0, 0, 0}), DecodeError::Kind::BadBool},
      {bytes({4, 0, 0, 0, 3, 0, 0, 0, 0xff}), DecodeError::Kind::BadBool},
      {bytes({5, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}), DecodeError::Kind::UnexpectedEnd},
      {bytes({0, 0, 0, 0}) + le(7, 4) + le(4, 8) + le(6, 4) + le(7, 4) + bytes({7, 0, 0, 0}),
       DecodeError::Kind::BadVariant},
      {bytes({2, 0, 0}), DecodeError::Kind::UnexpectedEnd},
  };
  for (const auto& c : cases) {
    auto rpc = core::binary::decode_from<Rpc>(c.encoded);
    ASSERT_FALSE(rpc);
    EXPECT_EQ(rpc.error().kind(), c.kind) << rpc.error().text();
  }
}

// One Rpc of each kind, all with term 5, so term() is checked on every alternative.
TEST(Rpc, TermOfEveryKind) {
  const Rpc rpcs[] = {append(1, ClusterLog::LeaderReady{NodeId{1}}, Term{5}),
                      Rpc::AppendEntryReply{Term{5}, true, LogIndex{1}},
                      Rpc::Heartbeat{Term{5}},
                      Rpc::PreVote{Term{5}},
                      Rpc::PreVoteReply{Term{5}, false},
                      Rpc::LeaderVote{Term{5}, NodeId{2}}};
  for (const auto& rpc : rpcs)
    EXPECT_EQ(rpc.term(), Term{5}) << fmt::format("{:?}", rpc);
}

// The text form leaves out the term and shows only what tells messages apart: the entry index and
// log kind, success or fail with the index, the vote's candidate. The debug form instead names
// every field.
TEST(Rpc, TextForms) {
  struct Case {
    Rpc rpc;
    std::string_view text;
  };
  const Case cases[] = {
      {append(4, ClusterLog::LeaderReady{NodeId{1}}), "append-entry#4::leader-ready"},
      {append(1, ClusterLog::RemoveNode{NodeId{5}}), "append-entry#1::remove-node@5"},
      {append(2, ClusterLog::AddNode{NodeId{3}, NodeRole::ZEB,
                                     core::IpAddress(std::array<std::uint8_t, 4>{10, 0, 0, 3})}),
       "append-entry#2::add-zeb@3 10.0.0.3"},
      {Rpc::AppendEntryReply{Term{3}, true, LogIndex{9}}, "append-entry-success#9"},
      {Rpc::AppendEntryReply{Term{3}, false, LogIndex{9}}, "append-entry-fail#9"},
      {Rpc::Heartbeat{Term{3}}, "heartbeat"},
      {Rpc::PreVote{Term{3}}, "pre-vote"},
      {Rpc::PreVoteReply{Term{3}, true}, "pre-vote-yes"},
      {Rpc::PreVoteReply{Term{3}, false}, "pre-vote-no"},
      {Rpc::LeaderVote{Term{3}, NodeId{2}}, "leader-vote@2"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fmt::format("{}", c.rpc), c.text);
  EXPECT_EQ(fmt::format("{:?}", Rpc(Rpc::AppendEntryReply{Term{3}, true, LogIndex{9}})),
            "AppendEntryReply { term: Term(3), success: true, index: LogIndex(9) }");
}

// In the bracket, the term comes from the Rpc, while ci, ai and leader come from the Node.
// "missing=" appears only when that set is nonempty.
TEST(Message, TextForm) {
  Message heartbeat{status(1, NodeSet{NodeId{4}}), Rpc::Heartbeat{Term{3}}};
  EXPECT_EQ(fmt::format("{}", heartbeat),
            "from @1 heartbeat [term:3 ci:7 ai:7 leader:@1 missing=@4]");

  Node quiet = status(2, {}, NodeSet{NodeId{3}});  // missing_zeb is not printed
  quiet.leader = NodeId{0};
  // minimum_index is changed to show that it is also left out of the text form; leader 0 still
  // prints as @0.
  quiet.minimum_index = LogIndex{5};
  Message vote{quiet, Rpc::LeaderVote{Term{9}, NodeId{2}}};
  EXPECT_EQ(fmt::format("{}", vote), "from @2 leader-vote@2 [term:9 ci:7 ai:7 leader:@0]");

  // The set is built as 5, 4 but prints as @4,5.
  Message reply{status(3, NodeSet{NodeId{5}, NodeId{4}}),
                Rpc::AppendEntryReply{Term{3}, false, LogIndex{8}}};
  EXPECT_EQ(fmt::format("{}", reply),
            "from @3 append-entry-fail#8 [term:3 ci:7 ai:7 leader:@1 missing=@4,5]");
}

// Both event kinds wrap the same Message and print the same text; only stream_name tells them
// apart.
TEST(RpcEvent, StreamNameAndText) {
  Message message{status(1), Rpc::PreVote{Term{2}}};
  RpcEvent sent = RpcEvent::Sent{message};
  RpcEvent received = RpcEvent::Received{message};
  EXPECT_EQ(sent.stream_name(), "rpc-sent");
  EXPECT_EQ(received.stream_name(), "rpc-received");
  EXPECT_EQ(fmt::format("{}", sent), "from @1 pre-vote [term:2 ci:7 ai:7 leader:@1]");
  EXPECT_EQ(fmt::format("{}", received), fmt::format("{}", sent));
  EXPECT_EQ(received.message(), message);
}

// The first entry is at index 1 with previous term 0, so pli and plt are both 0 and lt is 3. The
// later entry shows pli = index - 1 (40 gives 39), and to_log restores index, term, previous term
// and payload.
TEST(AppendEntry, ConvertsWithLogWithoutLoss) {
  Log first{LogIndex{1}, Term{3}, Term{0}, ClusterLog::ZebDown{NodeId{2}}};
  AppendEntry entry = AppendEntry::from_log(first);
  EXPECT_EQ(entry, (AppendEntry{LogIndex{0}, Term{0}, Term{3}, ClusterLog::ZebDown{NodeId{2}}}));
  EXPECT_EQ(entry.to_log(), first);

  Log later{LogIndex{40}, Term{6}, Term{5}, ClusterLog::SetLeader{NodeId{2}, Term{6}}};
  EXPECT_EQ(AppendEntry::from_log(later).to_log(), later);
  EXPECT_EQ(AppendEntry::from_log(later).pli, LogIndex{39});
}

// A map is written as variant index 1, the leader, the member count, then each member as its
// eight-byte id and its NodeAddress. The expected bytes follow the map's own iteration, so the
// check does not depend on member order.
TEST(SystemMessage, BinaryForms) {
  EXPECT_EQ(transport(SystemMessage::Hello{}), bytes({0, 0, 0, 0}));

  SystemMessage::Map map = answer();
  std::string encoded = transport(map);
  std::string expected = bytes({1, 0, 0, 0}) + le(1, 8) + le(2, 8);
  for (const auto& [id, address] : map.nodes) {
    expected += le(id.value, 8) + core::binary::encode_to_string(address);
  }
  EXPECT_EQ(encoded, expected);
  auto back = core::binary::decode_from<SystemMessage>(encoded);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, SystemMessage(map));

  // A member given twice: the later one replaces the earlier one.
  NodeAddress later = map.nodes.at(NodeId{3});
  later.role = NodeRole::ZEB;
  // The count says two members, but both are keyed 3. Decoding still succeeds and ends with one
  // entry.
  std::string twice = bytes({1, 0, 0, 0}) + le(1, 8) + le(2, 8) + le(3, 8) +
                      core::binary::encode_to_string(map.nodes.at(NodeId{3})) + le(3, 8) +
                      core::binary::encode_to_string(later);
  auto replaced = core::binary::decode_from<SystemMessage>(twice);
  ASSERT_TRUE(replaced) << replaced.error().text();
  const auto& nodes = replaced->get_if<SystemMessage::Map>()->nodes;
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes.at(NodeId{3}), later);
}

// After 01 00 00 00, fewer than sixteen bytes cannot hold the leader and the count, so every such
// length fails with UnexpectedEnd. Exactly sixteen zero bytes decode as an empty map with leader
// 0.
TEST(SystemMessage, ReaderRefusals) {
  for (std::size_t extra = 0; extra < 16; ++extra) {
    std::string short_map = bytes({1, 0, 0, 0}) + std::string(extra, '\0');
    auto message = core::binary::decode_from<SystemMessage>(short_map);
    ASSERT_FALSE(message) << extra;
    EXPECT_EQ(message.error().kind(), DecodeError::Kind::UnexpectedEnd);
  }
  EXPECT_TRUE(
      core::binary::decode_from<SystemMessage>(bytes({1, 0, 0, 0}) + std::string(16, '\0')));
  // Variant index 2 is past the two SystemMessage kinds.
  auto bad = core::binary::decode_from<SystemMessage>(bytes({2, 0, 0, 0}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), DecodeError::Kind::BadVariant);
  // A count that the bytes cannot hold fails when they run out, without reserving for it.
  auto huge = core::binary::decode_from<SystemMessage>(bytes({1, 0, 0, 0}) + le(1, 8) +
                                                       le(~std::uint64_t{0}, 8) + le(3, 8));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind(), DecodeError::Kind::UnexpectedEnd);
}

TEST(Datagram, ProtocolDatagramIsTheStatusRecordThenTheRpc) {
  std::string wire = datagram(status(1), Rpc::Heartbeat{Term{3}});
  // For status(1) with empty sets the record is 56 bytes and a Heartbeat is 8. They sit back to
  // back with no marker or length between them.
  ASSERT_EQ(wire.size(), 56u + 8u);
  EXPECT_EQ(wire.substr(0, 56), core::binary::encode_to_string(status(1)));
  EXPECT_EQ(wire.substr(56), bytes({2, 0, 0, 0, 3, 0, 0, 0}));

  const Message messages[] = {
      {status(1), Rpc::Heartbeat{Term{3}}},
      {status(2, NodeSet{NodeId{4}, NodeId{5}}, NodeSet{NodeId{3}}), update_configuration()},
      {status(3), Rpc::AppendEntryReply{Term{3}, true, LogIndex{9}}},
  };
  // After the Rpc: the term of the sender's last entry, when four bytes follow; less is ignored
  // as before, and so is anything after the term.
  const std::pair<std::string, std::optional<Term>> trailers[] = {
      {std::string(), std::nullopt},
      {std::string("\x07\x00\xff", 3), std::nullopt},
      {bytes({7, 1, 0, 0}), Term{263}},
      {bytes({7, 0, 0, 0, 9, 9}), Term{7}},
  };
  // `message` is a copy, so last_term can be set for each trailer. The expected Term is set only
  // when four bytes follow. 07 01 00 00 reads as 7 + 256 = 263; three bytes give nothing; 07 00 00
  // 00 09 09 gives 7 and the extra bytes are ignored.
  for (Message message : messages) {
    for (const auto& [trailer, last_term] : trailers) {
      auto decoded = decode_datagram(view(datagram(message.node, message.rpc) + trailer));
      ASSERT_TRUE(decoded) << fmt::format("{}", message) << ": " << decoded.error().error.text();
      message.last_term = last_term;
      EXPECT_EQ(*decoded, Datagram(message)) << fmt::format("{}", message);
    }
  }
  // encode_last_term writes exactly four little-endian bytes, the same layout the decoder reads as
  // the trailer.
  std::array<std::uint8_t, 4> out{};
  ASSERT_EQ(encode_last_term(Term{263}, out), 4u);
  EXPECT_EQ(std::string(out.begin(), out.end()), bytes({7, 1, 0, 0}));
}

// Neither SystemMessage image reads as a status record, so each decodes as itself. A hello
// followed by stray bytes is still a hello.
TEST(Datagram, TransportDatagramIsTheSystemMessageAlone) {
  for (const SystemMessage& message :
       {SystemMessage(SystemMessage::Hello{}), SystemMessage(answer())}) {
    auto decoded = decode_datagram(view(transport(message)));
    ASSERT_TRUE(decoded) << decoded.error().error.text();
    EXPECT_EQ(*decoded, Datagram(message)) << fmt::format("{:?}", message);
  }
  auto hello = decode_datagram(view(bytes({0, 0, 0, 0, 9, 9})));
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello, Datagram(SystemMessage(SystemMessage::Hello{})));
}

// For each encoder, every buffer shorter than the encoding must fail, and a buffer of exactly that
// size must succeed with the same length. So the encoders need no spare space and refuse any
// shortfall.
TEST(Datagram, EncodersFailWhenTheBufferIsTooSmall) {
  const Node header = status(2, NodeSet{NodeId{4}});
  const Rpc rpc = update_configuration();
  const SystemMessage map = answer();
  struct Case {
    const char* name;
    std::function<std::expected<std::size_t, core::binary::BufferFull>(std::span<std::uint8_t>)>
        encode;
  };
  const Case cases[] = {
      {"header", [&](auto out) { return encode_header(header, out); }},
      {"rpc", [&](auto out) { return encode_rpc(rpc, out); }},
      {"system", [&](auto out) { return encode_system(map, out); }},
  };
  for (const auto& c : cases) {
    std::string buffer(4096, '\0');
    auto size = c.encode(slot(buffer));
    ASSERT_TRUE(size) << c.name;
    for (std::size_t n = 0; n < *size; ++n) {
      std::string small(n, '\0');
      EXPECT_FALSE(c.encode(slot(small))) << c.name << " into " << n << " bytes";
    }
    std::string exact(*size, '\0');
    auto exact_size = c.encode(slot(exact));
    ASSERT_TRUE(exact_size) << c.name;
    EXPECT_EQ(*exact_size, *size) << c.name;
  }
}

TEST(Datagram, EveryTruncationFailsCleanly) {
  // Node 3's record starts with 03 00 00 00, which is no SystemMessage, so a cut inside the record
  // fails as a header; a cut inside the Rpc fails as an Rpc.
  const Message messages[] = {
      {status(3, NodeSet{NodeId{4}, NodeId{5}}, NodeSet{NodeId{6}}), Rpc::Heartbeat{Term{3}}},
      {status(3, NodeSet{NodeId{4}}), update_configuration()},
      {status(3), append(2, ClusterLog::AddNode{NodeId{7}, NodeRole::ZEB,
                                                *core::IpAddress::parse("fd00::7")})},
  };
  for (const auto& message : messages) {
    const std::string wire = datagram(message.node, message.rpc);
    // `header` is the record's length. A cut before it must fail at the Header stage; a cut at or
    // after it must fail at the Rpc stage. Every cut is a prefix of a valid image, so the kind is
    // always UnexpectedEnd. n stops before the full length, which decodes.
    const std::size_t header = core::binary::encode_to_string(message.node).size();
    for (std::size_t n = 0; n < wire.size(); ++n) {
      auto decoded = decode_datagram(view(wire.substr(0, n)));
      ASSERT_FALSE(decoded) << fmt::format("{}", message) << " cut at " << n;
      EXPECT_EQ(decoded.error().stage,
                n < header ? DatagramError::Stage::Header : DatagramError::Stage::Rpc)
          << fmt::format("{}", message) << " cut at " << n;
      EXPECT_EQ(decoded.error().error.kind(), DecodeError::Kind::UnexpectedEnd);
    }
  }
}

// Tries every strict prefix of the map answer. Some cuts may parse as a record and an Rpc, which
// is allowed, but none may come back as a SystemMessage.
TEST(Datagram, TruncatedMapAnswerNeverDecodesAsTheMap) {
  const std::string wire = transport(answer());
  for (std::size_t n = 0; n < wire.size(); ++n) {
    auto decoded = decode_datagram(view(wire.substr(0, n)));
    if (decoded) {
      // A cut answer can read as a status record and an Rpc, never as a map.
      EXPECT_TRUE(std::holds_alternative<Message>(*decoded)) << "cut at " << n;
    }
  }
}

TEST(Datagram, CutRecordOfNodeZeroReadsAsHello) {
  // A record that starts with four zero bytes is a hello once it is too short to be a record.
  const std::string wire = datagram(status(0), Rpc::Heartbeat{Term{3}});
  // From four bytes up to one short of the 56-byte record, the record cannot be read. The leading
  // zero bytes then decode as Hello, and the rest is ignored.
  for (std::size_t n = 4; n < 56; ++n) {
    auto decoded = decode_datagram(view(wire.substr(0, n)));
    ASSERT_TRUE(decoded) << "cut at " << n;
    EXPECT_EQ(*decoded, Datagram(SystemMessage(SystemMessage::Hello{}))) << "cut at " << n;
  }
}

TEST(Datagram, MapAnswerThatReadsAsAStatusRecordIsLost) {
  // Leader 0 and one XEL member at 0.0.0.0 without ports: the first 56 bytes read as a complete
  // status record with empty sets, and the zeros after it as an AppendEntry of AddNode.
  SystemMessage::Map map;
  // A default IpAddress and no ports leave this member's bytes mostly zero.
  map.nodes.emplace(NodeId{0}, member(0, core::IpAddress(), NodeRole::XEL));
  const std::string wire = transport(map);
  auto decoded = decode_datagram(view(wire));
  ASSERT_TRUE(decoded) << decoded.error().error.text();
  const auto* message = std::get_if<Message>(&*decoded);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->node.id, NodeId{1});                       // the map's variant index 1
  EXPECT_EQ(message->node.commit_index, LogIndex{1ull << 32});  // the member count 1
  EXPECT_EQ(fmt::format("{}", message->rpc), "append-entry#1::add-xel@0 0.0.0.0");
}

// Three bytes are too short for either reading, so the failure is reported at the Header stage.
TEST(Datagram, RefusedDatagramsSayWhere) {
  auto random = decode_datagram(view(bytes({0x17, 0x42, 0x99})));
  ASSERT_FALSE(random);
  EXPECT_EQ(random.error().stage, DatagramError::Stage::Header);

  // Not a status record and not a SystemMessage: the status record's error is kept.
  auto bad_map = decode_datagram(view(bytes({1, 0, 0, 0, 1})));
  ASSERT_FALSE(bad_map);
  EXPECT_EQ(bad_map.error().stage, DatagramError::Stage::Header);
  // The error text matches decoding the same bytes as a Node, which shows the kept error is the
  // record's, not the SystemMessage reader's.
  EXPECT_EQ(bad_map.error().error.text(),
            core::binary::decode_from<Node>(bytes({1, 0, 0, 0, 1})).error().text());

  std::string bad_rpc = datagram(status(2), Rpc::Heartbeat{Term{3}});
  // With this 56-byte record, byte 56 is the first byte of the Rpc's variant index. 9 names no Rpc
  // kind, so the record is read and the Rpc stage refuses the datagram.
  bad_rpc[56] = 9;
  auto refused = decode_datagram(view(bad_rpc));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().stage, DatagramError::Stage::Rpc);
  EXPECT_EQ(refused.error().error.kind(), DecodeError::Kind::BadVariant);
}

// Whatever decodes must encode and decode back to the same value.
void expect_round_trip(const Datagram& datagram) {
  // Re-encodes with the same helpers that built the valid inputs, adding a Term only when one was
  // decoded, then decodes again. Bytes ignored the first time, such as a partial trailer, are not
  // written again, so only the decoded value is compared.
  std::string again;
  if (const auto* message = std::get_if<Message>(&datagram)) {
    again = tarvo::rpc::datagram(message->node, message->rpc);
    if (message->last_term)
      again += core::binary::encode_to_string(*message->last_term);
  } else {
    again = transport(std::get<SystemMessage>(datagram));
  }
  auto back = decode_datagram(view(again));
  ASSERT_TRUE(back) << back.error().error.text();
  EXPECT_EQ(*back, datagram);
}

TEST(Datagram, RandomAndMutatedInputIsHandledSafely) {
  // A fixed seed makes every run see the same inputs.
  std::mt19937_64 random(20240611);
  auto byte = [&] { return static_cast<char>(random() & 0xff); };
  std::vector<std::string> valid = {
      datagram(status(2, NodeSet{NodeId{4}, NodeId{5}}, NodeSet{NodeId{3}}),
               Rpc::Heartbeat{Term{3}}),
      datagram(status(1), update_configuration()),
      datagram(status(1), append(3, ClusterLog::ZebReady{NodeId{3}, 5432, 3000})),
      datagram(status(4), Rpc::LeaderVote{Term{2}, NodeId{4}}),
      transport(answer()),
      transport(SystemMessage::Hello{}),
  };
  std::size_t decoded = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string input;
    // A quarter of the rounds use random bytes up to 159 long. The rest take a valid image and
    // make one to four edits: a random byte, a byte of 0, 1 or 2, a cut, or an inserted byte.
    // Every decode must return, and every success must round-trip.
    if (round % 4 == 0) {
      input.resize(random() % 160);
      for (char& c : input)
        c = byte();
    } else {
      input = valid[random() % valid.size()];
      for (auto flips = random() % 4 + 1; flips > 0; --flips) {
        // A cut can leave the input empty; editing then stops, since random() % 0 would be
        // undefined.
        if (input.empty())
          break;
        std::size_t at = random() % input.size();
        switch (random() % 4) {
          case 0:
            input[at] = byte();
            break;
          case 1:
            input[at] = static_cast<char>(random() % 3);
            break;  // small counts and marks
          case 2:
            input.resize(at);
            break;
          default:
            input.insert(at, 1, byte());
            break;
        }
      }
    }
    auto result = decode_datagram(view(input));
    if (result) {
      ++decoded;
      expect_round_trip(*result);
    }
  }
  // At least one input must decode, so the round-trip check actually runs.
  EXPECT_GT(decoded, 0u);
}

}  // namespace
}  // namespace tarvo::rpc
