/*
 * Tests Config's defaults, debug form, JSON and tree reading and writing, the exact binary layout,
 * `tick_period`, and `check`. The helpers `u64` and `text` build the expected binary bytes by
 * hand, so the layout is pinned independently of the encoder. `changed()` gives a record with
 * every field away from its default, which the round-trip tests write and read back. Each `check`
 * case starts from the defaults and changes only the fields it names, so any refusal comes from
 * those fields.
 */
#include "tarvo/state/config.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tarvo::state::config {
namespace {

using core::Duration;
using core::binary::decode_from;
using core::binary::DecodeError;
using core::binary::encode_to_string;
using core::tree::Node;

// The exact JSON writer output for the defaults, with all eleven keys in field order.
// JsonRoundTrip also reads it back.
constexpr std::string_view kDefaultJson =
    R"({"node-timeout":"3s","pre-voting-timeout":"4s","leader-voting-timeout":"30s",)"
    R"("heartbeat-interval":"1s","replication-factor":0,"quorum-replication":false,)"
    R"("replication-retry-interval":"2s","autoremove-enabled":false,"autoremove-minimum":5,)"
    R"("remove-interval":"30s","set-leader-timeout":"30s"})";

// The keys in key order, as the unknown-field error lists them.
constexpr std::string_view kKeyList =
    "`node-timeout`, `pre-voting-timeout`, `leader-voting-timeout`, `heartbeat-interval`, "
    "`replication-factor`, `quorum-replication`, `replication-retry-interval`, "
    "`autoremove-enabled`, `autoremove-minimum`, `remove-interval`, `set-leader-timeout`";

// Little-endian: the lowest byte comes first, so 2 encodes as "\x02" followed by seven zero bytes,
// matching the 8-byte counts and length prefixes of the binary form.
std::string u64(std::uint64_t v) {
  std::string out(8, '\0');
  for (std::size_t i = 0; i < 8; ++i)
    out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

// A length-prefixed text: "3s" becomes eight prefix bytes plus two bytes of text, 10 bytes in all.
std::string text(std::string_view s) {
  return u64(s.size()) + std::string(s);
}

// Every field away from its default.
Config changed() {
  // The values probe edges: 1500ms formats differently in each form, Duration(0, 1) is one
  // nanosecond, autoremove_minimum takes the largest count, and remove_interval is zero. `check`
  // is never run on this record.
  return Config{
      .node_timeout = Duration::millis(1500),
      .pre_voting_timeout = Duration::seconds(90),
      .leader_voting_timeout = Duration(0, 1),
      .heartbeat_interval = Duration::millis(250),
      .replication_factor = 3,
      .quorum_replication = true,
      .replication_retry_interval = Duration::seconds(3600),
      .autoremove_enabled = true,
      .autoremove_minimum = UINT64_MAX,
      .remove_interval = Duration(),
      .set_leader_timeout = Duration::seconds(2 * 86400),
  };
}

TEST(Config, Defaults) {
  constexpr Config d = Config::defaults();
  // A static_assert, so `defaults()` must be usable at compile time and must equal a
  // value-initialised Config.
  static_assert(d == Config{});
  EXPECT_EQ(d.node_timeout, default_node_timeout());
  EXPECT_EQ(default_node_timeout(), Duration::seconds(3));
  EXPECT_EQ(default_pre_voting_timeout(), Duration::seconds(4));
  EXPECT_EQ(default_replication_retry_interval(), Duration::seconds(2));
  EXPECT_EQ(core::json::to_string(d), kDefaultJson);
}

// The debug form uses the snake_case field names and compact duration texts.
TEST(Config, DebugForm) {
  EXPECT_EQ(fmt::format("{:?}", Config{}),
            "Config { node_timeout: 3s, pre_voting_timeout: 4s, leader_voting_timeout: 30s, "
            "heartbeat_interval: 1s, replication_factor: 0, quorum_replication: false, "
            "replication_retry_interval: 2s, autoremove_enabled: false, autoremove_minimum: 5, "
            "remove_interval: 30s, set_leader_timeout: 30s }");
  const std::string_view start = "Config { node_timeout: 1.5s, pre_voting_timeout: 90s, ";
  // Only the prefix is compared, enough to see 1500ms shown as 1.5s.
  EXPECT_EQ(fmt::format("{:?}", changed()).substr(0, start.size()), start);
}

TEST(Config, JsonRoundTrip) {
  const std::string json = core::json::to_string(changed());
  // The JSON writer spells 1500ms as "1s 500ms", not "1.5s", which the reader refuses (see
  // ReaderRefusals), so the round trip must use this spelling.
  const std::string_view start = R"({"node-timeout":"1s 500ms","pre-voting-timeout":"1m 30s",)";
  EXPECT_EQ(json.substr(0, start.size()), start);
  EXPECT_EQ(core::json::from_string<Config>(json), changed());
  EXPECT_EQ(core::json::from_string<Config>(kDefaultJson), Config{});
}

TEST(Config, ReaderFillsAbsentKeysWithDefaults) {
  EXPECT_EQ(core::json::from_string<Config>("{}"), Config{});

  Config quorum;
  quorum.quorum_replication = true;
  EXPECT_EQ(core::json::from_string<Config>(R"({"quorum-replication":true})"), quorum);

  // A space between number and unit, and an equivalent count of milliseconds, both read as five
  // seconds.
  for (auto five : {R"("5 s")", R"("5s")", R"("5000ms")"}) {
    auto read = core::json::from_string<Config>(fmt::format(R"({{"node-timeout":{}}})", five));
    ASSERT_TRUE(read) << five;
    EXPECT_EQ(read->node_timeout, Duration::seconds(5)) << five;
  }

  // The sequence form: values in key order, absent trailing values take their defaults.
  Config leading;
  leading.node_timeout = Duration::seconds(1);
  leading.pre_voting_timeout = Duration::seconds(2);
  // Two values fill the first two keys in order; the nine absent trailing ones keep their
  // defaults, and an empty sequence gives the defaults.
  EXPECT_EQ(core::json::from_string<Config>(R"(["1s","2s"])"), leading);
  EXPECT_EQ(core::json::from_string<Config>("[]"), Config{});
}

TEST(Config, ReaderRefusals) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Each case holds the input and the full expected error text. Errors about a value carry the key
  // as a path prefix, while key-level errors (duplicate, unknown, a snake_case spelling) and
  // record-level errors (a scalar, a sequence of 12 values) have none.
  const Case refused[] = {
      {R"({"node-timeout":"1s","node-timeout":"2s"})", "duplicate field `node-timeout`"},
      {R"({"node_timeout":"1s"})",
       fmt::format("unknown field `node_timeout`, expected one of {}", kKeyList)},
      {R"({"timeout":"1s"})", fmt::format("unknown field `timeout`, expected one of {}", kKeyList)},
      {R"({"node-timeout":"5"})",
       R"(node-timeout: invalid value: string "5", expected a duration)"},
      {R"({"node-timeout":"1.5s"})",
       R"(node-timeout: invalid value: string "1.5s", expected a duration)"},
      {R"({"heartbeat-interval":5})",
       "heartbeat-interval: invalid type: integer `5`, expected a duration"},
      {R"({"remove-interval":null})", "remove-interval: invalid type: null, expected a duration"},
      {R"({"replication-factor":"2"})",
       R"(replication-factor: invalid type: string "2", expected u64)"},
      {R"({"replication-factor":-1})",
       "replication-factor: invalid value: integer `-1`, expected u64"},
      {R"({"quorum-replication":1})",
       "quorum-replication: invalid type: integer `1`, expected a boolean"},
      {R"("3s")", R"(invalid type: string "3s", expected struct Config)"},
      {R"(["3s","4s","30s","1s",0,false,"2s",false,5,"30s","30s","1s"])",
       "invalid length 12, expected struct Config with 11 elements"},
  };
  for (const auto& c : refused) {
    auto read = core::json::from_string<Config>(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().text(), c.error) << c.text;
  }
}

// The configuration file and the environment give untyped text, which reads as the value it
// spells.
TEST(Config, ReaderTakesPlainText) {
  // Plain scalars are untyped, so the reader takes "500ms" as a duration, "2" as an integer and
  // "true" as a boolean.
  auto plain = [](const char* s) { return Node::scalar(s, Node::Style::Plain); };
  Node section = Node::mapping({
      {"heartbeat-interval", plain("500ms")},
      {"replication-factor", plain("2")},
      {"autoremove-enabled", plain("true")},
  });
  auto read = core::tree::read<Config>(section);
  ASSERT_TRUE(read) << read.error().text();
  Config expected;
  expected.heartbeat_interval = Duration::millis(500);
  expected.replication_factor = 2;
  expected.autoremove_enabled = true;
  EXPECT_EQ(*read, expected);

  // A bare 5 reads as an integer, so the error says `integer` where the JSON string "5" says
  // `string`.
  auto bad = core::tree::read<Config>(Node::mapping({{"node-timeout", plain("5")}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "node-timeout: invalid value: integer `5`, expected a duration");
}

TEST(Config, BinaryFormOfTheDefaults) {
  const std::string bytes = encode_to_string(Config{});
  // Layout in key order: four duration texts, 8-byte replication-factor, one quorum byte, the
  // retry text, one autoremove byte, 8-byte autoremove-minimum, then two more texts. Each false
  // boolean is a single zero byte.
  const std::string expected = text("3s") + text("4s") + text("30s") + text("1s") + u64(0) +
                               std::string(1, '\0') + text("2s") + std::string(1, '\0') + u64(5) +
                               text("30s") + text("30s");
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(bytes.substr(0, 10), std::string("\x02\0\0\0\0\0\0\0"
                                             "3s",
                                             10));
  EXPECT_EQ(bytes.substr(bytes.size() - 11), std::string("\x03\0\0\0\0\0\0\0"
                                                         "30s",
                                                         11));
  // After the four leading durations: eight zero bytes of replication-factor, one of quorum.
  const std::size_t after_durations = 4 * 8 + 2 + 2 + 3 + 2;
  EXPECT_EQ(bytes.substr(after_durations, 9), std::string(9, '\0'));
  EXPECT_EQ(decode_from<Config>(bytes), Config{});
}

TEST(Config, BinaryRoundTripAndTruncation) {
  const std::string bytes = encode_to_string(changed());
  EXPECT_EQ(decode_from<Config>(bytes), changed());
  // Every proper prefix, the empty one included, must fail with UnexpectedEnd: the binary form has
  // no optional trailing values, unlike the sequence form.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    auto cut = decode_from<Config>(bytes.substr(0, n));
    ASSERT_FALSE(cut) << "cut to " << n;
    EXPECT_EQ(cut.error().kind(), DecodeError::Kind::UnexpectedEnd) << "cut to " << n;
  }
}

TEST(Config, BinaryReaderRefusesBadValues) {
  const std::string defaults = encode_to_string(Config{});
  // 41 + 8 = 49 is the quorum byte. Then 49 + 1 + 8 + 2 = 60 skips that byte and the retry text
  // "2s" (prefix plus two bytes) to reach the autoremove byte.
  const std::size_t quorum = 4 * 8 + 2 + 2 + 3 + 2 + 8;
  const std::size_t autoremove = quorum + 1 + 8 + 2;
  struct Case {
    const char* what;
    std::string bytes;
    DecodeError::Kind kind;
  };
  // A byte of 2 must be refused as a boolean. The duration cases replace text("3s"), the first 10
  // bytes. A length prefix of UINT64_MAX must end as UnexpectedEnd.
  const Case cases[] = {
      {"quorum byte 2", defaults.substr(0, quorum) + '\x02' + defaults.substr(quorum + 1),
       DecodeError::Kind::BadBool},
      {"autoremove byte 2",
       defaults.substr(0, autoremove) + '\x02' + defaults.substr(autoremove + 1),
       DecodeError::Kind::BadBool},
      {"non-UTF-8 duration", text("3\xffs") + defaults.substr(10), DecodeError::Kind::BadUtf8},
      {"not a duration", text("3") + defaults.substr(10), DecodeError::Kind::BadValue},
      {"empty duration", text("") + defaults.substr(10), DecodeError::Kind::BadValue},
      {"length beyond the input", u64(UINT64_MAX) + "3s", DecodeError::Kind::UnexpectedEnd},
  };
  for (const auto& c : cases) {
    auto read = decode_from<Config>(c.bytes);
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error().kind(), c.kind) << c.what << ": " << read.error().text();
  }
}

TEST(Config, TickPeriodIsHalfTheHeartbeatInWholeMilliseconds) {
  struct Case {
    Duration heartbeat;
    std::optional<Duration> period;
  };
  // Sub-millisecond nanoseconds are dropped before halving: Duration(1, 999'999'999) is 1999ms,
  // giving 999ms, and 1.999999ms is 1ms, giving 0 and no period. UINT64_MAX / 500 seconds times
  // 500 still fits in 64 bits, while one second more does not.
  const Case cases[] = {
      {Duration::seconds(1), Duration::millis(500)},
      {Duration::millis(1999), Duration::millis(999)},
      {Duration(1, 999'999'999), Duration::millis(999)},
      {Duration::millis(3), Duration::millis(1)},
      {Duration::millis(2), Duration::millis(1)},
      {Duration(0, 1'999'999), std::nullopt},
      {Duration::millis(1), std::nullopt},
      {Duration(), std::nullopt},
      {Duration(UINT64_MAX / 500, 0), Duration::millis(UINT64_MAX / 500 * 500)},
      {Duration(UINT64_MAX / 500 + 1, 0), std::nullopt},
      {Duration(UINT64_MAX, 999'999'999), std::nullopt},
  };
  for (const auto& c : cases) {
    Config config;
    config.heartbeat_interval = c.heartbeat;
    EXPECT_EQ(config.tick_period(), c.period) << fmt::format("{:?}", c.heartbeat);
  }
}

// The settings with which no leader can be elected or kept are refused, each naming its key;
// every other value, however unusual, is kept.
TEST(Config, CheckRefusesOnlyWhatNoLeaderSurvives) {
  const auto ms = [](std::uint64_t v) { return Duration::millis(v); };
  const auto ns = [](std::uint64_t v) { return Duration::nanos(v); };
  // The longest heartbeat interval whose tick period the tick timer can hold.
  const Duration longest(9'223'372'036, 855'999'999);
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    const char* refused;  // the key, or nothing for an accepted record
  };
  const Case cases[] = {
      {"defaults", [](Config&) {}, nullptr},
      {"heartbeat 0s", [](Config& c) { c.heartbeat_interval = Duration(); }, "heartbeat-interval"},
      {"heartbeat 1.999ms", [&](Config& c) { c.heartbeat_interval = ns(1'999'999); },
       "heartbeat-interval"},
      {"heartbeat 2ms, tick 1ms",
       [&](Config& c) {
         // A tick of 1ms gives a silence of 2ms, so a 3ms node timeout is above it.
         c.heartbeat_interval = ms(2);
         c.node_timeout = ms(3);
       },
       nullptr},
      {"heartbeat at the timer's range",
       [&](Config& c) {
         c.heartbeat_interval = longest;
         // The node timeout is set far above any silence, so only the heartbeat's own bound can
         // refuse.
         c.node_timeout = Duration(UINT64_MAX, 0);
       },
       nullptr},
      {"heartbeat beyond the timer's range",
       [&](Config& c) {
         c.heartbeat_interval = Duration(longest.secs(), longest.subsec_nanos() + 1);
         c.node_timeout = Duration(UINT64_MAX, 0);
       },
       "heartbeat-interval"},
      {"heartbeat the largest duration",
       [](Config& c) { c.heartbeat_interval = Duration(UINT64_MAX, 999'999'999); },
       "heartbeat-interval"},
      // An even number of milliseconds is two ticks: the silence is the heartbeat interval.
      {"node timeout 0s", [](Config& c) { c.node_timeout = Duration(); }, "node-timeout"},
      {"node timeout = heartbeat 1s", [&](Config& c) { c.node_timeout = ms(1000); },
       "node-timeout"},
      {"node timeout 1ns above heartbeat 1s",
       [&](Config& c) { c.node_timeout = ns(1'000'000'001); }, nullptr},
      // 1001 ms passes only on the third tick of 500 ms.
      {"node timeout 1.5s, heartbeat 1001ms",
       [&](Config& c) {
         // The tick is 500ms and the silence is ceil(1001 / 500) × 500 = 1500ms; the bound is
         // strict, so 1500ms is refused and 1501ms is accepted.
         c.heartbeat_interval = ms(1001);
         c.node_timeout = ms(1500);
       },
       "node-timeout"},
      {"node timeout 1.501s, heartbeat 1001ms",
       [&](Config& c) {
         c.heartbeat_interval = ms(1001);
         c.node_timeout = ms(1501);
       },
       nullptr},
      {"node timeout 3ms, heartbeat 2.5ms (tick 1ms)",
       [&](Config& c) {
         // 2.5ms is 2 whole milliseconds, so the tick is 1ms and the silence is ceil(2.5) × 1ms =
         // 3ms, which a 3ms timeout does not exceed.
         c.heartbeat_interval = ns(2'500'000);
         c.node_timeout = ms(3);
       },
       "node-timeout"},
      {"pre-voting timeout 0s", [](Config& c) { c.pre_voting_timeout = Duration(); }, nullptr},
      {"leader voting timeout 0s", [](Config& c) { c.leader_voting_timeout = Duration(); },
       "leader-voting-timeout"},
      {"leader voting timeout 1ns", [&](Config& c) { c.leader_voting_timeout = ns(1); }, nullptr},
      {"replication retry 0s", [](Config& c) { c.replication_retry_interval = Duration(); },
       "replication-retry-interval"},
      {"replication retry 1ns", [&](Config& c) { c.replication_retry_interval = ns(1); }, nullptr},
      {"timeouts shorter than the heartbeat",
       [&](Config& c) {
         // These timeouts have no lower bound tied to the heartbeat; only node-timeout is compared
         // with the heartbeat silence.
         c.pre_voting_timeout = ms(1);
         c.leader_voting_timeout = ms(1);
         c.replication_retry_interval = ms(1);
       },
       nullptr},
      {"zero intervals of the cluster task and counts",
       [](Config& c) {
         // `check` bounds none of these fields, so zeros and the extreme counts pass.
         c.remove_interval = Duration();
         c.set_leader_timeout = Duration();
         c.autoremove_enabled = true;
         c.autoremove_minimum = 0;
         c.replication_factor = UINT64_MAX;
       },
       nullptr},
      {"the longest durations",
       [](Config& c) {
         const Duration longest_duration(UINT64_MAX, 999'999'999);
         c.node_timeout = c.pre_voting_timeout = c.leader_voting_timeout = longest_duration;
         c.replication_retry_interval = c.remove_interval = c.set_leader_timeout = longest_duration;
       },
       nullptr},
  };
  for (const auto& c : cases) {
    Config config;
    c.change(config);
    const auto checked = check(config);
    if (c.refused == nullptr) {
      EXPECT_TRUE(checked.has_value()) << c.name << ": " << checked.error().text();
    } else {
      ASSERT_FALSE(checked.has_value()) << c.name;
      // The error's path is the bare key that `check` attached with `within`.
      EXPECT_EQ(checked.error().path(), c.refused) << c.name;
    }
  }
}

TEST(Config, CheckNamesTheKeyTheValueAndTheBound) {
  const auto text = [](auto change) {
    Config config;
    change(config);
    return check(config).error().text();
  };
  EXPECT_EQ(text([](Config& c) { c.heartbeat_interval = Duration::millis(1); }),
            "heartbeat-interval: invalid value: duration `1ms`, expected at least 2ms, as the "
            "clock tick is half of it in whole milliseconds");
  // UINT64_MAX seconds overflows the tick period but is not under 2ms, so the refusal states the
  // upper bound.
  EXPECT_EQ(text([](Config& c) { c.heartbeat_interval = Duration::seconds(UINT64_MAX); }),
            fmt::format("heartbeat-interval: invalid value: duration `{}`, expected at most {}, "
                        "as the clock tick, half of it, must fit the tick timer",
                        core::format_duration(Duration::seconds(UINT64_MAX)),
                        core::format_duration(Duration(9'223'372'036, 855'999'999))));
  // The tick is 999ms, and 1999ms passes only on the third tick, so the silence is 2997ms and
  // 2500ms is refused.
  EXPECT_EQ(text([](Config& c) {
              c.heartbeat_interval = Duration::millis(1999);
              c.node_timeout = Duration::millis(2500);
            }),
            "node-timeout: invalid value: duration `2s 500ms`, expected more than 2s 997ms, the "
            "longest silence between two heartbeats of a node at heartbeat-interval 1s 999ms");
  EXPECT_EQ(text([](Config& c) { c.leader_voting_timeout = Duration(); }),
            "leader-voting-timeout: invalid value: duration `0s`, expected more than 0s, as a "
            "leader vote would end in the step that opens it, before the other voters' ballots "
            "can arrive");
  EXPECT_EQ(text([](Config& c) { c.replication_retry_interval = Duration(); }),
            "replication-retry-interval: invalid value: duration `0s`, expected more than 0s, as "
            "every step would send again each entry that a member lacks, and the sender's own "
            "copy of the resend makes the next step");
}

}  // namespace
// A running node keeps the clock tick of the settings it started with: new settings take effect
// at that tick, and their heartbeat comes no more often than it.
TEST(Config, ARunningNodesTickBoundsTheNodeTimeout) {
  Config config;
  config.heartbeat_interval = Duration::millis(10);
  config.node_timeout = Duration::millis(20);
  // The own tick is 5ms, so the silence is 10ms and 20ms is above it.
  EXPECT_TRUE(check(config).has_value());  // a node started with these ticks every 5ms
  // On a running tick of 500ms, 10ms first passes at the first tick, so the silence is 500ms. That
  // exceeds the own silence, so the message names the running tick.
  const auto refused = check(config, Duration::millis(500));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "node-timeout: invalid value: duration `20ms`, expected more than 500ms, the longest "
            "silence between two heartbeats of a node at heartbeat-interval 10ms on the clock "
            "tick of 500ms that this node runs on");
  config.node_timeout = Duration::millis(501);
  EXPECT_TRUE(check(config, Duration::millis(500)).has_value());
  // A running tick finer than the settings' own bounds nothing more.
  config.heartbeat_interval = Duration::seconds(1);
  config.node_timeout = Duration::millis(1001);
  // Both ticks make the silence 1000ms: ceil(1000 / 5) × 5 and ceil(1000 / 500) × 500. So 1001ms
  // passes, and the finer running tick adds no bound.
  EXPECT_TRUE(check(config, Duration::millis(5)).has_value());
}

}  // namespace tarvo::state::config
