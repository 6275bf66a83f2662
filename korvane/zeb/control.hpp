#pragma once
// The probe loop, and the programs that the start-up paths run themselves. The server's own
// control programs are ZebConfig's (config.hpp).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>

#include "core/duration.hpp"
#include "core/error.hpp"
#include "core/exit_status.hpp"
#include "korvane/zeb/config.hpp"

namespace korvane::zeb {

// The local probe loop, for a blocking thread: ZebConfig::status (quiet) at once and then every
// `interval`, each probe under the settings' HEALTH_CHECK_GUARD and skipped while their
// DISABLE_HEALTH_CHECK is set (health_check.hpp).
// Returns only when a probe fails: the program cannot be run or reports a failure.
void check_zeb_health(ZebConfig settings, core::Duration interval);

// `program` -D <pgdata>: its status, which the caller judges, or why it could not be run.
// Blocks its thread; the main flow awaits the form that runs it on `blocking`.
std::expected<core::ExitStatus, core::OsError> invoke_zeb_bootstrap(std::string program,
                                                                    std::string pgdata);
boost::asio::awaitable<std::expected<core::ExitStatus, core::OsError>> invoke_zeb_bootstrap(
    std::string program, std::string pgdata, boost::asio::any_io_executor blocking);

// A base backup of the leader's server into `pgdata` by the backup tool found on PATH:
// /usr/bin/env stashel replica -D <pgdata> --host <leader> --user <user> -W <password>
// --db-name korvane -X stream --fast-checkpoint. Its status, or why it could not be run.
std::expected<core::ExitStatus, core::OsError> invoke_stashel_replica_cmd(
    std::string pgdata, std::string leader_host, std::string replica_user,
    std::string replica_password);

}  // namespace korvane::zeb
