/*
 * Runs the server's control programs, found under the install path in ZebConfig, and turns launch
 * failures and failing statuses into Error values. start and stop hold the shared health-check
 * guard and set DISABLE_HEALTH_CHECK, so check_zeb_health never probes while the server is being
 * started or stopped. Probes stay skipped from a stop until a start has run zeb_ctl. Each blocking
 * call has an awaitable twin that runs it on a pool executor through run_blocking. The bootstrap
 * and base-backup helpers only run their program and hand back its status for the caller to judge.
 */
#include "korvane/zeb/control.hpp"

#include <chrono>
#include <filesystem>
#include <string_view>
#include <thread>

#include "core/log.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "korvane/zeb/conninfo.hpp"
#include "korvane/zeb/control_data.hpp"

namespace korvane::zeb {

namespace {

namespace asio = boost::asio;
namespace process = core::process;
using core::ExitStatus;

constexpr std::string_view kTarget = "korvane::zeb";

// How long a fast stop may take before the server is stopped in immediate mode. A fast stop
// writes its shutdown checkpoint first, which took over 5 s on a loaded host; stopping it there
// throws the checkpoint away and the rewind that follows must recover the data, for longer.
constexpr std::chrono::seconds kFastStopLimit{10};

// Joins relative to config.path: path "/opt/zeb" with "bin/zeb_ctl" gives "/opt/zeb/bin/zeb_ctl".
std::string program(const ZebConfig& config, std::string_view relative) {
  return (std::filesystem::path(config.path) / relative).string();
}

std::string zeb_ctl(const ZebConfig& config) {
  return program(config, "bin/zeb_ctl");
}

core::Cause io_cause(const core::OsError& error) {
  return core::make_cause(error);
}

}  // namespace

std::expected<ExitStatus, Error> ZebConfig::start(std::uint16_t port) const {
  // The guard is held for the whole run of zeb_ctl, so a probe waits until the start has finished.
  std::lock_guard guard(health_check->HEALTH_CHECK_GUARD);
  if (!pgdata)
    return std::unexpected(Error::data_directory_unset());
  // One argument, quotes included: zeb_ctl hands it to the server as its options.
  auto status = process::run(
      {zeb_ctl(*this), {"-D", *pgdata, "-o", fmt::format("\"-p {}\"", port), "start"}});
  if (!status)
    return std::unexpected(Error::start_db(io_cause(status.error())));
  // Probes resume once zeb_ctl has run, even when it reports failure; a launch failure above
  // leaves them disabled.
  health_check->DISABLE_HEALTH_CHECK = false;
  if (!status->success())
    return std::unexpected(Error::start_db_status(*status));
  return *status;
}

std::expected<void, Error> ZebConfig::stop() const {
  std::lock_guard guard(health_check->HEALTH_CHECK_GUARD);
  // Set before anything else, even when pgdata is unset, so no probe runs after a stop has been
  // asked for.
  health_check->DISABLE_HEALTH_CHECK = true;
  if (!pgdata)
    return std::unexpected(Error::data_directory_unset());
  auto fast = process::spawn({zeb_ctl(*this), {"-D", *pgdata, "stop"}});
  if (!fast)
    return std::unexpected(Error::run_process(io_cause(fast.error())));
  // Holds an empty value when the fast stop is still running after kFastStopLimit; it is an error
  // only when the wait itself failed.
  auto status = fast->wait_for(kFastStopLimit);
  if (!status)
    return std::unexpected(Error::run_process(io_cause(status.error())));
  if (!*status) {
    // A fast stop waits until every standby has been sent the last WAL, and a standby that
    // vanished (a cut) holds it for as long as its connection takes to time out. The data
    // stays whole: the next start or rewind recovers it as after a crash.
    KLOG_WARN(kTarget, "zeb has not stopped within {}s: stopping it in immediate mode",
              kFastStopLimit.count());
    // Runs while the fast stop's process is still alive; both are aimed at the same data
    // directory.
    auto immediate = process::run({zeb_ctl(*this), {"-D", *pgdata, "-m", "immediate", "stop"}});
    // The fast stop's program ends as soon as the server is gone.
    auto fast_status = fast->wait();
    if (!immediate)
      return std::unexpected(Error::run_process(io_cause(immediate.error())));
    // The fast stop may have ended the server first, and the immediate one then finds none.
    if (fast_status && fast_status->success())
      return {};
    // From here the immediate stop's status decides the result.
    status = *immediate;
  }
  if (!(*status)->success())
    return std::unexpected(Error::stop_db_status(**status));
  return {};
}

// With quiet set, both output streams go to null; the probe loop uses this form.
std::expected<ExitStatus, Error> ZebConfig::status(bool quiet) const {
  if (!pgdata)
    return std::unexpected(Error::data_directory_unset());
  process::Command command{zeb_ctl(*this), {"-D", *pgdata, "status"}};
  if (quiet) {
    command.out = process::Stdio::null();
    command.err = process::Stdio::null();
  }
  auto status = process::run(std::move(command));
  if (!status)
    return std::unexpected(Error::check_db(io_cause(status.error())));
  return *status;
}

// A failed start is reported without stopping anything; a failed check stops the server, ignores
// the stop's own result and reports the check's status.
std::expected<void, Error> ZebConfig::handle_admin_statuses(ExitStatus start,
                                                            ExitStatus check) const {
  if (!start.success())
    return std::unexpected(Error::start_db_status(start));
  if (!check.success()) {
    KLOG_WARN(kTarget, "Stopping ZEB server because of startup check failure");
    (void)stop();
    return std::unexpected(Error::check_db_status(check));
  }
  return {};
}

std::expected<void, Error> ZebConfig::promote_server() const {
  if (!pgdata)
    return std::unexpected(Error::data_directory_unset());
  auto status = process::run({zeb_ctl(*this), {"-D", *pgdata, "promote"}});
  if (!status)
    return std::unexpected(Error::start_pg_promote(io_cause(status.error())));
  if (!status->success())
    return std::unexpected(Error::start_pg_promote_status(*status));
  return {};
}

std::expected<void, Error> ZebConfig::rewind(const core::IpAddress& leader) const {
  if (!pgdata)
    return std::unexpected(Error::require_pg_data());
  const std::string tool = program(*this, "bin/zeb_rewind");
  // The log line carries the masked password, and the argument list below carries the clear one.
  KLOG_INFO(kTarget,
            "executing rewind: {} --target-pgdata={} --source-server={} --restore-target-wal "
            "--write-recovery-conf --progres --debug",
            tool, *pgdata, rewind_source(*this, leader, Password::Masked));
  auto status =
      process::run({tool,
                    {"--target-pgdata", *pgdata, "--source-server",
                     rewind_source(*this, leader, Password::Clear), "--restore-target-wal",
                     "--write-recovery-conf", "--progres", "--debug"}});
  if (!status)
    return std::unexpected(Error::start_rewind(io_cause(status.error())));
  if (!status->success())
    return std::unexpected(Error::rewind(*status));
  return {};
}

std::expected<bool, Error> ZebConfig::check_if_zeb_master_offline() const {
  if (!pgdata)
    return std::unexpected(Error::require_pg_data());
  const std::string tool = program(*this, "bin/zeb_controldata");
  KLOG_INFO(kTarget, "executing zeb_controldata: {} {} | grep \"Database cluster state\"", tool,
            *pgdata);
  // The tool's output goes to a pipe that becomes grep's input, so only the state line reaches
  // primary_state.
  auto controldata =
      process::spawn({tool, {*pgdata}, process::Stdio::inherit(), process::Stdio::piped()});
  if (!controldata)
    return std::unexpected(Error::zeb_control_data(io_cause(controldata.error())));
  auto grep = process::output({"grep",
                               {"Database cluster state"},
                               process::Stdio::from(std::move(controldata->stdout_pipe()))});
  (void)controldata->wait();  // its status is not judged: grep's is
  if (!grep)
    return std::unexpected(Error::zeb_control_data(io_cause(grep.error())));
  // grep exits non-zero when no line matches, so a missing state line becomes an error here rather
  // than false.
  if (!grep->status.success())
    return std::unexpected(Error::zeb_control_data_status(grep->status));
  // True only when the state is "in production" or "shut down", as control_data.cpp reads it.
  return primary_state(grep->out);
}

std::expected<std::string, Error> ZebConfig::control_data() const {
  if (!pgdata)
    return std::unexpected(Error::require_pg_data());
  auto printed = process::output({program(*this, "bin/zeb_controldata"), {*pgdata}});
  if (!printed)
    return std::unexpected(Error::zeb_control_data(io_cause(printed.error())));
  if (!printed->status.success())
    return std::unexpected(Error::zeb_control_data_status(printed->status));
  return std::move(printed->out);
}

// The forms that the main flow awaits: the same calls on a pool thread, over a copy of the
// settings.

asio::awaitable<std::expected<ExitStatus, Error>> ZebConfig::start(
    std::uint16_t port, asio::any_io_executor blocking) const {
  return core::run_blocking(std::move(blocking),
                            [config = *this, port] { return config.start(port); });
}

asio::awaitable<std::expected<void, Error>> ZebConfig::stop(asio::any_io_executor blocking) const {
  return core::run_blocking(std::move(blocking), [config = *this] { return config.stop(); });
}

asio::awaitable<std::expected<ExitStatus, Error>> ZebConfig::status(
    bool quiet, asio::any_io_executor blocking) const {
  return core::run_blocking(std::move(blocking),
                            [config = *this, quiet] { return config.status(quiet); });
}

asio::awaitable<std::expected<void, Error>> ZebConfig::handle_admin_statuses(
    ExitStatus start, ExitStatus check, asio::any_io_executor blocking) const {
  return core::run_blocking(std::move(blocking), [config = *this, start, check] {
    return config.handle_admin_statuses(start, check);
  });
}

asio::awaitable<std::expected<void, Error>> ZebConfig::promote_server(
    asio::any_io_executor blocking) const {
  return core::run_blocking(std::move(blocking),
                            [config = *this] { return config.promote_server(); });
}

asio::awaitable<std::expected<void, Error>> ZebConfig::rewind(
    core::IpAddress leader, asio::any_io_executor blocking) const {
  return core::run_blocking(std::move(blocking), [config = *this, leader = std::move(leader)] {
    return config.rewind(leader);
  });
}

asio::awaitable<std::expected<bool, Error>> ZebConfig::check_if_zeb_master_offline(
    asio::any_io_executor blocking) const {
  return core::run_blocking(std::move(blocking),
                            [config = *this] { return config.check_if_zeb_master_offline(); });
}

asio::awaitable<std::expected<std::string, Error>> ZebConfig::control_data(
    asio::any_io_executor blocking) const {
  return core::run_blocking(std::move(blocking),
                            [config = *this] { return config.control_data(); });
}

// Takes the settings by value; the loop only ends by returning from it.
void check_zeb_health(ZebConfig settings, core::Duration interval) {
  for (;;) {
    {
      // The guard covers the probe alone and is released before the sleep, so start and stop can
      // take it between probes.
      std::lock_guard guard(settings.health_check->HEALTH_CHECK_GUARD);
      if (!settings.health_check->DISABLE_HEALTH_CHECK) {
        auto status = settings.status(true);
        // Either a launch failure or a failing status ends the loop.
        if (!status || !status->success())
          return;
      }
    }
    std::this_thread::sleep_for(interval.to_chrono());
  }
}

std::expected<ExitStatus, core::OsError> invoke_zeb_bootstrap(std::string program,
                                                              std::string pgdata) {
  // Runs program with -D pgdata and no other arguments.
  return process::run({std::move(program), {"-D", std::move(pgdata)}});
}

asio::awaitable<std::expected<ExitStatus, core::OsError>> invoke_zeb_bootstrap(
    std::string program, std::string pgdata, asio::any_io_executor blocking) {
  return core::run_blocking(std::move(blocking),
                            [program = std::move(program), pgdata = std::move(pgdata)] {
                              return invoke_zeb_bootstrap(program, pgdata);
                            });
}

std::expected<ExitStatus, core::OsError> invoke_stashel_replica_cmd(std::string pgdata,
                                                                    std::string leader_host,
                                                                    std::string replica_user,
                                                                    std::string replica_password) {
  // Going through /usr/bin/env makes the tool be looked up on PATH; the password is passed as an
  // argument with -W.
  return process::run(
      {"/usr/bin/env",
       {"stashel", "replica", "-D", std::move(pgdata), "--host", std::move(leader_host), "--user",
        std::move(replica_user), "-W", std::move(replica_password), "--db-name", "korvane", "-X",
        "stream", "--fast-checkpoint"}});
}

}  // namespace korvane::zeb
