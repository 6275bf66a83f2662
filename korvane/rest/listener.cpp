/*
 * Opens the API's listening socket and runs its accept loop. listen() opens, configures, binds and
 * starts the acceptor, and returns the first OS error it meets. Only on success does it log the
 * bound address and spawn accept_loop detached on main. The loop accepts each connection onto that
 * same io_context, sets TCP_NODELAY, and spawns connection::serve with a fresh handler from
 * make_handler and the limits.
 */
#include "korvane/rest/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <utility>

#include "core/log.hpp"
#include "korvane/rest/connection.hpp"

namespace korvane::rest {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr int kBacklog = 1024;
// After a failed accept (out of descriptors, say), so that the loop does not spin on it.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

std::string http_address(const tcp::endpoint& address) {
  const auto ip = address.address();
  return ip.is_v6() ? fmt::format("[{}]:{}", ip.to_string(), address.port())
                    : fmt::format("{}:{}", ip.to_string(), address.port());
}

net::awaitable<void> accept_loop(tcp::acceptor acceptor, std::function<Handler()> make_handler,
                                 Limits limits) {
  // The acceptor's own io_context, so accepted sockets and their connection tasks run on the same
  // context as this loop.
  auto& main = static_cast<net::io_context&>(acceptor.get_executor().context());
  for (;;) {
    // as_tuple returns the error instead of throwing it, so a failed accept cannot end the loop.
    auto [error, socket] = co_await acceptor.async_accept(main, net::as_tuple(net::use_awaitable));
    if (error) {
      KLOG_ERROR("korvane::rest", "error accepting incoming connection: {}", error.message());
      net::steady_timer pause(main, kAcceptRetryPause);
      co_await pause.async_wait(net::as_tuple(net::use_awaitable));
      continue;
    }
    // Small frames (a window update's answer, an event) go out at once, not after an ACK.
    socket.set_option(tcp::no_delay(true), error);
    net::co_spawn(main, connection::serve(std::move(socket), make_handler(), limits),
                  net::detached);
  }
}

}  // namespace

std::expected<void, core::OsError> listen(net::io_context& main, tcp::endpoint address,
                                          std::function<Handler()> make_handler) {
  return listen(main, address, std::move(make_handler), Limits{});
}

std::expected<void, core::OsError> listen(net::io_context& main, tcp::endpoint address,
                                          std::function<Handler()> make_handler, Limits limits) {
  // Each step runs only if every earlier one succeeded, so the error returned is the first failing
  // call's, and the acceptor closes when it leaves scope.
  tcp::acceptor acceptor(main);
  boost::system::error_code error;
  acceptor.open(address.protocol(), error);
  if (!error)
    acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error)
    acceptor.bind(address, error);
  if (!error)
    acceptor.listen(kBacklog, error);
  if (!error)
    acceptor.non_blocking(true, error);
  if (error)
    return std::unexpected(core::OsError(error.value()));
  // local_endpoint() reports the port actually bound, which differs from address when port 0 was
  // requested.
  KLOG_INFO("korvane::rest", "Listening on http://{}", http_address(acceptor.local_endpoint()));
  net::co_spawn(main, accept_loop(std::move(acceptor), std::move(make_handler), limits),
                net::detached);
  return {};
}

}  // namespace korvane::rest
