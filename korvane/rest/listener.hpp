#pragma once
// The API's TCP listener: one cleartext port that serves HTTP/1.1 and HTTP/2 (prior knowledge)
// side by side, told apart by the first bytes of each connection.
//
//   auto bound = korvane::rest::listen(rt.main(), {ip, 3000}, [api] { return api.handler(); });
//   if (!bound) return std::unexpected(...);  // the bind error
//
// Everything runs on `main`, the main thread's io_context: the accept loop, one task per
// connection and one per HTTP/2 stream. A handler that waits suspends only its own request.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <functional>

#include "core/error.hpp"
#include "korvane/rest/base.hpp"
#include "korvane/rest/limits.hpp"

namespace korvane::rest {

// Answers one request. It never fails: errors are answers too. When the client goes away first,
// the request's coroutine is cancelled (its pending wait ends with operation_aborted) and dropped
// together with the response body.
using Handler = std::function<boost::asio::awaitable<base::Response>(base::Request)>;

// Binds `address` (address reuse, backlog 1024), logs "Listening on http://{address}" at info
// level with target "korvane::rest", starts the accept loop detached on `main` and returns. The
// loop lives as long as `main` runs. make_handler() is called once per accepted connection, so
// each connection serves its requests with its own clone.
std::expected<void, core::OsError> listen(boost::asio::io_context& main,
                                          boost::asio::ip::tcp::endpoint address,
                                          std::function<Handler()> make_handler);
// The same with other bounds than the defaults of Limits.
std::expected<void, core::OsError> listen(boost::asio::io_context& main,
                                          boost::asio::ip::tcp::endpoint address,
                                          std::function<Handler()> make_handler, Limits limits);

}  // namespace korvane::rest
