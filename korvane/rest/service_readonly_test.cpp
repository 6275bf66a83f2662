// GET /sql/readonly: an unreachable server here, and a real server on a testbed host
// (tests/system/test_zeb.py runs the ReadonlyStatementsOnTestbed cases there), whose statistics
// function each case replaces in a database of its own to give fixed rows.

#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "korvane/rest/service.hpp"
#include "korvane/rest/testing/routes.hpp"
#include "korvane/zeb/config.hpp"
#include "korvane/zeb/control.hpp"
#include "korvane/zeb/conninfo.hpp"
#include "korvane/zeb/files.hpp"
#include "korvane/zeb/testing/testbed.hpp"

namespace korvane::rest::service {
namespace {

using testing::Answer;
using testing::RouteHarness;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Successful JSON answers carry the allow-origin header; error answers carry only kText.
const Headers kJson{{"content-type", "application/json"}, {"access-control-allow-origin", "*"}};
const Headers kText{{"content-type", "text/plain"}};

// The route is sent a query parameter and a body that it never reads.
Answer readonly(RouteHarness& h, std::string conninfo) {
  return h.call(h.api(RouteHarness::missing_installation(), std::move(conninfo)),
                {"GET", "/sql/readonly?ignored=1", {}, "ignored"});
}

TEST(ReadonlyStatements, NoSessionIsADatabaseError) {
  // One target should find no server at port 1, and one is a malformed connection string; both
  // must end as 420.
  for (const char* conninfo : {"host=127.0.0.1 port=1 dbname=korvane", "host=127.0.0.1 nonsense"}) {
    SCOPED_TRACE(conninfo);
    RouteHarness h;
    const Answer got = readonly(h, conninfo);
    EXPECT_EQ(got.status, 420);
    EXPECT_EQ(got.headers, kText);
    // Only the prefix is checked, since the cause line comes from the database client.
    EXPECT_TRUE(got.body.starts_with("database error\nCaused by:\n  -> ")) << got.body;
  }
}

class ReadonlyStatementsOnTestbed : public ::testing::Test {
 protected:
  // Runs once for the suite: it bootstraps one data directory and stores a skip reason when no
  // testbed is set up.
  static void SetUpTestSuite() {
    auto bed = zeb::testing::Testbed::from_environment(false);
    if (!bed) {
      skipped_ = bed.error();
      return;
    }
    bed_ = *bed;
    const zeb::ZebConfig config = bed_->config("readonly");
    auto made = zeb::invoke_zeb_bootstrap(config.path + "/bin/zeb_bootstrap", *config.pgdata);
    // ready_ holds only when bootstrap ran and both files were overwritten; each SetUp asserts it,
    // so tests fail rather than run against a half-made directory.
    ready_ = made && made->success() &&
             zeb::overwrite_with_master_config(*config.pgdata, config.read_cfg().value()) &&
             zeb::overwrite_with_korvane_hba(*config.pgdata, config.path + "/data/zeb_hba.conf");
  }

  void SetUp() override {
    // With no testbed every test is skipped, with the stored reason.
    if (!bed_)
      GTEST_SKIP() << skipped_;
    ASSERT_TRUE(ready_) << "the suite's data directory could not be made";
    // The server starts for each test, so a test that stops it leaves the others unaffected.
    auto started = config_.start(config_.port);
    ASSERT_TRUE(started && started->success()) << "the server did not start";
  }

  void TearDown() override {
    if (bed_)
      (void)config_.stop();
  }

  // Drop then create gives every run a fresh copy of the template; EXPECT lets the test go on and
  // report later failures.
  void recreate(const std::string& name, const std::string& template_name) {
    const std::string admin = zeb::local_conninfo(config_);
    for (const std::string& statement :
         {"DROP DATABASE IF EXISTS " + name,
          "CREATE DATABASE " + name + " TEMPLATE " + template_name}) {
      auto done = zeb::testing::sql(rt_, admin, statement);
      EXPECT_TRUE(done.has_value()) << done.error();
    }
  }

  // A database whose statistics function gives `rows` (hash, calls, written, query).
  std::string database_with(const std::string& name, const std::string& rows) {
    const std::string admin = zeb::local_conninfo(config_);
    // template1 is copied and its statistics function replaced, so the route's query sees exactly
    // the given rows.
    recreate(name, "template1");
    const std::string conninfo = admin + " dbname=" + name;
    auto replaced = zeb::testing::sql(
        rt_, conninfo,
        "CREATE OR REPLACE FUNCTION public.zeb_query_stat() "
        "RETURNS TABLE (hash bigint, calls bigint, written bigint, query text) "
        "LANGUAGE sql AS $$ VALUES " + rows + " $$");
    EXPECT_TRUE(replaced.has_value()) << replaced.error();
    return conninfo;
  }

  static inline std::string skipped_;
  static inline std::optional<zeb::testing::Testbed> bed_;
  static inline bool ready_ = false;

  core::Runtime rt_;
  // SetUpTestSuite has run before any fixture is built, so bed_ is set here when a testbed exists;
  // otherwise the default config is never used, as SetUp skips.
  zeb::ZebConfig config_ = bed_ ? bed_->config("readonly") : zeb::ZebConfig{};
};

TEST_F(ReadonlyStatementsOnTestbed, HashesOfUnwrittenStatementsInRowOrder) {
  struct Case {
    const char* database;
    std::string rows;
    std::uint16_t status;
    std::string body;  // the whole body of a 200, the start of a 420's
  };
  // In ro_rows, hash 11 is left out for written = 80, the order of rows is kept, and both 64-bit
  // extremes survive. In ro_null, the NULL hash fails the whole answer though the first row is
  // fine.
  const Case cases[] = {
      {"ro_rows",
       "(5::bigint, 1::bigint, 0::bigint, 'a'::text), (-7, 1, 0, 'b'), (11, 1, 80, 'c'), "
       "(9223372036854775807, 2, 0, 'd'), (-9223372036854775808, 1, 0, 'e')",
       200, "[5,-7,9223372036854775807,-9223372036854775808]"},
      {"ro_none", "(5::bigint, 1::bigint, 10::bigint, 'a'::text)", 200, "[]"},
      {"ro_null", "(5::bigint, 1::bigint, 0::bigint, 'a'::text), (NULL, 1, 0, 'b')", 420,
       "database error\nCaused by:\n  -> error deserializing column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.database);
    // Each case gets its own database, so rows never carry over between cases.
    const std::string conninfo = database_with(c.database, c.rows);
    RouteHarness h;
    const Answer got = readonly(h, conninfo);
    EXPECT_EQ(got.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(got.headers, kJson);
      EXPECT_EQ(got.body, c.body);
    } else {
      EXPECT_EQ(got.headers, kText);
      EXPECT_TRUE(got.body.starts_with(c.body)) << got.body;
    }
  }
}

TEST_F(ReadonlyStatementsOnTestbed, TheServersOwnStatisticsAndAMissingFunction) {
  const std::string admin = zeb::local_conninfo(config_);
  RouteHarness h;
  // The live statistics are not fixed, so only the array brackets are checked.
  const Answer live = readonly(h, admin);  // the statistics of the bootstrapped server
  EXPECT_EQ(live.status, 200) << live.body;
  EXPECT_TRUE(live.body.starts_with("[") && live.body.ends_with("]")) << live.body;

  // template0 lacks the statistics function, so the query fails and the answer is 420.
  recreate("ro_bare", "template0");  // without the statistics function
  const Answer bare = readonly(h, admin + " dbname=ro_bare");
  EXPECT_EQ(bare.status, 420);
  EXPECT_TRUE(bare.body.starts_with("database error\nCaused by:\n  -> ")) << bare.body;
}

TEST_F(ReadonlyStatementsOnTestbed, StoppedServerIsADatabaseError) {
  // Stops the server inside the test; TearDown's later stop is then ignored.
  ASSERT_TRUE(config_.stop().has_value());
  RouteHarness h;
  const Answer got = readonly(h, zeb::local_conninfo(config_));
  EXPECT_EQ(got.status, 420);
  EXPECT_EQ(got.headers, kText);
  EXPECT_TRUE(got.body.starts_with("database error")) << got.body;
}

}  // namespace
}  // namespace korvane::rest::service
