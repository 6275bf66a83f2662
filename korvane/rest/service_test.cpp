// The dispatch of requests to routes, the cross-origin and not-found answers, and the read routes
// over a stand-in cluster task.

#include "korvane/rest/service.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <tuple>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/yaml.hpp"
#include "korvane/rest/testing/routes.hpp"

namespace korvane::rest::content::builtin {
// The built-in OpenAPI YAML text. The route-table test parses it and treats it as the API's
// contract.
extern const std::string_view openapi_yaml;
}  // namespace korvane::rest::content::builtin

namespace korvane::rest::service {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::RouteHarness;
using tarvo::NodeId;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Headers of the OPTIONS answer, which any path gets, whether or not a route matches it.
const Headers kCors{{"access-control-allow-origin", "*"},
                    {"access-control-allow-headers", "*"},
                    {"access-control-allow-methods", "GET,POST,PATCH,DELETE"},
                    {"access-control-max-age", "3600"}};
// Headers of a JSON read answer: the content type first, then the origin header.
const Headers kJson{{"content-type", "application/json"}, {"access-control-allow-origin", "*"}};
// Headers of an accepted write, which has no body.
const Headers kAccepted{{"access-control-allow-origin", "*"}};

// A route matches on the exact method and on the path with its query removed, both case-sensitive.
// "/map?verbose=1" reaches /map, but "/map/", "/MAP", "get" and HEAD fall to a 404. That 404 has
// no headers and no body.
TEST(Dispatch, MethodAndExactPathPickTheRoute) {
  RouteHarness h;
  const std::string map_json = core::json::to_string(h.cluster.map);
  struct Case {
    const char* method;
    const char* target;
    std::uint16_t status;
    Headers headers;
    std::string body;
  };
  const Case cases[] = {
      {"OPTIONS", "/nothing", 200, kCors, ""},
      {"OPTIONS", "/map?x=1", 200, kCors, ""},
      {"OPTIONS", "/", 200, kCors, ""},
      {"GET", "/map", 200, kJson, map_json},
      {"GET", "/map?verbose=1", 200, kJson, map_json},
      {"GET", "/map/", 404, {}, ""},
      {"GET", "/MAP", 404, {}, ""},
      {"get", "/map", 404, {}, ""},
      {"HEAD", "/map", 404, {}, ""},
      {"PUT", "/node", 404, {}, ""},
      {"TRACE", "/map", 404, {}, ""},
      {"CONNECT", "/map", 404, {}, ""},
      {"BREW", "/map", 404, {}, ""},
      {"GET", "/nothing", 404, {}, ""},
      {"GET", "/index.html", 404, {}, ""},
      {"POST", "/map", 404, {}, ""},
      {"POST", "/node/", 404, {}, ""},
      {"DELETE", "/node", 404, {}, ""},
      {"PATCH", "/node-down", 404, {}, ""},
      {"PATCH", "/node", 404, {}, ""},
      {"GET", "/node/1", 404, {}, ""},
      {"HEAD", "/", 404, {}, ""},
      {"POST", "/openapi.json", 404, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.target));
    const Answer got = h.call(c.method, c.target);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.headers, c.headers);
    EXPECT_EQ(got.body, c.body);
  }
  // Write paths called with the wrong method, such as POST /map or DELETE /node, send nothing to
  // the cluster.
  EXPECT_TRUE(h.cluster.writes.empty());
}

// The served document is the API's contract: every operation it lists has its route, and no
// route answers what it does not list (OPTIONS, answered on any path, is outside the table). A
// path parameter ("/node/{node}") is routed as the prefix before it, and a route reads its body
// exactly when the document gives the operation one.
TEST(Dispatch, RoutesAreTheOperationsOfTheServedDocument) {
  using Row = std::tuple<std::string, std::string, Api::Route::Match, bool>;
  // Each member of a path item other than parameters, summary and description is an HTTP method,
  // with its operation under it.
  auto document = core::yaml::parse(content::builtin::openapi_yaml);
  ASSERT_TRUE(document.has_value());
  const core::tree::Node* paths = document->find("paths");
  ASSERT_NE(paths, nullptr);
  ASSERT_TRUE(paths->is_mapping());
  std::set<Row> documented;
  for (const auto& [path, item] : paths->members()) {
    // For "/node/{node}" the brace is at index 6, so the row is a Prefix route on "/node/". A path
    // without a brace gives npos, so it is Exact, and substr(0, npos) keeps the whole path.
    const auto brace = path.find('{');
    const auto match = brace == std::string::npos ? Api::Route::Exact : Api::Route::Prefix;
    for (const auto& [key, operation] : item.members()) {
      if (key == "parameters" || key == "summary" || key == "description")
        continue;
      // YAML keys are lower case ("post") and route methods are upper case ("POST"), so the key is
      // upper-cased before the rows are compared.
      std::string method = key;
      for (char& c : method)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // The last field is true exactly when the operation declares a requestBody, which must agree
      // with the route's reads_body.
      documented.emplace(method, path.substr(0, brace), match,
                         operation.find("requestBody") != nullptr);
    }
  }
  std::set<Row> routed;
  // A route listed twice would collapse into one set row and still compare equal, so a failed
  // emplace is reported on its own.
  for (const Api::Route& route : Api::routes()) {
    const bool unique = routed
                            .emplace(std::string(route.method), std::string(route.path),
                                     route.match, route.reads_body)
                            .second;
    EXPECT_TRUE(unique) << route.method << " " << route.path;
  }
  // A routed operation missing from the document, or a documented one without a route, makes the
  // two sets differ.
  EXPECT_EQ(routed, documented);
  // Pins the count, so dropping an operation from both the document and the routes is still
  // noticed.
  EXPECT_EQ(documented.size(), 15u);
}

// takes_body decides from the method and target alone, before any body is read. Only POST on
// exactly /config says yes, whatever its query; "/config/" and the lower-case "post" do not.
TEST(Dispatch, OnlyTheConfigWriteReadsItsBody) {
  for (const auto& [method, target, reads] : {std::tuple{"POST", "/config", true},
                                              {"POST", "/config?x=1", true},
                                              {"GET", "/config", false},
                                              {"POST", "/node", false},
                                              {"PATCH", "/node/1", false},
                                              {"POST", "/config/", false},
                                              {"post", "/config", false}}) {
    EXPECT_EQ(Api::takes_body(method, target), reads) << method << " " << target;
  }
}

// "/" and "/openapi.json" answer GET with 200, one content-type header and a non-empty body, even
// with a query. Neither is in the route table the test above compares.
TEST(Dispatch, DocumentsAreAnsweredBeforeTheRoutes) {
  RouteHarness h;
  for (const char* target : {"/", "/openapi.json", "/openapi.json?x=1"}) {
    SCOPED_TRACE(target);
    const Answer got = h.call("GET", target);
    EXPECT_EQ(got.status, 200);
    ASSERT_EQ(got.headers.size(), 1u);
    EXPECT_EQ(got.headers[0].first, "content-type");
    EXPECT_FALSE(got.body.empty());
  }
}

// Every request is logged at Info under the service's target as its method and path, with the
// query removed. This includes unknown methods and OPTIONS.
TEST(Dispatch, LogsMethodAndPathOfEveryRequest) {
  RouteHarness h;
  core::log::Capture capture;
  (void)h.call("GET", "/map?verbose=1");
  (void)h.call("BREW", "/pot");
  (void)h.call("OPTIONS", "/x");
  const auto messages = capture.messages("korvane::rest::service");
  EXPECT_EQ(messages, (std::vector<std::string>{"GET /map", "BREW /pot", "OPTIONS /x"}));
  EXPECT_EQ(capture.records().front().level, core::log::Level::Info);
}

// The three answers returned by call() run only after the Api is destroyed, and each still
// completes. The read returns the map, the write is recorded, and the stream delivers a later
// event.
TEST(Dispatch, AnswersOutliveTheApiThatStartedThem) {
  RouteHarness h;
  auto api = std::make_unique<Api>(h.api());
  auto map = api->call({"GET", "/map", {}, {}});
  auto write = api->call({"POST", "/leader?node=2", {}, "body"});
  auto events = api->call({"GET", "/events", {}, {}});
  api.reset();  // as when a connection closes while its requests still run
  EXPECT_EQ(h.run(std::move(map)).body, core::json::to_string(h.cluster.map));
  EXPECT_EQ(h.run(std::move(write)).status, 200);
  EXPECT_EQ(h.cluster.writes, std::vector<std::string>{"SetLeader 2"});
  Answer stream = h.run(std::move(events));
  h.events->send(Event::NodeStarted{});
  EXPECT_EQ(h.next_chunk(*stream.stream), "event: start-node\ndata: null\n\n");
}

// 200 with the origin header when the own id equals the map's leader, even if the own id is not in
// the map. 417 with the leader's JSON when another member leads. An empty 530 when the leader is 0
// or absent from the map.
TEST(IsLeaderCheck, AnswersByWhomTheMapNamesAsLeader) {
  const auto map = testing::two_node_map();
  const std::string leader_json = core::json::to_string(map.nodes.at(NodeId{1}));
  struct Case {
    const char* name;
    std::uint64_t own_id;
    std::uint64_t leader;
    std::uint16_t status;
    Headers headers;
    std::string body;
  };
  const Case cases[] = {
      {"this node leads", 1, 1, 200, kAccepted, ""},
      {"another member leads", 2, 1, 417, {{"content-type", "application/json"}}, leader_json},
      {"no leader known", 2, 0, 530, {}, ""},
      {"the leader is not in the map", 2, 5, 530, {}, ""},
      {"this node leads outside its own map", 5, 5, 200, kAccepted, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouteHarness h;
    h.cluster.own_id = NodeId{c.own_id};
    h.cluster.map.leader = NodeId{c.leader};
    const Answer got = h.call("GET", "/is-leader");
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.headers, c.headers);
    EXPECT_EQ(got.body, c.body);
  }
}

// A follower (own id 2) answers the reads the same way, and the query and body are ignored.
// /leader answers the map entry of node 1, the leader.
TEST(ReadRoutes, AnswerTheClustersViewAsJson) {
  RouteHarness h;
  h.cluster.own_id = NodeId{2};  // a follower answers reads alike
  h.cluster.config.node_timeout = core::Duration::seconds(7);
  h.cluster.info.term = tarvo::Term{4};
  h.cluster.info.applied_index = tarvo::LogIndex{9};
  const struct {
    const char* target;
    std::string body;
  } cases[] = {
      {"/map", core::json::to_string(h.cluster.map)},
      {"/leader", core::json::to_string(h.cluster.map.nodes.at(NodeId{1}))},
      {"/info", core::json::to_string(h.cluster.info)},
      {"/config", core::json::to_string(h.cluster.config)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Answer got = h.call("GET", fmt::format("{}?ignored=1", c.target), "ignored body");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.headers, kJson);
    EXPECT_EQ(got.body, c.body);
  }
  // Durations are serialised as strings such as "7s", under kebab-case keys.
  EXPECT_NE(h.call("GET", "/config").body.find("\"node-timeout\":\"7s\""), std::string::npos);
}

// Leader 0 and leader 7, which is not in the map, both give an empty 530.
TEST(ReadRoutes, LeaderOutsideTheMapIsNoLeader) {
  for (std::uint64_t leader : {0, 7}) {
    RouteHarness h;
    h.cluster.map.leader = NodeId{leader};
    const Answer got = h.call("GET", "/leader");
    EXPECT_EQ(got.status, 530);
    EXPECT_TRUE(got.headers.empty());
    EXPECT_EQ(got.body, "");
  }
}

// Each test gets its own temporary directory, named by process id and test name, so parallel runs
// do not collide. SetUp creates its data subdirectory and TearDown removes it all.
class DbConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           fmt::format("korvane-db-config-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "data");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A zeb config whose path is the temporary directory. The db-config route reads data/zeb.conf
  // under that path.
  zeb::ZebConfig installation() const {
    zeb::ZebConfig zeb;
    zeb.path = dir_.string();
    return zeb;
  }

  fs::path dir_;
};

TEST_F(DbConfig, TemplateBytesComeBackUnchanged) {
  // The template holds bytes that are not UTF-8 and an embedded NUL. The route must return them
  // byte for byte.
  constexpr char kBytes[] = "port = 5432\n\xff\xfe not utf-8 \0 after nul\n";
  // sizeof counts the literal's final terminator, so minus one keeps every byte up to it,
  // including the embedded NUL. A constructor taking a C string would stop at that NUL.
  const std::string bytes(kBytes, sizeof kBytes - 1);
  // Binary mode, so the bytes reach the file as they are.
  std::ofstream(dir_ / "data" / "zeb.conf", std::ios::binary) << bytes;
  RouteHarness h;
  const Answer got = h.call(h.api(installation()), {"GET", "/db-config", {}, {}});
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.headers,
            (Headers{{"content-type", "text/plain"}, {"access-control-allow-origin", "*"}}));
  EXPECT_EQ(got.body, bytes);
}

// With no zeb.conf, the answer is a text/plain 420 with a "zeb error" cause chain. The first cause
// gives the reading context and the last gives the OS error text.
TEST_F(DbConfig, MissingTemplateIsAZebErrorWithItsCauses) {
  RouteHarness h;
  const Answer got = h.call(h.api(installation()), {"GET", "/db-config", {}, {}});
  EXPECT_EQ(got.status, 420);
  EXPECT_EQ(got.headers, (Headers{{"content-type", "text/plain"}}));
  const std::string file = (dir_ / "data" / "zeb.conf").string();
  EXPECT_TRUE(got.body.starts_with("zeb error\nCaused by:\n  -> error reading database "
                                   "configuration: "))
      << got.body;
  EXPECT_TRUE(got.body.ends_with("\n  -> No such file or directory (os error 2)")) << got.body;
}

// Once the cluster task is stopped, each route that asks it answers an empty 531. /db-config does
// not go through the cluster and still gives its own 420.
TEST(ReadRoutes, AfterTheClusterTaskEndedOnlyTheTemplateStillAnswers) {
  RouteHarness h;
  h.stop_cluster();
  for (const char* target : {"/is-leader", "/map", "/leader", "/info", "/config"}) {
    SCOPED_TRACE(target);
    const Answer got = h.call("GET", target);
    EXPECT_EQ(got.status, 531);
    EXPECT_TRUE(got.headers.empty());
    EXPECT_EQ(got.body, "");
  }
  EXPECT_EQ(h.call("GET", "/db-config").status, 420);  // its own error, not the cluster's
}

}  // namespace
}  // namespace korvane::rest::service
