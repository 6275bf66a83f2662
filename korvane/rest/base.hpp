#pragma once
// What the HTTP server and the routes exchange: a request read whole, and a response whose body
// is either one buffer or a stream of chunks that the server pulls one at a time.
//
//   Response r{200, {{"content-type", "application/json"}}, Body::full(json)};
//   Response s{200, event_stream_headers, Body::stream(std::make_unique<EventFrames>(...))};
//
// A body reports no length: over HTTP/1.1 every answer goes out chunked, over HTTP/2 each chunk
// is one or more DATA frames. Everything here lives on the main thread's io_context.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/http.hpp"

namespace korvane::rest::base {

struct Request {
  std::string method;  // as sent: "GET", "PATCH", "BREW"
  std::string target;  // the request target as sent: path with its query string, if any
  std::vector<core::http::Header> headers;  // names lower case
  std::string body;  // read whole by the server before the request is handed on
};

// A source of body chunks, pulled by the server only when it can send more. A chunk may be
// empty; nullopt ends the body. The server drops the stream once the client has gone.
class ChunkStream {
 public:
  virtual ~ChunkStream() = default;
  virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
};

class Body {
 public:
  // One buffer, sent as one chunk; nullopt (or an empty buffer) is an empty body.
  static Body full(std::optional<std::string> bytes = std::nullopt) {
    return Body(Full{std::move(bytes)});
  }
  static Body stream(std::unique_ptr<ChunkStream> chunks) { return Body(std::move(chunks)); }

  // The next chunk; nullopt once the body has ended (at once for an empty full body).
  boost::asio::awaitable<std::optional<std::string>> next() {
    if (auto* full = std::get_if<Full>(&kind_)) {
      auto bytes = std::exchange(full->bytes, std::nullopt);
      co_return bytes && !bytes->empty() ? std::move(bytes) : std::nullopt;
    }
    co_return co_await std::get<std::unique_ptr<ChunkStream>>(kind_)->next();
  }

  bool is_stream() const { return std::holds_alternative<std::unique_ptr<ChunkStream>>(kind_); }

 private:
  struct Full {
    std::optional<std::string> bytes;
  };
  explicit Body(Full full) : kind_(std::move(full)) {}
  explicit Body(std::unique_ptr<ChunkStream> chunks) : kind_(std::move(chunks)) {}

  std::variant<Full, std::unique_ptr<ChunkStream>> kind_;
};

struct Response {
  std::uint16_t status = 200;
  std::vector<core::http::Header> headers;  // sent in this order, after what the protocol itself adds
  Body body = Body::full();
};

}  // namespace korvane::rest::base
