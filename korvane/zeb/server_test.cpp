// Supervision of one real server on a testbed host (tests/system/test_zeb.py runs these there):
// control programs with their statuses and the probe's rules, the cluster state, sessions and
// their connection tasks, promotion of a primary, refused writes, the standby check, and
// primary_conninfo.
// Every test starts and ends with the server stopped.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "core/log.hpp"
#include "core/pg.hpp"
#include "korvane/zeb/config.hpp"
#include "korvane/zeb/connection.hpp"
#include "korvane/zeb/conninfo.hpp"
#include "korvane/zeb/control.hpp"
#include "korvane/zeb/files.hpp"
#include "korvane/zeb/testing/run.hpp"
#include "korvane/zeb/testing/testbed.hpp"

namespace korvane::zeb {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace pg = core::pg;
using core::ExitStatus;
using testing::eventually;
using testing::run_main;
using testing::sql;
using testing::Testbed;
using namespace std::chrono_literals;

// Fixture over one shared data directory, made once for the suite. Each test gets its own runtime
// and its own `config` copy. TearDown stops a server a test left running, so the next test starts
// stopped.
class ZebServer : public ::testing::Test {
 protected:
  // With no testbed in the environment this only records the reason, and SetUp skips every test.
  // Otherwise it bootstraps the "solo" data directory once. The installation's config and access
  // files are written only after a successful bootstrap, and the access file only if the config
  // was written.
  static void SetUpTestSuite() {
    auto bed = Testbed::from_environment(false);
    if (!bed) {
      skipped_ = bed.error();
      return;
    }
    bed_ = *bed;
    // The suite's data directory, made as a founding node makes it.
    const ZebConfig config = bed_->config("solo");
    bootstrapped_ = invoke_zeb_bootstrap(config.path + "/bin/zeb_bootstrap", *config.pgdata);
    if (bootstrapped_ && bootstrapped_->success()) {
      installed_ = overwrite_with_master_config(*config.pgdata, config.read_cfg().value()) &&
                   overwrite_with_korvane_hba(*config.pgdata, config.path + "/data/zeb_hba.conf");
    }
  }

  // The skip comes before the assertion, so a host without a testbed reports skipped tests, not
  // failed ones.
  void SetUp() override {
    if (!bed_)
      GTEST_SKIP() << skipped_;
    ASSERT_TRUE(bootstrapped_.has_value() && bootstrapped_->success() && installed_)
        << "the suite's data directory could not be made";
  }

  void TearDown() override {
    // Stops only a running server, because stopping a stopped one fails with StopDbStatus; the
    // result is discarded.
    if (bed_ && running())
      (void)config.stop();
  }

  bool running() const {
    // Quiet status; only exit 0 counts as running, and a status program that cannot run counts as
    // not running.
    auto status = config.status(true);
    return status && status->success();
  }

  void start() {
    // Asserts only that the start program ran, not its exit status. A fatal assertion here ends
    // this helper, not the calling test.
    auto started = config.start(config.port);
    ASSERT_TRUE(started.has_value()) << core::chain_text(started.error());
  }

  std::string local_sql(std::string statements) {
    auto rows = sql(rt, local_conninfo(config), std::move(statements));
    // Records a nonfatal failure and returns "", so the caller's comparisons still run and fail
    // visibly.
    EXPECT_TRUE(rows.has_value()) << rows.error();
    return rows.value_or("");
  }

  static inline std::string skipped_;
  static inline std::optional<Testbed> bed_;
  // Reads as a failure until SetUpTestSuite sets it.
  static inline std::expected<ExitStatus, core::OsError> bootstrapped_ =
      std::unexpected(core::OsError(0));
  static inline bool installed_ = false;

  core::Runtime rt;
  // Built when the fixture is constructed, after SetUpTestSuite. Without a testbed it is a default
  // ZebConfig that no test reaches.
  ZebConfig config = bed_ ? bed_->config("solo") : ZebConfig{};
};

// The top level of a data directory: each entry with the time it last changed.
std::map<std::string, fs::file_time_type> snapshot(const std::string& directory) {
  // Only top-level entries are compared, so a change deeper in the tree goes unseen.
  std::map<std::string, fs::file_time_type> out;
  for (const auto& entry : fs::directory_iterator(directory))
    out[entry.path().filename().string()] = entry.last_write_time();
  return out;
}

TEST_F(ZebServer, BootstrapMakesADataDirectoryAndKeepsAnExistingOne) {
  EXPECT_TRUE(fs::exists(*config.pgdata + "/PG_VERSION"));
  const auto before = snapshot(*config.pgdata);
  // A second bootstrap over an existing cluster ends unsuccessfully and must leave every top-level
  // entry and its write time unchanged.
  auto again = invoke_zeb_bootstrap(config.path + "/bin/zeb_bootstrap", *config.pgdata);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->success());
  EXPECT_EQ(snapshot(*config.pgdata), before);

  // A program that cannot be found comes back as an OsError (ENOENT), not as an exit status.
  auto missing = invoke_zeb_bootstrap(config.path + "/bin/no_such_program", *config.pgdata);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), ENOENT);
}

TEST_F(ZebServer, StartStatusAndStopWithTheProbeFlag) {
  auto started = config.start(config.port);
  ASSERT_TRUE(started.has_value()) << core::chain_text(started.error());
  EXPECT_TRUE(started->success());
  // A successful start clears the probe's disable flag, and a stop sets it again.
  EXPECT_FALSE(config.health_check->DISABLE_HEALTH_CHECK);
  EXPECT_EQ(config.status(true), ExitStatus::exited(0));
  EXPECT_EQ(local_sql("select current_user, current_database()"), "zeb|zeb");

  ASSERT_TRUE(config.stop().has_value());
  EXPECT_TRUE(config.health_check->DISABLE_HEALTH_CHECK);
  EXPECT_EQ(config.status(true), ExitStatus::exited(3));  // not running
  // Stopping a stopped server fails with StopDbStatus.
  auto again = config.stop();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), Error::Kind::StopDbStatus);

  ZebConfig nowhere = config;
  nowhere.pgdata = bed_->dir + "/no-such-data";
  // A start against a directory that does not exist fails. The flag ends cleared even though the
  // start did not succeed.
  auto failed = nowhere.start(config.port);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "error starting database, exit status: exit status: 1");
  EXPECT_FALSE(config.health_check->DISABLE_HEALTH_CHECK);
}

// A primary's data directory reads "in production" while it runs and "shut down" once stopped
// cleanly (as a freshly bootstrapped one does): either may hold writes a new leader lacks.
TEST_F(ZebServer, ClusterStateReadsAPrimaryWhileRunningAndAfterACleanStop) {
  // True before the first start, while running and after a clean stop.
  EXPECT_EQ(config.check_if_zeb_master_offline(), true);
  start();
  EXPECT_EQ(config.check_if_zeb_master_offline(), true);
  ASSERT_TRUE(config.stop().has_value());
  EXPECT_EQ(config.check_if_zeb_master_offline(), true);

  const std::string empty = bed_->dir + "/empty";
  fs::create_directories(empty);
  // Both an empty and a missing directory make the control-data program exit 1, which comes back
  // as ZebControlDataStatus with that status.
  for (const std::string& directory : {empty, bed_->dir + "/no-such-data"}) {
    ZebConfig other = config;
    other.pgdata = directory;
    auto state = other.check_if_zeb_master_offline();
    ASSERT_FALSE(state.has_value()) << directory;
    EXPECT_EQ(state.error().kind(), Error::Kind::ZebControlDataStatus);
    EXPECT_EQ(state.error().status(), ExitStatus::exited(1));
  }
}

TEST_F(ZebServer, TheProbeJudgesTheServerDownOnlyWhenTheDaemonHasNotStoppedIt) {
  start();
  // The probe loop runs on its own thread with a 50 ms interval and returns only once it judges
  // the server down. Its copy of the settings shares the flag through `health_check`, so clearing
  // the flag here reaches the loop.
  auto loop = std::async(std::launch::async, [settings = config] {
    check_zeb_health(settings, core::Duration::millis(50));
  });
  // A zero wait only polls the future and never blocks.
  auto ended = [&] { return loop.wait_for(0s) == std::future_status::ready; };
  // 500 ms gives the loop about ten probes.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(ended()) << "a running server was judged down";

  ASSERT_TRUE(config.stop().has_value());
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(ended()) << "a server that the daemon stopped was judged down";

  // Clearing the flag makes the stopped server look as if it stopped by itself.
  config.health_check->DISABLE_HEALTH_CHECK = false;  // as if it had stopped by itself
  EXPECT_TRUE(eventually(ended, 10s));
}

TEST_F(ZebServer, AFailedStartupCheckLeavesTheServerStopped) {
  start();
  // Start status 0 with status 3 (not running) fails the check. Judging then stops the server and
  // sets the flag.
  auto judged = config.handle_admin_statuses(ExitStatus::exited(0), ExitStatus::exited(3));
  ASSERT_FALSE(judged.has_value());
  EXPECT_EQ(judged.error().kind(), Error::Kind::CheckDbStatus);
  EXPECT_FALSE(running());
  EXPECT_TRUE(config.health_check->DISABLE_HEALTH_CHECK);

  start();
  auto check = config.status(false);
  ASSERT_TRUE(check.has_value());
  // The second half uses the real status of a running server, so judging passes and leaves it
  // running.
  EXPECT_TRUE(config.handle_admin_statuses(ExitStatus::exited(0), *check).has_value());
  EXPECT_TRUE(running());
}

bool has_record(const core::log::Capture& log, core::log::Level level, const std::string& text) {
  for (const auto& record : log.records()) {
    // A record matches only on level, target and message all together.
    if (record.level == level && record.target == "korvane::zeb" && record.message == text)
      return true;
  }
  return false;
}

std::size_t count_connection_errors(const core::log::Capture& log) {
  std::size_t n = 0;
  for (const auto& message : log.messages("korvane::zeb"))
    n += message.starts_with("libpq connection error: ");
  return n;
}

TEST_F(ZebServer, SessionsReportABrokenConnectionOnceAtTheirLevel) {
  start();
  // The one-off client connects to this database, so it is recreated fresh for each run.
  local_sql("DROP DATABASE IF EXISTS korvane");
  local_sql("CREATE DATABASE korvane");
  core::log::Capture log;
  auto admin = run_main(rt, config.init_client_connection(rt.workers()));
  ASSERT_TRUE(admin.has_value()) << admin.error().text();
  auto one_off = run_main(rt, one_off_client(local_db_conninfo(config), rt.workers()));
  ASSERT_TRUE(one_off.has_value()) << one_off.error().text();
  EXPECT_EQ(run_main(rt, ZebConfig::is_follower(*admin)), false);
  EXPECT_EQ(run_main(rt, one_off->simple_query("select current_database()"))->at(0).at(0),
            "korvane");

  // The stop ends both sessions. Each connection task logs the end once, one at Warn and one at
  // Error, so the count settles at 2.
  ASSERT_TRUE(config.stop().has_value());
  const std::string ended =
      "libpq connection error: FATAL: terminating connection due to "
      "administrator command";
  EXPECT_TRUE(eventually([&] { return count_connection_errors(log) == 2; }, 10s));
  EXPECT_TRUE(has_record(log, core::log::Level::Warn, ended));
  EXPECT_TRUE(has_record(log, core::log::Level::Error, ended));

  // A query on the ended admin session fails with CheckFollower and logs nothing further.
  auto gone = run_main(rt, ZebConfig::is_follower(*admin));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), Error::Kind::CheckFollower);
  EXPECT_EQ(count_connection_errors(log), 2u);

  auto refused = run_main(rt, config.init_client_connection(rt.workers()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text().find("Connection refused"), std::string::npos)
      << refused.error().text();
  // Replacing the results destroys both clients. The pause lets any late log arrive, and none may.
  admin = std::unexpected(core::pg::Error("PgError", "dropped"));
  one_off = std::unexpected(core::pg::Error("PgError", "dropped"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count_connection_errors(log), 2u) << "a dropped client logged its end";
}

TEST_F(ZebServer, PromotingAPrimaryRunsNoPromoteButSwitchesWalAndCheckpoints) {
  start();
  local_sql("CREATE TABLE IF NOT EXISTS writes (x int)");
  local_sql("INSERT INTO writes VALUES (1)");
  // Current WAL file and last checkpoint position, read before and after the promotion.
  const std::string wal = "select pg_walfile_name(pg_current_wal_lsn())";
  const std::string checkpoint = "select checkpoint_lsn from pg_control_checkpoint()";
  const std::string wal_before = local_sql(wal);
  const std::string checkpoint_before = local_sql(checkpoint);

  // zeb_ctl promote fails on a primary, so success means it was not run.
  auto promoted = run_main(rt, config.promote(rt.workers(), rt.blocking()));
  ASSERT_TRUE(promoted.has_value()) << core::chain_text(promoted.error());
  // A WAL switch and a checkpoint both happened, and the server is still out of recovery.
  EXPECT_NE(local_sql(wal), wal_before);
  EXPECT_NE(local_sql(checkpoint), checkpoint_before);
  EXPECT_EQ(local_sql("select pg_is_in_recovery()"), "f");
}

// A leader handing its leadership away: sessions open before and after refuse writes, the
// re-pointing's ALTER SYSTEM still works, and a promotion (this node leads again) undoes it.
TEST_F(ZebServer, RefusedWritesStayRefusedInEverySessionUntilAPromotion) {
  start();
  local_sql("CREATE TABLE IF NOT EXISTS fenced (x int)");
  auto open = run_main(rt, config.init_client_connection(rt.workers()));
  ASSERT_TRUE(open.has_value());
  // Reuses the one session opened before the refusal.
  auto insert = [&](pg::Client& client) {
    return run_main(rt, client.simple_query("INSERT INTO fenced VALUES (1)"));
  };
  // Opens a new session on every call.
  auto insert_new = [&] {
    return sql(rt, local_conninfo(config), "INSERT INTO fenced VALUES (2)");
  };
  ASSERT_TRUE(insert(*open).has_value());

  auto refused = run_main(rt, config.refuse_writes(rt.workers()));
  ASSERT_TRUE(refused.has_value()) << core::chain_text(*refused.error());
  // The reload reaches the sessions shortly after it returned.
  EXPECT_TRUE(eventually([&] { return !insert(*open).has_value(); }));
  auto failed = insert(*open);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().text().find("read-only transaction"), std::string::npos)
      << failed.error().text();
  EXPECT_FALSE(insert_new().has_value());
  // ALTER SYSTEM still works while writes are refused; local_sql flags it if it fails.
  local_sql("ALTER SYSTEM SET primary_conninfo = 'host=192.0.2.1'");
  local_sql("ALTER SYSTEM RESET primary_conninfo");

  auto promoted = run_main(rt, config.promote(rt.workers(), rt.blocking()));
  ASSERT_TRUE(promoted.has_value()) << core::chain_text(promoted.error());
  EXPECT_TRUE(insert_new().has_value());
  // New sessions write at once after the promotion; the old session regains writes once the reload
  // reaches it.
  EXPECT_TRUE(eventually([&] { return insert(*open).has_value(); }));
}

TEST_F(ZebServer, AServerThatIsNotAStandbyAfterFollowingIsSplitBrainAndStopped) {
  start();
  core::log::Capture log;
  // On a primary the check fails with SplitBrain, logs the error and stops the server. Its own
  // session is closed before the stop, so no connection error is logged.
  auto checked = run_main(rt, config.ensure_follower(rt.workers(), rt.blocking()));
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().kind(), Error::Kind::SplitBrain);
  EXPECT_TRUE(has_record(log, core::log::Level::Error, "database is not switched to standby"));
  EXPECT_FALSE(running());
  EXPECT_EQ(count_connection_errors(log), 0u) << "the check's session was not closed first";

  // Nothing to ask: the check fails on the session, logs it and stops (an already stopped
  // server, so the stop's failure is what comes back).
  auto no_server = run_main(rt, config.ensure_follower(rt.workers(), rt.blocking()));
  ASSERT_FALSE(no_server.has_value());
  // The session cannot connect, and the stop of the already stopped server fails with
  // StopDbStatus, which is the error returned.
  EXPECT_EQ(no_server.error().kind(), Error::Kind::StopDbStatus);
}

TEST_F(ZebServer, BeforeFollowWritesPrimaryConninfoIntactAndStopsTheServer) {
  start();
  const std::string conninfo =
      replication_conninfo(config, core::IpAddress(std::array<std::uint8_t, 4>{127, 0, 0, 1}));
  // The password's space, quote and backslash must appear escaped inside single quotes, as libpq
  // conninfo syntax requires.
  ASSERT_NE(conninfo.find(R"(password='se cret\'p\\w')"), std::string::npos) << conninfo;
  core::log::Capture log;
  auto client = run_main(rt, config.init_client_connection(rt.workers()));
  ASSERT_TRUE(client.has_value());
  // Takes the session by move, writes the setting, then stops the server and sets the flag. The
  // session closes before the stop, so nothing is logged as a connection error.
  auto prepared = run_main(rt, config.before_follow(std::move(*client), conninfo, rt.blocking()));
  ASSERT_TRUE(prepared.has_value()) << core::chain_text(prepared.error());
  EXPECT_FALSE(running());
  EXPECT_TRUE(config.health_check->DISABLE_HEALTH_CHECK);
  EXPECT_EQ(count_connection_errors(log), 0u);

  // A primary ignores the setting, but reads it back exactly as it was written.
  start();
  EXPECT_EQ(local_sql("SHOW primary_conninfo"), conninfo);
  // Reset so no later test starts with the setting.
  local_sql("ALTER SYSTEM RESET primary_conninfo");

  // On a server that is gone the setting fails, and nothing is stopped.
  auto stale = run_main(rt, config.init_client_connection(rt.workers()));
  ASSERT_TRUE(stale.has_value());
  ASSERT_TRUE(config.stop().has_value());
  // Cleared by hand, so a flag still cleared afterwards shows that before_follow did not stop
  // anything.
  config.health_check->DISABLE_HEALTH_CHECK = false;
  auto failed = run_main(rt, config.before_follow(std::move(*stale), conninfo, rt.blocking()));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), Error::Kind::PokeConninfo);
  EXPECT_FALSE(config.health_check->DISABLE_HEALTH_CHECK)
      << "the server was stopped although the setting failed";
}

}  // namespace
}  // namespace korvane::zeb
