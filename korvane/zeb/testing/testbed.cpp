/*
 * Reads the testbed host's description from the environment and builds server settings from it. It
 * also gives tests two helpers. sql runs statements over a fresh session, driving a coroutine on
 * the runtime's main context from the calling thread while the client itself works on the
 * runtime's workers. eventually polls a condition until it holds or a time limit passes.
 */
#include "korvane/zeb/testing/testbed.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <thread>

#include "core/log.hpp"
#include "korvane/zeb/connection.hpp"
#include "korvane/zeb/testing/run.hpp"

namespace korvane::zeb::testing {
namespace {

namespace asio = boost::asio;

// Unset and empty variables both count as absent, so a variable that is exported but empty refuses
// the testbed just as a missing one does.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0')
    return std::nullopt;
  return std::string(value);
}

asio::awaitable<std::expected<std::string, std::string>> run_sql(core::Runtime& rt,
                                                                 std::string conninfo,
                                                                 std::string statements) {
  auto client = co_await open_client(std::move(conninfo), rt.workers(), core::log::Level::Debug);
  if (!client)
    co_return std::unexpected(client.error().text());
  auto rows = co_await client->simple_query(std::move(statements));
  // The session is closed before the query's outcome is checked, so it is closed after a failed
  // query too.
  co_await client->close();
  if (!rows)
    co_return std::unexpected(rows.error().text());
  std::string out;
  // Rows become lines, and each row's values are joined by '|', with a NULL adding nothing: rows
  // {"a", NULL} and {"b", "c"} give "a|\nb|c".
  for (const auto& row : *rows) {
    if (!out.empty())
      out += '\n';
    for (std::size_t i = 0; i < row.size(); ++i)
      out += (i > 0 ? "|" : "") + row[i].value_or("");
  }
  co_return out;
}

}  // namespace

std::expected<Testbed, std::string> Testbed::from_environment(bool with_peer) {
  auto install = variable("KORVANE_TESTBED_INSTALL");
  auto backup = variable("KORVANE_TESTBED_BACKUP");
  auto dir = variable("KORVANE_TESTBED_DIR");
  if (!install || !backup || !dir) {
    return std::unexpected(
        "runs on a testbed host only: KORVANE_TESTBED_INSTALL, KORVANE_TESTBED_BACKUP and "
        "KORVANE_TESTBED_DIR are not all set (tests/system/test_zeb.py sets them)");
  }
  Testbed bed{*install, *backup, *dir, std::nullopt};
  if (with_peer) {
    auto peer = variable("KORVANE_TESTBED_PEER");
    // A missing or unparsable address refuses the testbed. The same expression stores the parsed
    // address in peer and tests it.
    if (!peer || !(bed.peer = core::IpAddress::parse(*peer)))
      return std::unexpected("needs the address of a second testbed host in KORVANE_TESTBED_PEER");
  }
  return bed;
}

ZebConfig Testbed::config(const std::string& data) const {
  ZebConfig config;
  config.path = install;
  config.pgdata = dir + "/" + data;
  config.backup_path = backup;
  config.replica_user = kReplicaUser;
  config.replica_pwd = kReplicaPwd;
  return config;
}

std::expected<std::string, std::string> sql(core::Runtime& rt, std::string conninfo,
                                            std::string statements) {
  return run_main(rt, run_sql(rt, std::move(conninfo), std::move(statements)));
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // done is tried before the deadline is checked, so a condition that already holds returns true
  // at once, even with a zero limit. After that it is tried again after each 100 ms sleep until
  // the limit has passed.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

}  // namespace korvane::zeb::testing
