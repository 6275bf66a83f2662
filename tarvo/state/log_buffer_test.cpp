/*
 * Tests the JSON and debug forms of Log, LogBuffer's index bookkeeping, lookups, overwrite,
 * compaction and resend timing, and the texts of LogError. Buffers are built with `held`, which
 * gives term-1 entries. Sent messages are captured in a vector used as the RpcSink, and `indexes`
 * reduces them to the entry indexes they carry, in send order.
 */
#include "tarvo/state/log_buffer.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "core/log.hpp"
#include "tarvo/state/testing/fixture.hpp"

namespace tarvo::state::log_buffer {
namespace {

// An entry with index 4 and terms 1, used for the serialization checks.
Log leader_ready() {
  return Log{.index = LogIndex{4},
             .term = Term{1},
             .prev_log_term = Term{1},
             .payload = logs::ClusterLog::LeaderReady{NodeId{1}}};
}

// The JSON form is an object with hyphenated keys. The reader also accepts an array in field
// order, and an object with keys in any order and unknown keys ignored.
TEST(Log, JsonForm) {
  constexpr std::string_view json = R"({"index":4,"term":1,"prev-log-term":1,"payload":{"LR":1}})";
  EXPECT_EQ(core::json::to_string(leader_ready()), json);
  EXPECT_EQ(core::json::from_string<Log>(json), leader_ready());
  EXPECT_EQ(core::json::from_string<Log>(R"([4,1,1,{"LR":1}])"), leader_ready());
  EXPECT_EQ(core::json::from_string<Log>(
                R"({"payload":{"LR":1},"extra":[1,{}],"prev-log-term":1,"term":1,"index":4})"),
            leader_ready());
}

// Each refusal's text names the missing, duplicate or mistyped field, with a dotted path for
// nested ones such as payload.RN.
TEST(Log, JsonReaderRefusals) {
  struct Case {
    std::string_view json;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"index":4,"term":1,"payload":{"LR":1}})", "missing field `prev-log-term`"},
      {R"({"payload":{"LR":1}})", "missing field `index`"},
      {R"({"index":4,"index":4,"term":1,"prev-log-term":1,"payload":{"LR":1}})",
       "duplicate field `index`"},
      {R"({"index":4,"term":1,"prev-log-term":1,"payload":"LR"})",
       R"(payload: invalid type: string "LR", expected enum ClusterLog)"},
      {R"({"index":4,"term":1,"prev-log-term":1,"payload":{"RN":[5]}})",
       "payload.RN: invalid type: sequence, expected u64"},
      {"4", "invalid type: integer `4`, expected struct Log"},
      {R"([4,1,1,{"LR":1},0])", "invalid length 5, expected struct Log with 4 elements"},
  };
  for (const Case& c : cases) {
    auto read = core::json::from_string<Log>(c.json);
    ASSERT_FALSE(read) << c.json;
    EXPECT_EQ(read.error().text(), c.error) << c.json;
  }
}

TEST(Log, DebugForm) {
  EXPECT_EQ(fmt::format("{:?}", leader_ready()),
            "Log { index: LogIndex(4), term: Term(1), prev_log_term: Term(1), "
            "payload: LeaderReady(NodeId(1)) }");
}

using fixture::at;
using fixture::seconds;
using rpc::Rpc;

// Every test entry carries the same payload, so entries differ only in index and terms.
const logs::ClusterLog kPayload = logs::ClusterLog::LeaderReady{NodeId{1}};

Log entry(std::uint64_t index, std::uint32_t term, std::uint32_t prev_log_term) {
  return Log{.index = LogIndex{index},
             .term = Term{term},
             .prev_log_term = Term{prev_log_term},
             .payload = kPayload};
}

// Entries `first` to `last`, all of term 1.
LogBuffer held(std::uint64_t first, std::uint64_t last) {
  // The entry with index 1 gets prev_log_term 0, and every later entry gets 1.
  std::vector<Log> logs;
  for (std::uint64_t i = first; i <= last; ++i)
    logs.push_back(entry(i, 1, i == 1 ? 0 : 1));
  return LogBuffer::init(std::move(logs));
}

// The indexes of the AppendEntry messages handed over.
std::vector<std::uint64_t> indexes(const std::vector<Rpc>& sent) {
  // The index is read as the entry's pli value plus one. The expectations below, such as {3} for
  // the entry appended with index 3, rely on this.
  std::vector<std::uint64_t> out;
  for (const Rpc& message : sent)
    out.push_back(message.get_if<Rpc::AppendEntry>()->entry.pli.value + 1);
  return out;
}

TEST(LogBufferTest, InitTakesTheEntriesAsTheyAreAndAnEmptyBufferStartsAtZero) {
  LogBuffer buffer = held(4, 6);
  EXPECT_EQ(buffer.minimum_index(), LogIndex{4});
  EXPECT_EQ(buffer.replicate_index(), LogIndex{4});
  EXPECT_EQ(buffer.size(), 3u);
  EXPECT_EQ(buffer.next_index(), LogIndex{7});
  EXPECT_EQ(buffer.get(LogIndex{5})->log, entry(5, 1, 1));
  EXPECT_EQ(buffer.get(LogIndex{5})->last_sent, std::nullopt);

  // An empty init leaves both indexes at 0, next_index at 1 and last_term at 0.
  LogBuffer empty = LogBuffer::init({});
  EXPECT_EQ(empty.minimum_index(), LogIndex{});
  EXPECT_EQ(empty.replicate_index(), LogIndex{});
  EXPECT_EQ(empty.next_index(), LogIndex{1});
  EXPECT_EQ(empty.last_term(), Term{});

  // The first append into a never-used buffer sets both indexes to its index, 1. Later appends
  // leave them as they are.
  empty.append(entry(1, 2, 0));
  EXPECT_EQ(empty.minimum_index(), LogIndex{1});
  EXPECT_EQ(empty.replicate_index(), LogIndex{1});
  empty.append(entry(2, 3, 2));
  EXPECT_EQ(empty.minimum_index(), LogIndex{1});
  EXPECT_EQ(empty.last_index(), LogIndex{2});
  EXPECT_EQ(empty.last_term(), Term{3});
}

TEST(LogBufferTest, GetBelowTheMinimumLogsAnErrorAndBeyondTheEndNothing) {
  const LogBuffer buffer = held(4, 6);
  core::log::Capture log;
  // Index 3 is below minimum 4, so the lookup logs one error that also reports the replicate
  // index.
  EXPECT_EQ(buffer.get(LogIndex{3}), nullptr);
  EXPECT_EQ(log.messages("tarvo::state::log_buffer"),
            std::vector<std::string>{
                "trying to get log#3, minimum log in bufffer is #4. replicate log index = 4"});
  EXPECT_EQ(log.records().at(0).level, core::log::Level::Error);

  log.clear();
  // Index 7 is one past the last entry, 6. It returns null without logging.
  EXPECT_EQ(buffer.get(LogIndex{7}), nullptr);
  EXPECT_NE(buffer.get(LogIndex{6}), nullptr);
  EXPECT_TRUE(log.records().empty());
}

TEST(LogBufferTest, OverwriteReplacesAnEntryAndDropsTheRest) {
  LogBuffer buffer = held(1, 5);
  // Replacing entry 3 with one of term 2 drops entries 4 and 5.
  buffer.overwrite(entry(3, 2, 1));
  EXPECT_EQ(buffer.last_index(), LogIndex{3});
  EXPECT_EQ(buffer.get(LogIndex{3})->log, entry(3, 2, 1));
}

TEST(LogBufferTest, ResendPassSendsNewEntriesAtOnceAndThenEveryRetryInterval) {
  LogBuffer buffer = held(1, 2);
  // Retry is 2 s. An entry is due again once 2 s or more have passed since it was last sent.
  const auto retry = core::Duration::seconds(2);
  std::vector<Rpc> sent;
  EXPECT_TRUE(buffer.replicate_logs(seconds(10), Term{3}, retry, sent));
  EXPECT_EQ(sent, (std::vector<Rpc>{
                      Rpc::AppendEntry{Term{3}, rpc::AppendEntry::from_log(entry(1, 1, 0))},
                      Rpc::AppendEntry{Term{3}, rpc::AppendEntry::from_log(entry(2, 1, 1))}}));
  EXPECT_EQ(buffer.get(LogIndex{1})->last_sent, seconds(10));

  buffer.append(entry(3, 3, 1));
  sent.clear();
  // Entries 1 and 2 were sent at 10 and are not due at 11, so only the new entry 3 goes.
  EXPECT_TRUE(buffer.replicate_logs(seconds(11), Term{3}, retry, sent));
  EXPECT_EQ(indexes(sent), std::vector<std::uint64_t>{3});

  sent.clear();
  // Entries 1 and 2 become due at 12, so nothing goes just before that.
  EXPECT_FALSE(buffer.replicate_logs(at(11'999), Term{3}, retry, sent));
  // Entry 3 is not due yet, but goes with the due entries before it.
  EXPECT_TRUE(buffer.replicate_logs(seconds(12), Term{3}, retry, sent));
  EXPECT_EQ(indexes(sent), (std::vector<std::uint64_t>{1, 2, 3}));
  sent.clear();
  // All three were stamped at 12, so the next pass is due at 14.
  EXPECT_FALSE(buffer.replicate_logs(at(13'999), Term{3}, retry, sent));
  EXPECT_TRUE(buffer.replicate_logs(seconds(14), Term{3}, retry, sent));
  EXPECT_EQ(indexes(sent), (std::vector<std::uint64_t>{1, 2, 3}));
}

// Entries appended one after another are due one after another; a member that lacks the first
// of them gets the whole run whenever that first entry is due, never a later entry alone.
TEST(LogBufferTest, ADueEntryTakesEveryLaterEntryWithIt) {
  // Entry 1 goes at 10. Entries 2 to 4 are appended and sent at 10.5, 11 and 11.5.
  LogBuffer buffer = held(1, 1);
  const auto retry = core::Duration::seconds(2);
  std::vector<Rpc> sent;
  buffer.replicate_logs(seconds(10), Term{1}, retry, sent);
  for (std::uint64_t i = 2; i <= 4; ++i) {
    buffer.append(entry(i, 1, 1));
    buffer.replicate_logs(at(10'000 + 500 * (i - 1)), Term{1}, retry, sent);
  }
  sent.clear();
  // At 12, entry 1 is due, and entries 2 to 4 go with it although none of them is due yet. All
  // four are stamped 12.
  EXPECT_TRUE(buffer.replicate_logs(seconds(12), Term{1}, retry, sent));
  EXPECT_EQ(indexes(sent), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  sent.clear();
  EXPECT_FALSE(buffer.replicate_logs(at(13'999), Term{1}, retry, sent))
      << "none is due before 14 s";
}

TEST(LogBufferTest, ResendPassStartsAtTheReplicateIndex) {
  // Entries 1 and 2 are never sent, because the pass starts at the replicate index.
  LogBuffer buffer = held(1, 4);
  std::vector<Rpc> sent;
  buffer.set_replicate_from(LogIndex{3});
  EXPECT_TRUE(buffer.replicate_logs(seconds(10), Term{1}, core::Duration::seconds(2), sent));
  EXPECT_EQ(indexes(sent), (std::vector<std::uint64_t>{3, 4}));

  // Every node holds everything: nothing is due.
  sent.clear();
  // Index 5 is next_index, so the pass starts past the last entry and finds nothing.
  buffer.set_replicate_from(LogIndex{5});
  EXPECT_FALSE(buffer.replicate_logs(seconds(20), Term{1}, core::Duration::seconds(2), sent));
  EXPECT_TRUE(sent.empty());
}

// The start moves back when a member turns out to lack entries or to hold others: it needs
// the whole run from there at once, not after the retry interval of each entry.
TEST(LogBufferTest, MovingTheResendStartBackMakesEveryEntryFromThereDue) {
  LogBuffer buffer = held(1, 5);
  std::vector<Rpc> sent;
  const auto pass = [&](std::int64_t s) {
    sent.clear();
    buffer.replicate_logs(seconds(s), Term{1}, core::Duration::seconds(2), sent);
    return indexes(sent);
  };
  buffer.set_replicate_from(LogIndex{4});
  // Only 4 and 5 go, and they are stamped at 10.
  EXPECT_EQ(pass(10), (std::vector<std::uint64_t>{4, 5}));
  buffer.set_replicate_from(LogIndex{2});
  // Moving back to 2 clears the stamps of 2 to 5, so 4 and 5 go again at 11 even though their
  // interval has not passed.
  EXPECT_EQ(pass(11), (std::vector<std::uint64_t>{2, 3, 4, 5}));
  buffer.set_replicate_from(LogIndex{3});
  // Every entry from 3 on was stamped at 11, and 12 is only 1 s later.
  EXPECT_TRUE(pass(12).empty()) << "moved forward: each entry waits for its retry interval";
}

TEST(LogBufferTest, ResendPassLogsEachMessage) {
  LogBuffer buffer = held(1, 1);
  std::vector<Rpc> sent;
  core::log::Capture log;
  // One message is logged at Info level for each entry handed over.
  buffer.replicate_logs(seconds(10), Term{1}, core::Duration::seconds(2), sent);
  EXPECT_EQ(log.messages("tarvo::state::log_buffer"),
            std::vector<std::string>{"sending rpc append-entry#1::leader-ready"});
  EXPECT_EQ(log.records().at(0).level, core::log::Level::Info);
}

TEST(LogBufferTest, DiscardBeforeKeepsTheRemainingEntriesInPlace) {
  LogBuffer buffer = held(1, 5);
  // Entries 1 to 3 leave. Index 4 stays reachable because the minimum moves with it.
  buffer.discard_before(LogIndex{4});
  EXPECT_EQ(buffer.minimum_index(), LogIndex{4});
  EXPECT_EQ(buffer.size(), 2u);
  EXPECT_EQ(buffer.get(LogIndex{4})->log, entry(4, 1, 1));

  // An index of 2 is not above the minimum, 4, so discard_before changes nothing.
  buffer.discard_before(LogIndex{2});  // not above the minimum
  EXPECT_EQ(buffer.minimum_index(), LogIndex{4});

  // Past the last entry: nothing is left, and the minimum still moves.
  buffer.discard_before(LogIndex{9});
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.minimum_index(), LogIndex{9});
}

TEST(LogBufferTest, ReplicateIndexNeverFallsBelowTheMinimum) {
  LogBuffer buffer = held(4, 6);
  // With a minimum of 4, asking to resend from 2 is clamped to 4.
  buffer.set_replicate_from(LogIndex{2});
  EXPECT_EQ(buffer.replicate_index(), LogIndex{4});
}

TEST(LogErrorTest, TextsAndDescriptions) {
  // Each alternative converts to LogError directly. Neither alternative has a cause, as checked
  // for WrongCommitCount.
  const LogError count = LogError::WrongCommitCount{.count = 3, .max_apply_count = 2};
  EXPECT_EQ(count.text(), "apply count(3) > maximum log count(2)");
  EXPECT_EQ(count.description(), "LogError :: WrongCommitCount");
  EXPECT_EQ(count.debug(), "WrongCommitCount { count: 3, max_apply_count: 2 }");
  EXPECT_EQ(count.cause(), nullptr);

  const LogError missing = LogError::LogNotFound{LogIndex{3}, LogIndex{5}};
  EXPECT_EQ(missing.text(), "log not found at index 3, minimum index is 5");
  EXPECT_EQ(missing.description(), "LogError :: LogNotFound");
  // The debug form prints the indexes as LogIndex(n).
  EXPECT_EQ(missing.debug(), "LogNotFound { index: LogIndex(3), minimum_index: LogIndex(5) }");
}

}  // namespace
}  // namespace tarvo::state::log_buffer
