/*
 * Prepares the local server for start-up: creates the backup directory, and after a start waits,
 * runs the status program, judges it against the start's status, and only then re-enables the
 * probe.
 */
#include "korvane/zeb/start_up.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "korvane/zeb/control.hpp"

namespace korvane::zeb {

namespace asio = boost::asio;

std::expected<void, Error> create_backup_dir(const ZebConfig& config) {
  std::error_code failed;
  // The error_code overload turns a failure into an Error instead of throwing; an existing
  // directory is no failure.
  std::filesystem::create_directories(config.backup_path, failed);
  if (failed)
    return std::unexpected(
        Error::create_backup_dir(core::make_cause(core::OsError(failed.value()))));
  return {};
}

asio::awaitable<std::expected<void, Error>> check_started(const ZebConfig& config,
                                                          core::ExitStatus started, bool quiet,
                                                          asio::any_io_executor blocking) {
  // The server needs a moment before the status program sees it running.
  asio::steady_timer settle(co_await asio::this_coro::executor, std::chrono::seconds(3));
  co_await settle.async_wait(asio::use_awaitable);
  auto checked = co_await config.status(quiet, blocking);
  if (!checked)
    co_return std::unexpected(std::move(checked).error());
  if (auto judged = co_await config.handle_admin_statuses(started, *checked, std::move(blocking));
      !judged)
    co_return judged;
  // Reached only when judging passed; a failed check leaves the flag as judging set it.
  config.health_check->DISABLE_HEALTH_CHECK = false;
  co_return std::expected<void, Error>{};
}

}  // namespace korvane::zeb
