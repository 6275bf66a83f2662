#pragma once
// An asynchronous PostgreSQL client over libpq. A connection comes in two halves:
//
//   auto connected = co_await core::pg::connect("host=db1 user=zeb port=5432");
//   if (!connected) ... connected.error() ...
//   co_spawn(strand, drive(std::move(connected->connection)), detached);  // a task of its own
//   auto rows = co_await connected->client.query("select $1::int + 1", {"41"});
//
// where drive() awaits core::pg::run(connection) and reports how it ended. The Client sends
// statements and is answered in the order it sent them; the Connection owns libpq's connection
// and performs all of its I/O inside run(). Dropping the client, or awaiting its close(), ends
// run() with success; a connection that breaks ends it with the error. Either way libpq's
// connection is closed when run() returns.
//
// No TLS or GSS encryption is offered, whatever the settings say. The client and the connection
// may live on different executors and threads; run() must be awaited on a single strand.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/channel.hpp"
#include "core/error.hpp"

namespace core::pg {

// libpq's or the server's message, as one line; its description is "PgError".
using Error = core::ForeignError;

// A value in text form; nullopt for NULL.
using Value = std::optional<std::string>;
using Row = std::vector<Value>;

namespace detail {
struct Request;
struct State;
}  // namespace detail

class Client {
 public:
  // Made by connect(); detail::Request is known to core/pg alone.
  explicit Client(channel::UnboundedSender<detail::Request> requests);
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // `sql` in one simple query, which may hold several statements separated by semicolons: the
  // rows of all their results in order, or the error of the first that failed.
  boost::asio::awaitable<std::expected<std::vector<Row>, Error>> simple_query(std::string sql);
  // One statement through the extended protocol, with its parameters $1, $2, ... as text.
  boost::asio::awaitable<std::expected<std::vector<Row>, Error>> query(std::string sql,
                                                                       std::vector<Value> params);

  // `text` as an SQL string literal or a quoted identifier, escaped the way this connection's
  // encoding and settings need.
  boost::asio::awaitable<std::expected<std::string, Error>> escape_literal(std::string text);
  boost::asio::awaitable<std::expected<std::string, Error>> escape_identifier(std::string text);

  // Closes the connection and returns once it is closed (at once when it already was); run()
  // then ends with success. Later statements fail.
  boost::asio::awaitable<void> close();

 private:
  channel::UnboundedSender<detail::Request> requests_;
};

class Connection {
 public:
  // Made by connect(); detail::State is known to core/pg alone.
  explicit Connection(std::unique_ptr<detail::State> state);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  // Closes libpq's connection when run() was never awaited.
  ~Connection();

 private:
  friend boost::asio::awaitable<std::expected<void, Error>> run(Connection connection);

  std::unique_ptr<detail::State> state_;
};

struct Connected {
  Client client;
  Connection connection;
};

// Opens a connection with a libpq connection string ("host=db1 port=5432 user=zeb"), on the
// awaiting coroutine's executor. Host names are resolved synchronously.
boost::asio::awaitable<std::expected<Connected, Error>> connect(std::string conninfo);
// The same with the settings given one by one, as (keyword, value) pairs.
boost::asio::awaitable<std::expected<Connected, Error>> connect(
    std::vector<std::pair<std::string, std::string>> settings);

// Performs the connection's I/O until the client is gone or has closed it (success), or until
// the connection breaks (its error).
boost::asio::awaitable<std::expected<void, Error>> run(Connection connection);

}  // namespace core::pg
