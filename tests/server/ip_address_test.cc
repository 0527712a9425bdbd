// Addresses and ranges as the board compares them, and the key it counts a caller under.
#include <gtest/gtest.h>

#include "server/counting_key.h"
#include "server/ip_address.h"

namespace bbs {
namespace {

TEST(IpAddress, OnlyNumericAddressesAreAddressesAndMappedOnesAreIpv4) {
  static const struct {
    const char* text;
    // Where set, this is the text the parsed address must print as, so 2001:DB8:0:0::1 comes back
    // in lower case with its zeros folded.
    const char* canonical;  // null: no address
  } kCases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"2001:DB8:0:0::1", "2001:db8::1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"::1", "::1"},
      {"", nullptr},
      {"unknown", nullptr},
      {"192.0.2", nullptr},
      {"192.0.2.256", nullptr},
      {"192.0.2.1 ", nullptr},
      {" 192.0.2.1", nullptr},
      {"[::1]", nullptr},
      {"fe80::1%eth0", nullptr},
      {"192.0.2.1/32", nullptr},
      {"0x7f.0.0.1", nullptr},
      {"localhost", nullptr},
  };
  for (const auto& c : kCases) {
    const std::optional<asio::ip::address> a = parse_ip(c.text);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(a.has_value()) << c.text;
    } else {
      // Stops the test here, since the next line reads through the optional.
      ASSERT_TRUE(a.has_value()) << c.text;
      EXPECT_EQ(a->to_string(), c.canonical) << c.text;
    }
  }
  EXPECT_FALSE(parse_ip(std::string_view("1.2.3.4\0x", 9)).has_value()) << "an embedded NUL";
  EXPECT_EQ(canonical_address("::FFFF:10.0.0.1"), "10.0.0.1");
  // Text that is no address comes back unchanged.
  EXPECT_EQ(canonical_address("unknown"), "unknown");
}

TEST(IpAddress, RangesMatchTheirLeadingBitsOfOneFamily) {
  static const struct {
    const char* range;
    const char* address;
    bool in;
  } kCases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.0.2.10", "192.0.2.10", true},
      {"192.0.2.10", "192.0.2.11", false},
      {"192.0.2.10/31", "192.0.2.11", true},
      {"192.0.2.10/31", "192.0.2.12", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // one family only
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"::/0", "::1", true},
      {"::/0", "192.0.2.1", false},
      {"192.0.2.0/24", "::ffff:192.0.2.7", true},  // a dual-stack socket's IPv4 peer
      {"10.1.2.3/8", "10.9.9.9", true},            // host bits in the range are ignored
  };
  for (const auto& c : kCases) {
    const TrustedProxies trusted({c.range});
    EXPECT_EQ(trusted.trusts(std::string_view(c.address)), c.in) << c.range << " " << c.address;
  }
  // With no ranges given nobody is trusted, not even loopback.
  EXPECT_FALSE(TrustedProxies().trusts(std::string_view("127.0.0.1")));
  EXPECT_FALSE(TrustedProxies({"0.0.0.0/0"}).trusts(std::string_view("unknown")));
}

TEST(IpAddress, ABadRangeIsRefusedNamingIt) {
  // A prefix may not exceed its family's width, 32 or 128 bits. Its spelling counts too: /0008 is
  // refused although its value would fit.
  for (const char* bad : {"", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/8/8",
                          "10.0.0.0/08x", "example.org", "10.0.0.0 /8", "/8", "10.0.0.0/0008"}) {
    EXPECT_FALSE(parse_address_range(bad).has_value()) << bad;
    try {
      // The good range stands first, so the message has to pick out the entry that failed.
      const TrustedProxies refused({"10.0.0.1", bad});
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      // The quotes matter for the empty entry: a bare empty string would be found in any message.
      EXPECT_NE(std::string(e.what()).find(std::string("\"") + bad + "\""), std::string::npos)
          << e.what();
    }
  }
}

TEST(CountingKey, Ipv4WholeIpv6ByItsSlash64MappedAsIpv4) {
  static const struct {
    const char* address;
    const char* key;
  } kCases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"unknown", "unknown"},
  };
  for (const auto& c : kCases) EXPECT_EQ(counting_key(c.address), c.key) << c.address;
  // These differ only from the fifth group on, beyond the first 64 bits; the next pair differs in
  // the fourth, still within them.
  EXPECT_EQ(counting_key("2001:db8:a:b:1::1"), counting_key("2001:db8:a:b:ffff::2"));
  EXPECT_NE(counting_key("2001:db8:a:b::1"), counting_key("2001:db8:a:c::1"));
}

}  // namespace
}  // namespace bbs
