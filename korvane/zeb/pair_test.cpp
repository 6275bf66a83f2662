// Two real servers on two testbed hosts, driven step by step by tests/system/test_zeb.py, which
// runs each test on its host in this order:
//
//   FoundThePrimary        on host a: a primary as a founding node prepares it
//   CopyThePeerAndStream   on host b, peer a: a base backup, started as a standby that catches up
//   PromoteTheStandby      on host b: b becomes the primary
//   FollowTheNewLeader     on host a, peer b: the old primary is rewound and follows b
//
// Each test states what it expects to find and leaves its server running.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "core/log.hpp"
#include "core/pg.hpp"
#include "korvane/zeb/config.hpp"
#include "korvane/zeb/connection.hpp"
#include "korvane/zeb/conninfo.hpp"
#include "korvane/zeb/control.hpp"
#include "korvane/zeb/files.hpp"
#include "korvane/zeb/testing/run.hpp"
#include "korvane/zeb/testing/testbed.hpp"
#include "tarvo/cluster_map.hpp"

namespace korvane::zeb {
namespace {

namespace asio = boost::asio;
using testing::eventually;
using testing::run_main;
using testing::Testbed;

class ZebPair : public ::testing::Test {
 protected:
  void start_pair_test(bool with_peer) {
    auto found = Testbed::from_environment(with_peer);
    if (!found)
      GTEST_SKIP() << found.error();
    bed = *found;
    config = bed.config("data");
    ready = true;
  }

  // Installs the configuration files from the template and starts the server as a start-up
  // path does, judging the start and the status check.
  void install_and_start() {
    auto template_bytes = config.read_cfg();
    ASSERT_TRUE(template_bytes.has_value());
    ASSERT_TRUE(overwrite_with_master_config(*config.pgdata, *template_bytes).has_value());
    ASSERT_TRUE(
        overwrite_with_korvane_hba(*config.pgdata, config.path + "/data/zeb_hba.conf").has_value());
    auto started = config.start(config.port);
    ASSERT_TRUE(started.has_value()) << core::chain_text(started.error());
    auto check = config.status(false);
    ASSERT_TRUE(check.has_value());
    auto judged = config.handle_admin_statuses(*started, *check);
    ASSERT_TRUE(judged.has_value()) << core::chain_text(judged.error());
  }

  std::string local(std::string statements) { return sql(local_db_conninfo(config), statements); }
  std::string peer(std::string statements) {
    return sql(leader_conninfo(config, *bed.peer) + " dbname=korvane", statements);
  }
  std::string sql(std::string conninfo, std::string statements) {
    auto rows = testing::sql(rt, std::move(conninfo), std::move(statements));
    EXPECT_TRUE(rows.has_value()) << rows.error();
    return rows.value_or("<failed>");
  }

  bool in_recovery() {
    auto client = run_main(rt, config.init_client_connection(rt.workers()));
    if (!client) {
      ADD_FAILURE() << client.error().text();
      return false;
    }
    auto follower = run_main(rt, ZebConfig::is_follower(*client));
    if (!follower) {
      ADD_FAILURE() << core::chain_text(follower.error());
      return false;
    }
    return *follower;
  }

  core::Runtime rt;
  Testbed bed;
  ZebConfig config;
  bool ready = false;
};

// What a founding node runs: the database korvane and the replication role on the server,
// then the grants that the rewind needs in that database.
std::vector<std::string> setup_statements(const std::string& role, const std::string& name,
                                          const std::string& password) {
  return {
      "DROP DATABASE IF EXISTS korvane",
      "CREATE DATABASE korvane",
      "DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_authid WHERE rolname = " + name +
          ") THEN CREATE ROLE " + role + " WITH LOGIN REPLICATION PASSWORD " + password +
          "; END IF; END $$",
  };
}

std::vector<std::string> grant_statements(const std::string& role) {
  std::vector<std::string> grants;
  for (const char* function :
       {"pg_ls_dir(text, boolean, boolean)", "pg_stat_file(text, boolean)",
        "pg_read_binary_file(text)", "pg_read_binary_file(text, bigint, bigint, boolean)"})
    grants.push_back("GRANT EXECUTE ON FUNCTION pg_catalog." + std::string(function) + " TO " +
                     role);
  return grants;
}

asio::awaitable<std::expected<void, core::pg::Error>> run_all(core::pg::Client& client,
                                                              std::vector<std::string> statements) {
  for (auto& statement : statements) {
    if (auto done = co_await client.simple_query(std::move(statement)); !done)
      co_return std::unexpected(done.error());
  }
  co_return std::expected<void, core::pg::Error>{};
}

// Every outside value escaped on the live session. g++ 12 takes Asio's recycling of coroutine
// frames here for a mismatched delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<std::expected<void, core::pg::Error>> prepare_database(
    const ZebConfig& config, asio::any_io_executor workers) {
  auto admin = co_await config.init_client_connection(workers);
  if (!admin)
    co_return std::unexpected(admin.error());
  auto role = co_await admin->escape_identifier(config.replica_user);
  auto name = co_await admin->escape_literal(config.replica_user);
  auto password = co_await admin->escape_literal(config.replica_pwd);
  if (!role || !name || !password)
    co_return std::unexpected(core::pg::Error("PgError", "escaping failed"));
  if (auto done = co_await run_all(*admin, setup_statements(*role, *name, *password)); !done)
    co_return done;
  auto program = co_await open_client(local_db_conninfo(config), workers, core::log::Level::Error);
  if (!program)
    co_return std::unexpected(program.error());
  co_return co_await run_all(*program, grant_statements(*role));
}
#pragma GCC diagnostic pop

TEST_F(ZebPair, FoundThePrimary) {
  start_pair_test(false);
  if (!ready)
    return;
  ASSERT_TRUE(config.delete_stashel_wal().has_value());
  auto bootstrapped = invoke_zeb_bootstrap(config.path + "/bin/zeb_bootstrap", *config.pgdata);
  ASSERT_TRUE(bootstrapped.has_value() && bootstrapped->success());
  install_and_start();
  auto prepared = run_main(rt, prepare_database(config, rt.workers()));
  ASSERT_TRUE(prepared.has_value()) << prepared.error().text();
  local("CREATE TABLE notes (note text)");
  local("INSERT INTO notes VALUES ('1 founded')");
  EXPECT_FALSE(in_recovery());
}

TEST_F(ZebPair, CopyThePeerAndStream) {
  start_pair_test(true);
  if (!ready)
    return;
  auto copied = invoke_stashel_replica_cmd(*config.pgdata, fmt::format("{}", *bed.peer),
                                           config.replica_user, config.replica_pwd);
  ASSERT_TRUE(copied.has_value()) << copied.error().text();
  ASSERT_TRUE(copied->success()) << copied->text();
  install_and_start();
  EXPECT_TRUE(in_recovery());

  peer("INSERT INTO notes VALUES ('2 streamed')");
  EXPECT_TRUE(eventually(
      [&] { return local("SELECT note FROM notes ORDER BY note") == "1 founded\n2 streamed"; }));
  // The joining node's lag query on the leader, this host's connection picked by its address.
  const std::string lag =
      "SELECT (pg_current_wal_lsn() - replay_lsn)::bigint FROM pg_stat_replication "
      "WHERE client_addr = inet_client_addr()";
  EXPECT_TRUE(eventually([&] {
    const std::string bytes = sql(leader_conninfo(config, *bed.peer), lag);
    return !bytes.empty() && bytes.find_first_not_of("-0123456789") == std::string::npos &&
           std::stoll(bytes) <= config.max_replication_lag;
  }));
}

TEST_F(ZebPair, PromoteTheStandby) {
  start_pair_test(false);
  if (!ready)
    return;
  ASSERT_TRUE(in_recovery()) << "expected the standby of CopyThePeerAndStream";
  auto promoted = run_main(rt, config.promote(rt.workers(), rt.blocking()));
  ASSERT_TRUE(promoted.has_value()) << core::chain_text(promoted.error());
  EXPECT_FALSE(in_recovery());
  local("INSERT INTO notes VALUES ('3 on the new primary')");
}

TEST_F(ZebPair, FollowTheNewLeader) {
  start_pair_test(true);
  if (!ready)
    return;
  ASSERT_FALSE(in_recovery()) << "expected the old primary of FoundThePrimary";
  // A write that the new leader never sees: the rewind takes it back.
  local("INSERT INTO notes VALUES ('9 lost on the old primary')");

  tarvo::cluster_map::ClusterMap map;
  map.leader = tarvo::NodeId{2};
  tarvo::NodeAddress leader;
  leader.id = tarvo::NodeId{2};
  leader.ip = *bed.peer;
  leader.role = tarvo::NodeRole::ZEB;
  map.nodes.emplace(leader.id, leader);

  core::log::Capture log;
  auto followed = run_main(rt, config.follow(map, rt.workers(), rt.blocking()));
  ASSERT_TRUE(followed.has_value()) << core::chain_text(followed.error());
  EXPECT_TRUE(in_recovery());
  EXPECT_EQ(local("SELECT note FROM notes ORDER BY note"),
            "1 founded\n2 streamed\n3 on the new primary");
  const std::string peer_ip = fmt::format("{}", *bed.peer);
  EXPECT_TRUE(eventually([&] {
    return local("SELECT status, sender_host FROM pg_stat_wal_receiver") == "streaming|" + peer_ip;
  }));
  peer("INSERT INTO notes VALUES ('4 followed')");
  EXPECT_TRUE(eventually([&] { return local("SELECT count(*) FROM notes") == "4"; }));

  // Sessions were closed before each stop; the rewind's line kept the password out.
  for (const auto& message : log.messages("korvane::zeb")) {
    EXPECT_FALSE(message.starts_with("libpq connection error")) << message;
    EXPECT_EQ(message.find("se cret"), std::string::npos) << message;
  }

  // The rewind wrote its own replication settings after the ones the daemon set; once the
  // daemon's string is in force the standby streams over it, password and all.
  const std::string ours = replication_conninfo(config, *bed.peer);
  auto escaped = [&]() -> std::string {
    auto client = run_main(rt, config.init_client_connection(rt.workers()));
    return run_main(rt, client->escape_literal(ours)).value();
  }();
  sql(local_conninfo(config), "ALTER SYSTEM SET primary_conninfo = " + escaped);
  sql(local_conninfo(config), "SELECT pg_reload_conf()");
  EXPECT_TRUE(eventually([&] {
    return sql(local_conninfo(config), "SHOW primary_conninfo") == ours &&
           local(
               "SELECT status FROM pg_stat_wal_receiver "
               "WHERE conninfo LIKE '%sslmode=disable%' AND conninfo LIKE "
               "'%gssencmode=disable%'") == "streaming";
  }));
  peer("INSERT INTO notes VALUES ('5 over the daemon''s own settings')");
  EXPECT_TRUE(eventually([&] { return local("SELECT count(*) FROM notes") == "5"; }));
}

}  // namespace
}  // namespace korvane::zeb
