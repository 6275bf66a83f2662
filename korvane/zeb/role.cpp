// The role switches of the local server: promotion to primary, and following a new leader as
// its streaming standby, or back as it was when that failed (ZebConfig::promote, before_follow,
// follow, resume_standby, ensure_follower).

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/pg.hpp"
#include "korvane/zeb/config.hpp"
#include "korvane/zeb/conninfo.hpp"
#include "tarvo/cluster_map.hpp"

namespace korvane::zeb {
namespace {

namespace asio = boost::asio;
namespace pg = core::pg;

constexpr std::string_view kTarget = "korvane::zeb";

core::Cause client_cause(pg::Error error) {
  return core::make_cause(std::move(error));
}

std::string alter_primary_conninfo(const std::string& literal) {
  return "ALTER SYSTEM SET primary_conninfo = " + literal;
}

// Sets the server's default for new transactions, read-only or not, and has it reload its
// settings. ALTER SYSTEM cannot run inside the implicit transaction of a query of several
// statements: each goes alone.
asio::awaitable<std::expected<void, pg::Error>> set_read_only(pg::Client& client, bool on) {
  auto set = co_await client.simple_query(on ? "ALTER SYSTEM SET default_transaction_read_only = on"
                                             : "ALTER SYSTEM RESET default_transaction_read_only");
  if (!set)
    co_return std::unexpected(std::move(set).error());
  if (auto reloaded = co_await client.simple_query("SELECT pg_reload_conf()"); !reloaded)
    co_return std::unexpected(std::move(reloaded).error());
  co_return std::expected<void, pg::Error>{};
}

// set_read_only over a session of its own.
asio::awaitable<std::expected<void, core::Cause>> set_read_only_over(const ZebConfig& config,
                                                                     bool on,
                                                                     asio::any_io_executor workers) {
  auto client = co_await config.init_client_connection(std::move(workers));
  if (!client)
    co_return std::unexpected(client_cause(std::move(client).error()));
  auto set = co_await set_read_only(*client, on);
  co_await client->close();
  if (!set)
    co_return std::unexpected(client_cause(std::move(set).error()));
  co_return std::expected<void, core::Cause>{};
}

// Over a session of its own, closed again before anything else happens to the server.
asio::awaitable<std::expected<void, Error>> check_standby(const ZebConfig& config,
                                                          asio::any_io_executor workers) {
  auto client = co_await config.init_client_connection(std::move(workers));
  if (!client)
    co_return std::unexpected(Error::check_follower(client_cause(std::move(client).error())));
  auto follower = co_await ZebConfig::is_follower(*client);
  co_await client->close();
  if (!follower)
    co_return std::unexpected(std::move(follower).error());
  if (!*follower)
    co_return std::unexpected(Error::split_brain());
  co_return std::expected<void, Error>{};
}

// Whether the server's WAL receiver streams from `host`; false also when that cannot be read.
asio::awaitable<bool> streams_from(pg::Client& client, const std::string& host) {
  auto rows = co_await client.simple_query(
      "SELECT sender_host FROM pg_stat_wal_receiver WHERE status = 'streaming'");
  co_return rows && rows->size() == 1 && rows->front().size() == 1 && rows->front().front() &&
      *rows->front().front() == host;
}

}  // namespace

asio::awaitable<std::expected<void, PromoteError>> ZebConfig::promote(
    asio::any_io_executor workers, asio::any_io_executor blocking) const {
  auto client = co_await init_client_connection(std::move(workers));
  if (!client) {
    co_return std::unexpected(
        PromoteError::promote(Error::check_follower(client_cause(std::move(client).error()))));
  }
  auto follower = co_await is_follower(*client);
  if (!follower)
    co_return std::unexpected(PromoteError::promote(std::move(follower).error()));
  if (*follower) {
    if (auto promoted = co_await promote_server(std::move(blocking)); !promoted)
      co_return std::unexpected(PromoteError::promote(std::move(promoted).error()));
  }
  // A server that refused writes when this node handed its leadership away, or whose data was
  // copied from such a server, takes them again.
  if (auto accepting = co_await set_read_only(*client, false); !accepting)
    co_return std::unexpected(
        PromoteError::accept_writes(client_cause(std::move(accepting).error())));
  // Also on a server that already was the primary: the new timeline's WAL goes out in a
  // segment of its own, and a checkpoint gives rewinds a recent starting point.
  if (auto switched = co_await client->simple_query("select pg_switch_wal()"); !switched)
    co_return std::unexpected(PromoteError::switch_wal(client_cause(std::move(switched).error())));
  if (auto checkpoint = co_await client->simple_query("CHECKPOINT"); !checkpoint)
    co_return std::unexpected(
        PromoteError::checkpoint(client_cause(std::move(checkpoint).error())));
  co_return std::expected<void, PromoteError>{};
}

asio::awaitable<std::expected<void, core::Cause>> ZebConfig::refuse_writes(
    asio::any_io_executor workers) const {
  return set_read_only_over(*this, true, std::move(workers));
}

asio::awaitable<std::expected<void, core::Cause>> ZebConfig::accept_writes(
    asio::any_io_executor workers) const {
  return set_read_only_over(*this, false, std::move(workers));
}

asio::awaitable<std::expected<void, Error>> ZebConfig::before_follow(
    pg::Client client, std::string conninfo, asio::any_io_executor blocking) const {
  auto literal = co_await client.escape_literal(std::move(conninfo));
  if (!literal)
    co_return std::unexpected(Error::poke_conninfo(client_cause(std::move(literal).error())));
  if (auto set = co_await client.simple_query(alter_primary_conninfo(*literal)); !set)
    co_return std::unexpected(Error::poke_conninfo(client_cause(std::move(set).error())));
  // Closed before the stop, which would otherwise end the session under its feet.
  co_await client.close();
  co_return co_await stop(std::move(blocking));
}

// g++ 12 takes Asio's recycling of coroutine frames for a mismatched delete here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

asio::awaitable<std::expected<void, Error>> ZebConfig::follow(
    const tarvo::cluster_map::ClusterMap& map, asio::any_io_executor workers,
    asio::any_io_executor blocking) const {
  const auto leader = map.nodes.find(map.leader);
  if (leader == map.nodes.end())
    co_return std::unexpected(Error::start_follower_without_master());
  const core::IpAddress ip = leader->second.ip;

  auto client = co_await init_client_connection(workers);
  if (!client)
    co_return std::unexpected(Error::check_follower(client_cause(std::move(client).error())));
  // A leader's ready entry also reaches a node whose server already streams from that leader
  // (it joined, or was re-pointed, after the leader was elected): it is left as it is.
  if (co_await streams_from(*client, fmt::format("{}", ip))) {
    KLOG_INFO(kTarget, "zeb already streams from {}", ip);
    co_await client->close();
    co_return std::expected<void, Error>{};
  }
  // The rewind and the start below can succeed without it: this step only logs its failure.
  if (auto prepared =
          co_await before_follow(std::move(*client), replication_conninfo(*this, ip), blocking);
      !prepared)
    KLOG_ERROR(kTarget, "cannot stop zeb: {}", core::chain_text(prepared.error()));

  if (auto rewound = co_await rewind(ip, blocking); !rewound)
    co_return std::unexpected(std::move(rewound).error());
  if (auto started = co_await start(port, blocking); !started)
    co_return std::unexpected(std::move(started).error());
  co_return co_await ensure_follower(std::move(workers), std::move(blocking));
}

asio::awaitable<std::expected<void, Error>> ZebConfig::resume_standby(
    asio::any_io_executor blocking) const {
  auto running = co_await status(true, blocking);
  if (!running)
    co_return std::unexpected(std::move(running).error());
  if (running->success())
    co_return std::expected<void, Error>{};
  auto primary = co_await check_if_zeb_master_offline(blocking);
  if (!primary)
    co_return std::unexpected(std::move(primary).error());
  if (*primary) {
    KLOG_WARN(kTarget, "zeb's data was last a primary's: it stays stopped until it follows a "
              "leader");
    co_return std::expected<void, Error>{};
  }
  KLOG_INFO(kTarget, "starting zeb again as the standby it was");
  auto started = co_await start(port, std::move(blocking));
  if (!started)
    co_return std::unexpected(std::move(started).error());
  co_return std::expected<void, Error>{};
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

asio::awaitable<std::expected<void, Error>> ZebConfig::ensure_follower(
    asio::any_io_executor workers, asio::any_io_executor blocking) const {
  auto checked = co_await check_standby(*this, std::move(workers));
  if (checked)
    co_return checked;
  KLOG_ERROR(kTarget, "{}", core::chain_text(checked.error()));
  if (auto stopped = co_await stop(std::move(blocking)); !stopped)
    co_return std::unexpected(std::move(stopped).error());
  co_return checked;
}

}  // namespace korvane::zeb
