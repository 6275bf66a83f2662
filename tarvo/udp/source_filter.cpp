/*
 * Filters received protocol messages by where they came from. `sent_from` compares a datagram's
 * source with a member's ip after turning IPv4-mapped addresses into IPv4 ones, and lets loopback
 * and unspecified sources through. `SourceFilter::admit` walks a delivery's messages and their
 * parallel sources and compacts both in place, keeping those that `admitted` accepts. `admitted`
 * records in `warned_` each source and id pair already warned of, so a repeat is only logged at
 * debug level.
 */
#include "tarvo/udp/source_filter.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/log.hpp"

namespace tarvo::udp::source_filter {

namespace {

constexpr std::string_view kTarget = "tarvo::udp::source_filter";

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as its IPv4 address; every other one as it is.
core::IpAddress unmapped(const core::IpAddress& ip) {
  constexpr std::array<std::uint8_t, 12> kPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const auto bytes = ip.bytes();
  if (!ip.is_v6() || !std::ranges::equal(bytes.first(12), kPrefix))
    return ip;
  return core::IpAddress(std::array<std::uint8_t, 4>{bytes[12], bytes[13], bytes[14], bytes[15]});
}

// A loopback or unspecified address: a datagram from one was sent on this host (a group routed
// over lo leaves without a source address), wherever the sending node is in the map.
bool names_no_other_host(const core::IpAddress& ip) {
  constexpr std::array<std::uint8_t, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 1};
  if (ip.is_v4())
    return ip.bytes()[0] == 127 || ip == core::IpAddress();
  // For IPv6, only `::1` and the all-zero `::` count.
  return std::ranges::equal(ip.bytes(), kV6Loopback) ||
         std::ranges::all_of(ip.bytes(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

bool sent_from(const core::IpAddress& source, const core::IpAddress& ip) {
  const auto from = unmapped(source);
  return from == unmapped(ip) || names_no_other_host(from);
}

void SourceFilter::admit(receiver::UdpReceiverEvent& delivery, const cluster_map::Nodes& members) {
  auto& messages = delivery.messages;
  auto& sources = delivery.sources;
  // The first `kept` slots hold the admitted messages found so far. A pair moves forward only
  // after something has been dropped.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Reads `sources[i]` for every message, so `sources` must be at least as long as `messages`.
    if (!admitted(messages[i], sources[i], members))
      continue;
    if (kept != i) {
      messages[kept] = std::move(messages[i]);
      sources[kept] = sources[i];
    }
    ++kept;
  }
  // Trims both vectors to the kept count, leaving messages and sources the same length. System
  // messages are not touched.
  messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(kept), messages.end());
  sources.erase(sources.begin() + static_cast<std::ptrdiff_t>(kept), sources.end());
}

bool SourceFilter::admitted(const rpc::Message& message, const core::IpAddress& source,
                            const cluster_map::Nodes& members) {
  // An id missing from the map has no ip to compare against, so it is let through.
  const auto member = members.find(message.node.id);
  if (member == members.end() || sent_from(source, member->second.ip))
    return true;
  // `emplace` reports a new pair only the first time a source and id are seen together, so each
  // pair warns once and then logs at debug level.
  if (warned_.emplace(source, message.node.id).second)
    KLOG_WARN(kTarget,
              "ignoring datagrams from {} that name node@{}, whose ip is {}: another cluster on "
              "this multicast group, or a node whose datagrams do not leave from its ip",
              source, message.node.id, member->second.ip);
  else
    KLOG_DEBUG(kTarget, "ignored from {}: {}", source, message);
  return false;
}

}  // namespace tarvo::udp::source_filter
