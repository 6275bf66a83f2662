#pragma once
// The choice of the network interface that carries the multicast group membership.
//
//   no name configured   the first interface of the list that is up, multicast, not loopback and
//                        has at least one address
//   a name configured    the interface of that name, which must be multicast and up (a loopback
//                        interface, or one without addresses, is fine)
//
// The list is the operating system's, in its order (the kernel's link order).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/ip.hpp"

namespace tarvo::udp::ni {

// One entry of the interface list.
struct NetworkInterface {
  std::string name;
  std::uint32_t index = 0;
  bool up = false;
  bool loopback = false;
  bool multicast = false;
  std::vector<core::IpAddress> addresses;  // in list order, both families

  // The first IPv4 address of `addresses`.
  std::optional<core::IpAddress> first_ipv4() const;

  bool operator==(const NetworkInterface&) const = default;
};

class Error final : public core::Error {
 public:
  enum class Kind { Unknown, IsDown, NotMulticast, NotFound, V4GroupV6Interface };

  // `interfaces`: the names of every listed interface, in list order.
  static Error unknown(std::string interface, std::vector<std::string> interfaces);
  static Error is_down(std::string interface);
  static Error not_multicast(std::string interface);
  static Error not_found();
  // An IPv4 group, and the chosen interface has no IPv4 address.
  static Error v4_group_v6_interface(std::string interface);

  Kind kind() const { return kind_; }
  const std::string& interface() const { return interface_; }
  const std::vector<std::string>& interfaces() const { return interfaces_; }

  std::string text() const override;
  std::string description() const override;
  std::string debug() const override;

 private:
  Error(Kind kind, std::string interface, std::vector<std::string> interfaces = {})
      : kind_(kind), interface_(std::move(interface)), interfaces_(std::move(interfaces)) {}

  Kind kind_;
  std::string interface_;
  std::vector<std::string> interfaces_;
};

// The operating system's interface list. A list that cannot be read is empty.
std::vector<NetworkInterface> list_interfaces();

// The choice rules above, over `interfaces`.
std::expected<NetworkInterface, Error> choose_interface(
    std::span<const NetworkInterface> interfaces, const std::optional<std::string>& name);

// The choice over the operating system's list as the calling thread's network namespace shows it.
std::expected<NetworkInterface, Error> find_network_interface(
    const std::optional<std::string>& name);

}  // namespace tarvo::udp::ni
