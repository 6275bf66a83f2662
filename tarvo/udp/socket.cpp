/*
 * Builds the transport's UDP sockets with POSIX calls and hands each descriptor to a Boost.Asio
 * socket, and supplies the texts of ConfigError. create_socket looks up the interface, then
 * create_v6 or create_v4 opens a datagram socket and sets buffer sizes, configured loopback and
 * hop or TTL options, pacing rate, address reuse and non-blocking mode. It then binds to the
 * group, joins it when it is multicast and registers the descriptor with the executor. A
 * Descriptor closes the socket on every early error until register_with releases it.
 * leave_multicast drops the membership, check_source compares the routed source with the node's
 * ip, and init builds both sockets and the sender and receiver.
 */
#include "tarvo/udp/socket.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "core/log.hpp"
#include "tarvo/udp/source_filter.hpp"

namespace tarvo::udp::socket {

namespace {

// Target of the join records, and of the error logged for a group that is not multicast.
constexpr std::string_view kTarget = "tarvo::udp::socket";

// Option 47 takes the rate as a 4-byte value.
static_assert(SO_MAX_PACING_RATE == 47 && sizeof(config::SocketConfig::pacing_rate) == 4);

// A socket descriptor that closes itself unless it was handed on.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  // The source is left at -1, so only one Descriptor ever closes the descriptor; this is what lets
  // open() return one and register_with take it by value.
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() {
    if (fd_ >= 0)
      ::close(fd_);
  }

  int get() const { return fd_; }
  // After this the destructor skips close(), and the caller owns the descriptor.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Reads errno through OsError::last(), so it must run right after the failing call, before
// anything else can overwrite errno.
std::unexpected<ConfigError> last_os_error() {
  return std::unexpected(ConfigError::io_error(core::OsError::last()));
}

template <class T>
std::expected<void, ConfigError> set_option(const Descriptor& fd, int level, int name, T value) {
  // The option's length is sizeof T: an int for flags and sizes, or an ip_mreq or ipv6_mreq for
  // memberships.
  if (::setsockopt(fd.get(), level, name, &value, sizeof value) != 0)
    return last_os_error();
  return {};
}

// Socket option values are C ints; a larger buffer size asks for the most there is.
int buffer_size(std::uint64_t bytes) {
  // For example, 2^32 bytes becomes INT_MAX = 2147483647 rather than wrapping when cast to int.
  return static_cast<int>(std::min<std::uint64_t>(bytes, INT_MAX));
}

// The first options of either family.
std::expected<void, ConfigError> set_buffer_sizes(const Descriptor& fd,
                                                  const config::SocketConfig& config) {
  // A size that is not configured keeps the kernel's default.
  if (config.send_buffer_size)
    CORE_TRY(set_option(fd, SOL_SOCKET, SO_SNDBUF, buffer_size(*config.send_buffer_size)));
  if (config.recv_buffer_size)
    CORE_TRY(set_option(fd, SOL_SOCKET, SO_RCVBUF, buffer_size(*config.recv_buffer_size)));
  return {};
}

std::expected<void, ConfigError> make_non_blocking(const Descriptor& fd) {
  // The current flags are read first so that O_NONBLOCK is added to them rather than replacing
  // them. A failed F_GETFL skips the set.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return last_os_error();
  return {};
}

std::expected<void, ConfigError> bind_to(const Descriptor& fd,
                                         const boost::asio::ip::udp::endpoint& group) {
  // The socket binds to the group's own address and port, not a wildcard.
  if (::bind(fd.get(), group.data(), static_cast<socklen_t>(group.size())) != 0)
    return last_os_error();
  return {};
}

std::expected<Descriptor, ConfigError> open(int family) {
  // A failed socket() leaves -1, so the Descriptor closes nothing.
  Descriptor fd(::socket(family, SOCK_DGRAM, 0));
  if (fd.get() < 0)
    return last_os_error();
  return fd;
}

std::expected<Socket, ConfigError> register_with(Descriptor fd,
                                                 const boost::asio::ip::udp::endpoint& group,
                                                 const boost::asio::any_io_executor& executor) {
  Socket socket(executor);
  boost::system::error_code ec;
  // If assign fails, the Descriptor still owns the descriptor and closes it on return. It is
  // released only after Asio has taken it, so it is never closed twice.
  socket.assign(group.protocol(), fd.get(), ec);
  if (ec)
    return std::unexpected(ConfigError::io_error(core::OsError(ec.value())));
  fd.release();
  return socket;
}

in_addr in_addr_of(const core::IpAddress& ip) {
  in_addr out;
  std::memcpy(&out, ip.bytes().data(), sizeof out);
  return out;
}

in6_addr in6_addr_of(const core::IpAddress& ip) {
  in6_addr out;
  std::memcpy(&out, ip.bytes().data(), sizeof out);
  return out;
}

std::expected<Socket, ConfigError> create_v6(const config::SocketConfig& config,
                                             const ni::NetworkInterface& interface,
                                             const boost::asio::any_io_executor& executor) {
  // Each CORE_TRY returns early on error, and fd's destructor then closes the half-configured
  // socket.
  auto fd = CORE_TRY(open(AF_INET6));
  CORE_TRY(set_buffer_sizes(fd, config));
  if (config.loopback)
    CORE_TRY(set_option(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, int{*config.loopback}));
  if (config.ipv6.hops)
    CORE_TRY(
        set_option(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, static_cast<int>(*config.ipv6.hops)));
  // Unlike the optional settings, the pacing rate is always applied.
  CORE_TRY(set_option(fd, SOL_SOCKET, SO_MAX_PACING_RATE, config.pacing_rate));
  // Set before bind so that several sockets of one host, such as the two made by init, can bind
  // the same group address and port.
  CORE_TRY(set_option(fd, SOL_SOCKET, SO_REUSEADDR, 1));
  // The IPv6 socket takes IPv6 traffic only, not IPv4-mapped addresses.
  CORE_TRY(set_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1));
  // Sends and receives then report EAGAIN instead of blocking; flush answers that by waiting for
  // writability.
  CORE_TRY(make_non_blocking(fd));
  const auto group = endpoint(config.group);
  CORE_TRY(bind_to(fd, group));
  // A group that is not multicast still gets a bound, registered socket; the mismatch is only
  // logged.
  if (is_multicast(config.group.ip)) {
    // The IPv6 membership names the interface by index; the IPv4 one names it by its first IPv4
    // address.
    ipv6_mreq membership{in6_addr_of(config.group.ip), interface.index};
    CORE_TRY(set_option(fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, membership));
    KLOG_INFO(kTarget, "joined cluster multicast group {} on network interface#{}", config.group,
              interface.index);
  } else {
    KLOG_ERROR(kTarget, "{} is not multicast! check config udp->socket->group", config.group);
  }
  return register_with(std::move(fd), group, executor);
}

std::expected<Socket, ConfigError> create_v4(const config::SocketConfig& config,
                                             const ni::NetworkInterface& interface,
                                             const boost::asio::any_io_executor& executor) {
  // Checked before any socket is opened: without an IPv4 address the interface cannot be named in
  // ip_mreq.
  auto address = interface.first_ipv4();
  if (!address)
    return std::unexpected(
        ConfigError::interface_error(ni::Error::v4_group_v6_interface(interface.name)));
  auto fd = CORE_TRY(open(AF_INET));
  CORE_TRY(set_buffer_sizes(fd, config));
  if (config.loopback)
    CORE_TRY(set_option(fd, IPPROTO_IP, IP_MULTICAST_LOOP, int{*config.loopback}));
  if (config.ipv4.ttl)
    CORE_TRY(set_option(fd, IPPROTO_IP, IP_MULTICAST_TTL, static_cast<int>(*config.ipv4.ttl)));
  CORE_TRY(set_option(fd, SOL_SOCKET, SO_MAX_PACING_RATE, config.pacing_rate));
  CORE_TRY(set_option(fd, SOL_SOCKET, SO_REUSEADDR, 1));
  CORE_TRY(make_non_blocking(fd));
  const auto group = endpoint(config.group);
  CORE_TRY(bind_to(fd, group));
  if (is_multicast(config.group.ip)) {
    ip_mreq membership{in_addr_of(config.group.ip), in_addr_of(*address)};
    CORE_TRY(set_option(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, membership));
    KLOG_INFO(kTarget, "joined cluster multicast group {} on network interface {}", config.group,
              *address);
  } else {
    KLOG_ERROR(kTarget, "{} is not multicast! check config udp->socket->group", config.group);
  }
  return register_with(std::move(fd), group, executor);
}

// SourceAddress breaks out of the switch to reach the final return, so every enumerator is named
// without a default case.
std::string_view name(ConfigError::Kind kind) {
  switch (kind) {
    case ConfigError::Kind::IOError:
      return "IOError";
    case ConfigError::Kind::InterfaceError:
      return "InterfaceError";
    case ConfigError::Kind::SourceAddress:
      break;
  }
  return "SourceAddress";
}

}  // namespace

ConfigError ConfigError::io_error(core::OsError source) {
  return ConfigError(Kind::IOError, core::make_cause(source));
}

ConfigError ConfigError::interface_error(ni::Error source) {
  return ConfigError(Kind::InterfaceError, core::make_cause(std::move(source)));
}

// This error has no cause. Its whole text is composed here and kept as mismatch_ for text() and
// debug().
ConfigError ConfigError::source_address(const config::SocketAddress& group,
                                        const core::IpAddress& source, const core::IpAddress& ip) {
  // The text names two ways out: route the group through this ip's interface, or set ip to the
  // actual source.
  return ConfigError(
      Kind::SourceAddress, nullptr,
      fmt::format("datagrams to {} would leave from {}, not from this node's ip {}, and the other "
                  "nodes would ignore them: route the group through the interface that carries "
                  "{}, or set ip to {}",
                  group, source, ip, ip, source));
}

std::string ConfigError::text() const {
  switch (kind_) {
    case Kind::IOError:
      return "io error";
    case Kind::InterfaceError:
      return "network interface error";
    case Kind::SourceAddress:
      break;
  }
  // Reached only for SourceAddress, whose text is the composed message.
  return mismatch_;
}

std::string ConfigError::description() const {
  return fmt::format("ConfigError :: {}", name(kind_));
}

// Without a cause (SourceAddress) the text is shown, as in SourceAddress { text: "..." }.
// Otherwise the cause's own debug() is nested.
std::string ConfigError::debug() const {
  if (!source_)
    return fmt::format("{} {{ text: \"{}\" }}", name(kind_), mismatch_);
  return fmt::format("{} {{ source: {} }}", name(kind_), source_->debug());
}

// The raw address bytes are copied into Asio's fixed-size arrays. An IPv6 endpoint also carries
// the configured scope_id.
boost::asio::ip::udp::endpoint endpoint(const config::SocketAddress& address) {
  const auto bytes = address.ip.bytes();
  if (address.ip.is_v4()) {
    boost::asio::ip::address_v4::bytes_type v4;
    std::ranges::copy(bytes, v4.begin());
    return {boost::asio::ip::address_v4(v4), address.port};
  }
  boost::asio::ip::address_v6::bytes_type v6;
  std::ranges::copy(bytes, v6.begin());
  return {boost::asio::ip::address_v6(v6, address.scope_id), address.port};
}

bool is_multicast(const core::IpAddress& address) {
  const std::uint8_t first = address.bytes()[0];
  return address.is_v6() ? first == 0xff : (first & 0xf0) == 0xe0;
}

std::expected<Socket, ConfigError> create_socket(const config::SocketConfig& config,
                                                 const boost::asio::any_io_executor& executor) {
  // The interface is looked up anew for each socket. On failure, its ni::Error becomes the cause.
  auto interface = ni::find_network_interface(config.interface);
  if (!interface)
    return std::unexpected(ConfigError::interface_error(std::move(interface).error()));
  // The group's address family chooses the socket's family and the membership option.
  return config.group.ip.is_v6() ? create_v6(config, *interface, executor)
                                 : create_v4(config, *interface, executor);
}

std::expected<void, ConfigError> leave_multicast(const config::SocketConfig& config,
                                                 Socket& socket) {
  // create_socket never joins such a group, so there is nothing to drop.
  if (!is_multicast(config.group.ip))
    return {};
  auto interface = ni::find_network_interface(config.interface);
  if (!interface)
    return std::unexpected(ConfigError::interface_error(std::move(interface).error()));

  boost::system::error_code ec;
  // The family comes from the socket's bound endpoint, so the drop option matches the socket it is
  // applied to.
  const auto bound = socket.local_endpoint(ec);
  if (ec)
    return std::unexpected(ConfigError::io_error(core::OsError(ec.value())));
  int left;
  if (bound.address().is_v6()) {
    ipv6_mreq membership{in6_addr_of(config.group.ip), interface->index};
    left = ::setsockopt(socket.native_handle(), IPPROTO_IPV6, IPV6_DROP_MEMBERSHIP, &membership,
                        sizeof membership);
  } else {
    auto address = interface->first_ipv4();
    if (!address)
      return std::unexpected(
          ConfigError::interface_error(ni::Error::v4_group_v6_interface(interface->name)));
    ip_mreq membership{in_addr_of(config.group.ip), in_addr_of(*address)};
    left = ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_DROP_MEMBERSHIP, &membership,
                        sizeof membership);
  }
  // errno is read immediately after setsockopt, with nothing in between.
  if (left != 0)
    return std::unexpected(ConfigError::io_error(core::OsError::last()));
  KLOG_INFO("tarvo::udp::config", "leaved multicast group {}", config.group);
  return {};
}

std::expected<void, ConfigError> check_source(const config::SocketConfig& config,
                                              const core::IpAddress& ip) {
  if (!is_multicast(config.group.ip))
    return {};
  // Connecting a datagram socket routes it as a send would and fixes its source; nothing leaves.
  // A group without a route has no source yet: its sends report that themselves.
  auto fd = CORE_TRY(open(config.group.ip.is_v6() ? AF_INET6 : AF_INET));
  const auto group = endpoint(config.group);
  if (::connect(fd.get(), group.data(), static_cast<socklen_t>(group.size())) != 0)
    return {};
  // A sockaddr_in6 is large enough for either family. The returned length tells source_address
  // which one the kernel wrote.
  sockaddr_in6 name{};
  socklen_t length = sizeof name;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&name), &length) != 0)
    return last_os_error();
  const auto source = receiver::source_address(name, length);
  // The source is accepted if source_filter counts it as sent from this ip. Otherwise the error
  // names the group, the source and the ip.
  if (source_filter::sent_from(source, ip))
    return {};
  return std::unexpected(ConfigError::source_address(config.group, source, ip));
}

std::expected<Transport, ConfigError> init(const config::Config& config,
                                           const boost::asio::any_io_executor& executor) {
  // The sending socket is made first. If the second socket fails, the first is closed as the
  // function returns.
  auto sending = CORE_TRY(create_socket(config.socket, executor));
  // The sender has send_buffer_capacity slots, and each slot and its header buffer are
  // max_log_size bytes.
  sender::UdpSender sender(config.send_buffer_capacity, config.max_log_size,
                           endpoint(config.socket.group));
  // On an error here the first socket and the sender are released on the way out.
  auto receiving = CORE_TRY(create_socket(config.socket, executor));
  // The receiving socket binds the same group address and port as the sending one, which the
  // address reuse set in create_socket allows.
  receiver::UdpReceiver receiver(std::move(receiving), config.recv_buffer_capacity,
                                 config.max_log_size);
  // The sending socket goes into Transport for the caller to pass to each flush and to
  // leave_multicast.
  return Transport{std::move(sending), std::move(sender), std::move(receiver)};
}

}  // namespace tarvo::udp::socket
