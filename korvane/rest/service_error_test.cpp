// How every route error turns into its answer: status, headers, body and the log record.

#include "korvane/rest/service_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/json.hpp"
#include "core/log.hpp"
#include "korvane/rest/testing/routes.hpp"

namespace korvane::rest::service {
namespace {

using ClusterError = tarvo::cluster::internal::Error;
using Headers = std::vector<std::pair<std::string, std::string>>;
using testing::read_body;

// Used as the whole expected header list, so an error answer with any further header fails the
// compare.
const Headers kText{{"content-type", "text/plain"}};

// A plain copy of an answer, so each case compares status, headers and body with EXPECT_EQ.
struct Answered {
  std::uint16_t status;
  Headers headers;
  std::string body;
};

// Goes through Error::response, which logs as well as answers; the log test depends on that.
Answered answer(Error error) {
  base::Response response = Error::response(std::move(error));
  Headers headers;
  // Headers are copied in response order and a vector compare is order-sensitive.
  for (auto& h : response.headers)
    headers.emplace_back(h.name, h.value);
  return {response.status, headers, read_body(response.body)};
}

TEST(ErrorAnswer, StatusHeadersAndBodyOfEachCase) {
  using StateError = ClusterError::StateError;
  // The inner cause of PushLog; the expected body is built from its own text(), so the case does
  // not fix that wording.
  const StateError not_leader = StateError::NotLeader{};
  struct Case {
    const char* name;
    Error error;
    std::uint16_t status;
    Headers headers;
    std::string body;
  };
  // Bad input, Database and Http give 420; Serialization and cluster refusals give 500. The
  // bodyless 410, 531 and 530 cases expect no header at all. Each nested cause gets its own "  ->
  // " line.
  const Case cases[] = {
      {"missing node", Error::MissingNode{}, 420, kText,
       "query string must contain 'node' parameter (integer)"},
      {"parse node", Error::ParseNode{core::make_cause(ParseIntError(ParseIntError::Kind::InvalidDigit))},
       420, kText, "error parsing 'node' parameter\nCaused by:\n  -> invalid digit found in string"},
      {"missing db-port", Error::MissingDbPort{}, 420, kText,
       "query string must contain 'db-port' parameter (integer)"},
      {"parse api-port", Error::ParseApiPort{ParseIntError(ParseIntError::Kind::PosOverflow)}, 420,
       kText,
       "error parsing 'api-port' parameter\nCaused by:\n  -> number too large to fit in target type"},
      {"missing ip", Error::MissingIp{}, 420, kText,
       "query string must contain 'ip' parameter (ipv4/ipv6)"},
      {"parse ip", Error::ParseIp{}, 420, kText,
       "error parsing 'ip' parameter\nCaused by:\n  -> invalid IP address syntax"},
      {"missing role", Error::MissingRole{}, 420, kText,
       "query string must contain 'role' parameter [xel, zeb]"},
      {"unknown role", Error::UnknownRole{"ZEB"}, 420, kText,
       "unspecified 'role'(ZEB), must be one of: 'xel', 'zeb'"},
      {"database", Error::Database{core::pg::Error("PgError", "connection refused")}, 420, kText,
       "database error\nCaused by:\n  -> connection refused"},
      {"http", Error::Http{core::make_cause(core::OsError(ECONNRESET))}, 420, kText,
       "http error\nCaused by:\n  -> Connection reset by peer (os error 104)"},
      {"serialization", Error::Serialization{core::make_cause(core::ForeignError("W", "bad"))},
       500, kText, "error writing the json answer\nCaused by:\n  -> bad"},
      {"try later", Error::Cluster{ClusterError::TryLater{}}, 410, {}, ""},
      {"node stopped", Error::Cluster{ClusterError::NodeStopped{}}, 531, {}, ""},
      {"leader not elected", Error::LeaderNotElected{}, 530, {}, ""},
      {"refused", Error::Cluster{ClusterError::NodeNotFound{tarvo::NodeId{3}}}, 500, kText,
       "cluster error\nCaused by:\n  -> node@3 not in cluster"},
      {"nested causes", Error::Cluster{ClusterError::PushLog{not_leader}}, 500, kText,
       "cluster error\nCaused by:\n  -> error while pushing log to state\n  -> " +
           not_leader.text()},
  };
  for (const auto& c : cases) {
    // Names the failing case in the report.
    SCOPED_TRACE(c.name);
    // The case is const, so answer gets a copy of its error.
    const auto got = answer(c.error);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.headers, c.headers);
    EXPECT_EQ(got.body, c.body);
  }
}

// The leader from the two-node test map gets non-default commit index, leader and missing set, so
// the round trip covers more than default fields.
TEST(ErrorAnswer, NotLeaderBodyReadsBackAsTheLeadersAddress) {
  auto leader = testing::two_node_map().nodes.at(tarvo::NodeId{2});
  leader.info.commit_index = tarvo::LogIndex{12};
  leader.info.leader = tarvo::NodeId{2};
  leader.info.missing_zeb = tarvo::NodeSet{tarvo::NodeId{4}};
  const auto got = answer(Error::NotLeader{leader});
  EXPECT_EQ(got.status, 417);
  // Unlike a successful JSON answer, this one carries no access-control-allow-origin.
  EXPECT_EQ(got.headers, (Headers{{"content-type", "application/json"}}));
  // The body is parsed back and compared whole, so field order and spacing in the JSON do not
  // matter.
  EXPECT_EQ(core::json::from_string<tarvo::NodeAddress>(got.body), leader);
}

TEST(ErrorAnswer, EveryErrorIsLoggedWithItsChainEvenWithoutBody) {
  // Collects the log records made while it lives.
  core::log::Capture capture;
  (void)answer(Error::Cluster{ClusterError::TryLater{}});
  (void)answer(Error::ParseDbPort{ParseIntError(ParseIntError::Kind::Empty)});
  const auto records = capture.records();
  // One record per call, including TryLater, whose answer has no body.
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    EXPECT_EQ(record.level, core::log::Level::Error);
    EXPECT_EQ(record.target, "korvane::rest::service");
  }
  // The message is the full chain text, though the TryLater answer sends none of it.
  EXPECT_EQ(records[0].message, "cluster error\nCaused by:\n  -> log is not commited");
  EXPECT_EQ(records[1].message,
            "error parsing 'db-port' parameter\nCaused by:\n  -> cannot parse integer from empty "
            "string");
}

TEST(ErrorAnswer, DescriptionsNameTheVariant) {
  EXPECT_EQ(Error(Error::MissingNode{}).description(), "Error :: MissingNode");
  // The description names only the variant, so a default leader is enough here.
  EXPECT_EQ(Error(Error::NotLeader{}).description(), "Error :: NotLeader");
  EXPECT_EQ(Error(Error::UnknownRole{"db"}).text(),
            "unspecified 'role'(db), must be one of: 'xel', 'zeb'");
  // UnknownRole carries a string, not an error, so it has no cause.
  EXPECT_EQ(Error(Error::UnknownRole{"db"}).cause(), nullptr);
}

}  // namespace
}  // namespace korvane::rest::service
