#include "core/pg.hpp"

#include <libpq-fe.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <iterator>
#include <string_view>
#include <variant>

#include "core/log.hpp"

namespace core::pg {

namespace asio = boost::asio;
using Rows = std::vector<Row>;
using WaitType = asio::posix::descriptor_base::wait_type;

namespace detail {

struct FinishConn {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
struct ClearResult {
  void operator()(PGresult* result) const { PQclear(result); }
};

struct Query {
  std::string sql;
  std::optional<std::vector<Value>> params;  // none: the simple query protocol
  channel::OneshotSender<std::expected<Rows, Error>> reply;
};

struct Escape {
  std::string text;
  bool identifier;
  channel::OneshotSender<std::expected<std::string, Error>> reply;
};

struct Close {
  channel::OneshotSender<std::monostate> done;
};

struct Request {
  std::variant<Query, Escape, Close> what;
};

struct State {
  std::unique_ptr<PGconn, FinishConn> conn;
  std::optional<channel::UnboundedReceiver<Request>> requests;  // set once connected
  // A FATAL report that arrived while no statement ran: why the server is closing on us.
  std::string fatal_notice;
};

}  // namespace detail

namespace {

using ResultPtr = std::unique_ptr<PGresult, detail::ClearResult>;

Error pg_error(std::string message) {
  return Error("PgError", std::move(message));
}

// libpq's messages end in a line feed and may go on over indented lines; an error here is one
// line, so every run of white space becomes one blank.
std::string one_line(std::string_view message) {
  std::string out;
  bool blank = false;
  for (char c : message) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      blank = true;
      continue;
    }
    if (blank && !out.empty())
      out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

Error connection_error(const PGconn* conn) {
  return pg_error(one_line(PQerrorMessage(conn)));
}

Error closed() {
  return pg_error("connection closed");
}

// A report of the server, "ERROR: relation \"t\" does not exist", with its detail when it has
// one; a result that libpq made itself carries only its message.
std::string report_text(const PGresult* result) {
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  if (severity == nullptr || primary == nullptr)
    return one_line(PQresultErrorMessage(result));
  std::string text = fmt::format("{}: {}", severity, primary);
  if (const char* detail = PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL))
    fmt::format_to(std::back_inserter(text), " DETAIL: {}", one_line(detail));
  return text;
}

void on_notice(void* arg, const PGresult* notice) {
  auto& state = *static_cast<detail::State*>(arg);
  const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
  const std::string_view level = severity != nullptr ? severity : "";
  if (level == "FATAL" || level == "PANIC") {
    state.fatal_notice = report_text(notice);
    return;
  }
  KLOG_DEBUG("core::pg", "{}", report_text(notice));
}

void append_rows(Rows& rows, const PGresult* result) {
  const int columns = PQnfields(result);
  for (int i = 0, n = PQntuples(result); i < n; ++i) {
    Row row;
    row.reserve(static_cast<std::size_t>(columns));
    for (int j = 0; j < columns; ++j) {
      if (PQgetisnull(result, i, j))
        row.emplace_back();
      else
        row.emplace_back(std::string(PQgetvalue(result, i, j),
                                     static_cast<std::size_t>(PQgetlength(result, i, j))));
    }
    rows.push_back(std::move(row));
  }
}

// libpq's socket as Asio sees it. Asio never owns it: libpq closes it. A wait reports whether
// the socket is ready now, not only changes since the last wait.
class Socket {
 public:
  explicit Socket(const asio::any_io_executor& executor) : descriptor_(executor) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { release(); }

  std::expected<void, Error> watch(int fd) {
    if (fd < 0)
      return std::unexpected(pg_error("the connection has no socket"));
    boost::system::error_code ec;
    descriptor_.assign(fd, ec);
    if (ec)
      return std::unexpected(pg_error(fmt::format("cannot watch the socket: {}", ec.message())));
    return {};
  }

  void release() {
    if (descriptor_.is_open())
      (void)descriptor_.release();
  }

  asio::awaitable<boost::system::error_code> wait(WaitType type) {
    boost::system::error_code ec;
    co_await descriptor_.async_wait(type, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }

 private:
  asio::posix::stream_descriptor descriptor_;
};

Error wait_error(const boost::system::error_code& ec) {
  return pg_error(fmt::format("waiting for the server: {}", ec.message()));
}

// Drives one connection inside run(): answers the client's requests one after the other and,
// between them, reads what the server sends on its own (a report before it closes on us).
class Driver {
 public:
  Driver(detail::State& state, const asio::any_io_executor& executor)
      : state_(state), socket_(executor) {}

  asio::awaitable<std::expected<void, Error>> run() {
    using namespace asio::experimental::awaitable_operators;
    if (auto watched = socket_.watch(PQsocket(conn())); !watched)
      co_return std::unexpected(watched.error());
    for (;;) {
      // The request is kept even when the socket wins the race: both may complete.
      std::optional<std::optional<detail::Request>> received;
      auto woke = co_await (receive(received) || socket_.wait(WaitType::wait_read));
      if (!received) {
        if (const auto& ec = std::get<1>(woke))
          co_return std::unexpected(wait_error(ec));
        if (auto read = read_while_idle(); !read)
          co_return std::unexpected(read.error());
        continue;
      }
      if (!*received)
        co_return std::expected<void, Error>{};  // the client is gone
      auto& what = (*received)->what;
      if (auto* close = std::get_if<detail::Close>(&what)) {
        socket_.release();
        state_.conn.reset();
        close->done.send({});
        co_return std::expected<void, Error>{};
      }
      if (auto* escape = std::get_if<detail::Escape>(&what)) {
        answer(*escape);
        continue;
      }
      if (auto answered = co_await answer(std::get<detail::Query>(what)); !answered)
        co_return std::unexpected(answered.error());
    }
  }

 private:
  PGconn* conn() const { return state_.conn.get(); }

  asio::awaitable<void> receive(std::optional<std::optional<detail::Request>>& into) {
    into = co_await state_.requests->recv();
  }

  // Parses what libpq has buffered. Nothing here listens for notifications: they are dropped.
  void drop_notifications() {
    while (PGnotify* notify = PQnotifies(conn()))
      PQfreemem(notify);
  }

  // Why the connection is gone: the server's own report when it sent one.
  Error closed_error() {
    drop_notifications();
    if (!state_.fatal_notice.empty())
      return pg_error(state_.fatal_notice);
    return connection_error(conn());
  }

  std::expected<void, Error> read_while_idle() {
    if (PQconsumeInput(conn()) == 0 || PQstatus(conn()) == CONNECTION_BAD)
      return std::unexpected(closed_error());
    drop_notifications();
    return {};
  }

  void answer(detail::Escape& escape) {
    char* escaped = escape.identifier
                        ? PQescapeIdentifier(conn(), escape.text.data(), escape.text.size())
                        : PQescapeLiteral(conn(), escape.text.data(), escape.text.size());
    if (escaped == nullptr) {
      escape.reply.send(std::unexpected(connection_error(conn())));
      return;
    }
    std::string text(escaped);
    PQfreemem(escaped);
    escape.reply.send(std::move(text));
  }

  // Answers the query; fails when the connection broke on the way.
  asio::awaitable<std::expected<void, Error>> answer(detail::Query& query) {
    auto rows = co_await exchange(query);
    std::optional<Error> broken = std::exchange(broken_, std::nullopt);
    if (!broken && PQstatus(conn()) == CONNECTION_BAD)
      broken = rows ? closed_error() : rows.error();
    query.reply.send(std::move(rows));
    if (broken)
      co_return std::unexpected(std::move(*broken));
    co_return std::expected<void, Error>{};
  }

  asio::awaitable<std::expected<Rows, Error>> exchange(const detail::Query& query) {
    if (!send(query))
      co_return std::unexpected(connection_error(conn()));
    if (auto flushed = co_await flush(); !flushed)
      co_return std::unexpected(flushed.error());
    Rows rows;
    std::optional<Error> failed;
    for (;;) {
      while (PQisBusy(conn())) {
        if (auto ec = co_await socket_.wait(WaitType::wait_read)) {
          broken_ = wait_error(ec);
          co_return std::unexpected(*broken_);
        }
        // A failure leaves the connection bad; PQgetResult then reports it.
        (void)PQconsumeInput(conn());
      }
      ResultPtr result(PQgetResult(conn()));
      if (!result)
        break;
      switch (PQresultStatus(result.get())) {
        case PGRES_TUPLES_OK:
        case PGRES_SINGLE_TUPLE:
          append_rows(rows, result.get());
          break;
        case PGRES_COMMAND_OK:
        case PGRES_EMPTY_QUERY:
          break;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
          // The connection now waits for COPY data that nobody sends: it cannot be used again.
          broken_ = pg_error("COPY is not supported");
          co_return std::unexpected(*broken_);
        default:
          if (!failed)
            failed = pg_error(report_text(result.get()));
          break;
      }
    }
    if (failed)
      co_return std::unexpected(std::move(*failed));
    co_return rows;
  }

  bool send(const detail::Query& query) {
    if (!query.params)
      return PQsendQuery(conn(), query.sql.c_str()) == 1;
    std::vector<const char*> values;
    values.reserve(query.params->size());
    for (const Value& value : *query.params)
      values.push_back(value ? value->c_str() : nullptr);
    return PQsendQueryParams(conn(), query.sql.c_str(), static_cast<int>(values.size()), nullptr,
                             values.data(), nullptr, nullptr, 0) == 1;
  }

  // Writes out what libpq buffered. While the socket takes no more, what the server sends is
  // read, so that neither side waits for the other.
  asio::awaitable<std::expected<void, Error>> flush() {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
      const int pending = PQflush(conn());
      if (pending == 0)
        co_return std::expected<void, Error>{};
      if (pending < 0)
        co_return std::unexpected(connection_error(conn()));
      auto woke =
          co_await (socket_.wait(WaitType::wait_read) || socket_.wait(WaitType::wait_write));
      if (auto ec = std::visit([](auto e) { return e; }, woke)) {
        broken_ = wait_error(ec);
        co_return std::unexpected(*broken_);
      }
      if (woke.index() == 0 && PQconsumeInput(conn()) == 0)
        co_return std::unexpected(connection_error(conn()));
    }
  }

  detail::State& state_;
  Socket socket_;
  std::optional<Error> broken_;  // the connection cannot go on, though libpq may not know
};

template <typename T, typename Make>
asio::awaitable<std::expected<T, Error>> ask(
    const channel::UnboundedSender<detail::Request>& requests, Make make) {
  auto [reply, answer] = channel::oneshot<std::expected<T, Error>>();
  if (!requests.send(make(std::move(reply))))
    co_return std::unexpected(closed());
  auto got = co_await answer.recv();
  if (!got)
    co_return std::unexpected(closed());
  co_return std::move(*got);
}

// Starts libpq's connection attempt, which open() then sees to its end.
std::expected<std::unique_ptr<detail::State>, Error> start(
    std::vector<std::pair<std::string, std::string>> settings, bool expand_dbname) {
  // Entries after an expanded connection string override it: encryption is never offered.
  settings.emplace_back("sslmode", "disable");
  settings.emplace_back("gssencmode", "disable");
  std::vector<const char*> keywords;
  std::vector<const char*> values;
  for (const auto& [keyword, value] : settings) {
    keywords.push_back(keyword.c_str());
    values.push_back(value.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);

  auto state = std::make_unique<detail::State>();
  state->conn.reset(PQconnectStartParams(keywords.data(), values.data(), expand_dbname ? 1 : 0));
  PGconn* conn = state->conn.get();
  if (conn == nullptr)
    return std::unexpected(pg_error("out of memory"));
  if (PQstatus(conn) == CONNECTION_BAD)
    return std::unexpected(connection_error(conn));
  PQsetNoticeReceiver(conn, &on_notice, state.get());
  return state;
}

// A connection string given as the database name, which libpq then reads ("expands").
std::vector<std::pair<std::string, std::string>> expanded(std::string conninfo) {
  return {{"dbname", std::move(conninfo)}};
}

asio::awaitable<std::expected<Connected, Error>> open(
    std::expected<std::unique_ptr<detail::State>, Error> started) {
  if (!started)
    co_return std::unexpected(std::move(started).error());
  std::unique_ptr<detail::State> state = std::move(*started);
  PGconn* conn = state->conn.get();
  const auto executor = co_await asio::this_coro::executor;
  for (auto polling = PGRES_POLLING_WRITING;; polling = PQconnectPoll(conn)) {
    if (polling == PGRES_POLLING_OK)
      break;
    if (polling == PGRES_POLLING_FAILED)
      co_return std::unexpected(connection_error(conn));
    // libpq may close its socket and open another between two polls (when it tries the next
    // address of a host), so the socket is watched afresh each time.
    Socket socket(executor);
    if (auto watched = socket.watch(PQsocket(conn)); !watched)
      co_return std::unexpected(watched.error());
    const auto type = polling == PGRES_POLLING_READING ? WaitType::wait_read : WaitType::wait_write;
    if (auto ec = co_await socket.wait(type))
      co_return std::unexpected(wait_error(ec));
  }
  if (PQsetnonblocking(conn, 1) != 0)
    co_return std::unexpected(connection_error(conn));

  auto [sender, receiver] = channel::unbounded<detail::Request>();
  state->requests.emplace(std::move(receiver));
  co_return Connected{Client(std::move(sender)), Connection(std::move(state))};
}

}  // namespace

Client::Client(channel::UnboundedSender<detail::Request> requests)
    : requests_(std::move(requests)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

asio::awaitable<std::expected<Rows, Error>> Client::simple_query(std::string sql) {
  co_return co_await ask<Rows>(requests_, [&](auto reply) {
    return detail::Request{detail::Query{std::move(sql), std::nullopt, std::move(reply)}};
  });
}

asio::awaitable<std::expected<Rows, Error>> Client::query(std::string sql,
                                                          std::vector<Value> params) {
  co_return co_await ask<Rows>(requests_, [&](auto reply) {
    return detail::Request{detail::Query{std::move(sql), std::move(params), std::move(reply)}};
  });
}

asio::awaitable<std::expected<std::string, Error>> Client::escape_literal(std::string text) {
  co_return co_await ask<std::string>(requests_, [&](auto reply) {
    return detail::Request{detail::Escape{std::move(text), false, std::move(reply)}};
  });
}

asio::awaitable<std::expected<std::string, Error>> Client::escape_identifier(std::string text) {
  co_return co_await ask<std::string>(requests_, [&](auto reply) {
    return detail::Request{detail::Escape{std::move(text), true, std::move(reply)}};
  });
}

asio::awaitable<void> Client::close() {
  auto [done, finished] = channel::oneshot<std::monostate>();
  if (requests_.send(detail::Request{detail::Close{std::move(done)}}))
    (void)co_await finished.recv();
}

Connection::Connection(std::unique_ptr<detail::State> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

asio::awaitable<std::expected<Connected, Error>> connect(std::string conninfo) {
  co_return co_await open(start(expanded(std::move(conninfo)), true));
}

asio::awaitable<std::expected<Connected, Error>> connect(
    std::vector<std::pair<std::string, std::string>> settings) {
  co_return co_await open(start(std::move(settings), false));
}

asio::awaitable<std::expected<void, Error>> run(Connection connection) {
  // The driver, and with it Asio's watch on the socket, goes before libpq closes the socket.
  Driver driver(*connection.state_, co_await asio::this_coro::executor);
  co_return co_await driver.run();
}

}  // namespace core::pg
