#pragma once
// HTTP/2 with prior knowledge on an accepted connection. Every stream's request is read whole and
// answered by a task of its own on the connection's executor, so the streams of one connection
// proceed side by side. A streamed body is pulled one chunk at a time, only once the previous one
// has gone into frames, and flow control decides when frames go out.
//
// Settings sent: at most 200 concurrent streams (more are refused), initial stream windows of
// 1 MiB and a connection window of 1 MiB, header lists of at most 16 KiB; no pings.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string_view>

#include "korvane/rest/limits.hpp"
#include "korvane/rest/listener.hpp"

namespace korvane::rest::http2 {

// Serves `socket` until it closes, fails or stays idle without streams; `already_read` are the
// connection's first bytes, the client's preface among them. Logs failures as "server error:
// {error}". A stream whose client resets it, or whose connection goes, has its task cancelled; a
// stream whose request is not read whole within the request limit is reset.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket& socket,
                                   std::string_view already_read, Handler handler,
                                   const Limits& limits);

}  // namespace korvane::rest::http2
