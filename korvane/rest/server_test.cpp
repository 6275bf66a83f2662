// http_server over a real socket on loopback: it serves the routes and the documents that name
// its address, and a second server on the same address fails with the bind error.

#include "korvane/rest/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "core/json.hpp"
#include "korvane/rest/testing/routes.hpp"

namespace korvane::rest {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::RouteHarness;

// A loopback port that was free a moment ago.
std::uint16_t free_port() {
  // Binding port 0 lets the system pick a port. The acceptor closes on return, so the port is free
  // again for the fixture to bind.
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

// Each test gets its own harness and loopback address. The server and the exchanges all run on the
// harness's one io_context, which only the test's own loops drive.
class HttpServer : public ::testing::Test {
 protected:
  std::expected<void, ServerError> serve() {
    // The harness's io_context executor doubles as the workers executor, and the local conninfo is
    // empty.
    return http_server(h_.io, address_, RouteHarness::missing_installation(), h_.ctl(), "",
                       h_.event_reader(), h_.rpc_reader(), h_.io.get_executor());
  }

  // One HTTP/1.1 request on a connection of its own: the whole answer as sent.
  std::string get(const std::string& target) {
    return exchange(
        fmt::format("GET {} HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", target));
  }

  // `request` as sent on a connection of its own: the whole answer as sent.
  std::string exchange(std::string request) {
    // The coroutine takes endpoint and request by value, so its frame owns them once co_spawn
    // starts it.
    auto exchange = [](tcp::endpoint to, std::string request) -> asio::awaitable<std::string> {
      tcp::socket socket(co_await asio::this_coro::executor);
      co_await socket.async_connect(to, asio::use_awaitable);
      boost::system::error_code ec;  // the server may answer and close before it read all
      co_await asio::async_write(socket, asio::buffer(request),
                                 asio::redirect_error(asio::use_awaitable, ec));
      std::string answer;
      // async_read into a dynamic buffer keeps reading until an error, normally end of stream
      // after Connection: close. So answer holds everything sent, and that final error is dropped
      // into ec.
      co_await asio::async_read(socket, asio::dynamic_buffer(answer),
                                asio::redirect_error(asio::use_awaitable, ec));
      co_return answer;
    };
    auto done = asio::co_spawn(h_.io, exchange(address_, std::move(request)), asio::use_future);
    // restart() clears the stopped state a previous run may have left.
    h_.io.restart();
    // run() would not return while the server's accept loop waits, so handlers run one at a time
    // until the future is ready.
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      h_.io.run_one_for(std::chrono::milliseconds(10));
    return done.get();
  }

  RouteHarness h_;
  // Each fixture instance probes a fresh port.
  tcp::endpoint address_{asio::ip::make_address("127.0.0.1"), free_port()};
};

TEST_F(HttpServer, ServesTheRoutesAndTheDocumentsOfItsAddress) {
  ASSERT_TRUE(serve().has_value());
  const std::string map = get("/map?verbose=1");
  EXPECT_TRUE(map.starts_with("HTTP/1.1 200")) << map;
  EXPECT_NE(map.find("access-control-allow-origin: *\r\n"), std::string::npos) << map;
  // The body must hold the harness's cluster map in its JSON form.
  EXPECT_NE(map.find(core::json::to_string(h_.cluster.map)), std::string::npos) << map;

  const std::string document = get("/openapi.json");
  EXPECT_TRUE(document.starts_with("HTTP/1.1 200")) << document;
  // The document names the address it was built for, including the probed port.
  EXPECT_NE(document.find(fmt::format("http://127.0.0.1:{}", address_.port())),
            std::string::npos);
}

TEST_F(HttpServer, RoutesOnThePathOfAnAbsoluteTargetAndDropsBodiesNoRouteReads) {
  ASSERT_TRUE(serve().has_value());
  const std::string map = core::json::to_string(h_.cluster.map);
  const std::string here = fmt::format("127.0.0.1:{}", address_.port());
  const std::string settings = core::json::to_string(h_.cluster.config);
  struct Case {
    std::string request_line;
    std::string body;
    std::string status_line;
    std::string answer;  // found in the answer's body
  };
  // Absolute-form targets route on their path alone, whatever scheme case or host they name, and
  // one with no path gets the HTML root document. A 1000-byte body on GET /map is dropped and
  // answered 200, while 1024*1024+1 bytes get 413. POST /leader ignores its body, but POST /config
  // parses its body, and a lone "{" gives 420.
  const Case cases[] = {
      {"GET http://" + here + "/map HTTP/1.1", "", "HTTP/1.1 200", map},
      {"GET HTTP://elsewhere.example/map?x=1 HTTP/1.1", "", "HTTP/1.1 200", map},
      {"GET http://" + here + "/openapi.json HTTP/1.1", "", "HTTP/1.1 200", "http://" + here},
      {"GET http://" + here + " HTTP/1.1", "", "HTTP/1.1 200", "<html"},
      {"GET http://" + here + "/nothing HTTP/1.1", "", "HTTP/1.1 404", ""},
      {"GET /map HTTP/1.1", std::string(1000, 'x'), "HTTP/1.1 200", map},
      {"GET /map HTTP/1.1", std::string(1024 * 1024 + 1, 'x'), "HTTP/1.1 413", ""},
      {"POST http://" + here + "/leader?node=2 HTTP/1.1", "ignored", "HTTP/1.1 200", ""},
      {"POST http://" + here + "/config HTTP/1.1", "{", "HTTP/1.1 420", "request body error"},
      {"POST /config HTTP/1.1", settings, "HTTP/1.1 200", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request_line);
    // Every case sends a Content-Length, even zero, so the server knows where the body ends.
    const std::string answer =
        exchange(fmt::format("{}\r\nHost: t\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
                             c.request_line, c.body.size(), c.body));
    EXPECT_TRUE(answer.starts_with(c.status_line)) << answer.substr(0, 300);
    EXPECT_NE(answer.find(c.answer), std::string::npos) << answer.substr(0, 300);
  }
  // Only the two writes that succeeded reached the cluster, in order; the 420 for "{" recorded
  // nothing.
  EXPECT_EQ(h_.cluster.writes,
            (std::vector<std::string>{"SetLeader 2", "UpdateConfig " + settings}));
}

TEST_F(HttpServer, SecondServerOnTheSameAddressFailsWithTheBindError) {
  ASSERT_TRUE(serve().has_value());
  // The first server still holds the address, since its acceptor lives on the harness's
  // io_context.
  const auto second = serve();
  ASSERT_FALSE(second.has_value());
  ASSERT_NE(second.error().get_if<ServerError::Bind>(), nullptr);
  // chain_text puts the error's text first, then each cause below it after "Caused by:".
  EXPECT_EQ(core::chain_text(second.error()),
            fmt::format("error binding http server to 127.0.0.1:{}\nCaused by:\n  -> Address "
                        "already in use (os error 98)",
                        address_.port()));
}

}  // namespace
}  // namespace korvane::rest
