/*
 * Reads the operating system's interface list through getifaddrs and folds its per-link and
 * per-address entries into one NetworkInterface per name. It also picks the interface for
 * multicast membership from such a list. list_interfaces builds the list, and choose_interface
 * applies the choice rules to any list, so the rules can be tested without the system.
 * find_network_interface joins the two. A failed choice comes back as an Error whose kind selects
 * its message text, its variant name and its debug form.
 */
#include "tarvo/udp/ni.hpp"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string_view>

namespace tarvo::udp::ni {

namespace {

// Indexed by Kind's numeric value, so the names must stay in the enum's declaration order;
// description() and debug() both read this table.
constexpr std::array<std::string_view, 5> kVariantNames{"Unknown", "IsDown", "NotMulticast",
                                                        "NotFound", "V4GroupV6Interface"};

// The names as a bracketed list of quoted names: ["lo", "eth0"].
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0)
      out += ", ";
    // fmt's debug form quotes and escapes each name, and an empty vector gives "[]".
    out += fmt::format("{:?}", names[i]);
  }
  out += ']';
  return out;
}

// Only IPv4 and IPv6 entries yield an address, with its bytes copied as stored (network order).
// Link-layer entries, other families and entries without an address give nothing, so their
// interface is still listed but gains no address from them.
std::optional<core::IpAddress> ip_of(const sockaddr* address) {
  if (address == nullptr)
    return std::nullopt;
  if (address->sa_family == AF_INET) {
    std::array<std::uint8_t, 4> bytes;
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr,
                bytes.size());
    return core::IpAddress(bytes);
  }
  if (address->sa_family == AF_INET6) {
    std::array<std::uint8_t, 16> bytes;
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr,
                bytes.size());
    return core::IpAddress(bytes);
  }
  return std::nullopt;
}

}  // namespace

std::optional<core::IpAddress> NetworkInterface::first_ipv4() const {
  // Takes the first match in getifaddrs order, so an interface with only IPv6 addresses gives
  // nothing.
  auto found = std::ranges::find_if(addresses, &core::IpAddress::is_v4);
  if (found == addresses.end())
    return std::nullopt;
  return *found;
}

Error Error::unknown(std::string interface, std::vector<std::string> interfaces) {
  return Error(Kind::Unknown, std::move(interface), std::move(interfaces));
}
Error Error::is_down(std::string interface) {
  return Error(Kind::IsDown, std::move(interface));
}
Error Error::not_multicast(std::string interface) {
  return Error(Kind::NotMulticast, std::move(interface));
}
Error Error::not_found() {
  // The interface name is left empty because text() and debug() never print one for this kind.
  return Error(Kind::NotFound, "");
}
Error Error::v4_group_v6_interface(std::string interface) {
  return Error(Kind::V4GroupV6Interface, std::move(interface));
}

std::string Error::text() const {
  switch (kind_) {
    case Kind::Unknown:
      return fmt::format("network interface '{}' not found. present interfaces: {}", interface_,
                         quoted_list(interfaces_));
    case Kind::IsDown:
      return fmt::format("network interface '{}' is down", interface_);
    case Kind::NotMulticast:
      return fmt::format("network interface '{}' is not multicast interface", interface_);
    case Kind::NotFound:
      return "cannot find multicast network interface";
    case Kind::V4GroupV6Interface:
      return fmt::format(
          "ipv4 multicast group defined, but where is no ipv4 address on network interface '{}'",
          interface_);
  }
  // Reached only for a kind value outside the enumerators.
  return {};
}

std::string Error::description() const {
  return fmt::format("Error :: {}", kVariantNames[static_cast<std::size_t>(kind_)]);
}

std::string Error::debug() const {
  std::string_view name = kVariantNames[static_cast<std::size_t>(kind_)];
  switch (kind_) {
    case Kind::Unknown:
      return fmt::format("{} {{ interface: {:?}, interfaces: {} }}", name, interface_,
                         quoted_list(interfaces_));
    case Kind::NotFound:
      // NotFound carries no interface, so its debug form is just the variant name.
      return std::string(name);
    default:
      return fmt::format("{} {{ interface: {:?} }}", name, interface_);
  }
}

std::vector<NetworkInterface> list_interfaces() {
  ifaddrs* head = nullptr;
  // When the call fails nothing was allocated, so there is nothing to free, and the caller sees an
  // empty list.
  if (getifaddrs(&head) != 0)
    return {};
  // Frees the list on every return path below, including one where push_back throws.
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owned(head, &freeifaddrs);

  // getifaddrs gives one entry per link (AF_PACKET, in link order) and one per address; an
  // interface is listed where its name first appears.
  std::vector<NetworkInterface> interfaces;
  for (const ifaddrs* entry = head; entry != nullptr; entry = entry->ifa_next) {
    // A linear search by name. A later entry for an already-listed name only adds its address, so
    // the flags and the index come from that name's first entry.
    auto known =
        std::ranges::find(interfaces, std::string_view(entry->ifa_name), &NetworkInterface::name);
    if (known == interfaces.end()) {
      // if_nametoindex gives 0 when the name cannot be resolved.
      interfaces.push_back(NetworkInterface{
          .name = entry->ifa_name,
          .index = if_nametoindex(entry->ifa_name),
          .up = (entry->ifa_flags & IFF_UP) != 0,
          .loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0,
          .multicast = (entry->ifa_flags & IFF_MULTICAST) != 0,
          .addresses = {},
      });
      known = std::prev(interfaces.end());
    }
    if (auto ip = ip_of(entry->ifa_addr))
      known->addresses.push_back(*ip);
  }
  return interfaces;
}

std::expected<NetworkInterface, Error> choose_interface(
    std::span<const NetworkInterface> interfaces, const std::optional<std::string>& name) {
  if (!name) {
    auto usable = std::ranges::find_if(interfaces, [](const NetworkInterface& i) {
      // An address of either family counts. The first match in list order wins, and a copy of it
      // is returned.
      return i.up && i.multicast && !i.loopback && !i.addresses.empty();
    });
    if (usable == interfaces.end())
      return std::unexpected(Error::not_found());
    return *usable;
  }

  // An exact, case-sensitive comparison, so "ETH0" does not match "eth0".
  auto named = std::ranges::find(interfaces, *name, &NetworkInterface::name);
  if (named == interfaces.end()) {
    std::vector<std::string> names;
    names.reserve(interfaces.size());
    for (const auto& i : interfaces)
      names.push_back(i.name);
    // The error carries every listed name in list order, so its text shows what was present.
    return std::unexpected(Error::unknown(*name, std::move(names)));
  }
  // Not multicast is reported before down.
  if (!named->multicast)
    return std::unexpected(Error::not_multicast(*name));
  // Only a multicast interface reaches this check. A named interface may be loopback or have no
  // addresses.
  if (!named->up)
    return std::unexpected(Error::is_down(*name));
  return *named;
}

std::expected<NetworkInterface, Error> find_network_interface(
    const std::optional<std::string>& name) {
  // Reads a fresh list on every call; nothing is cached.
  return choose_interface(list_interfaces(), name);
}

}  // namespace tarvo::udp::ni
