// The caller behind web proxies: X-Forwarded-For and Forwarded read, and the right-most hop
// that is not a trusted proxy taken, whatever a caller writes into the header himself.
#include <gtest/gtest.h>

#include "server/forwarded.h"

namespace bbs {
namespace {

using Hops = std::optional<std::vector<std::string>>;

TEST(Forwarded, ReadsTheHopsOfRfc7239) {
  static const struct {
    const char* header;
    Hops hops;
  } kCases[] = {
      {"for=192.0.2.60;proto=http;by=203.0.113.43", {{"192.0.2.60"}}},
      {"for=192.0.2.43, for=198.51.100.17", {{"192.0.2.43", "198.51.100.17"}}},
      {"For=\"[2001:db8:cafe::17]:4711\"", {{"2001:db8:cafe::17"}}},
      {"for=\"192.0.2.43:47011\"", {{"192.0.2.43"}}},
      {"FOR=192.0.2.1 ; by=x", {{"192.0.2.1"}}},
      {"for=unknown, for=192.0.2.1", {{"", "192.0.2.1"}}},
      {"for=_hidden, for=\"_SEV\"", {{"", ""}}},
      {"by=203.0.113.43", {{""}}},                 // an element without for=
      {"for=192.0.2.1;for=192.0.2.2", {{""}}},     // two in one element: unclear
      {"for=\"2001:db8::1\"", {{"2001:db8::1"}}},  // brackets left out: still plain
      {"for=\"[192.0.2.1]\"", {{""}}},
      {"for=\"[2001:db8::1]:99999\"", {{""}}},
      {"for=\"\\1\\9\\2.0.2.1\"", {{"192.0.2.1"}}},  // quoted-pair
      {", ,for=192.0.2.1,,", {{"192.0.2.1"}}},       // empty list elements
      {"", {std::vector<std::string>{}}},
      {"for=\"192.0.2.1", std::nullopt},  // unclosed quote
      {"for", std::nullopt},
      {"for=", std::nullopt},
      {"=192.0.2.1", std::nullopt},
      {"for=192.0.2.1 x", std::nullopt},
      {"for=192.0.2.1 \"\", for=1.2.3.4", std::nullopt},
      {"for=\"a\nb\"", std::nullopt},
      {"for=[2001:db8::1]", std::nullopt},  // brackets are no token
  };
  for (const auto& c : kCases) EXPECT_EQ(forwarded_hops(c.header), c.hops) << c.header;
}

TEST(Forwarded, ReadsTheHopsOfXForwardedFor) {
  static const struct {
    const char* header;
    std::vector<std::string> hops;
  } kCases[] = {
      {"192.0.2.1", {"192.0.2.1"}},
      {"192.0.2.1, 198.51.100.2,203.0.113.3", {"192.0.2.1", "198.51.100.2", "203.0.113.3"}},
      {"2001:db8::1, [2001:db8::2]:443, 192.0.2.1:80", {"2001:db8::1", "2001:db8::2", "192.0.2.1"}},
      {"::ffff:192.0.2.7", {"192.0.2.7"}},
      {"unknown, 192.0.2.1", {"", "192.0.2.1"}},
      {"\"192.0.2.1\", <script>, 192.0.2.1 192.0.2.2", {"", "", ""}},
      {" , 192.0.2.1 ,, ", {"192.0.2.1"}},
      {"", {}},
  };
  for (const auto& c : kCases) EXPECT_EQ(x_forwarded_for_hops(c.header), Hops(c.hops)) << c.header;
}

TEST(Forwarded, TheCallerIsTheRightMostHopThatIsNoTrustedProxy) {
  const TrustedProxies trusted({"127.0.0.1", "10.0.0.0/8", "2001:db8:ffff::/48"});
  static const struct {
    const char* peer;
    const char* xff;  // null: no header
    const char* caller;
  } kCases[] = {
      {"127.0.0.1", "192.0.2.1", "192.0.2.1"},
      {"127.0.0.1", nullptr, "127.0.0.1"},
      {"127.0.0.1", "", "127.0.0.1"},
      // The caller's own entry, left of what the proxy added, is not believed.
      {"127.0.0.1", "6.6.6.6, 192.0.2.1", "192.0.2.1"},
      // Through two trusted proxies.
      {"127.0.0.1", "6.6.6.6, 192.0.2.1, 10.1.1.1", "192.0.2.1"},
      {"::ffff:127.0.0.1", "192.0.2.1", "192.0.2.1"},
      {"127.0.0.1", "2001:db8:1::1, 2001:db8:ffff::9", "2001:db8:1::1"},
      // Every hop trusted: the farthest stands.
      {"127.0.0.1", "10.0.0.2, 10.0.0.3", "10.0.0.2"},
      // A hop that names nothing usable stops the walk at the proxy that wrote it.
      {"127.0.0.1", "192.0.2.1, unknown", "127.0.0.1"},
      {"127.0.0.1", "192.0.2.1, unknown, 10.0.0.5", "10.0.0.5"},
      // From an untrusted peer the header counts for nothing.
      {"198.51.100.9", "192.0.2.1", "198.51.100.9"},
      {"198.51.100.9", "127.0.0.1", "198.51.100.9"},
      {"::ffff:198.51.100.9", "192.0.2.1", "198.51.100.9"},
  };
  for (const auto& c : kCases) {
    const Hops hops = c.xff == nullptr ? Hops() : x_forwarded_for_hops(c.xff);
    EXPECT_EQ(caller_behind(c.peer, hops, trusted), c.caller)
        << c.peer << " " << (c.xff ? c.xff : "-");
  }
  // A Forwarded header that cannot be read leaves the proxy standing for the caller.
  EXPECT_EQ(caller_behind("127.0.0.1", forwarded_hops("for=\"6.6.6.6, for=192.0.2.1"), trusted),
            "127.0.0.1");
  EXPECT_EQ(caller_behind("127.0.0.1", forwarded_hops("for=6.6.6.6, for=192.0.2.1"), trusted),
            "192.0.2.1");
  EXPECT_EQ(
      caller_behind("127.0.0.1", Hops(std::vector<std::string>{"192.0.2.1"}), TrustedProxies()),
      "127.0.0.1");
}

}  // namespace
}  // namespace bbs
