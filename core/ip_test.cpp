/*
 * Tests IpAddress end to end: parsing and canonical text, refusal of anything but a bare address,
 * byte order in bytes() and the constructors, ordering and hashing, and the binary and JSON forms.
 * from_hex builds expected byte strings. ip parses a text that the test expects to be valid.
 */
#include "core/ip.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace core {
namespace {

using binary::decode_from;
using binary::encode_to_string;

// Bytes from hex digits; blanks are ignored.
std::string from_hex(std::string_view hex) {
  std::string out;
  // Reads two digits per byte: the body's ++i and the loop's step together move past the pair, so
  // "0a00" gives bytes 0x0a and 0x00.
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (hex[i] == ' ')
      continue;
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    ++i;
  }
  return out;
}

IpAddress ip(std::string_view text) {
  auto parsed = IpAddress::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(IpAddress());
}

TEST(IpAddress, ParsesStandardTextAndWritesItCanonically) {
  struct Case {
    const char* text;
    bool v6;
    const char* canonical;
  };
  // Canonical text is lower case, with the longest zero run written as "::". A ::ffff: address
  // keeps its dotted tail, while the all-ones address given with a dotted tail comes back all in
  // hex.
  const Case cases[] = {
      {"10.0.0.3", false, "10.0.0.3"},
      {"0.0.0.0", false, "0.0.0.0"},
      {"255.255.255.255", false, "255.255.255.255"},
      {"::1", true, "::1"},
      {"::", true, "::"},
      {"0:0:0:0:0:0:0:1", true, "::1"},
      {"2001:DB8::1", true, "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", true, "2001:db8::1:0:0:1"},
      {"2001:0db8:0000:0000:0000:0000:0002:0001", true, "2001:db8::2:1"},
      {"::ffff:10.0.0.3", true, "::ffff:10.0.0.3"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", true,
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      // One zero field is not shortened; of two equal runs the first is.
      {"2001:db8:0:1:1:1:1:1", true, "2001:db8:0:1:1:1:1:1"},
      {"2001:0:0:1:0:0:1:1", true, "2001::1:0:0:1:1"},
  };
  for (const auto& c : cases) {
    auto parsed = IpAddress::parse(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->is_v6(), c.v6) << c.text;
    EXPECT_EQ(parsed->is_v4(), !c.v6) << c.text;
    EXPECT_EQ(parsed->bytes().size(), c.v6 ? 16u : 4u) << c.text;
    EXPECT_EQ(fmt::format("{}", *parsed), c.canonical);
    EXPECT_EQ(fmt::format("{:?}", *parsed), c.canonical);
    // The canonical text parses back to the same address.
    EXPECT_EQ(IpAddress::parse(c.canonical), parsed) << c.canonical;
  }
}

TEST(IpAddress, RefusesEverythingButAnAddress) {
  // Blanks, ports, brackets, zones and leading zeros are refused. The NUL case fails parse's own
  // NUL check, and the 79-character case fails its length check. The nine-group case is 44
  // characters, so it reaches inet_pton and is refused there.
  const std::string_view refused[] = {
      "",
      " 10.0.0.3",
      "10.0.0.3 ",
      "10.0.0.3:5432",
      "10.0.0",
      "10.0.0.3.4",
      "256.0.0.1",
      "010.0.0.1",
      "0x0a.0.0.3",
      "[::1]",
      "[::1]:80",
      "fe80::1%eth0",
      "::1::",
      "2001:db8::g",
      "localhost",
      std::string_view("10.0.0.3\0garbage", 16),
      "0000:0000:0000:0000:0000:0000:0000:0000:0000",
      "0000:0000:0000:0000:0000:0000:0000:0000:0000:0000:0000:0000:0000:0000:0000:0001",
  };
  for (auto text : refused)
    EXPECT_FALSE(IpAddress::parse(text)) << text;
}

TEST(IpAddress, BytesAreInNetworkOrder) {
  auto v4 = ip("10.0.0.3");
  EXPECT_EQ(std::vector(v4.bytes().begin(), v4.bytes().end()),
            (std::vector<std::uint8_t>{10, 0, 0, 3}));
  EXPECT_EQ(IpAddress(std::array<std::uint8_t, 4>{10, 0, 0, 3}), v4);
  // The braced list picks the 4-byte or the 16-byte array overload by its count.
  EXPECT_EQ(IpAddress({10, 0, 0, 3}), v4);
  EXPECT_EQ(IpAddress({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), ip("::1"));

  std::array<std::uint8_t, 16> loopback{};
  loopback[15] = 1;
  EXPECT_EQ(IpAddress(loopback), ip("::1"));
  EXPECT_EQ(IpAddress(), ip("0.0.0.0"));
}

TEST(IpAddress, ComparesAndHashesByFamilyAndBytes) {
  EXPECT_LT(ip("10.0.0.3"), ip("10.0.0.4"));
  // Family is compared before bytes, so even the largest version 4 address sorts below ::.
  EXPECT_LT(ip("255.255.255.255"), ip("::"));
  // The same bytes in the other family are another address.
  EXPECT_NE(ip("0.0.0.0"), ip("::"));
  EXPECT_NE(ip("10.0.0.3"), ip("::ffff:10.0.0.3"));

  std::unordered_set<IpAddress> set{ip("10.0.0.3"), ip("::1"), ip("10.0.0.3")};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.contains(ip("0:0::1")));
}

TEST(IpAddress, BinaryForm) {
  // The variant index takes 4 bytes, little-endian, ahead of the address bytes.
  EXPECT_EQ(encode_to_string(ip("10.0.0.3")), from_hex("00000000 0a000003"));
  EXPECT_EQ(encode_to_string(ip("2001:db8::1")),
            from_hex("01000000 20010db8000000000000000000000001"));

  for (auto text : {"10.0.0.3", "::ffff:10.0.0.3", "fe80::1"}) {
    auto bytes = encode_to_string(ip(text));
    EXPECT_EQ(decode_from<IpAddress>(bytes), ip(text));
    // Each shorter prefix, the empty one included, fails as UnexpectedEnd and as no other error.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      auto cut = decode_from<IpAddress>(bytes.substr(0, n));
      ASSERT_FALSE(cut) << text << " cut to " << n;
      EXPECT_EQ(cut.error().kind(), binary::DecodeError::Kind::UnexpectedEnd);
    }
  }
  // Variant 2 is refused even though 16 address bytes follow.
  auto bad = decode_from<IpAddress>(from_hex("02000000 0a000003 00000000 00000000 00000000"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), binary::DecodeError::Kind::BadVariant);
}

TEST(IpAddress, JsonForm) {
  EXPECT_EQ(json::to_string(ip("10.0.0.3")), R"("10.0.0.3")");
  // Upper case and leading zeros are written back as canonical text.
  EXPECT_EQ(json::to_string(ip("2001:0DB8::0001")), R"("2001:db8::1")");
  EXPECT_EQ(json::from_string<IpAddress>(R"("::1")"), ip("::1"));

  struct Case {
    const char* text;
    const char* error;
  };
  // Syntax errors come from parse and type errors from the node's kind; a number is refused by
  // type alone, whatever its value.
  const Case refused[] = {
      {R"("10.0.0.300")", "invalid IP address syntax"},
      {R"("[::1]")", "invalid IP address syntax"},
      {R"(167772163)", "invalid type: integer `167772163`, expected an IP address"},
      {R"(null)", "invalid type: null, expected an IP address"},
  };
  for (const auto& c : refused) {
    auto read = json::from_string<IpAddress>(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().text(), c.error);
  }
}

}  // namespace
}  // namespace core
