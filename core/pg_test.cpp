// Without a server: why a connection cannot be made. With a server (a testbed host's, named by
// KORVANE_TESTBED_CONNINFO as a superuser; tests/system/test_zeb.py runs these there): rows,
// errors, escaping, and how the connection task ends.

#include "core/pg.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <future>
#include <thread>

#include "core/runtime.hpp"

namespace core::pg {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs a coroutine to its end on the main context, as the daemon's main flow runs.
template <typename T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> task) {
  co_return co_await std::move(task);  // co_spawn needs a result it can make empty
}

// Spawns the task on the main context and steps that context one handler at a time, for up to 10
// ms each, until the future is set. The work guard keeps the context from stopping when it briefly
// has nothing queued, so a completion posted later from another thread still runs; restart clears
// a stop left by an earlier call.
template <typename T>
T run_main(Runtime& rt, asio::awaitable<T> task) {
  auto work = asio::make_work_guard(rt.main());
  std::future<std::optional<T>> done;
  done = asio::co_spawn(rt.main(), as_optional(std::move(task)), asio::use_future);
  rt.main().restart();
  // Polled with zero wait rather than blocking, because the handler that sets the future runs on
  // this very thread inside run_one_for.
  while (done.wait_for(0s) != std::future_status::ready)
    rt.main().run_one_for(10ms);
  // get rethrows an exception the task ended with; otherwise the optional holds the task's value.
  return *done.get();
}

// For awaitable<void>, co_spawn with use_future already yields future<void>, so no optional
// wrapper is needed.
void run_main(Runtime& rt, asio::awaitable<void> task) {
  auto work = asio::make_work_guard(rt.main());
  auto done = asio::co_spawn(rt.main(), std::move(task), asio::use_future);
  rt.main().restart();
  while (done.wait_for(0s) != std::future_status::ready)
    rt.main().run_one_for(10ms);
  done.get();
}

// A client whose connection runs on a worker strand; `ended` tells how run() ended.
struct Session {
  Client client;
  std::future<std::optional<std::expected<void, Error>>> ended;  // never empty
};

// Connects on the caller's context, then runs the connection on a new strand of the worker pool,
// apart from the main loop that run_main steps. A failed connect returns its Error and starts
// nothing; otherwise ended is set with run()'s result when the connection ends.
asio::awaitable<std::expected<Session, Error>> open_session(Runtime& rt, std::string conninfo) {
  auto connected = co_await connect(std::move(conninfo));
  if (!connected)
    co_return std::unexpected(connected.error());
  auto ended = asio::co_spawn(asio::make_strand(rt.workers()),
                              as_optional(run(std::move(connected->connection))), asio::use_future);
  co_return Session{std::move(connected->client), std::move(ended)};
}

// A listening socket on a free loopback port, and the port.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;

  Listener() {
    // The zeroed port asks the kernel for a free one; getsockname writes the chosen port back into
    // the same struct, with length as its in/out size.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(fd, 1);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// One ErrorResponse message as a server sends it.
std::string error_response(std::string_view severity, std::string_view code,
                           std::string_view message) {
  // Each field is a type byte, the value and a NUL; a second NUL ends the list. For FATAL, 28000
  // and the 27-character message the fields take 7+7+7+29 bytes, so the body is 51 bytes and the
  // length 55.
  std::string body;
  for (auto [type, value] :
       {std::pair{'S', severity}, {'V', severity}, {'C', code}, {'M', message}}) {
    body += type;
    body.append(value);
    body += '\0';
  }
  body += '\0';
  // The length counts its own 4 bytes but not the leading 'E', and is sent in network byte order.
  const std::uint32_t length = htonl(static_cast<std::uint32_t>(body.size() + 4));
  std::string out = "E";
  out.append(reinterpret_cast<const char*>(&length), 4);
  return out + body;
}

TEST(PgConnect, ReportsWhyNoConnectionIsMade) {
  Runtime rt;
  std::uint16_t closed_port;
  {
    // The listener closes at the end of this scope, so nothing listens on the saved port and the
    // connect is refused.
    Listener gone;
    closed_port = gone.port;
  }
  auto refused = run_main(rt, connect(fmt::format("host=127.0.0.1 port={} user=zeb", closed_port)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text().find("Connection refused"), std::string::npos)
      << refused.error().text();
  EXPECT_EQ(refused.error().description(), "PgError");
  EXPECT_EQ(refused.error().text().find('\n'), std::string::npos) << "one line";

  // A conninfo that cannot be parsed fails before any socket is made, with the reason in the same
  // Error.
  auto unreadable = run_main(rt, connect("host=127.0.0.1 port"));
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_NE(unreadable.error().text().find("missing \"=\" after \"port\""), std::string::npos)
      << unreadable.error().text();
}

TEST(PgConnect, AServerThatRefusesTheSessionIsQuoted) {
  Runtime rt;
  Listener server;
  // A one-shot fake server: accepts a single connection, answers its startup packet with an
  // ErrorResponse and closes.
  std::thread refuse([&] {
    const int peer = ::accept(server.fd, nullptr, nullptr);
    char startup[1024];
    (void)::read(peer, startup, sizeof startup);  // no TLS offered: the startup packet itself
    const std::string reply = error_response("FATAL", "28000", "no entry for host 127.0.0.1");
    (void)::write(peer, reply.data(), reply.size());
    ::close(peer);
  });
  auto refused = run_main(
      rt, connect({{"host", "127.0.0.1"}, {"port", std::to_string(server.port)}, {"user", "zeb"}}));
  // The join must follow run_main; joining first would block on accept while nothing drives the
  // connect.
  refuse.join();
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text().find("FATAL: no entry for host 127.0.0.1"), std::string::npos)
      << refused.error().text();
}

class PgServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing or empty variable skips every test of this fixture; GTEST_SKIP in SetUp leaves
    // session_ empty and the body unrun.
    const char* conninfo = std::getenv("KORVANE_TESTBED_CONNINFO");
    if (conninfo == nullptr || *conninfo == '\0')
      GTEST_SKIP() << "needs a running server: KORVANE_TESTBED_CONNINFO (tests/system/test_zeb.py)";
    conninfo_ = conninfo;
    auto session = run_main(rt, open_session(rt, conninfo_));
    ASSERT_TRUE(session.has_value()) << session.error().text();
    session_.emplace(std::move(*session));
  }

  std::expected<std::vector<Row>, Error> simple(std::string sql) {
    return run_main(rt, client().simple_query(std::move(sql)));
  }
  std::expected<std::vector<Row>, Error> query(std::string sql, std::vector<Value> params) {
    return run_main(rt, client().query(std::move(sql), std::move(params)));
  }
  Client& client() { return session_->client; }

  // rt is declared before session_, so session_ is destroyed first, while the runtime that runs
  // its connection still exists.
  Runtime rt;
  std::string conninfo_;
  std::optional<Session> session_;
};

TEST_F(PgServer, ResultsAreRowsOfText) {
  EXPECT_EQ(simple("select 1, null::text, 'a b'"), (std::vector<Row>{{"1", std::nullopt, "a b"}}));
  // Rows of all statements in one simple query are joined in order.
  EXPECT_EQ(simple("select 1; select 2 union all select 3"),
            (std::vector<Row>{{"1"}, {"2"}, {"3"}}));
  EXPECT_EQ(simple("create temporary table t (x int)"), std::vector<Row>{});
  // Parameters travel apart from the SQL text; nullopt is sent as NULL, and the quote in "it's"
  // needs no escaping.
  EXPECT_EQ(query("select $1::int + 1, $2::text is null, $3", {"41", std::nullopt, "it's"}),
            (std::vector<Row>{{"42", "t", "it's"}}));
  EXPECT_EQ(simple(""), std::vector<Row>{});
}

TEST_F(PgServer, AFailedStatementIsAnErrorAndTheSessionGoesOn) {
  auto missing = simple("select * from nowhere");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "ERROR: relation \"nowhere\" does not exist");
  // The batch stops at the first failing statement; the error is the result even though select 1
  // had rows.
  auto batch = simple("select 1; select 1/0; select 3");
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(batch.error().text(), "ERROR: division by zero");
  auto bad = query("select $1::int", {"x"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "ERROR: invalid input syntax for type integer: \"x\"");
  EXPECT_EQ(simple("select 'still here'"), (std::vector<Row>{{"still here"}}));
}

TEST_F(PgServer, EscapingFollowsTheLiveSession) {
  const std::string text = "it's a \\ \"test\"";
  auto literal = run_main(rt, client().escape_literal(text));
  ASSERT_TRUE(literal.has_value());
  // Dollar quoting takes the text verbatim, so 't' shows the escaped literal kept every quote and
  // backslash.
  EXPECT_EQ(simple("select " + *literal + " = $$" + text + "$$"), (std::vector<Row>{{"t"}}));

  const std::string name = "Mixed \"Case\" table";
  auto identifier = run_main(rt, client().escape_identifier(name));
  ASSERT_TRUE(identifier.has_value());
  EXPECT_EQ(*identifier, "\"Mixed \"\"Case\"\" table\"");
  ASSERT_TRUE(simple("create temporary table " + *identifier + " (x int)").has_value());
  // The table name is stored as given, case and quotes included, so exactly one pg_class row
  // matches.
  EXPECT_EQ(query("select count(*) from pg_class where relname = $1", {name}),
            (std::vector<Row>{{"1"}}));
}

TEST_F(PgServer, ClosingOrDroppingTheClientEndsTheConnectionQuietly) {
  run_main(rt, client().close());
  EXPECT_EQ(session_->ended.wait_for(5s), std::future_status::ready);
  // A closed client ends run() with a value, not an error.
  EXPECT_TRUE(session_->ended.get()->has_value());
  auto after = simple("select 1");
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().text(), "connection closed");
  run_main(rt, client().close());  // already closed: returns at once

  auto other = run_main(rt, open_session(rt, conninfo_));
  ASSERT_TRUE(other.has_value());
  // The future is moved out first, so only the client is dropped in the block below.
  auto ended = std::move(other->ended);
  { Client dropped = std::move(other->client); }
  EXPECT_EQ(ended.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(ended.get()->has_value());
}

TEST_F(PgServer, ASessionThatTheServerEndsEndsTheConnectionWithTheServersReport) {
  auto victim = run_main(rt, open_session(rt, conninfo_));
  ASSERT_TRUE(victim.has_value());
  auto pid = run_main(rt, victim->client.simple_query("select pg_backend_pid()"));
  ASSERT_TRUE(pid.has_value());
  // The fixture's own session ends the other one; the pid arrives as text in row 0, column 0.
  ASSERT_TRUE(simple("select pg_terminate_backend(" + *pid->at(0).at(0) + ")").has_value());

  // Idle when the server ended it: the connection's end gives the server's last word.
  ASSERT_EQ(victim->ended.wait_for(10s), std::future_status::ready);
  auto ended = *victim->ended.get();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().text(), "FATAL: terminating connection due to administrator command");
  auto next = run_main(rt, victim->client.simple_query("select 1"));
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().text(), "connection closed");
}

}  // namespace
}  // namespace core::pg
