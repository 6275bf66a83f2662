/*
 * Checks the interface choice in three ways. Hand-built lists go through choose_interface and
 * exercise the rules without the system. Each Error kind's three text forms are checked.
 * find_network_interface is run over the real list inside a fresh network namespace built by
 * commands, so its results do not depend on the host's interfaces. outcome() turns every result
 * into one string, so each case is a single comparison.
 */
#include "tarvo/udp/ni.hpp"

#include <gtest/gtest.h>
#include <net/if.h>

#include <optional>
#include <string>
#include <vector>

#include "tarvo/udp/testing/netns.hpp"

namespace {

using tarvo::udp::ni::choose_interface;
using tarvo::udp::ni::Error;
using tarvo::udp::ni::find_network_interface;
using tarvo::udp::ni::NetworkInterface;

// Both literals are dereferenced without a check, so both are expected to parse.
const core::IpAddress kV4 = *core::IpAddress::parse("10.0.0.7");
const core::IpAddress kV6 = *core::IpAddress::parse("fd00::7");

// The arguments run up, multicast, loopback, while the struct's fields run up, loopback,
// multicast. The index stays 0 because the choice never reads it.
NetworkInterface interface(std::string name, bool up, bool multicast, bool loopback,
                           std::vector<core::IpAddress> addresses) {
  return {.name = std::move(name),
          .index = 0,
          .up = up,
          .loopback = loopback,
          .multicast = multicast,
          .addresses = std::move(addresses)};
}

// The result as one comparable text: the chosen name, or the error's text.
std::string outcome(const std::expected<NetworkInterface, Error>& chosen) {
  // No error text begins with "chose ", so a success never compares equal to a failure.
  return chosen ? "chose " + chosen->name : chosen.error().text();
}

TEST(ChooseInterface, AppliesTheRulesInOrder) {
  const std::vector<NetworkInterface> host{
      interface("lo", true, true, true, {kV4}),    interface("down0", false, true, false, {kV4}),
      interface("bare0", true, true, false, {}),   interface("plain0", false, false, false, {kV4}),
      interface("eth0", true, true, false, {kV6}), interface("eth1", true, true, false, {kV4}),
  };
  struct Case {
    std::optional<std::string> name;
    std::string expected;
  };
  // Trace of the unnamed case: lo is loopback, down0 is down, bare0 has no addresses, and plain0
  // is down and not multicast. eth0 is therefore the first usable interface, though it has only an
  // IPv6 address.
  const Case cases[] = {
      // Unnamed: loopback, down and address-less interfaces are passed over; IPv6 will do.
      {std::nullopt, "chose eth0"},
      {"eth1", "chose eth1"},
      // Named: a loopback and an interface without addresses are fine.
      {"lo", "chose lo"},
      {"bare0", "chose bare0"},
      {"down0", "network interface 'down0' is down"},
      // Down as well, but not being multicast is what is reported.
      {"plain0", "network interface 'plain0' is not multicast interface"},
      // Names match byte for byte.
      {"ETH0",
       "network interface 'ETH0' not found. present interfaces: "
       "[\"lo\", \"down0\", \"bare0\", \"plain0\", \"eth0\", \"eth1\"]"},
  };
  for (const auto& c : cases) {
    // Labels any failure with the case's name, or "(none)" for the unnamed case.
    SCOPED_TRACE(c.name.value_or("(none)"));
    EXPECT_EQ(outcome(choose_interface(host, c.name)), c.expected);
  }

  const std::vector<NetworkInterface> only_loopback{interface("lo", true, true, true, {kV4})};
  EXPECT_EQ(outcome(choose_interface(only_loopback, std::nullopt)),
            "cannot find multicast network interface");
  // An empty list, as list_interfaces returns when getifaddrs fails, gives Unknown with an empty
  // bracketed list.
  EXPECT_EQ(outcome(choose_interface({}, "lo")),
            "network interface 'lo' not found. present interfaces: []");
}

TEST(NiError, FormsOfEveryVariant) {
  struct Case {
    Error error;
    std::string text, description, debug;
  };
  const Case cases[] = {
      {Error::unknown("eth9", {"lo", "eth0"}),
       "network interface 'eth9' not found. present interfaces: [\"lo\", \"eth0\"]",
       "Error :: Unknown", "Unknown { interface: \"eth9\", interfaces: [\"lo\", \"eth0\"] }"},
      {Error::is_down("eth0"), "network interface 'eth0' is down", "Error :: IsDown",
       "IsDown { interface: \"eth0\" }"},
      {Error::not_multicast("eth0"), "network interface 'eth0' is not multicast interface",
       "Error :: NotMulticast", "NotMulticast { interface: \"eth0\" }"},
      {Error::not_found(), "cannot find multicast network interface", "Error :: NotFound",
       "NotFound"},
      {Error::v4_group_v6_interface("eth0"),
       "ipv4 multicast group defined, but where is no ipv4 address on network interface 'eth0'",
       "Error :: V4GroupV6Interface", "V4GroupV6Interface { interface: \"eth0\" }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.description(), c.description);
    EXPECT_EQ(c.error.debug(), c.debug);
    // No ni error is built with a cause, so each is expected to report none.
    EXPECT_EQ(c.error.cause(), nullptr);
  }
}

// The operating system's list as the choice sees it, in a namespace of known interfaces.
TEST(FindNetworkInterface, ReadsTheOperatingSystemsList) {
  TARVO_REQUIRE_NETWORK_NAMESPACE();
  struct Seen {
    std::vector<std::string> outcomes;
    std::expected<NetworkInterface, Error> b3;
    unsigned b3_index;
  };
  // Bridges start down, and b0 and b1 are never set up. addrgenmode none keeps b2 from getting an
  // automatic IPv6 link-local address, so b2 stays without any address even though it is up.
  auto seen = tarvo::udp::testing::in_fresh_namespace(
      {
          "link set lo up multicast on",
          "link add b0 type bridge",  // not multicast, and down
          "link set b0 multicast off",
          "link add b1 type bridge",  // down, with an address
          "addr add 10.1.0.1/24 dev b1",
          "link add b2 type bridge",  // up, without any address
          "link set b2 addrgenmode none",
          "link set b2 up",
          "link add b3 type bridge",  // up, with an address
          "link set b3 up",
          "addr add 10.3.0.1/24 dev b3",
      },
      [] {
        // b3's index is read with if_nametoindex inside the same namespace, so it can be compared
        // with the index the list gave.
        Seen seen{
            .outcomes = {}, .b3 = find_network_interface("b3"), .b3_index = if_nametoindex("b3")};
        using Name = std::optional<std::string>;
        // Unnamed, lo is skipped as loopback, b0 and b1 as down and b2 as address-less, so b3 is
        // chosen. Named b2 is chosen because a named interface needs no address. Named b0 reports
        // not multicast, though it is also down.
        for (const Name& name :
             {Name(), Name("eth9"), Name("b0"), Name("b1"), Name("b2"), Name("lo")})
          seen.outcomes.push_back(outcome(find_network_interface(name)));
        return seen;
      });
  ASSERT_TRUE(seen.has_value()) << seen.error();
  // The list in the unknown-name text shows the namespace's link order, with lo first.
  EXPECT_EQ(seen->outcomes, (std::vector<std::string>{
                                "chose b3",
                                "network interface 'eth9' not found. present interfaces: "
                                "[\"lo\", \"b0\", \"b1\", \"b2\", \"b3\"]",
                                "network interface 'b0' is not multicast interface",
                                "network interface 'b1' is down",
                                "chose b2",
                                "chose lo",
                            }));
  ASSERT_TRUE(seen->b3.has_value());
  EXPECT_EQ(seen->b3->index, seen->b3_index);
  EXPECT_TRUE(seen->b3->up);
  EXPECT_TRUE(seen->b3->multicast);
  EXPECT_FALSE(seen->b3->loopback);
  EXPECT_EQ(seen->b3->first_ipv4(), core::IpAddress::parse("10.3.0.1"));
}

TEST(FindNetworkInterface, NothingButLoopbackIsNotFound) {
  TARVO_REQUIRE_NETWORK_NAMESPACE();
  auto chosen = tarvo::udp::testing::in_fresh_namespace(
      {"link set lo up multicast on"}, [] { return outcome(find_network_interface({})); });
  ASSERT_TRUE(chosen.has_value()) << chosen.error();
  EXPECT_EQ(*chosen, "cannot find multicast network interface");
}

}  // namespace
