#pragma once
// The single error of database supervision: control programs, configuration files, SQL
// connections, start-up database preparation and role switches.

#include <optional>
#include <string>
#include <utility>

#include "core/error.hpp"
#include "core/exit_status.hpp"

namespace korvane::zeb {

class Error final : public core::Error {
 public:
  // In the order of the variants' table; the comment is what each one carries.
  enum class Kind {
    CreateDb,                    // source: database client error
    CreateBackupDir,             // source: I/O error
    StartDb,                     // source: I/O error
    StartDbStatus,               // status
    StopDbStatus,                // status
    CheckDb,                     // source: I/O error
    CheckDbStatus,               // status
    StartBootstrap,              // source: I/O error
    ReadCfg,                     // filename, source: I/O error
    RequirePgData,               //
    StartBackup,                 // source: I/O error
    StartBackupStatus,           // source: none, or the failed rewind's Error
    StartRewind,                 // source: I/O error
    Rewind,                      // status
    OverwriteFollowerConfig,     // source: I/O error
    OverwriteHbaConfig,          // source: I/O error
    OverwriteLeaderConfig,       // source: I/O error
    StartPgPromote,              // source: I/O error
    StartPgPromoteStatus,        // status, not shown in the text
    PokeConninfo,                // source: database client error
    DataDirectoryUnset,          //
    RunProcess,                  // source: I/O error
    StartFollowerWithoutMaster,  //
    CheckFollower,               // source: database client error
    SplitBrain,                  //
    DeleteWal,                   // source: I/O error
    ConnectingLeader,            // source: database client error
    SelectReplicationLag,        // source: database client error
    ZebControlData,              // source: I/O error
    ZebControlDataStatus,        // status, not shown in the text
    ReplicationStalled,          //
  };

  // One constructor per variant, named after it. Every `source` is non-null.
  static Error create_db(core::Cause source) { return {Kind::CreateDb, std::move(source)}; }
  static Error create_backup_dir(core::Cause source) {
    return {Kind::CreateBackupDir, std::move(source)};
  }
  static Error start_db(core::Cause source) { return {Kind::StartDb, std::move(source)}; }
  static Error start_db_status(core::ExitStatus status) { return {Kind::StartDbStatus, status}; }
  static Error stop_db_status(core::ExitStatus status) { return {Kind::StopDbStatus, status}; }
  static Error check_db(core::Cause source) { return {Kind::CheckDb, std::move(source)}; }
  static Error check_db_status(core::ExitStatus status) { return {Kind::CheckDbStatus, status}; }
  static Error start_bootstrap(core::Cause source) {
    return {Kind::StartBootstrap, std::move(source)};
  }
  static Error read_cfg(std::string filename, core::Cause source);
  static Error require_pg_data() { return Error(Kind::RequirePgData); }
  static Error start_backup(core::Cause source) { return {Kind::StartBackup, std::move(source)}; }
  static Error start_backup_status() { return Error(Kind::StartBackupStatus); }
  // The data could not be brought in line with the leader because the rewind failed: the chain
  // names the rewind's failure.
  static Error start_backup_status(Error rewind) {
    return {Kind::StartBackupStatus, core::make_cause(std::move(rewind))};
  }
  static Error start_rewind(core::Cause source) { return {Kind::StartRewind, std::move(source)}; }
  static Error rewind(core::ExitStatus status) { return {Kind::Rewind, status}; }
  static Error overwrite_follower_config(core::Cause source) {
    return {Kind::OverwriteFollowerConfig, std::move(source)};
  }
  static Error overwrite_hba_config(core::Cause source) {
    return {Kind::OverwriteHbaConfig, std::move(source)};
  }
  static Error overwrite_leader_config(core::Cause source) {
    return {Kind::OverwriteLeaderConfig, std::move(source)};
  }
  static Error start_pg_promote(core::Cause source) {
    return {Kind::StartPgPromote, std::move(source)};
  }
  static Error start_pg_promote_status(core::ExitStatus status) {
    return {Kind::StartPgPromoteStatus, status};
  }
  static Error poke_conninfo(core::Cause source) { return {Kind::PokeConninfo, std::move(source)}; }
  static Error data_directory_unset() { return Error(Kind::DataDirectoryUnset); }
  static Error run_process(core::Cause source) { return {Kind::RunProcess, std::move(source)}; }
  static Error start_follower_without_master() { return Error(Kind::StartFollowerWithoutMaster); }
  static Error check_follower(core::Cause source) {
    return {Kind::CheckFollower, std::move(source)};
  }
  static Error split_brain() { return Error(Kind::SplitBrain); }
  static Error delete_wal(core::Cause source) { return {Kind::DeleteWal, std::move(source)}; }
  static Error connecting_leader(core::Cause source) {
    return {Kind::ConnectingLeader, std::move(source)};
  }
  static Error select_replication_lag(core::Cause source) {
    return {Kind::SelectReplicationLag, std::move(source)};
  }
  static Error zeb_control_data(core::Cause source) {
    return {Kind::ZebControlData, std::move(source)};
  }
  static Error zeb_control_data_status(core::ExitStatus status) {
    return {Kind::ZebControlDataStatus, status};
  }
  static Error replication_stalled() { return Error(Kind::ReplicationStalled); }

  Kind kind() const { return kind_; }
  // The program's end, for the variants that carry one.
  const std::optional<core::ExitStatus>& status() const { return status_; }
  // The file that was to be read, for ReadCfg; empty otherwise.
  const std::string& filename() const { return filename_; }

  std::string text() const override;
  const core::Error* cause() const override { return source_.get(); }
  std::string description() const override;
  std::string debug() const override;

 private:
  explicit Error(Kind kind) : kind_(kind) {}
  Error(Kind kind, core::Cause source) : kind_(kind), source_(std::move(source)) {}
  Error(Kind kind, core::ExitStatus status) : kind_(kind), status_(status) {}

  Kind kind_;
  core::Cause source_;
  std::optional<core::ExitStatus> status_;
  std::string filename_;
};

// How a promotion failed: its text is the run loop's message for the failed step, its cause the
// error behind it.
class PromoteError final : public core::Error {
 public:
  enum class Step {
    Promote,     // "cannot promote to master"; cause: the Error of the steps up to zeb_ctl promote
    AcceptWrites,  // "cannot make the server accept writes"; cause: the database client's error
    SwitchWal,   // "cannot pg_switch_wal"; cause: the database client's error
    Checkpoint,  // "cannot checkpoint"; cause: the database client's error
  };

  static PromoteError promote(zeb::Error error) {
    return {Step::Promote, core::make_cause(std::move(error))};
  }
  static PromoteError accept_writes(core::Cause source) {
    return {Step::AcceptWrites, std::move(source)};
  }
  static PromoteError switch_wal(core::Cause source) {
    return {Step::SwitchWal, std::move(source)};
  }
  static PromoteError checkpoint(core::Cause source) {
    return {Step::Checkpoint, std::move(source)};
  }

  Step step() const { return step_; }

  std::string text() const override;
  const core::Error* cause() const override { return cause_.get(); }
  std::string description() const override;
  std::string debug() const override;

 private:
  PromoteError(Step step, core::Cause cause) : step_(step), cause_(std::move(cause)) {}

  Step step_;
  core::Cause cause_;
};

}  // namespace korvane::zeb
