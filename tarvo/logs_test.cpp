/*
 * Tests every ClusterLog form against fixed expectations: text, debug and JSON strings, exact
 * binary bytes and sizes, the JSON reader's alternate forms and error messages, and the binary
 * reader's refusals and truncation handling. examples() is the shared table that the form tests
 * loop over: one payload per variant, with AddNode twice for an IPv4 and an IPv6 address.
 * UpdateConfiguration's expectations are built from the state config's own encoders, so they
 * follow any change there.
 */
#include "tarvo/logs.hpp"

#include <gtest/gtest.h>

namespace tarvo::logs {
namespace {

using core::binary::decode_from;
using core::binary::DecodeError;
using core::binary::encode_to_string;

// Bytes from hex digits; blanks are ignored.
std::string from_hex(std::string_view hex) {
  std::string out;
  // Each pair of hex digits becomes one byte: the body reads two characters and ++i skips the
  // second, while blanks between groups are skipped one at a time.
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (hex[i] == ' ')
      continue;
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    ++i;
  }
  return out;
}

core::IpAddress ip(std::string_view text) {
  // Unchecked parse; every literal passed here must be a valid address.
  return *core::IpAddress::parse(text);
}

state::config::Config fast_heartbeat() {
  state::config::Config config;
  config.heartbeat_interval = core::Duration::millis(200);
  return config;
}

// One payload of every variant, with its forms.
struct Example {
  ClusterLog log;
  std::string text;
  std::string json;
  std::size_t binary_size;
};

// Each binary_size is the length of the whole encoding, variant index included, as BinaryForms
// checks.
std::vector<Example> examples() {
  // Measured from the encoder itself, so the UpdateConfiguration size below is 4 for the variant
  // index plus whatever the settings take.
  const std::size_t config_size = encode_to_string(fast_heartbeat()).size();
  return {
      {ClusterLog::AddNode{NodeId{3}, NodeRole::ZEB, ip("10.0.0.3")}, "add-zeb@3 10.0.0.3",
       R"({"AL":[3,"zeb","10.0.0.3"]})", 24},
      {ClusterLog::AddNode{NodeId{4}, NodeRole::XEL, ip("fd00::4")}, "add-xel@4 fd00::4",
       R"({"AL":[4,"xel","fd00::4"]})", 36},
      {ClusterLog::ZebReady{NodeId{3}, 5432, 3000}, "zeb-ready@3",
       R"({"AN":{"id":3,"db":5432,"api":3000}})", 16},
      {ClusterLog::ZebDown{NodeId{3}}, "zeb-down@3", R"({"ZebDown":3})", 12},
      {ClusterLog::RemoveNode{NodeId{5}}, "remove-node@5", R"({"RN":5})", 12},
      {ClusterLog::UpdateConfiguration{fast_heartbeat()}, "update-configuration",
       R"({"UC":)" + core::json::to_string(fast_heartbeat()) + "}", 4 + config_size},
      {ClusterLog::SetLeader{NodeId{2}, Term{7}}, "set-leader", R"({"CL":[2,7]})", 16},
      {ClusterLog::LeaderReady{NodeId{1}}, "leader-ready", R"({"LR":1})", 12},
  };
}

TEST(ClusterLog, VariantOrderIsTheWireOrder) {
  // AddNode appears twice in examples(), so the expected indexes start 0, 0 and then rise by one
  // per variant.
  const std::size_t expected[] = {0, 0, 1, 2, 3, 4, 5, 6};
  auto all = examples();
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].log.index(), expected[i]) << all[i].text;
    // Reads only the first encoded byte, which the test requires to equal the variant index.
    EXPECT_EQ(static_cast<std::uint8_t>(encode_to_string(all[i].log)[0]), expected[i]);
  }
}

// The wire form: the variant index, then each field in declaration order.
TEST(ClusterLog, BinaryFieldOrder) {
  struct Case {
    ClusterLog log;
    std::string hex;
  };
  // The blanks only separate groups for reading; from_hex drops them.
  const Case cases[] = {
      {ClusterLog::AddNode{NodeId{3}, NodeRole::ZEB, ip("10.0.0.3")},
       "00000000 0300000000000000 01000000 00000000 0a000003"},
      {ClusterLog::ZebReady{NodeId{3}, 5432, 3000}, "01000000 0300000000000000 3815 b80b"},
      {ClusterLog::ZebDown{NodeId{3}}, "02000000 0300000000000000"},
      {ClusterLog::RemoveNode{NodeId{5}}, "03000000 0500000000000000"},
      {ClusterLog::SetLeader{NodeId{2}, Term{7}}, "05000000 0200000000000000 07000000"},
      {ClusterLog::LeaderReady{NodeId{1}}, "06000000 0100000000000000"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(encode_to_string(c.log), from_hex(c.hex)) << c.hex;
  // UpdateConfiguration is checked apart from the table because its tail is the settings' own
  // encoding.
  EXPECT_EQ(encode_to_string(ClusterLog(ClusterLog::UpdateConfiguration{fast_heartbeat()})),
            from_hex("04000000") + encode_to_string(fast_heartbeat()));
}

TEST(ClusterLog, TextForms) {
  for (const auto& e : examples())
    EXPECT_EQ(fmt::format("{}", e.log), e.text);
}

TEST(ClusterLog, DebugForms) {
  struct Case {
    ClusterLog log;
    const char* debug;
  };
  const Case cases[] = {
      {ClusterLog::AddNode{NodeId{3}, NodeRole::ZEB, ip("10.0.0.3")},
       "AddNode(NodeId(3), ZEB, 10.0.0.3)"},
      {ClusterLog::ZebReady{NodeId{3}, 5432, 3000},
       "ZebReady { id: NodeId(3), db_port: 5432, api_port: 3000 }"},
      {ClusterLog::ZebDown{NodeId{3}}, "ZebDown(NodeId(3))"},
      {ClusterLog::RemoveNode{NodeId{5}}, "RemoveNode(NodeId(5))"},
      {ClusterLog::SetLeader{NodeId{2}, Term{7}}, "SetLeader(NodeId(2), Term(7))"},
      {ClusterLog::LeaderReady{NodeId{1}}, "LeaderReady(NodeId(1))"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fmt::format("{:?}", c.log), c.debug);
  // UpdateConfiguration's debug form wraps the config's own {:?} text in the tuple form.
  EXPECT_EQ(fmt::format("{:?}", ClusterLog(ClusterLog::UpdateConfiguration{})),
            fmt::format("UpdateConfiguration({:?})", state::config::Config{}));
}

TEST(ClusterLog, JsonForms) {
  for (const auto& e : examples()) {
    // Round trip: the written JSON must read back to an equal payload.
    EXPECT_EQ(core::json::to_string(e.log), e.json);
    auto read = core::json::from_string<ClusterLog>(e.json);
    // ASSERT stops at the first unreadable example, so *read below is never taken on an error.
    ASSERT_TRUE(read) << e.json << ": " << read.error().text();
    EXPECT_EQ(*read, e.log) << e.json;
  }
}

TEST(ClusterLog, JsonReaderAcceptsTheOtherForms) {
  struct Case {
    const char* text;
    ClusterLog log;
  };
  // Covers an extra key skipped inside AN, any key order, AN as a positional array, the role as a
  // one-key map, an empty UC object giving default settings, and a duration string.
  const Case cases[] = {
      {R"({"AN":{"id":3,"db":5432,"api":3000,"x":1}})",
       ClusterLog::ZebReady{NodeId{3}, 5432, 3000}},
      {R"({"AN":{"api":3000,"db":5432,"id":3}})", ClusterLog::ZebReady{NodeId{3}, 5432, 3000}},
      {R"({"AN":[3,5432,3000]})", ClusterLog::ZebReady{NodeId{3}, 5432, 3000}},
      {R"({"AL":[3,{"zeb":null},"::1"]})",
       ClusterLog::AddNode{NodeId{3}, NodeRole::ZEB, ip("::1")}},
      {R"({"UC":{}})", ClusterLog::UpdateConfiguration{}},
      {R"({"UC":{"heartbeat-interval":"200ms"}})",
       ClusterLog::UpdateConfiguration{fast_heartbeat()}},
  };
  for (const auto& c : cases) {
    auto read = core::json::from_string<ClusterLog>(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().text();
    EXPECT_EQ(*read, c.log) << c.text;
  }
}

TEST(ClusterLog, JsonReaderRefusals) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Error paths add a dot and a field position or name after the variant key, e.g. "AL.2" for the
  // address and "AN.db"; integer fields are range-checked as u16, u32 or u64.
  const Case refused[] = {
      {R"("RN")", R"(invalid type: string "RN", expected enum ClusterLog)"},
      {R"({})", "invalid length 0, expected a map with one variant identifier"},
      {R"({"RN":5,"LR":5})", "invalid length 2, expected a map with one variant identifier"},
      {R"({"XX":5})",
       "unknown variant `XX`, expected variant identifier, one of `AL`, `AN`, `ZebDown`, `RN`, "
       "`UC`, `CL`, `LR`"},
      {R"({"rn":5})",
       "unknown variant `rn`, expected variant identifier, one of `AL`, `AN`, `ZebDown`, `RN`, "
       "`UC`, `CL`, `LR`"},
      {R"({"AL":[3,"zeb"]})", "AL: invalid length 2, expected tuple variant ClusterLog::AddNode"},
      {R"({"AL":[3,"zeb","10.0.0.3",1]})",
       "AL: invalid length 4, expected tuple variant ClusterLog::AddNode"},
      {R"({"AL":{"id":3}})", "AL: invalid type: map, expected tuple variant ClusterLog::AddNode"},
      {R"({"AL":[3,"ZEB","10.0.0.3"]})", "AL.1: unknown variant `ZEB`, expected `xel` or `zeb`"},
      {R"({"AL":[3,"zeb","10.0.0.300"]})", "AL.2: invalid IP address syntax"},
      {R"({"AN":{"id":3,"db":5432}})", "AN: missing field `api`"},
      {R"({"AN":{"id":3,"db":5432,"api":3000,"db":1}})", "AN: duplicate field `db`"},
      {R"({"AN":{"id":3,"db":70000,"api":3000}})",
       "AN.db: invalid value: integer `70000`, expected u16"},
      {R"({"AN":5})",
       "AN: invalid type: integer `5`, expected struct variant ClusterLog::ZebReady"},
      {R"({"CL":[2,7,1]})", "CL: invalid length 3, expected tuple variant ClusterLog::SetLeader"},
      {R"({"CL":[2]})", "CL: invalid length 1, expected tuple variant ClusterLog::SetLeader"},
      {R"({"CL":[2,4294967296]})", "CL.1: invalid value: integer `4294967296`, expected u32"},
      {R"({"RN":-5})", "RN: invalid value: integer `-5`, expected u64"},
      {R"({"LR":"1"})", R"(LR: invalid type: string "1", expected u64)"},
      {R"({"ZebDown":null})", "ZebDown: invalid type: null, expected u64"},
      {R"({"UC":{"x":1}})",
       "UC: unknown field `x`, expected one of `node-timeout`, "
       "`pre-voting-timeout`, `leader-voting-timeout`, `heartbeat-interval`, "
       "`replication-factor`, `quorum-replication`, "
       "`replication-retry-interval`, `autoremove-enabled`, "
       "`autoremove-minimum`, `remove-interval`, `set-leader-timeout`"},
  };
  for (const auto& c : refused) {
    auto read = core::json::from_string<ClusterLog>(c.text);
    ASSERT_FALSE(read) << c.text;
    // Compares the whole error text, so any wording change in the readers must be mirrored here.
    EXPECT_EQ(read.error().text(), c.error) << c.text;
  }
}

TEST(ClusterLog, BinaryForms) {
  EXPECT_EQ(encode_to_string(ClusterLog(ClusterLog::RemoveNode{NodeId{5}})),
            from_hex("03000000 0500000000000000"));
  EXPECT_EQ(
      encode_to_string(ClusterLog(ClusterLog::AddNode{NodeId{3}, NodeRole::ZEB, ip("10.0.0.3")})),
      from_hex("00000000 0300000000000000 01000000 00000000 0a000003"));
  EXPECT_EQ(encode_to_string(ClusterLog(ClusterLog::ZebReady{NodeId{3}, 5432, 3000})),
            from_hex("01000000 0300000000000000 3815 b80b"));
  EXPECT_EQ(encode_to_string(ClusterLog(ClusterLog::SetLeader{NodeId{2}, Term{7}})),
            from_hex("05000000 0200000000000000 07000000"));
  EXPECT_EQ(encode_to_string(ClusterLog(ClusterLog::UpdateConfiguration{fast_heartbeat()})),
            from_hex("04000000") + encode_to_string(fast_heartbeat()));

  // For each example: the exact size, a round trip, a trailing byte left unread without error, and
  // every shorter prefix, from empty up to one byte short, failing with UnexpectedEnd.
  for (const auto& e : examples()) {
    const std::string bytes = encode_to_string(e.log);
    EXPECT_EQ(bytes.size(), e.binary_size) << e.text;
    EXPECT_EQ(decode_from<ClusterLog>(bytes), e.log) << e.text;
    EXPECT_EQ(decode_from<ClusterLog>(bytes + "\x01"), e.log) << e.text;
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      auto cut = decode_from<ClusterLog>(bytes.substr(0, n));
      ASSERT_FALSE(cut) << e.text << " cut to " << n;
      EXPECT_EQ(cut.error().kind(), DecodeError::Kind::UnexpectedEnd) << e.text << " cut to " << n;
    }
  }
}

TEST(ClusterLog, BinaryReaderRefusals) {
  struct Case {
    const char* what;
    std::string bytes;
    DecodeError::Kind kind;
  };
  // Each case breaks one level: the variant index itself, the AddNode role, the address's own
  // variant tag, or the settings payload.
  const Case cases[] = {
      {"variant 7", from_hex("07000000 0500000000000000"), DecodeError::Kind::BadVariant},
      {"variant 2^32-1", from_hex("ffffffff 0500000000000000"), DecodeError::Kind::BadVariant},
      {"role 2", from_hex("00000000 0300000000000000 02000000 00000000 0a000003"),
       DecodeError::Kind::BadVariant},
      {"IP variant 2", from_hex("00000000 0300000000000000 01000000 02000000 0a000003"),
       DecodeError::Kind::BadVariant},
      {"bad settings",
       from_hex("04000000 0100000000000000") + "x" +
           encode_to_string(state::config::Config{}).substr(10),
       DecodeError::Kind::BadValue},
  };
  for (const auto& c : cases) {
    auto read = decode_from<ClusterLog>(c.bytes);
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error().kind(), c.kind) << c.what;
  }
}

TEST(ClusterLog, WriterFailsWhenTheEncodingDoesNotFit) {
  // Eleven bytes is one short of the 12 that RemoveNode takes in examples(), so finish reports
  // failure; the 12-byte buffer fits exactly, and finish returns the size written.
  std::array<std::uint8_t, 11> small;
  core::binary::Writer w(small);
  w.put(ClusterLog(ClusterLog::RemoveNode{NodeId{5}}));
  EXPECT_FALSE(w.finish());

  std::array<std::uint8_t, 12> exact;
  core::binary::Writer fits(exact);
  fits.put(ClusterLog(ClusterLog::RemoveNode{NodeId{5}}));
  EXPECT_EQ(fits.finish(), 12u);
}

}  // namespace
}  // namespace tarvo::logs
