// A founding node's preparation of a real server on a testbed host (tests/system/
// test_zeb_start_up.py runs these there): the program database, the replication role with its
// password and the rewind grants, with names and passwords that need quoting or would end a
// dollar-quoted block; and a second founding over the same data directory. Every test ends with
// the server stopped.

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "korvane/zeb/config.hpp"
#include "korvane/zeb/conninfo.hpp"
#include "korvane/zeb/control.hpp"
#include "korvane/zeb/testing/run.hpp"
#include "korvane/zeb/testing/testbed.hpp"

namespace korvane::zeb {
namespace {

using testing::run_main;
using testing::Testbed;

class ZebFounding : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = Testbed::from_environment(false);
    if (!found)
      GTEST_SKIP() << found.error();
    bed = *found;
  }

  void TearDown() override {
    if (config.pgdata)
      (void)config.stop();
  }

  std::string found() {
    auto conninfo = run_main(rt, config.start_leader(rt.workers(), rt.blocking()));
    EXPECT_TRUE(conninfo.has_value()) << core::chain_text(conninfo.error());
    return conninfo.value_or("");
  }

  std::expected<std::string, std::string> sql(const std::string& conninfo,
                                              const std::string& statements) {
    return testing::sql(rt, conninfo, statements);
  }
  std::string admin(const std::string& statements) {
    auto rows = sql(local_db_conninfo(config), statements);
    EXPECT_TRUE(rows.has_value()) << rows.error();
    return rows.value_or("<failed>");
  }
  // A session as the replication role with `password`, over TCP where the role needs it.
  std::expected<std::string, std::string> as_replica(const std::string& password) {
    return sql(
        fmt::format("host={} port={} dbname=korvane user={} password={}", hostname_or_localhost(),
                    config.port, conninfo_value(config.replica_user), conninfo_value(password)),
        "SELECT current_user");
  }

  core::Runtime rt;
  Testbed bed;
  ZebConfig config;
};

TEST_F(ZebFounding, APrimaryWithTheProgramDatabaseTheReplicationRoleAndItsGrants) {
  config = bed.config("founded");
  // Quotes, a blank and a backslash in both: each reaches the server as written.
  config.replica_user = "rep\"li'ca tor";
  ASSERT_EQ(found(), local_db_conninfo(config));
  EXPECT_FALSE(config.health_check->DISABLE_HEALTH_CHECK);
  EXPECT_EQ(admin("SELECT pg_is_in_recovery(), current_database()"), "f|korvane");
  EXPECT_EQ(admin("SELECT rolcanlogin, rolreplication FROM pg_roles WHERE rolname = "
                  "'rep\"li''ca tor'"),
            "t|t");
  EXPECT_EQ(as_replica(config.replica_pwd), config.replica_user);
  EXPECT_FALSE(as_replica("wrong").has_value());
  EXPECT_EQ(admin("SELECT string_agg(has_function_privilege('rep\"li''ca tor', f, "
                  "'EXECUTE')::text, ',') FROM unnest(ARRAY["
                  "'pg_catalog.pg_ls_dir(text, boolean, boolean)', "
                  "'pg_catalog.pg_stat_file(text, boolean)', "
                  "'pg_catalog.pg_read_binary_file(text)', "
                  "'pg_catalog.pg_read_binary_file(text, bigint, bigint, boolean)']) AS f"),
            "true,true,true,true");
}

// Values that would end a dollar-quoted block written around them, and what follows would run as
// statements of the admin session: each founding must create exactly the role as written.
TEST_F(ZebFounding, NamesAndPasswordsWithDollarQuotesAreValuesNotStatements) {
  struct Case {
    const char* data;
    const char* user;
    const char* password;
  };
  const Case cases[] = {
      {"dollars", "rep$$li\"ca", "$$; CREATE TABLE injected (n int); DO $$"},
      {"tags", "répli$k$ca", "$k$$k0$$$ \\ \"quoted\" '$k1$' über 密码$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    config = bed.config(c.data);
    config.replica_user = c.user;
    config.replica_pwd = c.password;
    ASSERT_EQ(found(), local_db_conninfo(config));
    EXPECT_EQ(admin("SELECT count(*) FROM pg_tables WHERE tablename = 'injected'"), "0");
    EXPECT_EQ(as_replica(c.password), c.user);
    EXPECT_FALSE(as_replica(std::string(c.password) + "x").has_value());
    ASSERT_TRUE(config.stop().has_value());
  }
}

TEST_F(ZebFounding, FoundingAgainKeepsTheDataAndThePasswordButNotTheProgramDatabase) {
  config = bed.config("refounded");
  ASSERT_FALSE(found().empty());
  admin("CREATE TABLE lost (n int)");
  EXPECT_TRUE(sql(local_conninfo(config),
                  "CREATE TABLE kept (n int); ALTER ROLE replicator PASSWORD 'changed'")
                  .has_value());
  ASSERT_TRUE(config.stop().has_value());

  core::log::Capture log;
  ASSERT_FALSE(found().empty());
  const auto messages = log.messages("korvane::zeb");
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "Note that calling 'zeb_bootstrap' has failed on current $PGDATA"),
            messages.end());
  EXPECT_EQ(admin("SELECT count(*) FROM pg_tables WHERE tablename = 'lost'"), "0");
  EXPECT_EQ(sql(local_conninfo(config), "SELECT count(*) FROM kept"), "0");
  EXPECT_EQ(as_replica("changed"), "replicator");
  EXPECT_FALSE(as_replica(config.replica_pwd).has_value());
}

}  // namespace
}  // namespace korvane::zeb
