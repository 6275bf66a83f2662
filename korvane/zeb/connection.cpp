/*
 * Opens database sessions and checks whether the server is a follower. Each connection is handed
 * to a detached coroutine on a strand of the worker executor, which runs it until it ends and logs
 * any error at the opener's level, while the client half goes back to the caller. one_off_client
 * and ZebConfig::init_client_connection differ only in the connection string and in the level,
 * Error or Warn. is_follower asks pg_is_in_recovery() over such a client.
 */
#include "korvane/zeb/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "korvane/zeb/config.hpp"
#include "korvane/zeb/conninfo.hpp"

namespace korvane::zeb {
namespace {

namespace asio = boost::asio;
namespace pg = core::pg;

// Takes the connection by value, so it lives as long as this coroutine; an end without error logs
// nothing.
asio::awaitable<void> drive(pg::Connection connection, core::log::Level level) {
  auto ended = co_await pg::run(std::move(connection));
  if (!ended)
    KLOG(level, "korvane::zeb", "libpq connection error: {}", ended.error());
}

core::Cause unexpected_result() {
  return core::make_cause(pg::Error("PgError", "pg_is_in_recovery() did not give one value"));
}

}  // namespace

asio::awaitable<std::expected<pg::Client, pg::Error>> open_client(std::string conninfo,
                                                                  asio::any_io_executor workers,
                                                                  core::log::Level level) {
  auto connected = co_await pg::connect(std::move(conninfo));
  if (!connected)
    co_return std::unexpected(std::move(connected).error());
  // The connection is moved out before the client is returned. Running on a strand keeps this
  // task's steps from running at once on several worker threads, and detached means its outcome
  // reaches no caller except through the log.
  asio::co_spawn(asio::make_strand(workers), drive(std::move(connected->connection), level),
                 asio::detached);
  co_return std::move(connected->client);
}

asio::awaitable<std::expected<pg::Client, pg::Error>> one_off_client(
    std::string conninfo, asio::any_io_executor workers) {
  co_return co_await open_client(std::move(conninfo), std::move(workers), core::log::Level::Error);
}

asio::awaitable<std::expected<pg::Client, pg::Error>> ZebConfig::init_client_connection(
    asio::any_io_executor workers) const {
  co_return co_await open_client(local_conninfo(*this), std::move(workers), core::log::Level::Warn);
}

asio::awaitable<std::expected<bool, Error>> ZebConfig::is_follower(pg::Client& client) {
  auto rows = co_await client.simple_query("select pg_is_in_recovery()");
  if (!rows)
    co_return std::unexpected(Error::check_follower(core::make_cause(std::move(rows).error())));
  // Anything but exactly one row of one non-null field is an error, such as zero rows or a NULL
  // value.
  if (rows->size() != 1 || rows->front().size() != 1 || !rows->front().front())
    co_return std::unexpected(Error::check_follower(unexpected_result()));
  // Only the text "t" gives true; "f" or any other text gives false.
  co_return *rows->front().front() == "t";
}

}  // namespace korvane::zeb
