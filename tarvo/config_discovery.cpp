// Discovery: how a joining node finds its cluster before it knows any member.
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "core/binary.hpp"
#include "core/log.hpp"
#include "tarvo/config.hpp"
#include "tarvo/rpc.hpp"
#include "tarvo/udp/socket.hpp"

namespace tarvo::config {

namespace {

namespace asio = boost::asio;
using udp::socket::Socket;

constexpr std::string_view kTarget = "tarvo::config";
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Whether a datagram (or a pending socket error, which the next receive reports) waits.
bool readable_now(Socket& socket) {
  pollfd ready{socket.native_handle(), POLLIN, 0};
  return ::poll(&ready, 1, 0) == 1 && ready.revents != 0;
}

// When the timer and a datagram are both ready, which one is looked at first is a fair coin.
bool coin() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return (engine() & 1) != 0;
}

asio::awaitable<std::expected<void, DiscoveryError>> send_hello(
    Socket& socket, std::span<const std::uint8_t> hello, const asio::ip::udp::endpoint& group) {
  auto [ec, sent] =
      co_await socket.async_send_to(asio::buffer(hello.data(), hello.size()), group, kNoThrow);
  if (ec)
    co_return std::unexpected(DiscoveryError::udp_send(core::OsError(ec.value())));
  co_return std::expected<void, DiscoveryError>{};
}

// Takes the waiting datagram into `buffer` (a longer datagram loses its tail) and returns the map
// answer it holds, if it holds one. Hellos, the group's protocol traffic and undecodable bytes
// are passed over.
std::optional<DiscoveredMap> take_datagram(Socket& socket, std::span<std::uint8_t> buffer) {
  ssize_t length;
  do {
    length = ::recv(socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
  } while (length < 0 && errno == EINTR);
  if (length < 0) {
    const int code = errno;
    if (code != EAGAIN && code != EWOULDBLOCK)
      KLOG_ERROR(kTarget, "error receiving udp: {}", core::OsError(code));
    return std::nullopt;
  }
  core::binary::Reader reader(buffer.first(static_cast<std::size_t>(length)));
  auto message = reader.get<rpc::SystemMessage>();
  if (!message)
    return std::nullopt;
  auto* map = message->get_if<rpc::SystemMessage::Map>();
  if (!map)
    return std::nullopt;  // our own hello through the multicast loop, or another node's
  // A leader's map always holds the leader itself. A map without members is the status record of
  // node 1 with nothing applied yet (its first bytes read as a map index, an identifier and a
  // count of zero), not an answer.
  if (map->nodes.empty()) {
    KLOG_DEBUG(kTarget, "passing over a datagram that reads as a map without members");
    return std::nullopt;
  }
  return DiscoveredMap{map->leader, map->nodes};
}

}  // namespace

DiscoveryError DiscoveryError::config_error(udp::socket::ConfigError source) {
  return DiscoveryError(Kind::ConfigError, core::make_cause(std::move(source)));
}

DiscoveryError DiscoveryError::udp_send(core::OsError source) {
  return DiscoveryError(Kind::UdpSend, core::make_cause(source));
}

std::string DiscoveryError::text() const {
  return kind_ == Kind::ConfigError ? "error initializing udp socket"
                                    : "udp error, while sending hello";
}

std::string DiscoveryError::description() const {
  return kind_ == Kind::ConfigError ? "DiscoveryError :: ConfigError" : "DiscoveryError :: UdpSend";
}

std::string DiscoveryError::debug() const {
  return fmt::format("{} {{ source: {} }}", kind_ == Kind::ConfigError ? "ConfigError" : "UdpSend",
                     source_->debug());
}

asio::awaitable<std::expected<DiscoveredMap, DiscoveryError>> NodeConfig::discovery() const {
  using Clock = std::chrono::steady_clock;
  using asio::experimental::awaitable_operators::operator||;
  const auto executor = co_await asio::this_coro::executor;

  if (auto checked = udp::socket::check_source(udp.socket, ip); !checked)
    co_return std::unexpected(DiscoveryError::config_error(std::move(checked).error()));
  auto socket = udp::socket::create_socket(udp.socket, executor);
  if (!socket)
    co_return std::unexpected(DiscoveryError::config_error(std::move(socket).error()));
  std::array<std::uint8_t, 4> hello{};
  const std::size_t hello_size = *rpc::encode_system(rpc::SystemMessage::Hello{}, hello);
  const auto hello_bytes = std::span<const std::uint8_t>(hello).first(hello_size);
  std::vector<std::uint8_t> buffer(udp.max_log_size);
  const auto group = udp::socket::endpoint(udp.socket.group);
  const auto retry = hello_retry_interval.to_chrono();

  // Due from the start, so that the first pass sends the second hello at once.
  asio::steady_timer timer(executor, Clock::now());
  if (auto sent = co_await send_hello(*socket, hello_bytes, group); !sent)
    co_return std::unexpected(std::move(sent).error());
  KLOG_INFO(kTarget, "waiting for the cluster map: hello sent to {}, repeated every {}",
            udp.socket.group, core::format_duration(hello_retry_interval));

  for (;;) {
    const bool due = timer.expiry() <= Clock::now();
    const bool arrived = readable_now(*socket);
    if (!due && !arrived) {
      co_await (timer.async_wait(kNoThrow) ||
                socket->async_wait(asio::socket_base::wait_read, kNoThrow));
      continue;
    }
    if (due && (!arrived || coin())) {
      timer.expires_after(retry);
      if (auto sent = co_await send_hello(*socket, hello_bytes, group); !sent)
        co_return std::unexpected(std::move(sent).error());
      KLOG_INFO(kTarget, "hello sended");
      continue;
    }
    if (auto map = take_datagram(*socket, buffer)) {
      KLOG_INFO(kTarget, "cluster map received: leader@{} with {} nodes", map->leader,
                map->nodes.size());
      co_return std::move(*map);
    }
  }
}

}  // namespace tarvo::config
