#include "tarvo/state/log_buffer.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace tarvo::state::log_buffer {
namespace {

Log leader_ready() {
  return Log{.index = LogIndex{4},
             .term = Term{1},
             .prev_log_term = Term{1},
             .payload = logs::ClusterLog::LeaderReady{NodeId{1}}};
}

TEST(Log, JsonForm) {
  constexpr std::string_view json = R"({"index":4,"term":1,"prev-log-term":1,"payload":{"LR":1}})";
  EXPECT_EQ(core::json::to_string(leader_ready()), json);
  EXPECT_EQ(core::json::from_string<Log>(json), leader_ready());
  EXPECT_EQ(core::json::from_string<Log>(R"([4,1,1,{"LR":1}])"), leader_ready());
  EXPECT_EQ(core::json::from_string<Log>(
                R"({"payload":{"LR":1},"extra":[1,{}],"prev-log-term":1,"term":1,"index":4})"),
            leader_ready());
}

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

}  // namespace
}  // namespace tarvo::state::log_buffer
