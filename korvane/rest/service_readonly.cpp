// GET /sql/readonly: the hashes of the statements that the local server's statement statistics
// record as having written nothing, in the server's row order. One session per request; any
// failure fails the whole answer, so no partial list is ever sent.

#include <charconv>
#include <cstdint>
#include <string>
#include <utility>

#include "core/json.hpp"
#include "core/pg.hpp"
#include "korvane/rest/service.hpp"
#include "korvane/zeb/connection.hpp"

namespace korvane::rest::service {

namespace {

constexpr const char* kReadonlyStatements = "SELECT hash FROM zeb_query_stat() WHERE written = 0";

std::expected<std::int64_t, core::pg::Error> hash_of(const core::pg::Row& row) {
  if (row.empty())
    return std::unexpected(core::pg::Error("PgError", "the row holds no column 0"));
  if (!row.front())
    return std::unexpected(
        core::pg::Error("PgError", "error deserializing column 0: a NULL value was found"));
  const std::string& text = *row.front();
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty())
    return std::unexpected(core::pg::Error(
        "PgError", "error deserializing column 0: the value is not a 64-bit integer"));
  return value;
}

}  // namespace

Handled Api::get_readonly_statements(std::string conninfo, boost::asio::any_io_executor workers) {
  auto client = co_await zeb::one_off_client(std::move(conninfo), std::move(workers));
  if (!client)
    co_return std::unexpected(Error::Database{std::move(client).error()});
  auto rows = co_await client->query(kReadonlyStatements, {});
  if (!rows)
    co_return std::unexpected(Error::Database{std::move(rows).error()});
  std::string json;
  core::json::Writer writer(json);
  writer.begin_array();
  for (const auto& row : *rows) {
    auto hash = hash_of(row);
    if (!hash)
      co_return std::unexpected(Error::Database{std::move(hash).error()});
    writer.integer(*hash);
  }
  writer.end_array();
  co_return json_answer(std::move(json));
}

}  // namespace korvane::rest::service
