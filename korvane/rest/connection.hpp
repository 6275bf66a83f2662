#pragma once
// One accepted connection of the API port: the first bytes decide the protocol. The HTTP/2
// connection preface means HTTP/2 with prior knowledge; anything else, as soon as a byte differs,
// is HTTP/1.1. The bytes read while deciding are served, not lost, and no upgrade is honoured.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/rest/limits.hpp"
#include "korvane/rest/listener.hpp"

namespace korvane::rest::connection {

// Serves the connection until the client closes it, it fails, or it stays idle too long. Logs
// a failure as "server error: {error}"; a clean close logs nothing. Never throws.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket, Handler handler,
                                   Limits limits);

// Logs "server error: {error}" at error level, target "korvane::rest".
void log_server_error(std::string_view error);

// The value of a date header for `now`: "Wed, 16 Dec 2026 16:31:02 GMT".
std::string http_date(std::chrono::system_clock::time_point now);
// The date header's value for the current second, written once per second (per thread). Valid
// until the next call on the same thread.
std::string_view http_date_now();

// Awaits `op` for at most `limit`: its result, or nullopt once the time is up (then `op` has been
// cancelled). `op` must report failure as a value, not by throwing.
template <typename T>
boost::asio::awaitable<std::optional<T>> timed(boost::asio::awaitable<T> op,
                                               std::chrono::steady_clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  // as_tuple: the cancelled wait of every operation that ends in time makes no exception.
  auto result =
      co_await (std::move(op) || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (result.index() == 0)
    co_return std::move(std::get<0>(result));
  co_return std::nullopt;
}

}  // namespace korvane::rest::connection
