/*
 * Checks korvane::zeb's Error and PromoteError as users and maintainers see them: each variant's
 * display text, its "Error :: Variant" description and its debug form, and the "Caused by" chain
 * that core::chain_text builds from a variant's cause. Causes come from two helpers, one wrapping
 * an errno value and one a foreign error described as "PgError". Exit statuses of exited or
 * signaled processes are checked as part of the text, not as causes. The expected strings carry
 * Linux errno numbers, such as 2 for ENOENT.
 */
#include "korvane/zeb/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

namespace korvane::zeb {
namespace {

using core::ExitStatus;

// Wraps an errno value as a cause; ENOENT then shows as "No such file or directory (os error 2)"
// in the texts and debug forms below.
core::Cause os_error(int code) {
  return core::make_cause(core::OsError(code));
}
// A foreign cause whose description is "PgError": its debug form is PgError("message") and its
// chain line is the bare message.
core::Cause pg_error(std::string message) {
  return core::make_cause(core::ForeignError("PgError", std::move(message)));
}

// A variant built from an ExitStatus shows the variant's own prefix followed by the status's
// display text, which is why the text reads "exit status: exit status: 1" for exited(1). SIGKILL
// shows as "signal: 9 (SIGKILL)" and debugs with core_dumped: false.
TEST(ZebError, TextsDescriptionsAndDebugForms) {
  struct Case {
    Error error;
    const char* text;
    const char* description;
    const char* debug;
  };
  // Two adjacent raw literals are joined at compile time. The first ends with "directory " and the
  // second starts with "(os error 2)", so the joined debug form holds "directory (os error 2)"
  // with one space.
  const Case cases[] = {
      {Error::create_db(pg_error("boom")), "error creating korvane database", "Error :: CreateDb",
       R"(CreateDb { source: PgError("boom") })"},
      {Error::start_db_status(ExitStatus::exited(1)),
       "error starting database, exit status: exit status: 1", "Error :: StartDbStatus",
       "StartDbStatus { status: ExitStatus { code: 1 } }"},
      {Error::stop_db_status(ExitStatus::exited(2)),
       "error stoping database, exit status: exit status: 2", "Error :: StopDbStatus",
       "StopDbStatus { status: ExitStatus { code: 2 } }"},
      {Error::check_db_status(ExitStatus::exited(3)),
       "error checking database status, exit code: exit status: 3", "Error :: CheckDbStatus",
       "CheckDbStatus { status: ExitStatus { code: 3 } }"},
      {Error::start_bootstrap(os_error(ENOENT)), "error inovking DB bootstrap",
       "Error :: StartBootstrap",
       R"x(StartBootstrap { source: Os { code: 2, message: "No such file or directory )x"
       R"x((os error 2)" } })x"},
      {Error::read_cfg("/usr/local/zeb/data/zeb.conf", os_error(ENOENT)),
       "error reading database configuration: /usr/local/zeb/data/zeb.conf", "Error :: ReadCfg",
       R"x(ReadCfg { filename: "/usr/local/zeb/data/zeb.conf", source: Os { code: 2, )x"
       R"x(message: "No such file or directory (os error 2)" } })x"},
      {Error::require_pg_data(), "starting requires PGDATA env var to be set",
       "Error :: RequirePgData", "RequirePgData"},
      {Error::rewind(ExitStatus::signaled(SIGKILL)), "zeb_rewind error status signal: 9 (SIGKILL)",
       "Error :: Rewind", "Rewind { status: ExitStatus { signal: 9, core_dumped: false } }"},
      {Error::start_pg_promote_status(ExitStatus::exited(1)), "promote did not succeed",
       "Error :: StartPgPromoteStatus", "StartPgPromoteStatus { status: ExitStatus { code: 1 } }"},
      {Error::start_follower_without_master(), "unable to start follower: master in unknown",
       "Error :: StartFollowerWithoutMaster", "StartFollowerWithoutMaster"},
      {Error::split_brain(), "database is not switched to standby", "Error :: SplitBrain",
       "SplitBrain"},
      {Error::zeb_control_data_status(ExitStatus::exited(1)), "zeb_controldata did not succeed",
       "Error :: ZebControlDataStatus", "ZebControlDataStatus { status: ExitStatus { code: 1 } }"},
  };
  // "{}" formats the display text and "{:?}" the debug form; a failing check prints both values
  // but not the index of the case.
  for (const auto& c : cases) {
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
    EXPECT_EQ(c.error.description(), c.description);
    EXPECT_EQ(fmt::format("{:?}", c.error), c.debug);
  }
}

// With the table above, every variant: its constructor, name and text table stay in step.
TEST(ZebError, EveryOtherVariantIsNamed) {
  // These variants are not in the table above. Their cause values are not inspected here: only the
  // description and a non-empty text are checked.
  const std::pair<Error, const char*> variants[] = {
      {Error::create_backup_dir(os_error(EACCES)), "Error :: CreateBackupDir"},
      {Error::start_db(os_error(EACCES)), "Error :: StartDb"},
      {Error::check_db(os_error(EACCES)), "Error :: CheckDb"},
      {Error::start_backup(os_error(EACCES)), "Error :: StartBackup"},
      {Error::start_backup_status(), "Error :: StartBackupStatus"},
      {Error::start_rewind(os_error(EACCES)), "Error :: StartRewind"},
      {Error::overwrite_follower_config(os_error(EACCES)), "Error :: OverwriteFollowerConfig"},
      {Error::overwrite_hba_config(os_error(EACCES)), "Error :: OverwriteHbaConfig"},
      {Error::overwrite_leader_config(os_error(EACCES)), "Error :: OverwriteLeaderConfig"},
      {Error::start_pg_promote(os_error(EACCES)), "Error :: StartPgPromote"},
      {Error::poke_conninfo(pg_error("x")), "Error :: PokeConninfo"},
      {Error::data_directory_unset(), "Error :: DataDirectoryUnset"},
      {Error::run_process(os_error(EACCES)), "Error :: RunProcess"},
      {Error::check_follower(pg_error("x")), "Error :: CheckFollower"},
      {Error::delete_wal(os_error(EACCES)), "Error :: DeleteWal"},
      {Error::connecting_leader(pg_error("x")), "Error :: ConnectingLeader"},
      {Error::select_replication_lag(pg_error("x")), "Error :: SelectReplicationLag"},
      {Error::zeb_control_data(os_error(EACCES)), "Error :: ZebControlData"},
      {Error::replication_stalled(), "Error :: ReplicationStalled"},
  };
  for (const auto& [error, description] : variants) {
    EXPECT_EQ(error.description(), description);
    // Streaming the description makes a failure name the variant whose text was empty.
    EXPECT_FALSE(error.text().empty()) << description;
  }
}

// chain_text puts the error's own text first, then "Caused by:" and one "  -> " line for each
// cause, outermost first.
TEST(ZebError, CauseChains) {
  auto read = Error::read_cfg("/usr/local/zeb/data/zeb.conf", os_error(ENOENT));
  EXPECT_EQ(core::chain_text(read),
            "error reading database configuration: /usr/local/zeb/data/zeb.conf\n"
            "Caused by:\n"
            "  -> No such file or directory (os error 2)");

  auto connect = Error::connecting_leader(pg_error("connection refused"));
  // ASSERT ends the test here when there is no cause, so the next line never dereferences null.
  ASSERT_NE(connect.cause(), nullptr);
  EXPECT_EQ(connect.cause()->description(), "PgError");
  EXPECT_EQ(core::chain_text(connect),
            "cannot connect to leader database\nCaused by:\n  -> connection refused");

  // A status is part of the text, never a cause.
  auto start = Error::start_db_status(ExitStatus::exited(1));
  // With no cause, the chain is the text alone, without a "Caused by:" line; status() returns the
  // ExitStatus the variant was built from.
  EXPECT_EQ(start.cause(), nullptr);
  EXPECT_EQ(start.status(), ExitStatus::exited(1));
  EXPECT_EQ(core::chain_text(start), "error starting database, exit status: exit status: 1");
}

// A PromoteError wrapping an Error chains through it. With check_follower the chain has two arrow
// lines: the Error's text, then the PgError message beneath it.
TEST(PromoteError, TextNamesTheFailedStepAndTheCauseFollows) {
  const std::pair<PromoteError, const char*> cases[] = {
      {PromoteError::promote(Error::start_pg_promote_status(ExitStatus::exited(1))),
       "cannot promote to master\nCaused by:\n  -> promote did not succeed"},
      {PromoteError::promote(Error::check_follower(pg_error("connection refused"))),
       "cannot promote to master\nCaused by:\n  -> unable to check that database is follower\n"
       "  -> connection refused"},
      {PromoteError::switch_wal(pg_error("ERROR: recovery is in progress")),
       "cannot pg_switch_wal\nCaused by:\n  -> ERROR: recovery is in progress"},
      {PromoteError::checkpoint(pg_error("connection closed")),
       "cannot checkpoint\nCaused by:\n  -> connection closed"},
  };
  for (const auto& [error, chain] : cases)
    EXPECT_EQ(core::chain_text(error), chain);
  // step() reports the failed step as an enum value; the description and the debug form name it as
  // "PromoteError :: SwitchWal" and "SwitchWal { ... }".
  auto wal = PromoteError::switch_wal(pg_error("boom"));
  EXPECT_EQ(wal.step(), PromoteError::Step::SwitchWal);
  EXPECT_EQ(wal.description(), "PromoteError :: SwitchWal");
  EXPECT_EQ(fmt::format("{:?}", wal), R"(SwitchWal { source: PgError("boom") })");
}

}  // namespace
}  // namespace korvane::zeb
