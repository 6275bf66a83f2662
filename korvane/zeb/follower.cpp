// The local server of a joining node: made a standby of the leader's server, from a base backup
// or by a rewind where its data needs one, then watched until it has caught up with the leader.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <exception>
#include <string>

#include "core/log.hpp"
#include "core/pg.hpp"
#include "korvane/zeb/config.hpp"
#include "korvane/zeb/connection.hpp"
#include "korvane/zeb/conninfo.hpp"
#include "korvane/zeb/control.hpp"
#include "korvane/zeb/files.hpp"
#include "korvane/zeb/start_up.hpp"
#include "tarvo/cluster_map.hpp"

namespace korvane::zeb {
namespace {

namespace asio = boost::asio;
namespace pg = core::pg;
using core::ExitStatus;

constexpr std::string_view kTarget = "korvane::zeb";

using BackupRun = std::expected<ExitStatus, core::OsError>;

// The backup tool on a thread of `blocking`, which may take as long as the copy takes.
asio::awaitable<std::expected<ExitStatus, Error>> run_backup(const ZebConfig& config,
                                                             const core::IpAddress& leader,
                                                             asio::any_io_executor blocking) {
  auto job = [pgdata = *config.pgdata, host = fmt::format("{}", leader), user = config.replica_user,
              password = config.replica_pwd]() -> asio::awaitable<std::optional<BackupRun>> {
    co_return invoke_stashel_replica_cmd(pgdata, host, user, password);
  };
  try {
    // co_spawn needs a result that it can make empty.
    BackupRun ran = *co_await asio::co_spawn(blocking, std::move(job), asio::use_awaitable);
    if (!ran)
      co_return std::unexpected(Error::start_backup(core::make_cause(ran.error())));
    co_return *ran;
  } catch (const std::exception& e) {
    co_return std::unexpected(
        Error::start_backup(core::make_cause(core::ForeignError("JoinError", e.what()))));
  }
}

// Brings the data directory in line with the leader's before the server starts.
asio::awaitable<std::expected<void, Error>> align_data(const ZebConfig& config,
                                                       const core::IpAddress& leader, bool member,
                                                       asio::any_io_executor blocking) {
  bool rewind = false;
  if (!member) {
    KLOG_INFO(kTarget, "taking a base backup from {}", leader);
    auto backup = co_await run_backup(config, leader, blocking);
    if (!backup)
      co_return std::unexpected(std::move(backup).error());
    if (!backup->success()) {
      KLOG_WARN(kTarget, "stashel ended with {}; rewinding from {} instead", *backup, leader);
      rewind = true;
    }
  } else {
    // A daemon that ended leaves its server running in whatever role it had. Neither a rewind
    // nor a start takes a running server, and a running primary's data directory reads in
    // production: the server is stopped first, and its data judged as the stop left it.
    auto running = co_await config.status(true, blocking);
    if (!running)
      co_return std::unexpected(std::move(running).error());
    if (running->success()) {
      KLOG_INFO(kTarget, "zeb still runs: stopping it before its data directory is judged");
      if (auto stopped = co_await config.stop(blocking); !stopped)
        co_return std::unexpected(std::move(stopped).error());
    }
    auto in_production = co_await config.check_if_zeb_master_offline(blocking);
    if (!in_production)
      co_return std::unexpected(std::move(in_production).error());
    rewind = *in_production;
  }
  if (rewind && !co_await config.rewind(leader, std::move(blocking)))
    co_return std::unexpected(Error::start_backup_status());
  co_return std::expected<void, Error>{};
}

// The lag of the first row, or nothing when there is no row or its lag is NULL or unreadable.
std::optional<std::int64_t> first_lag(const std::vector<pg::Row>& rows) {
  if (rows.empty() || rows.front().empty() || !rows.front().front())
    return std::nullopt;
  const std::string& text = *rows.front().front();
  std::int64_t lag = 0;
  auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), lag);
  if (failed != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return lag;
}

asio::awaitable<std::expected<void, Error>> wait_on(const ZebConfig& config, pg::Client& leader,
                                                    const core::IpAddress& own) {
  auto address = co_await leader.escape_literal(fmt::format("{}", own));
  if (!address)
    co_return std::unexpected(Error::select_replication_lag(core::make_cause(address.error())));
  const std::string query =
      "SELECT (pg_current_wal_lsn() - replay_lsn)::bigint FROM pg_stat_replication "
      "WHERE client_addr = " +
      *address;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto rows = co_await leader.simple_query(query);
    if (!rows)
      co_return std::unexpected(Error::select_replication_lag(core::make_cause(rows.error())));
    if (rows->empty()) {
      KLOG_INFO(kTarget, "replication slot for '{}' is absent. waiting...", own);
    } else if (auto lag = first_lag(*rows); !lag) {
      KLOG_INFO(kTarget, "replication lag is not known yet. waiting...");
    } else if (*lag <= config.max_replication_lag) {
      co_return std::expected<void, Error>{};
    } else {
      KLOG_INFO(kTarget, "replication lag: {}. waiting...", *lag);
    }
    pause.expires_after(std::chrono::seconds(1));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace

asio::awaitable<std::expected<void, Error>> ZebConfig::start_follower(
    const tarvo::cluster_map::ClusterMap& map, bool member, std::string template_bytes,
    asio::any_io_executor blocking) const {
  if (!pgdata)
    co_return std::unexpected(Error::require_pg_data());
  if (auto made = create_backup_dir(*this); !made)
    co_return made;
  const auto leader = map.nodes.find(map.leader);
  if (leader == map.nodes.end())
    co_return std::unexpected(Error::start_follower_without_master());
  const core::IpAddress leader_ip = leader->second.ip;

  if (auto aligned = co_await align_data(*this, leader_ip, member, blocking); !aligned)
    co_return aligned;
  if (auto written = overwrite_with_master_config(*pgdata, template_bytes); !written)
    co_return std::unexpected(Error::overwrite_follower_config(core::make_cause(written.error())));
  if (auto written = overwrite_with_korvane_hba(*pgdata, path + "/data/zeb_hba.conf"); !written)
    co_return std::unexpected(Error::overwrite_hba_config(core::make_cause(written.error())));

  auto started = co_await start(port, blocking);
  if (!started)
    co_return std::unexpected(std::move(started).error());
  co_return co_await check_started(*this, *started, false, std::move(blocking));
}

asio::awaitable<std::expected<void, Error>> ZebConfig::wait_for_replication(
    core::IpAddress leader, core::IpAddress own, asio::any_io_executor workers) const {
  auto client = co_await open_client(leader_conninfo(*this, leader), std::move(workers),
                                     core::log::Level::Warn);
  if (!client)
    co_return std::unexpected(Error::connecting_leader(core::make_cause(client.error())));
  auto caught_up = co_await wait_on(*this, *client, own);
  co_await client->close();
  co_return caught_up;
}

}  // namespace korvane::zeb
