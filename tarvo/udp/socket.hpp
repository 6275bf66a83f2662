#pragma once
// The multicast sockets of the transport and its set-up.
//
//   auto transport = socket::init(settings, rt.workers());  // two sockets, sender, receiver
//   UdpReceiver::run(std::move(transport->receiver), events_tx, *tick_period);
//   transport->sender.push(rpc);
//   co_await transport->sender.flush(status, transport->socket, 0);
//   socket::leave_multicast(settings.socket, transport->socket);  // when the node ends
//
// Every socket is bound to the group's address and port (several sockets of one host share them
// through address reuse) and joins the group on the chosen interface; the outgoing interface is
// left to the host's routing. A socket takes readiness waits on the executor it was created with,
// and its owner's coroutine resumes on its own executor.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <expected>
#include <string>

#include "core/error.hpp"
#include "core/ip.hpp"
#include "tarvo/udp/config.hpp"
#include "tarvo/udp/ni.hpp"
#include "tarvo/udp/receiver.hpp"
#include "tarvo/udp/sender.hpp"

namespace tarvo::udp::socket {

using Socket = boost::asio::ip::udp::socket;

// The error of the socket set-up.
class ConfigError final : public core::Error {
 public:
  enum class Kind { IOError, InterfaceError, SourceAddress };

  static ConfigError io_error(core::OsError source);
  static ConfigError interface_error(ni::Error source);
  // This node's datagrams to `group` would leave from `source`, not from its `ip`. No cause.
  static ConfigError source_address(const config::SocketAddress& group,
                                    const core::IpAddress& source, const core::IpAddress& ip);

  Kind kind() const { return kind_; }
  std::string text() const override;
  const core::Error* cause() const override { return source_.get(); }
  std::string description() const override;
  std::string debug() const override;

 private:
  ConfigError(Kind kind, core::Cause source, std::string mismatch = {})
      : kind_(kind), source_(std::move(source)), mismatch_(std::move(mismatch)) {}

  Kind kind_;
  core::Cause source_;    // none for SourceAddress
  std::string mismatch_;  // SourceAddress: its text
};

// The group as a socket endpoint (an IPv6 group keeps its scope).
boost::asio::ip::udp::endpoint endpoint(const config::SocketAddress& address);

// Whether the address is a multicast one: IPv4 224.0.0.0/4, IPv6 ff00::/8.
bool is_multicast(const core::IpAddress& address);

// A non-blocking UDP socket bound to the group, member of it when the group is a multicast
// address (otherwise logged as an error and left without membership), registered with
// `executor`. The interface is chosen in the calling thread's network namespace.
std::expected<Socket, ConfigError> create_socket(const config::SocketConfig& config,
                                                 const boost::asio::any_io_executor& executor);

// Gives up the group membership of a socket made by create_socket; nothing to do for a group that
// is not multicast.
std::expected<void, ConfigError> leave_multicast(const config::SocketConfig& config,
                                                 Socket& socket);

// Refuses an `ip` that this node's datagrams to the group would not leave from, the host's
// routing for the group choosing their source (the other nodes ignore datagrams that name a
// member but do not come from its ip, tarvo/udp/source_filter.hpp). Sends nothing. A group that
// is not multicast, or has no route, is not checked.
std::expected<void, ConfigError> check_source(const config::SocketConfig& config,
                                              const core::IpAddress& ip);

// What the cluster task runs its transport with. The sending socket stays with the caller, which
// hands it to every flush and to leave_multicast; the receiver owns its own socket.
struct Transport {
  Socket socket;
  sender::UdpSender sender;
  receiver::UdpReceiver receiver;
};

// The sending socket with its sender, and the receiver on a second socket; the first error, and
// then nothing is kept.
std::expected<Transport, ConfigError> init(const config::Config& config,
                                           const boost::asio::any_io_executor& executor);

}  // namespace tarvo::udp::socket
