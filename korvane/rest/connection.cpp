/*
 * Serves one accepted API connection. The first bytes are sniffed into a shared buffer, then the
 * socket and those bytes go to the HTTP/1.1 or HTTP/2 server, and the socket is shut down at the
 * end in every case. It also formats the date header value.
 */
#include "korvane/rest/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <ctime>
#include <exception>

#include "core/log.hpp"
#include "korvane/rest/http1.hpp"
#include "korvane/rest/http2.hpp"

namespace korvane::rest::connection {

namespace {

namespace net = boost::asio;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum class Protocol { Http1, Http2, None };

// Reads until the bytes tell the protocol apart. None: the client left or stayed silent.
net::awaitable<Protocol> sniff(net::ip::tcp::socket& socket, std::string& read,
                               const Limits& limits) {
  // Each read asks only for the bytes still missing from the preface, so read never holds more
  // than the preface's length.
  char bytes[kPreface.size()];
  while (read.size() < kPreface.size()) {
    // The wait for the first byte uses the idle limit. Once anything has arrived, the rest must
    // come within the request read limit.
    const auto limit = read.empty() ? limits.idle : limits.request_read;
    auto got =
        co_await timed(socket.async_read_some(net::buffer(bytes, kPreface.size() - read.size()),
                                              net::as_tuple(net::use_awaitable)),
                       limit);
    if (!got)
      co_return Protocol::None;
    auto [error, n] = *got;
    read.append(bytes, n);
    // Checked before the error, so bytes already read that diverge, such as the G of a GET, go to
    // HTTP/1.1 at once.
    if (!kPreface.starts_with(read))
      co_return Protocol::Http1;
    if (error) {
      // A client that closes before the protocol is known is a normal end and is not logged.
      if (error != net::error::eof)
        log_server_error(error.message());
      co_return Protocol::None;
    }
  }
  co_return Protocol::Http2;
}

}  // namespace

net::awaitable<void> serve(net::ip::tcp::socket socket, Handler handler, Limits limits) {
  try {
    std::string read;
    switch (co_await sniff(socket, read, limits)) {
      case Protocol::Http1:
        co_await http1::serve(socket, read, handler, limits);
        break;
      case Protocol::Http2:
        co_await http2::serve(socket, read, std::move(handler), limits);
        break;
      case Protocol::None:
        break;
    }
  } catch (const std::exception& e) {
    log_server_error(e.what());
  }
  boost::system::error_code ignored;
  // Errors are ignored here because the peer may already have closed the connection.
  socket.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

void log_server_error(std::string_view error) {
  KLOG_ERROR("korvane::rest", "server error: {}", error);
}

std::string http_date(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // tm_year counts from 1900 and tm_mon from 0. The fixed English names keep the output
  // independent of the locale.
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[utc.tm_wday], utc.tm_mday,
                     kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

std::string_view http_date_now() {
  struct Cached {
    std::time_t second = -1;
    std::string text;
  };
  // One cache per thread. The -1 start makes each thread's first call format, and later calls
  // reformat only when the second changes.
  thread_local Cached cached;
  const auto now = std::chrono::system_clock::now();
  const std::time_t second = std::chrono::system_clock::to_time_t(now);
  if (second != cached.second) {
    cached.second = second;
    cached.text = http_date(now);
  }
  return cached.text;
}

}  // namespace korvane::rest::connection
