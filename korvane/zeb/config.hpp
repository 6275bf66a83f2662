#pragma once
// The settings of the local ZEB server: the `zeb` section of the program's configuration.

#include <fmt/format.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/exit_status.hpp"
#include "core/format.hpp"
#include "core/ip.hpp"
#include "core/tree.hpp"
#include "korvane/zeb/error.hpp"
#include "korvane/zeb/health_check.hpp"

namespace core::pg {
class Client;
}
namespace tarvo::cluster_map {
struct ClusterMap;
}

namespace korvane::zeb {

// The default of both database role names.
std::string default_admin_user();

// How long a joining node's replication-lag wait goes on without progress before it ends.
inline constexpr std::chrono::seconds kReplicationStallLimit(60);

// A plain value: every holder (start-up path, run loop, HTTP server, local probe) owns a copy.
// `replica_pwd` is a secret: the debug form masks it, and no reader error carries it.
struct ZebConfig {
  std::uint16_t port = 5432;
  std::string path = "/usr/local/zeb";  // installation directory: "bin" and "data" below it
  std::optional<std::string> pgdata;    // data directory; unset is legal until one is needed
  std::string backup_path = "/opt/zeb-backup";
  std::string replica_pwd;
  std::string replica_user = default_admin_user();
  std::string admin_user = default_admin_user();
  std::int64_t max_replication_lag = 10;  // bytes of WAL
  SharedHealthCheck health_check;         // not read from the configuration

  bool operator==(const ZebConfig&) const = default;

  // --- The server's control programs (control.cpp) ------------------------------------------
  // Each call blocks its thread until the program has ended, which may take as long as a
  // rewind takes: call these on a thread of the pool for blocking work, as the local probe
  // does, never on the main thread, whose tasks (the HTTP API's among them) would wait with it.
  // The main flow awaits the forms that take `blocking`, the runtime's pool: they make the
  // same call there and resume the caller on its own executor. Starting and stopping hold
  // `health_check`'s HEALTH_CHECK_GUARD for their whole run and change its DISABLE_HEALTH_CHECK.
  // Without `pgdata`, start, stop, status and promote_server fail with DataDirectoryUnset and
  // rewind, check_if_zeb_master_offline and control_data with RequirePgData, running nothing.

  // zeb_ctl -D <pgdata> -o '"-p PORT"' start. The status, always a success, or StartDb when the
  // program cannot be run, StartDbStatus when it fails (the probe is resumed either way).
  std::expected<core::ExitStatus, Error> start(std::uint16_t port) const;
  boost::asio::awaitable<std::expected<core::ExitStatus, Error>> start(
      std::uint16_t port, boost::asio::any_io_executor blocking) const;
  // zeb_ctl -D <pgdata> stop, and zeb_ctl -D <pgdata> -m immediate stop when that has not
  // ended within 10 s (with a warning). Suspends the probe first, whatever follows. RunProcess
  // when the program cannot be run, StopDbStatus when the stop (the immediate one, if it ran)
  // fails.
  std::expected<void, Error> stop() const;
  boost::asio::awaitable<std::expected<void, Error>> stop(
      boost::asio::any_io_executor blocking) const;
  // zeb_ctl -D <pgdata> status: its status whatever it is; `quiet` discards its output. Takes no
  // lock. CheckDb when the program cannot be run.
  std::expected<core::ExitStatus, Error> status(bool quiet) const;
  boost::asio::awaitable<std::expected<core::ExitStatus, Error>> status(
      bool quiet, boost::asio::any_io_executor blocking) const;
  // Judges a start-up's start and the status check made after it: StartDbStatus, or
  // CheckDbStatus after stopping the server again (the stop's own outcome is ignored).
  std::expected<void, Error> handle_admin_statuses(core::ExitStatus start,
                                                   core::ExitStatus check) const;
  boost::asio::awaitable<std::expected<void, Error>> handle_admin_statuses(
      core::ExitStatus start, core::ExitStatus check, boost::asio::any_io_executor blocking) const;
  // zeb_ctl -D <pgdata> promote, waited for: StartPgPromote, StartPgPromoteStatus.
  std::expected<void, Error> promote_server() const;
  boost::asio::awaitable<std::expected<void, Error>> promote_server(
      boost::asio::any_io_executor blocking) const;
  // zeb_rewind of the stopped data directory from the leader's server (its default port), as
  // `replica-user`: StartRewind, Rewind.
  std::expected<void, Error> rewind(const core::IpAddress& leader) const;
  boost::asio::awaitable<std::expected<void, Error>> rewind(
      core::IpAddress leader, boost::asio::any_io_executor blocking) const;
  // Whether zeb_controldata <pgdata> | grep "Database cluster state" names a primary's state,
  // "in production" or "shut down" (not "shut down in recovery"): ZebControlData when a program
  // cannot be run, ZebControlDataStatus when grep finds nothing.
  std::expected<bool, Error> check_if_zeb_master_offline() const;
  boost::asio::awaitable<std::expected<bool, Error>> check_if_zeb_master_offline(
      boost::asio::any_io_executor blocking) const;
  // What zeb_controldata <pgdata> prints (control_data.hpp reads it): ZebControlData when it
  // cannot be run, ZebControlDataStatus when it fails.
  std::expected<std::string, Error> control_data() const;
  boost::asio::awaitable<std::expected<std::string, Error>> control_data(
      boost::asio::any_io_executor blocking) const;

  // --- Files (files.cpp) ---------------------------------------------------------------------

  // The bytes of the installation's template "data/zeb.conf": ReadCfg.
  std::expected<std::string, Error> read_cfg() const;
  // Removes every file in `backup-path`/wal; a directory that is not there counts as empty.
  std::expected<void, Error> delete_stashel_wal() const;

  // --- Sessions on the local server (connection.cpp) -----------------------------------------
  // The connection task of every session runs on `workers`, the runtime's worker threads.

  // A session as `admin-user` without database name; its task logs a broken connection as a
  // warning. The database client's error when it cannot connect.
  boost::asio::awaitable<std::expected<core::pg::Client, core::ForeignError>>
  init_client_connection(boost::asio::any_io_executor workers) const;
  // "select pg_is_in_recovery()": true on a standby. CheckFollower on any failure.
  static boost::asio::awaitable<std::expected<bool, Error>> is_follower(core::pg::Client& client);

  // --- Role switches (role.cpp) --------------------------------------------------------------

  // The control programs of these run on `blocking`, the sessions' tasks on `workers`.

  // Makes the local server the primary: zeb_ctl promote when it is a standby, then writes
  // accepted again (refuse_writes), a WAL switch and a checkpoint in any case. The caller
  // confirms the leader ready afterwards.
  boost::asio::awaitable<std::expected<void, PromoteError>> promote(
      boost::asio::any_io_executor workers, boost::asio::any_io_executor blocking) const;
  // Makes the primary of a leader that hands its leadership away refuse writes before the new
  // leader's server takes them: new transactions default to read-only (ALTER SYSTEM and a
  // reload, which sessions begun earlier take up with their next transaction). Following a
  // leader replaces the setting with the leader's (the rewind copies its files), promotion
  // resets it. The error is the database client's.
  boost::asio::awaitable<std::expected<void, core::Cause>> refuse_writes(
      boost::asio::any_io_executor workers) const;
  // Undoes refuse_writes, for a change of leader that did not happen.
  boost::asio::awaitable<std::expected<void, core::Cause>> accept_writes(
      boost::asio::any_io_executor workers) const;
  // Sets `primary_conninfo` over `client` with ALTER SYSTEM (PokeConninfo) and, only when that
  // worked, closes the session and stops the server (stop()'s errors).
  boost::asio::awaitable<std::expected<void, Error>> before_follow(
      core::pg::Client client, std::string conninfo, boost::asio::any_io_executor blocking) const;
  // Re-points the local server at the leader of `map` as its streaming standby: prepare
  // (before_follow; its failure is logged and the following goes on), rewind, start, and
  // check (ensure_follower). StartFollowerWithoutMaster when the leader is not a node of `map`.
  boost::asio::awaitable<std::expected<void, Error>> follow(
      const tarvo::cluster_map::ClusterMap& map, boost::asio::any_io_executor workers,
      boost::asio::any_io_executor blocking) const;
  // Brings the server back after a re-pointing failed: a stopped server whose data is a
  // standby's is started again; a running one is left as it is, and one whose data reads as a
  // primary's stays stopped, so that no former primary runs as a primary beside the leader.
  // The errors of status, check_if_zeb_master_offline and start.
  boost::asio::awaitable<std::expected<void, Error>> resume_standby(
      boost::asio::any_io_executor blocking) const;
  // Checks over a new session that the server runs as a standby: CheckFollower, SplitBrain. A
  // failure is logged and the server stopped; a failing stop's error replaces the first.
  boost::asio::awaitable<std::expected<void, Error>> ensure_follower(
      boost::asio::any_io_executor workers, boost::asio::any_io_executor blocking) const;

  // --- Founding a cluster (leader.cpp) -------------------------------------------------------
  // Both run on the main flow; the control programs run on `blocking` meanwhile.

  // Prepares the local server from scratch as the primary of a new cluster: template read,
  // backup directory made and its WAL copies removed, bootstrap (a failure keeps the existing
  // data directory, with a warning), "zeb.conf" and "zeb_hba.conf" installed, server started and
  // checked 3 s later, probe resumed, database korvane recreated with the replication role, and
  // the rewind grants. The local program-database connection string, or the failed step's error.
  boost::asio::awaitable<std::expected<std::string, Error>> start_leader(
      boost::asio::any_io_executor workers, boost::asio::any_io_executor blocking) const;
  // Over a local administration session: DROP DATABASE IF EXISTS korvane, CREATE DATABASE
  // korvane, and the replication role `replica-user` with `replica-pwd` unless a role of that name
  // exists (an existing role keeps its password). CreateDb; a failed statement ends the series.
  boost::asio::awaitable<std::expected<void, Error>> create_db(
      boost::asio::any_io_executor workers) const;

  // --- Joining a cluster (follower.cpp) ------------------------------------------------------

  // Makes the local server a standby of the leader of `map` and starts it, its control programs
  // and the backup tool running on `blocking`. A node that has just been added (`member` false)
  // takes a base backup, rewinding instead when the backup tool fails; a member's server that
  // still runs is stopped, and the member keeps its data unless its cluster state then reads
  // as a primary's, when it is rewound, or a copy of the leader's data by stream_from_leader
  // did not finish, when it copies again. Data last a primary on the leader's current timeline
  // (control_data.hpp, the leader asked over a session on `workers`) is copied again at once.
  // Then the leader's `template_bytes` become "zeb.conf", the installation's access file
  // "zeb_hba.conf", and the server is started, checked 3 s later and probed again.
  boost::asio::awaitable<std::expected<void, Error>> start_follower(
      const tarvo::cluster_map::ClusterMap& map, bool member, std::string template_bytes,
      boost::asio::any_io_executor workers, boost::asio::any_io_executor blocking) const;
  // Makes sure that the started server streams from the leader of `map`, repairing it when it
  // does not within 20 s: first as the role switch follows a new leader (`primary_conninfo`
  // pointed at the leader, the data rewound from it, started again), then, when it still does
  // not stream, by emptying the data directory and copying the leader's data again with the
  // backup tool, `template_bytes` becoming "zeb.conf" again. A server whose own history of the
  // leader's current timeline differs from the leader's (timeline.hpp) is copied again at once.
  // Each repair is logged with why.
  // StartFollowerWithoutMaster; the copy's errors (StartBackup, also when the data directory
  // cannot be emptied, StartBackupStatus) and those of the files, start and check as above.
  boost::asio::awaitable<std::expected<void, Error>> stream_from_leader(
      const tarvo::cluster_map::ClusterMap& map, std::string template_bytes,
      boost::asio::any_io_executor workers, boost::asio::any_io_executor blocking) const;
  // Returns once the leader's server reports this node's replication lag (the connection from
  // `own`) at most `max-replication-lag` bytes, asking once a second on one session to the
  // leader at this node's `port`: ConnectingLeader, SelectReplicationLag. When the replay
  // position reported for `own` has not moved (or no connection from it has been shown) for
  // `stall_limit`, it logs what it waited for with the last lag and ends: ReplicationStalled.
  boost::asio::awaitable<std::expected<void, Error>> wait_for_replication(
      core::IpAddress leader, core::IpAddress own, boost::asio::any_io_executor workers,
      std::chrono::seconds stall_limit = kReplicationStallLimit) const;
};

// Grants the role `role` EXECUTE on the four file functions of pg_catalog that the rewind
// program reads its source through, over a session with `conninfo` (the program database:
// grants are kept per database). CreateDb; a failed statement ends the series.
boost::asio::awaitable<std::expected<void, Error>> execute_rewind_grants(
    std::string conninfo, std::string role, boost::asio::any_io_executor workers);

// The value of the environment variable PGDATA when it is set and valid UTF-8.
std::optional<std::string> pgdata_from_environment();

// Reads the `zeb` section, as a mapping of its keys or as the list of its values in key order.
// `pgdata_default` is what an absent `pgdata` key takes: the caller passes
// pgdata_from_environment() when loading the configuration. An absent section is read as an
// empty mapping, which fails on the missing `replica-pwd`.
std::expected<ZebConfig, core::tree::Error> read_zeb_config(
    const core::tree::Node& section, std::optional<std::string> pgdata_default);

}  // namespace korvane::zeb

// "{:?}" only: the field-by-field debug form with `replica-pwd` masked.
template <>
struct fmt::formatter<korvane::zeb::ZebConfig> : core::DebugOnly {
  fmt::format_context::iterator format(const korvane::zeb::ZebConfig& config,
                                       fmt::format_context& ctx) const;
};
