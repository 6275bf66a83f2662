/*
 * Tests `SourceFilter` three ways: a table of member ips against sources, a mixed delivery that
 * loses only its impostor, and repeated impostors that are warned of once per source and id.
 * Helpers build a heartbeat from a node id and term, and a member map from id and ip pairs.
 */
#include "tarvo/udp/source_filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.hpp"

namespace tarvo::udp::source_filter {
namespace {

using rpc::Message;
using rpc::Rpc;

// Dereferences the parse result, so every text passed here has to be a valid address.
core::IpAddress ip(const char* text) {
  return *core::IpAddress::parse(text);
}

Message heartbeat(std::uint64_t id, std::uint32_t term = 1) {
  return Message{Node{.id = NodeId{id}}, Rpc::Heartbeat{Term{term}}};
}

// Each member's map key and its `id` field are set to the same id.
cluster_map::Nodes members(std::initializer_list<std::pair<std::uint64_t, const char*>> list) {
  cluster_map::Nodes nodes;
  for (const auto& [id, address] : list)
    nodes[NodeId{id}] = NodeAddress{.id = NodeId{id}, .ip = ip(address)};
  return nodes;
}

TEST(SourceFilter, DeliversWhatTheNamedMemberCanHaveSentAndNothingElse) {
  struct Case {
    const char* why;
    const char* member_ip;  // of node 1
    const char* source;
    bool delivered;
  };
  const Case cases[] = {
      {"from the member's ip", "10.0.0.1", "10.0.0.1", true},
      {"from another host", "10.0.0.1", "10.0.1.1", false},
      {"from an address next to it", "10.0.0.1", "10.0.0.2", false},
      {"an IPv4-mapped ip, from its IPv4 address", "::ffff:10.0.0.1", "10.0.0.1", true},
      {"an IPv4-mapped ip, from another host", "::ffff:10.0.0.1", "10.0.0.9", false},
      {"IPv6, from the member's ip", "fd00::1", "fd00::1", true},
      {"IPv6, from another host", "fd00::1", "fd00::2", false},
      {"IPv6 ip, IPv4 source", "fd00::1", "10.0.0.1", false},
      {"nodes sharing this host's loopback", "10.0.0.1", "127.0.0.1", true},
      {"anywhere in 127/8", "10.0.0.1", "127.1.2.3", true},
      {"IPv6 loopback", "fd00::1", "::1", true},
      {"a group routed over lo: no source address", "10.0.0.1", "0.0.0.0", true},
      {"IPv6, no source address", "fd00::1", "::", true},
      {"a source in 0/8 that is not 0.0.0.0", "10.0.0.1", "0.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SourceFilter filter;
    // The fields are messages, then system messages, then one source per message.
    receiver::UdpReceiverEvent delivery{{heartbeat(1)}, {}, {ip(c.source)}};
    filter.admit(delivery, members({{1, c.member_ip}}));
    EXPECT_EQ(delivery.messages.size(), c.delivered ? 1u : 0u);
    // Whether kept or dropped, sources stay parallel to messages.
    EXPECT_EQ(delivery.sources.size(), delivery.messages.size());
  }
}

// Two clusters share the group: the other cluster's node 1 and an unknown node 7 among this
// cluster's own traffic. Only the impostor is dropped; the rest keep their order and sources.
TEST(SourceFilter, DropsAnImpostorOfAMemberAndKeepsTheRestInOrder) {
  const auto nodes = members({{1, "10.0.0.1"}, {2, "10.0.0.2"}});
  receiver::UdpReceiverEvent delivery{
      {heartbeat(1, 0), heartbeat(1, 5), heartbeat(2, 5), heartbeat(7, 0)},
      {rpc::SystemMessage::Hello{}},
      {ip("10.0.1.1"), ip("10.0.0.1"), ip("10.0.0.2"), ip("10.0.1.7")}};
  SourceFilter filter;
  filter.admit(delivery, nodes);
  EXPECT_EQ(delivery.messages, (std::vector<Message>{heartbeat(1, 5), heartbeat(2, 5),
                                                     heartbeat(7, 0)}));
  EXPECT_EQ(delivery.sources,
            (std::vector<core::IpAddress>{ip("10.0.0.1"), ip("10.0.0.2"), ip("10.0.1.7")}));
  EXPECT_EQ(delivery.system_messages.size(), 1u);  // transport messages are not held to members
}

// An impostor that keeps sending is warned of once per address and id; the rest is debug.
TEST(SourceFilter, WarnsOncePerSourceAndIdThenLogsAtDebugLevel) {
  const auto nodes = members({{1, "10.0.0.1"}, {2, "10.0.0.2"}});
  core::log::Capture capture;
  SourceFilter filter;
  for (int pass = 0; pass < 3; ++pass) {
    receiver::UdpReceiverEvent delivery{
        {heartbeat(1), heartbeat(1, 2), heartbeat(2)},
        {},
        {ip("10.0.1.1"), ip("10.0.1.1"), ip("10.0.1.1")}};
    filter.admit(delivery, nodes);
    EXPECT_TRUE(delivery.messages.empty());
  }
  // The same id from a new source is a new pair, so it warns again instead of logging at debug.
  receiver::UdpReceiverEvent other{{heartbeat(1)}, {}, {ip("10.0.2.1")}};
  filter.admit(other, nodes);

  std::vector<std::string> warnings;
  std::size_t debug = 0;
  for (const auto& record : capture.records()) {
    if (record.target != "tarvo::udp::source_filter")
      continue;
    if (record.level == core::log::Level::Warn)
      warnings.push_back(record.message);
    else if (record.level == core::log::Level::Debug)
      ++debug;
  }
  const auto warning = [](const char* source, int id, const char* own) {
    return fmt::format(
        "ignoring datagrams from {} that name node@{}, whose ip is {}: another cluster on this "
        "multicast group, or a node whose datagrams do not leave from its ip",
        source, id, own);
  };
  EXPECT_EQ(warnings, (std::vector<std::string>{warning("10.0.1.1", 1, "10.0.0.1"),
                                                warning("10.0.1.1", 2, "10.0.0.2"),
                                                warning("10.0.2.1", 1, "10.0.0.1")}));
  // Nine rejects from the passes, less the two that warned; the last delivery's reject warned too
  // and adds no debug line.
  EXPECT_EQ(debug, 9u - 2u);
}

}  // namespace
}  // namespace tarvo::udp::source_filter
