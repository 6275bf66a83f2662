#pragma once
// HTTP/1.1 on an accepted connection: requests served one after another, the connection kept
// between them unless the client asks otherwise. Every answer is sent in chunked transfer
// encoding (to an HTTP/1.0 client: unframed, then the connection closes), since a body reports no
// length. An Upgrade header is not honoured; the request is answered like any other.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/rest/base.hpp"
#include "korvane/rest/limits.hpp"
#include "korvane/rest/listener.hpp"

namespace korvane::rest::http1 {

// A request target in absolute form, "http://host:3000/map?x" (which HTTP/1.1 servers must
// accept), as its authority "host:3000" and its origin form "/map?x"; an empty path is "/".
struct AbsoluteTarget {
  std::string_view authority;
  std::string origin;
};
// nullopt for a target in any other form ("/map", "*", "host:3000"): it is routed as sent.
std::optional<AbsoluteTarget> absolute_target(std::string_view target);

// How an answer goes out: chunked, or unframed to an HTTP/1.0 client (which then loses the
// connection); a HEAD request gets the head alone.
struct Framing {
  bool chunked;
  bool keep_alive;
  bool head_only;
};

// An answer with a full body of `body_size` bytes is written as: the head that write_head()
// writes into `out` (with the chunk's size line when chunked), the body, then body_end(). This
// holds unless a route set a header that the framing itself rewrites (connection,
// transfer-encoding, content-length): has_plain_head() is false then.
bool has_plain_head(const base::Response& response);
void write_head(std::string& out, const base::Response& response, std::size_t body_size,
                Framing framing, std::string_view date);
std::string_view body_end(std::size_t body_size, Framing framing);

// Serves `socket` until it closes, fails or stays idle; `already_read` are the connection's first
// bytes, read before the protocol was known. Logs failures as "server error: {error}".
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket& socket,
                                   std::string_view already_read, Handler& handler,
                                   const Limits& limits);

}  // namespace korvane::rest::http1
