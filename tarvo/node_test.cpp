/*
 * Pins every form of NodeRole, Node and NodeAddress against literal expected output: text, debug,
 * JSON and binary. status() and zeb3() build one shared example record, and kStatusJson holds its
 * JSON. JSON refusals are compared by their full message, and binary refusals by DecodeError kind,
 * both for truncated input and for corrupted marks. One test encodes through the generic field
 * list and checks that it matches the hand-written Node codec. The last test checks that zeb_ready
 * and zeb_down work only on a ZEB member.
 */
#include "tarvo/node.hpp"

#include <gtest/gtest.h>

#include <array>

namespace tarvo {
namespace {

using core::binary::decode_from;
using core::binary::DecodeError;
using core::binary::encode_to_string;

// Bytes from hex digits; blanks are ignored.
std::string from_hex(std::string_view hex) {
  // Each pair of hex digits becomes one byte; the loop index moves past both digits of a pair, and
  // blanks only group the bytes for reading.
  std::string out;
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (hex[i] == ' ')
      continue;
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    ++i;
  }
  return out;
}

template <class T>
void expect_every_prefix_refused(const std::string& bytes) {
  // Tries every strict prefix, from empty up to one byte short. Each must fail with UnexpectedEnd,
  // so a truncated record is never accepted and never reported as some other fault.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    auto cut = decode_from<T>(bytes.substr(0, n));
    ASSERT_FALSE(cut) << "cut to " << n;
    EXPECT_EQ(cut.error().kind(), DecodeError::Kind::UnexpectedEnd) << "cut to " << n;
  }
}

// The status record of the examples: node 2 holds and has applied up to 5, keeps from 1, follows
// leader 1, misses nobody and knows that the database of node 3 failed.
Node status() {
  return Node{.id = NodeId{2},
              .commit_index = LogIndex{5},
              .applied_index = LogIndex{5},
              .minimum_index = LogIndex{1},
              .leader = NodeId{1},
              .missing = {},
              .missing_zeb = {NodeId{3}}};
}

constexpr std::string_view kStatusJson = R"({"id":2,"ci":5,"ai":5,"mi":1,"l":1,"m":[],"mdb":[3]})";

NodeAddress zeb3() {
  // A ZEB member with both ports set, whose info is the status() record.
  return NodeAddress{.id = NodeId{3},
                     .ip = *core::IpAddress::parse("10.0.0.3"),
                     .role = NodeRole::ZEB,
                     .db_port = 5432,
                     .api_port = 3000,
                     .info = status()};
}

template <class T>
std::string read_error(std::string_view json) {
  // Returns "<read>" on success, so an input that should have been refused shows up as a readable
  // mismatch against the expected message.
  auto read = core::json::from_string<T>(json);
  if (read)
    return "<read>";
  return read.error().text();
}

TEST(NodeRole, ParseTakesExactlyTheTwoTexts) {
  EXPECT_EQ(NodeRole::parse("xel"), NodeRole::XEL);
  EXPECT_EQ(NodeRole::parse("zeb"), NodeRole::ZEB);
  // Covers other letter case, blanks at either end, the empty string, a prefix and a longer word.
  for (auto text : {"ZEB", "Zeb", " zeb", "zeb ", "", "XEL", "ze", "zebx"}) {
    EXPECT_FALSE(NodeRole::parse(text)) << '"' << text << '"';
  }
}

TEST(NodeRole, Forms) {
  EXPECT_EQ(fmt::format("{} {}", NodeRole(NodeRole::XEL), NodeRole(NodeRole::ZEB)), "xel zeb");
  EXPECT_EQ(fmt::format("{:?} {:?}", NodeRole(NodeRole::XEL), NodeRole(NodeRole::ZEB)), "XEL ZEB");
  EXPECT_EQ(core::json::to_string(NodeRole(NodeRole::ZEB)), R"("zeb")");
  // The role is a 4-byte index with ZEB as 1, least significant byte first.
  EXPECT_EQ(encode_to_string(NodeRole(NodeRole::ZEB)), from_hex("01000000"));
  EXPECT_EQ(decode_from<NodeRole>(from_hex("00000000")), NodeRole::XEL);

  // Index 2 lies past the two alternatives, so it is refused as BadVariant and not clamped.
  auto bad = decode_from<NodeRole>(from_hex("02000000"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), DecodeError::Kind::BadVariant);
}

TEST(NodeRole, JsonReader) {
  EXPECT_EQ(core::json::from_string<NodeRole>(R"("xel")"), NodeRole::XEL);
  EXPECT_EQ(core::json::from_string<NodeRole>(R"({"zeb":null})"), NodeRole::ZEB);

  struct Case {
    const char* text;
    const char* error;
  };
  // An integer or null is refused as the wrong type, before any map check. A map is checked for
  // its key count first, then for its key name, then for a null value.
  const Case refused[] = {
      {R"("ZEB")", "unknown variant `ZEB`, expected `xel` or `zeb`"},
      {R"(" zeb")", "unknown variant ` zeb`, expected `xel` or `zeb`"},
      {R"(1)", "invalid type: integer `1`, expected variant identifier"},
      {R"(null)", "invalid type: null, expected variant identifier"},
      {R"({"zeb":1})", "zeb: invalid type: integer `1`, expected unit variant"},
      {R"({"db":null})", "unknown variant `db`, expected `xel` or `zeb`"},
      {R"({})", "invalid length 0, expected a map with one variant identifier"},
      {R"({"zeb":null,"xel":null})",
       "invalid length 2, expected a map with one variant identifier"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(read_error<NodeRole>(c.text), c.error) << c.text;
}

TEST(Node, BinaryFormIsTheFixedRecord) {
  // Five 8-byte numbers (2, 5, 5, 1, 1), then missing as a count of 0, then missing_zeb as a count
  // of 1 followed by member 3: eight words, 64 bytes.
  const std::string bytes = from_hex(
      "0200000000000000 0500000000000000 0500000000000000 0100000000000000 0100000000000000 "
      "0000000000000000 0100000000000000 0300000000000000");
  ASSERT_EQ(bytes.size(), 64u);
  EXPECT_EQ(encode_to_string(status()), bytes);
  EXPECT_EQ(decode_from<Node>(bytes), status());
  // The reader stops after the record.
  EXPECT_EQ(decode_from<Node>(bytes + "\x02\0\0\0"), status());
  // An empty record is the five numbers (40 bytes) plus two zero counts (16 bytes), 56 in all.
  EXPECT_EQ(encode_to_string(Node{}).size(), 56u);
  expect_every_prefix_refused<Node>(bytes);
}

TEST(Node, WriterFailsWhenTheBufferIsTooSmall) {
  // One byte short of the 64 the record needs; the shortfall is reported by finish, not by put.
  std::array<std::uint8_t, 63> buffer;
  core::binary::Writer w(buffer);
  w.put(status());
  EXPECT_FALSE(w.finish());
}

TEST(Node, JsonForm) {
  EXPECT_EQ(core::json::to_string(status()), kStatusJson);
  EXPECT_EQ(core::json::from_string<Node>(kStatusJson), status());
  // The array form lists the values in field order, with no keys.
  EXPECT_EQ(core::json::from_string<Node>(R"([2,5,5,1,1,[],[3]])"), status());
  // Keys in any order are accepted, the unknown key "x" is skipped with its nested value, and the
  // repeated member 3 collapses.
  EXPECT_EQ(core::json::from_string<Node>(
                R"({"mdb":[3,3],"x":{"y":[1]},"l":1,"mi":1,"ai":5,"ci":5,"id":2,"m":[]})"),
            status());

  struct Case {
    const char* text;
    const char* error;
  };
  const Case refused[] = {
      {R"({"id":2,"ai":5,"mi":1,"m":[],"mdb":[3]})", "missing field `ci`"},
      {R"({"id":2,"ci":5,"ai":5,"mi":1,"l":1,"m":[]})", "missing field `mdb`"},
      // A set past its inline room, read before the field that fails: nothing of it may leak.
      {R"({"id":2,"ci":5,"ai":5,"mi":1,"l":1,"m":[1,2,3,4,5,6,7,8,9]})", "missing field `mdb`"},
      {R"({"id":2,"id":2,"ci":5,"ai":5,"mi":1,"l":1,"m":[],"mdb":[3]})", "duplicate field `id`"},
      {R"({"id":2,"ci":-5,"ai":5,"mi":1,"l":1,"m":[],"mdb":[3]})",
       "ci: invalid value: integer `-5`, expected u64"},
      {R"("node")", "invalid type: string \"node\", expected struct Node"},
      {R"([2,5,5,1,1,[],[3],7])", "invalid length 8, expected struct Node with 7 elements"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(read_error<Node>(c.text), c.error) << c.text;
}

TEST(Node, DebugForm) {
  EXPECT_EQ(fmt::format("{:?}", status()),
            "Node { id: NodeId(2), commit_index: LogIndex(5), applied_index: LogIndex(5), "
            "minimum_index: LogIndex(1), leader: NodeId(1), missing: NodeSet({}), "
            "missing_zeb: NodeSet({3}) }");
  // A status record has no text form.
  EXPECT_THROW((void)fmt::format(fmt::runtime("{}"), status()), fmt::format_error);
}

TEST(NodeAddress, TextAndDebugForms) {
  // The text form shows only the role and the id.
  EXPECT_EQ(fmt::format("{}", zeb3()), "zeb@3");
  NodeAddress xel = zeb3();
  xel.role = NodeRole::XEL;
  xel.id = NodeId{12};
  EXPECT_EQ(fmt::format("{}", xel), "xel@12");
  // Only api_port is cleared, so the debug form shows one port present and "api_port: none" for
  // the absent one.
  xel.api_port.reset();
  EXPECT_EQ(fmt::format("{:?}", xel),
            "NodeAddress { id: NodeId(12), ip: 10.0.0.3, role: XEL, db_port: 5432, "
            "api_port: none, info: " +
                fmt::format("{:?}", status()) + " }");
}

TEST(NodeAddress, JsonForm) {
  // Doubled braces are literal braces for fmt; the single {} takes kStatusJson as the info value.
  // Port keys use the hyphenated names.
  const std::string with_ports = fmt::format(
      R"({{"id":3,"ip":"10.0.0.3","role":"zeb","db-port":5432,"api-port":3000,"info":{}}})",
      kStatusJson);
  EXPECT_EQ(core::json::to_string(zeb3()), with_ports);
  EXPECT_EQ(core::json::from_string<NodeAddress>(with_ports), zeb3());

  NodeAddress bare = zeb3();
  bare.db_port.reset();
  bare.api_port.reset();
  const std::string without_ports = fmt::format(
      R"({{"id":3,"ip":"10.0.0.3","role":"zeb","db-port":null,"api-port":null,"info":{}}})",
      kStatusJson);
  EXPECT_EQ(core::json::to_string(bare), without_ports);
  EXPECT_EQ(core::json::from_string<NodeAddress>(without_ports), bare);
  // Port keys that are absent read as unset ports, the role is accepted in its map form, and the
  // key order does not matter.
  EXPECT_EQ(core::json::from_string<NodeAddress>(fmt::format(
                R"({{"info":{},"role":{{"zeb":null}},"ip":"10.0.0.3","id":3}})", kStatusJson)),
            bare);
  // In the array form the ports are bare numbers in field order.
  EXPECT_EQ(core::json::from_string<NodeAddress>(
                fmt::format(R"([3,"10.0.0.3","zeb",5432,3000,{}])", kStatusJson)),
            zeb3());

  NodeAddress v6 = bare;
  v6.ip = *core::IpAddress::parse("fd00::3");
  // Checks that an IPv6 address survives a round trip through JSON.
  EXPECT_EQ(core::json::from_string<NodeAddress>(core::json::to_string(v6)), v6);
}

TEST(NodeAddress, JsonReaderRefusals) {
  // Puts the extra fields between role and info, in an otherwise valid record.
  auto with = [](std::string_view fields) {
    return fmt::format(R"({{"id":3,"ip":"10.0.0.3","role":"zeb",{}"info":{}}})", fields,
                       kStatusJson);
  };
  struct Case {
    std::string text;
    const char* error;
  };
  // Unknown keys are refused, and that includes the field name db_port itself, since only db-port
  // is read. 70000 is above the u16 maximum of 65535. The error of a failing field is prefixed
  // with its key.
  const Case refused[] = {
      {with(R"("x":1,)"),
       "unknown field `x`, expected one of `id`, `ip`, `role`, `db-port`, `api-port`, `info`"},
      {with(R"("db_port":5432,)"),
       "unknown field `db_port`, expected one of `id`, `ip`, `role`, `db-port`, `api-port`, "
       "`info`"},
      {with(R"("db-port":70000,)"), "db-port: invalid value: integer `70000`, expected u16"},
      {with(R"("api-port":-1,)"), "api-port: invalid value: integer `-1`, expected u16"},
      {with(R"("db-port":1,"db-port":1,)"), "duplicate field `db-port`"},
      {R"({"id":3,"ip":"10.0.0.3","role":"zeb"})", "missing field `info`"},
      {fmt::format(R"({{"id":3,"ip":"10.0.0.3:80","role":"zeb","info":{}}})", kStatusJson),
       "ip: invalid IP address syntax"},
      {fmt::format(R"({{"id":3,"ip":"10.0.0.3","role":"db","info":{}}})", kStatusJson),
       "role: unknown variant `db`, expected `xel` or `zeb`"},
      {R"({"id":3,"ip":"10.0.0.3","role":"zeb","info":{"id":3}})", "info: missing field `ci`"},
      {R"(3)", "invalid type: integer `3`, expected struct NodeAddress"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(read_error<NodeAddress>(c.text), c.error) << c.text;
}

// The status record's codec is written out for speed; the field list, which a NodeAddress's
// binary form and every other form of Node follow, must keep its order.
TEST(Node, FieldListMatchesTheWrittenOutCodec) {
  // Every field holds a different value, so swapping any two fields changes the bytes.
  const Node distinct{.id = NodeId{1},
                      .commit_index = LogIndex{2},
                      .applied_index = LogIndex{3},
                      .minimum_index = LogIndex{4},
                      .leader = NodeId{5},
                      .missing = NodeSet{NodeId{6}},
                      .missing_zeb = NodeSet{NodeId{7}, NodeId{8}}};
  // Large enough: 40 bytes of numbers, plus 8+8 for missing, plus 8+16 for missing_zeb, gives 80.
  std::array<std::uint8_t, 128> buffer{};
  core::binary::Writer w(buffer);
  core::fields::encode(w, distinct);
  const auto size = w.finish();
  ASSERT_TRUE(size);
  const std::string by_fields(reinterpret_cast<const char*>(buffer.data()), *size);
  // The generic field-list encoding must equal the hand-written codec byte for byte.
  EXPECT_EQ(by_fields, encode_to_string(distinct));
  core::binary::Reader r(std::span<const std::uint8_t>(buffer.data(), *size));
  EXPECT_EQ(core::fields::decode_record<Node>(r), distinct);
}

TEST(NodeAddress, BinaryForm) {
  const std::string bytes = encode_to_string(zeb3());
  // The 8-byte id, a 4-byte IP variant and the 4 address bytes, the 4-byte role, then for each
  // port a 1-byte mark and 2 port bytes, then the status record.
  EXPECT_EQ(bytes, from_hex("0300000000000000 00000000 0a000003 01000000 01 3815 01 b80b") +
                       encode_to_string(status()));
  EXPECT_EQ(decode_from<NodeAddress>(bytes), zeb3());
  expect_every_prefix_refused<NodeAddress>(bytes);

  NodeAddress bare = zeb3();
  bare.ip = *core::IpAddress::parse("fd00::3");
  bare.db_port.reset();
  bare.api_port.reset();
  const std::string bare_bytes = encode_to_string(bare);
  // 8 (id) + 20 (IPv6 variant and 16 address bytes) + 4 (role) + two 1-byte absent marks + 64
  // (info) = 98.
  EXPECT_EQ(bare_bytes.size(), 8u + 20 + 4 + 1 + 1 + 64);
  EXPECT_EQ(decode_from<NodeAddress>(bare_bytes), bare);
  expect_every_prefix_refused<NodeAddress>(bare_bytes);
}

TEST(NodeAddress, BinaryReaderRefusesBadMarks) {
  const std::string good = encode_to_string(zeb3());
  struct Case {
    std::size_t offset;  // of the byte to change
    char byte;
    DecodeError::Kind kind;
  };
  // Offsets follow the layout above: id 0–7, IP variant 8, address 12–15, role 16, db-port mark 20
  // with its port at 21–22, api-port mark 23. The value 2 is a valid role index for neither and a
  // valid mark for neither.
  const Case cases[] = {
      {8, 2, DecodeError::Kind::BadVariant},    // IP variant
      {16, 2, DecodeError::Kind::BadVariant},   // role index
      {20, 2, DecodeError::Kind::BadPresence},  // db-port mark
      {23, 2, DecodeError::Kind::BadPresence},  // api-port mark
  };
  for (const auto& c : cases) {
    std::string bad = good;
    bad[c.offset] = c.byte;
    auto read = decode_from<NodeAddress>(bad);
    ASSERT_FALSE(read) << c.offset;
    EXPECT_EQ(read.error().kind(), c.kind) << c.offset;
  }
}

TEST(NodeAddress, ZebReadyAndDownNeedAZebMember) {
  NodeAddress zeb = zeb3();
  zeb.db_port.reset();
  zeb.api_port.reset();
  // Ports were cleared first, so this shows zeb_ready setting both of them.
  ASSERT_TRUE(zeb.zeb_ready(5433, 3001));
  EXPECT_EQ(zeb.db_port, 5433);
  EXPECT_EQ(zeb.api_port, 3001);
  ASSERT_TRUE(zeb.zeb_down());
  EXPECT_FALSE(zeb.db_port);
  EXPECT_FALSE(zeb.api_port);

  NodeAddress xel = zeb3();
  xel.role = NodeRole::XEL;
  const NodeAddress before = xel;
  // Both calls run on xel before the loop starts, so this checks that neither failing call changed
  // anything.
  for (auto result : {xel.zeb_ready(1, 2), xel.zeb_down()}) {
    ASSERT_FALSE(result);
    const NodeError& e = result.error();
    EXPECT_EQ(e.kind(), NodeError::Kind::ZebExpected);
    EXPECT_EQ(e.text(), "zeb node expected");
    EXPECT_EQ(e.description(), "NodeError :: ZebExpected");
    EXPECT_EQ(fmt::format("{:?}", e), "ZebExpected");
    EXPECT_EQ(core::chain_text(e), "zeb node expected");
    EXPECT_EQ(xel, before);
  }
}

}  // namespace
}  // namespace tarvo
