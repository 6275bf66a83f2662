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
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace korvane::rest::base {

// The text of a header: a string literal, kept as a view of it with no copy, or a string of its
// own (what was received, what a route made up).
class Text {
 public:
  template <std::size_t N>
  consteval Text(const char (&literal)[N])  // NOLINT: implicit
      : text_(std::in_place_index<0>, literal, N - 1) {}
  Text(std::string owned) : text_(std::in_place_index<1>, std::move(owned)) {}  // NOLINT
  Text(std::string_view text) : Text(std::string(text)) {}                      // NOLINT

  std::string_view view() const {
    if (const auto* literal = std::get_if<0>(&text_))
      return *literal;
    return std::get<1>(text_);
  }
  operator std::string_view() const { return view(); }  // NOLINT: implicit
  bool empty() const { return view().empty(); }
  std::size_t size() const { return view().size(); }
  const char* data() const { return view().data(); }

  friend bool operator==(const Text& a, std::string_view b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& out, const Text& text) {
    return out << text.view();
  }

 private:
  std::variant<std::string_view, std::string> text_;
};

// One header as sent or received. Names of received headers are lower case.
struct Header {
  Text name;
  Text value;
};

struct Request {
  std::string method;  // as sent: "GET", "PATCH", "BREW"
  std::string target;  // the request target as sent: path with its query string, if any
  std::vector<Header> headers;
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
  std::vector<Header> headers;  // sent in this order, after what the protocol itself adds
  Body body = Body::full();
};

}  // namespace korvane::rest::base
