/*
 * Serves HTTP/1.0 and 1.1 on one TCP socket. serve builds a Session seeded with bytes already
 * taken from the socket, and its run loop waits for a request. It reads the head, then reads the
 * body so the handler can keep it or drops it while reading, and hands the request to the handler.
 * It sends the answer while reading on at the same time to notice a client that leaves. Every read
 * goes into the one flat_buffer, so bytes that arrive past one request start the next. The free
 * functions build the single-write answer head and split absolute-form targets.
 */
#include "korvane/rest/http1.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <iterator>
#include <type_traits>
#include <vector>
#include <optional>
#include <string>
#include <utility>

#include "core/http.hpp"
#include "korvane/rest/connection.hpp"

namespace korvane::rest::http1 {

namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using net::experimental::awaitable_operators::operator||;

// Every awaited operation completes with a tuple led by its error_code instead of throwing, so
// failures are handled as values throughout.
constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);
constexpr std::size_t kReadChunk = 4096;

// A request's fields take their memory from the thread's cache of freed blocks, which the
// previous request's fields went back to.
using FieldsAllocator = net::recycling_allocator<char>;
template <class Body>
using RequestParser = http::request_parser<Body, FieldsAllocator>;
template <class Body>
using RequestMessage = http::request<Body, http::basic_fields<FieldsAllocator>>;

// Lower-cases byte by byte; the cast to unsigned char keeps bytes above 127 valid input for
// std::tolower.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A status without a known phrase is named by its class: 599 gives "Server Error", 499 "Client
// Error", and an unlisted status below 400 gives "Unknown".
std::string_view reason(unsigned status) {
  if (auto known = core::http::reason_phrase(status))
    return *known;
  return status >= 500 ? "Server Error" : status >= 400 ? "Client Error" : "Unknown";
}

// What a failed read of a request is answered with before the connection closes; nullopt closes
// without an answer.
std::optional<unsigned> refusal(const error_code& error) {
  // Oversized heads get 431 and oversized bodies 413. Any other error from the HTTP parser's
  // category means a malformed request and gets 400. The exceptions are end_of_stream and
  // partial_message, where the stream has ended. Socket errors come from other categories and
  // close without an answer.
  if (error == http::error::header_limit)
    return 431;
  if (error == http::error::body_limit)
    return 413;
  if (error.category() == http::make_error_code(http::error::bad_method).category() &&
      error != http::error::end_of_stream && error != http::error::partial_message) {
    return 400;
  }
  return std::nullopt;
}

// A request body that the handler does not read: taken from the connection and dropped.
struct DroppedBody {
  struct value_type {};
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, error_code& error) { error = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, error_code& error) {
      error = {};
      return net::buffer_size(buffers);
    }
    void finish(error_code& error) { error = {}; }
  };
};

class Session {
 public:
  Session(net::ip::tcp::socket& socket, std::string_view already_read, Handler& handler,
          const Limits& limits)
      : socket_(socket), handler_(handler), limits_(limits) {
    // Bytes read before the session are copied into the buffer so that the first request is parsed
    // from them before anything more is read from the socket.
    buffer_.commit(net::buffer_copy(buffer_.prepare(already_read.size()),
                                    net::buffer(already_read.data(), already_read.size())));
  }

  net::awaitable<void> run() {
    for (;;) {
      // The idle wait is skipped when bytes are already buffered, from already_read or from a
      // pipelined request kept by watch_client.
      if (buffer_.size() == 0 && !co_await await_next_request())
        co_return;

      Read read;
      // An empty result means the time limit ran out before the read finished; otherwise it holds
      // the read's own error_code.
      auto failed = co_await connection::timed(read_request(read), limits_.request_read);
      if (!failed) {
        connection::log_server_error("timed out reading a request");
        co_return;
      }
      if (*failed) {
        if (*failed != http::error::end_of_stream)
          connection::log_server_error(failed->message());
        if (auto status = refusal(*failed))
          co_await write_refusal(*status);
        co_return;
      }

      // The framing is copied out before the request is moved into respond.
      const Framing framing = read.framing;
      // Both coroutines run at once and the first to finish cancels the other; the variant's index
      // tells which one finished. Bytes that watch_client has already committed stay in buffer_
      // for the next request.
      auto outcome = co_await (respond(std::move(read.request), framing) || watch_client());
      if (outcome.index() == 1) {
        // The client left (or failed) while its answer was being made or sent.
        const auto& error = std::get<1>(outcome);
        if (error != net::error::eof)
          connection::log_server_error(error.message());
        co_return;
      }
      if (const auto& error = std::get<0>(outcome)) {
        // operation_aborted is what respond returns after it has logged a handler exception
        // itself, so it is not logged twice.
        if (error != net::error::operation_aborted)  // a failed handler, logged already
          connection::log_server_error(error.message());
        co_return;
      }
      // A request without keep-alive (any HTTP/1.0 request, or Connection: close) ends the
      // connection after its answer.
      if (!framing.keep_alive)
        co_return;
    }
  }

 private:
  // Waits, up to the idle limit, for the first bytes of the next request; false: the client
  // closed, failed or stayed idle.
  net::awaitable<bool> await_next_request() {
    auto got = co_await connection::timed(
        socket_.async_read_some(buffer_.prepare(kReadChunk), kAsTuple), limits_.idle);
    if (!got)
      co_return false;
    auto [error, n] = *got;
    // The count is committed even when an error comes with it; only a read that brought bytes
    // counts as a new request, and a plain end of stream is not logged.
    buffer_.commit(n);
    if (error && error != net::error::eof)
      connection::log_server_error(error.message());
    co_return n > 0;
  }

  // A request read whole: its head, then its body kept for the handler or dropped.
  struct Read {
    base::Request request;
    Framing framing{};
  };

  net::awaitable<error_code> read_request(Read& read) {
    // The head is parsed with an empty body so that the body type can be chosen after seeing the
    // method and target; read_rest then converts the parser, which carries on where the head
    // ended.
    RequestParser<http::empty_body> head;
    head.header_limit(static_cast<std::uint32_t>(limits_.header_bytes));
    head.body_limit(limits_.body_bytes);
    auto [error, n] = co_await http::async_read_header(socket_, buffer_, head, kAsTuple);
    if (error)
      co_return error;
    const auto& fields = head.get();
    const std::string_view target(fields.target().data(), fields.target().size());
    const std::string_view method(fields.method_string().data(), fields.method_string().size());
    const auto absolute = absolute_target(target);
    if (limits_.keeps_body(method, absolute ? std::string_view(absolute->origin) : target))
      co_return co_await read_rest<http::string_body>(head, read);
    co_return co_await read_rest<DroppedBody>(head, read);
  }

  template <class Body>
  net::awaitable<error_code> read_rest(RequestParser<http::empty_body>& head, Read& read) {
    RequestParser<Body> parser(std::move(head));
    parser.body_limit(limits_.body_bytes);
    // The parser is already done when the head announces no body.
    if (!parser.is_done()) {
      const auto expect = parser.get()[http::field::expect];
      // The interim 100 Continue is sent only when the client asked for it (in any letter case)
      // and the body is still to come.
      if (lower(expect) == "100-continue") {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [write_error, written] = co_await net::async_write(
            socket_, net::buffer(kContinue.data(), kContinue.size()), kAsTuple);
        if (write_error)
          co_return write_error;
      }
      if (auto error = co_await read_body(parser))
        co_return error;
    }
    auto message = parser.release();
    // Chunked answers and keep-alive need HTTP/1.1 or later. An HTTP/1.0 request, even one with
    // "Connection: keep-alive", gets an HTTP/1.0 answer that ends when the connection closes.
    read.framing = Framing{.chunked = message.version() >= 11,
                           .keep_alive = message.keep_alive() && message.version() >= 11,
                           .head_only = message.method() == http::verb::head};
    read.request = to_request(std::move(message));
    co_return error_code{};
  }

  // Beast's body reading, except that a chunked body reaches the parser only five bytes at a
  // time or more: Beast 1.81 asserts that much when its final chunk comes in pieces (it does
  // when the last chunk is also the first), and every rest of a chunked body that can complete
  // it is at least "0\r\n\r\n" long.
  template <class Body>
  net::awaitable<error_code> read_body(RequestParser<Body>& parser) {
    static constexpr std::size_t kChunkedMinimum = 5;
    for (;;) {
      // A chunked body is fed only once five or more bytes are buffered. For example, a body
      // "0\r\n\r\n" that arrives as "0\r\n" and then "\r\n" goes to the parser only after both
      // pieces are in.
      if (buffer_.size() > 0 && (!parser.chunked() || buffer_.size() >= kChunkedMinimum)) {
        error_code error;
        const std::size_t used = parser.put(buffer_.data(), error);
        buffer_.consume(used);
        if (parser.is_done())
          co_return error_code{};
        // need_more means the parser took all it could; when it took something the loop feeds the
        // rest, and otherwise it reads more.
        if (error && error != http::error::need_more)
          co_return error;
        if (used > 0)
          continue;
      }
      auto [error, n] = co_await socket_.async_read_some(buffer_.prepare(kReadChunk), kAsTuple);
      buffer_.commit(n);
      if (error == net::error::eof) {
        error_code incomplete;
        // put_eof turns an early close into the parser's own error when the message still needs
        // more.
        parser.put_eof(incomplete);
        co_return incomplete;
      }
      if (error)
        co_return error;
    }
  }

  template <class Body>
  static base::Request to_request(RequestMessage<Body> message) {
    base::Request request;
    request.method = std::string(message.method_string());
    request.headers.reserve(std::distance(message.begin(), message.end()));
    // Header names are lower-cased and values kept as sent.
    for (const auto& field : message)
      request.headers.push_back({lower(field.name_string()), std::string(field.value())});
    // The host of a target in absolute form stands in for the Host header.
    const std::string_view target(message.target().data(), message.target().size());
    if (auto absolute = absolute_target(target)) {
      request.target = std::move(absolute->origin);
      std::erase_if(request.headers, [](const core::http::Header& h) { return h.name == "host"; });
      request.headers.push_back({"host", std::string(absolute->authority)});
    } else {
      request.target = std::string(target);
    }
    if constexpr (std::is_same_v<Body, http::string_body>)
      request.body = std::move(message.body());
    return request;
  }

  net::awaitable<error_code> respond(base::Request request, Framing framing) {
    // A system_error's code is passed back for run to log. Any other exception is logged here and
    // becomes operation_aborted. Either way the connection closes.
    try {
      auto response = co_await handler_(std::move(request));
      co_return co_await send(response, framing);
    } catch (const boost::system::system_error& e) {
      co_return e.code();
    } catch (const std::exception& e) {
      connection::log_server_error(e.what());
      co_return net::error::operation_aborted;
    }
  }

  template <class Message>
  static void fill_head(Message& head, const base::Response& response, Framing framing) {
    head.result(static_cast<http::status>(response.status));
    // HTTP/1.1 goes with a chunked answer and HTTP/1.0 with a plain one, matching the framing read
    // from the request.
    head.version(framing.chunked ? 11u : 10u);
    head.reason(reason(response.status));
    head.set(http::field::date, connection::http_date_now());
    for (const auto& header : response.headers)
      head.insert(header.name.view(), header.value.view());
    head.chunked(framing.chunked);
    // Keeping the connection is HTTP/1.1's default; the route's own connection header stays.
    if (!framing.keep_alive)
      head.keep_alive(false);
  }

  // A full body goes out with its head in one write (head, the one chunk, the last chunk); a
  // streamed body after its head, each chunk as the body yields it.
  net::awaitable<error_code> send(base::Response& response, Framing framing) {
    // The single-write path needs a non-stream body, a method other than HEAD, and no route header
    // among connection, transfer-encoding or content-length, because write_head writes that
    // framing itself. Every other answer goes through the serializer with fill_head.
    if (!response.body.is_stream() && !framing.head_only && has_plain_head(response)) {
      // Only the first chunk next() yields is sent; no chunk means an empty body.
      const auto bytes = co_await response.body.next();
      const std::string_view body = bytes ? std::string_view(*bytes) : std::string_view();
      write_head(head_, response, body.size(), framing, connection::http_date_now());
      const std::array<net::const_buffer, 3> buffers{
          net::buffer(head_), net::buffer(body), net::buffer(body_end(body.size(), framing))};
      auto [error, n] = co_await net::async_write(socket_, buffers, kAsTuple);
      co_return error;
    }
    http::response<http::empty_body> head;
    fill_head(head, response, framing);
    http::response_serializer<http::empty_body> serializer{head};
    auto [error, n] = co_await http::async_write_header(socket_, serializer, kAsTuple);
    // For HEAD only the head is written and the body is never read.
    if (framing.head_only)
      co_return error;
    while (!error) {
      auto chunk = co_await response.body.next();
      if (!chunk)
        break;
      if (chunk->empty())
        continue;  // an empty chunk would end the body
      if (framing.chunked) {
        std::tie(error, n) =
            co_await net::async_write(socket_, http::make_chunk(net::buffer(*chunk)), kAsTuple);
      } else {
        std::tie(error, n) = co_await net::async_write(socket_, net::buffer(*chunk), kAsTuple);
      }
    }
    if (!error && framing.chunked) {
      std::tie(error, n) = co_await net::async_write(socket_, http::make_chunk_last(), kAsTuple);
    }
    co_return error;
  }

  // Reads on while an answer is made and sent, to notice a client that goes away. What a
  // pipelining client sends meanwhile is kept for the next request, up to one full request.
  net::awaitable<error_code> watch_client() {
    for (;;) {
      // Once the buffer holds as much as one request can within the limits, reading stops so the
      // buffer stays bounded. The timer never fires; it only waits to be cancelled when respond
      // finishes first.
      if (buffer_.size() >= limits_.header_bytes + limits_.body_bytes) {
        net::steady_timer forever(socket_.get_executor(), net::steady_timer::duration::max());
        auto [error] = co_await forever.async_wait(kAsTuple);
        co_return error;
      }
      auto [error, n] = co_await socket_.async_read_some(buffer_.prepare(kReadChunk), kAsTuple);
      buffer_.commit(n);
      if (error)
        co_return error;
    }
  }

  net::awaitable<void> write_refusal(unsigned status) {
    // With an empty full body and no headers this takes the single-write path: HTTP/1.1,
    // Transfer-Encoding: chunked, Connection: close, then just "0\r\n\r\n". Write errors are
    // ignored because the connection closes next.
    base::Response response{static_cast<std::uint16_t>(status), {}, base::Body::full()};
    co_await send(response, Framing{.chunked = true, .keep_alive = false, .head_only = false});
  }

  net::ip::tcp::socket& socket_;
  // The socket, handler and limits are references, so the caller's objects must outlive the
  // session.
  boost::beast::flat_buffer buffer_;  // read but not yet parsed
  std::string head_;                  // the head of the latest answer, its memory reused
  Handler& handler_;
  const Limits& limits_;
};

bool is_framing_header(std::string_view name) {
  static constexpr std::string_view kFraming[] = {"connection", "transfer-encoding",
                                                  "content-length"};
  // Each byte of the name is lower-cased and compared with the lower-case list; a length
  // difference fails ranges::equal, so "Content-Length" matches and "Content-Lengths" does not.
  return std::ranges::any_of(kFraming, [&](std::string_view framing) {
    return std::ranges::equal(name, framing, [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == b;
    });
  });
}

}  // namespace

bool has_plain_head(const base::Response& response) {
  return std::ranges::none_of(response.headers,
                              [](const core::http::Header& h) { return is_framing_header(h.name); });
}

// Rebuilds the head in out, reusing its memory. With chunked framing and a 26-byte body, it ends
// "Transfer-Encoding: chunked\r\n\r\n1a\r\n", and body_end supplies the rest. An HTTP/1.0 head
// gets neither Content-Length nor Connection, so the body ends when the connection closes.
void write_head(std::string& out, const base::Response& response, std::size_t body_size,
                Framing framing, std::string_view date) {
  // Sixteen characters hold any unsigned value in base 10 or base 16.
  char digits[16];
  const auto number = [&](unsigned value, int base) {
    const auto end = std::to_chars(std::begin(digits), std::end(digits), value, base).ptr;
    return std::string_view(digits, static_cast<std::size_t>(end - digits));
  };
  out.clear();
  out += framing.chunked ? "HTTP/1.1 " : "HTTP/1.0 ";
  out += number(response.status, 10);
  out += ' ';
  out += reason(response.status);
  out += "\r\nDate: ";
  out += date;
  out += "\r\n";
  for (const auto& header : response.headers) {
    out += header.name;
    out += ": ";
    out += header.value;
    out += "\r\n";
  }
  if (framing.chunked) {
    out += "Transfer-Encoding: chunked\r\n";
    if (!framing.keep_alive)
      out += "Connection: close\r\n";
  }
  out += "\r\n";
  if (framing.chunked && body_size > 0) {
    out += number(static_cast<unsigned>(body_size), 16);
    out += "\r\n";
  }
}

// With chunked framing, "\r\n" ends the one data chunk and "0\r\n\r\n" is the last chunk; an empty
// body wrote no chunk size, so it gets only the last chunk.
std::string_view body_end(std::size_t body_size, Framing framing) {
  if (!framing.chunked)
    return {};
  static constexpr std::string_view kChunkEnd = "\r\n0\r\n\r\n";
  return body_size > 0 ? kChunkEnd : kChunkEnd.substr(2);
}

std::optional<AbsoluteTarget> absolute_target(std::string_view target) {
  // An origin-form target such as "/x", or "*", starts with no letter and is not absolute.
  if (target.empty() || !std::isalpha(static_cast<unsigned char>(target.front())))
    return std::nullopt;
  const auto scheme_end = target.find_first_not_of(
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.");
  if (scheme_end == std::string_view::npos || !target.substr(scheme_end).starts_with("://"))
    return std::nullopt;
  const auto authority_begin = scheme_end + 3;
  // The authority runs up to the first '/', '?' or '#', or to the end, since min turns npos into
  // the size.
  const auto path = std::min(target.find_first_of("/?#", authority_begin), target.size());
  AbsoluteTarget parts{.authority = target.substr(authority_begin, path - authority_begin),
                       .origin = std::string(target.substr(path))};
  if (!parts.origin.starts_with('/'))
    parts.origin.insert(0, 1, '/');  // an empty path is "/"
  return parts;
}

net::awaitable<void> serve(net::ip::tcp::socket& socket, std::string_view already_read,
                           Handler& handler, const Limits& limits) {
  // The session lives in this coroutine's frame for as long as the connection is served.
  Session session(socket, already_read, handler, limits);
  co_await session.run();
}

}  // namespace korvane::rest::http1
