#pragma once
// The steps that founding and joining a cluster share in preparing the local server.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>

#include "core/exit_status.hpp"
#include "korvane/zeb/config.hpp"

namespace korvane::zeb {

// Creates `backup-path` with its missing parents (mode 0777 less the umask); an existing
// directory is fine. CreateBackupDir.
std::expected<void, Error> create_backup_dir(const ZebConfig& config);

// The check after a start-up's start: waits 3 s on the awaiting coroutine's executor, runs the
// status program on `blocking` (its output discarded when `quiet`) and judges both statuses,
// which stops the server again when the check fails. Then resumes the local probe.
boost::asio::awaitable<std::expected<void, Error>> check_started(
    const ZebConfig& config, core::ExitStatus started, bool quiet,
    boost::asio::any_io_executor blocking);

}  // namespace korvane::zeb
