// The local server of a founding node: prepared from scratch as the new cluster's primary, with
// the program's database, the replication role and the grants its rewinds need.

#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "core/pg.hpp"
#include "korvane/zeb/config.hpp"
#include "korvane/zeb/connection.hpp"
#include "korvane/zeb/conninfo.hpp"
#include "korvane/zeb/control.hpp"
#include "korvane/zeb/files.hpp"
#include "korvane/zeb/start_up.hpp"

namespace korvane::zeb {
namespace {

namespace asio = boost::asio;
namespace pg = core::pg;

constexpr std::string_view kTarget = "korvane::zeb";

// The functions of pg_catalog through which the rewind program reads its source server.
constexpr std::string_view kRewindFunctions[] = {
    "pg_ls_dir(text, boolean, boolean)",
    "pg_stat_file(text, boolean)",
    "pg_read_binary_file(text)",
    "pg_read_binary_file(text, bigint, bigint, boolean)",
};

Error create_db_error(pg::Error error) {
  return Error::create_db(core::make_cause(std::move(error)));
}

// `body` as a dollar-quoted string whose tag occurs nowhere in it: the escaped values inside it
// may hold any run of dollar signs, and a tag of their own would end the block early.
std::string dollar_quoted(const std::string& body) {
  std::string tag = "$k$";
  for (int n = 0; body.find(tag) != std::string::npos; ++n)
    tag = fmt::format("$k{}$", n);
  return tag + body + tag;
}

// `role` is a quoted identifier, `name` and `password` string literals, all escaped by the
// session that runs the block.
std::string create_role_block(const std::string& role, const std::string& name,
                              const std::string& password) {
  return "DO " + dollar_quoted(" BEGIN IF NOT EXISTS (SELECT FROM pg_authid WHERE rolname = " +
                               name + ") THEN CREATE ROLE " + role +
                               " WITH LOGIN REPLICATION PASSWORD " + password +
                               "; END IF; END ");
}

// Runs each statement on its own, stopping at the first that fails.
asio::awaitable<std::expected<void, Error>> run_each(pg::Client& client,
                                                     std::vector<std::string> statements) {
  for (auto& statement : statements) {
    if (auto done = co_await client.simple_query(std::move(statement)); !done)
      co_return std::unexpected(create_db_error(std::move(done).error()));
  }
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<void, Error>> create_db_over(const ZebConfig& config,
                                                           pg::Client& client) {
  auto role = co_await client.escape_identifier(config.replica_user);
  if (!role)
    co_return std::unexpected(create_db_error(std::move(role).error()));
  auto name = co_await client.escape_literal(config.replica_user);
  if (!name)
    co_return std::unexpected(create_db_error(std::move(name).error()));
  auto password = co_await client.escape_literal(config.replica_pwd);
  if (!password)
    co_return std::unexpected(create_db_error(std::move(password).error()));
  std::vector<std::string> statements;
  statements.push_back("DROP DATABASE IF EXISTS korvane");
  statements.push_back("CREATE DATABASE korvane");
  statements.push_back(create_role_block(*role, *name, *password));
  co_return co_await run_each(client, std::move(statements));
}

asio::awaitable<std::expected<void, Error>> grant_over(pg::Client& client, std::string role) {
  auto quoted = co_await client.escape_identifier(std::move(role));
  if (!quoted)
    co_return std::unexpected(create_db_error(std::move(quoted).error()));
  std::vector<std::string> grants;
  for (auto function : kRewindFunctions)
    grants.push_back(
        fmt::format("GRANT EXECUTE ON FUNCTION pg_catalog.{} TO {}", function, *quoted));
  co_return co_await run_each(client, std::move(grants));
}

// Everything up to the server running and checked: the control programs and the files.
asio::awaitable<std::expected<void, Error>> prepare_server(const ZebConfig& config,
                                                           asio::any_io_executor blocking) {
  if (!config.pgdata)
    co_return std::unexpected(Error::require_pg_data());
  auto template_bytes = config.read_cfg();
  if (!template_bytes)
    co_return std::unexpected(std::move(template_bytes).error());
  if (auto made = create_backup_dir(config); !made)
    co_return made;
  if (auto deleted = config.delete_stashel_wal(); !deleted)
    co_return deleted;

  auto bootstrapped =
      co_await invoke_zeb_bootstrap(config.path + "/bin/zeb_bootstrap", *config.pgdata, blocking);
  if (!bootstrapped)
    co_return std::unexpected(Error::start_bootstrap(core::make_cause(bootstrapped.error())));
  // What is most likely there is the database cluster of an earlier founding: it is kept.
  if (!bootstrapped->success())
    KLOG_WARN(kTarget, "Note that calling 'zeb_bootstrap' has failed on current $PGDATA");

  if (auto written = overwrite_with_master_config(*config.pgdata, *template_bytes); !written)
    co_return std::unexpected(Error::overwrite_leader_config(core::make_cause(written.error())));
  if (auto written = overwrite_with_korvane_hba(*config.pgdata, config.path + "/data/zeb_hba.conf");
      !written)
    co_return std::unexpected(Error::overwrite_hba_config(core::make_cause(written.error())));

  auto started = co_await config.start(config.port, blocking);
  if (!started)
    co_return std::unexpected(std::move(started).error());
  co_return co_await check_started(config, *started, false, std::move(blocking));
}

}  // namespace

asio::awaitable<std::expected<void, Error>> ZebConfig::create_db(
    asio::any_io_executor workers) const {
  auto client = co_await init_client_connection(std::move(workers));
  if (!client)
    co_return std::unexpected(create_db_error(std::move(client).error()));
  auto created = co_await create_db_over(*this, *client);
  co_await client->close();
  co_return created;
}

asio::awaitable<std::expected<void, Error>> execute_rewind_grants(std::string conninfo,
                                                                  std::string role,
                                                                  asio::any_io_executor workers) {
  auto client =
      co_await open_client(std::move(conninfo), std::move(workers), core::log::Level::Error);
  if (!client)
    co_return std::unexpected(create_db_error(std::move(client).error()));
  auto granted = co_await grant_over(*client, std::move(role));
  co_await client->close();
  co_return granted;
}

asio::awaitable<std::expected<std::string, Error>> ZebConfig::start_leader(
    asio::any_io_executor workers, asio::any_io_executor blocking) const {
  if (auto prepared = co_await prepare_server(*this, std::move(blocking)); !prepared)
    co_return std::unexpected(std::move(prepared).error());
  if (auto created = co_await create_db(workers); !created)
    co_return std::unexpected(std::move(created).error());
  std::string conninfo = local_db_conninfo(*this);
  if (auto granted = co_await execute_rewind_grants(conninfo, replica_user, std::move(workers));
      !granted)
    co_return std::unexpected(std::move(granted).error());
  co_return conninfo;
}

}  // namespace korvane::zeb
