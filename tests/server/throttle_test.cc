#include "server/throttle.h"

#include <gtest/gtest.h>

namespace bbs {
namespace {

using namespace std::chrono_literals;

TEST(LogonThrottleTest, BlocksAnAddressAfterFailuresWithinTheWindow) {
  LogonThrottle t({.max_failures = 3, .window = 60s, .block = 300s});
  const LogonThrottle::Clock::time_point t0{};
  EXPECT_FALSE(t.count("10.0.0.1", t0));
  EXPECT_FALSE(t.count("10.0.0.1", t0 + 10s));
  EXPECT_FALSE(t.blocked("10.0.0.1", t0 + 10s));
  EXPECT_FALSE(t.count("10.0.0.2", t0 + 11s));  // another address counts apart
  EXPECT_TRUE(t.count("10.0.0.1", t0 + 20s));
  EXPECT_TRUE(t.blocked("10.0.0.1", t0 + 20s));
  EXPECT_TRUE(t.blocked("10.0.0.1", t0 + 319s));
  EXPECT_FALSE(t.blocked("10.0.0.1", t0 + 320s));
  EXPECT_FALSE(t.blocked("10.0.0.2", t0 + 20s));
}

TEST(LogonThrottleTest, FailuresOlderThanTheWindowAreForgotten) {
  LogonThrottle t({.max_failures = 3, .window = 60s, .block = 300s});
  const LogonThrottle::Clock::time_point t0{};
  EXPECT_FALSE(t.count("a", t0));
  EXPECT_FALSE(t.count("a", t0 + 30s));
  EXPECT_FALSE(t.count("a", t0 + 61s));  // the first has left the window
  EXPECT_FALSE(t.blocked("a", t0 + 61s));
  EXPECT_TRUE(t.count("a", t0 + 62s));
}

TEST(LogonThrottleTest, ManyAddressesDoNotPileUp) {
  LogonThrottle t({.max_failures = 5, .window = 60s, .block = 60s});
  const LogonThrottle::Clock::time_point t0{};
  // 100 new addresses a second: about 6000 are within the window at any time.
  for (int i = 0; i < 50000; ++i) {
    t.count("addr" + std::to_string(i), t0 + std::chrono::seconds(i / 100));
  }
  EXPECT_LT(t.tracked(), 15000u);
}

TEST(LogonThrottleTest, AttemptsCountWhenSubmittedAndOneIsCheckedAtATime) {
  LogonThrottle t({.max_failures = 3, .window = 60s, .block = 300s});
  const LogonThrottle::Clock::time_point t0{};
  using A = LogonThrottle::Attempt;
  ASSERT_EQ(t.begin_attempt("a", t0), A::kGo);
  // Side by side: the second waits for the first, whatever it holds.
  EXPECT_EQ(t.begin_attempt("a", t0), A::kWait);
  EXPECT_EQ(t.begin_attempt("b", t0), A::kGo);  // another address counts apart
  EXPECT_FALSE(t.end_attempt("a", false, t0));
  ASSERT_EQ(t.begin_attempt("a", t0 + 1s), A::kGo);
  EXPECT_FALSE(t.end_attempt("a", true, t0 + 1s));  // the right password is not counted
  ASSERT_EQ(t.begin_attempt("a", t0 + 2s), A::kGo);
  EXPECT_FALSE(t.end_attempt("a", false, t0 + 2s));
  ASSERT_EQ(t.begin_attempt("a", t0 + 3s), A::kGo);
  EXPECT_TRUE(t.end_attempt("a", false, t0 + 3s));  // the third failure
  // Blocked: every attempt gets the same answer, unchecked.
  EXPECT_EQ(t.begin_attempt("a", t0 + 4s), A::kBlocked);
  EXPECT_EQ(t.begin_attempt("a", t0 + 304s), A::kGo);
}

// An IPv6 subscriber is given a /64: stepping through its addresses is one address to the
// throttle, as an IPv4 address written as IPv6 is the IPv4 address.
TEST(LogonThrottleTest, CountsIpv6ByItsSlash64) {
  struct Case {
    const char* address;
    const char* key;
  };
  for (const Case& c :
       {Case{"192.0.2.7", "192.0.2.7"}, Case{"::ffff:192.0.2.7", "192.0.2.7"},
        Case{"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        Case{"2001:db8:1:2::ffff", "2001:db8:1:2::/64"}, Case{"unknown", "unknown"}}) {
    EXPECT_EQ(throttle_key(c.address), c.key) << c.address;
  }
  LogonThrottle t({.max_failures = 3, .window = 60s, .block = 300s});
  const LogonThrottle::Clock::time_point t0{};
  EXPECT_FALSE(t.count("2001:db8:1:2::1", t0));
  EXPECT_FALSE(t.count("2001:db8:1:2::2", t0));
  EXPECT_TRUE(t.count("2001:db8:1:2:ffff::3", t0));
  EXPECT_TRUE(t.blocked("2001:db8:1:2::9", t0));
  EXPECT_FALSE(t.blocked("2001:db8:1:3::1", t0));  // the next /64 is someone else
}

// Past the free failures, each one doubles the wait before the account's next check, up to
// the cap; nothing ever refuses; a right password ends it; a quiet spell forgets it.
TEST(AccountDelayTest, DoublesUpToTheCapWithoutLockingAndARightPasswordEndsIt) {
  AccountDelay d({.free = 2, .first = 1000ms, .most = 8000ms, .forget = 600s});
  const AccountDelay::Clock::time_point t0{};
  EXPECT_EQ(d.ready_at("Sysop", t0), t0);
  d.failed("Sysop", t0);
  d.failed("SYSOP", t0);                   // letter case ignored
  EXPECT_EQ(d.ready_at("sysop", t0), t0);  // the free ones
  EXPECT_TRUE(d.failing("sysop", t0));
  const std::chrono::milliseconds expected[] = {1000ms, 2000ms, 4000ms, 8000ms, 8000ms, 8000ms};
  for (std::chrono::milliseconds wait : expected) {
    d.failed("sysop", t0);
    EXPECT_EQ(d.ready_at("Sysop", t0), t0 + wait);
  }
  EXPECT_EQ(d.ready_at("Mary", t0), t0);  // another account is not slowed
  EXPECT_EQ(account_key(std::string(100, 'A')), std::string(64, 'a'));
  d.succeeded("Sysop");
  EXPECT_EQ(d.ready_at("Sysop", t0), t0);
  EXPECT_FALSE(d.failing("Sysop", t0));
  for (int i = 0; i < 5; ++i) d.failed("Mary", t0);
  EXPECT_GT(d.ready_at("Mary", t0 + 599s), t0);
  EXPECT_EQ(d.ready_at("Mary", t0 + 600s), t0 + 600s);
}

TEST(AccountDelayTest, ManyUserIdsDoNotPileUp) {
  AccountDelay d({.forget = 60s});
  const AccountDelay::Clock::time_point t0{};
  for (int i = 0; i < 50000; ++i)
    d.failed("user" + std::to_string(i), t0 + std::chrono::seconds(i / 100));
  EXPECT_LT(d.tracked(), 15000u);
}

}  // namespace
}  // namespace bbs
