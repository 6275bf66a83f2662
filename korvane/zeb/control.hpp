#pragma once
// What keeps the local probe away from a server that the daemon itself has stopped or not yet
// started, the probe loop, and the programs that the start-up paths run themselves. The
// server's own control programs are ZebConfig's (config.hpp).

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <mutex>
#include <string>

#include "core/duration.hpp"
#include "core/error.hpp"
#include "core/exit_status.hpp"
#include "korvane/zeb/config.hpp"

namespace korvane::zeb {

// Held by ZebConfig::start and ZebConfig::stop for their whole run and by the probe loop for
// each probe, so that a probe never overlaps a start or a stop.
extern std::mutex HEALTH_CHECK_GUARD;
// Set while the daemon has the server stopped or not yet started (so it starts set): the probe
// loop skips its probes meanwhile. ZebConfig::stop sets it, ZebConfig::start clears it once
// zeb_ctl has run, and the start-up paths clear it after their status check. Changed by start
// and stop under HEALTH_CHECK_GUARD, read by the probe loop under it.
extern std::atomic<bool> DISABLE_HEALTH_CHECK;

// The local probe loop, for a blocking thread: ZebConfig::status (quiet) at once and then every
// `interval`, each probe under HEALTH_CHECK_GUARD and skipped while DISABLE_HEALTH_CHECK is set.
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
