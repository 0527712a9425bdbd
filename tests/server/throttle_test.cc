#include "server/throttle.h"

#include <gtest/gtest.h>

namespace bbs {
namespace {

using namespace std::chrono_literals;

TEST(LogonThrottleTest, BlocksAnAddressAfterFailuresWithinTheWindow) {
  LogonThrottle t({.max_failures = 3, .window = 60s, .block = 300s});
  const LogonThrottle::Clock::time_point t0{};
  EXPECT_FALSE(t.record_failure("10.0.0.1", t0));
  EXPECT_FALSE(t.record_failure("10.0.0.1", t0 + 10s));
  EXPECT_FALSE(t.blocked("10.0.0.1", t0 + 10s));
  EXPECT_FALSE(t.record_failure("10.0.0.2", t0 + 11s));  // another address counts apart
  EXPECT_TRUE(t.record_failure("10.0.0.1", t0 + 20s));
  EXPECT_TRUE(t.blocked("10.0.0.1", t0 + 20s));
  EXPECT_TRUE(t.blocked("10.0.0.1", t0 + 319s));
  EXPECT_FALSE(t.blocked("10.0.0.1", t0 + 320s));
  EXPECT_FALSE(t.blocked("10.0.0.2", t0 + 20s));
}

TEST(LogonThrottleTest, FailuresOlderThanTheWindowAreForgotten) {
  LogonThrottle t({.max_failures = 3, .window = 60s, .block = 300s});
  const LogonThrottle::Clock::time_point t0{};
  EXPECT_FALSE(t.record_failure("a", t0));
  EXPECT_FALSE(t.record_failure("a", t0 + 30s));
  EXPECT_FALSE(t.record_failure("a", t0 + 61s));  // the first has left the window
  EXPECT_FALSE(t.blocked("a", t0 + 61s));
  EXPECT_TRUE(t.record_failure("a", t0 + 62s));
}

TEST(LogonThrottleTest, ManyAddressesDoNotPileUp) {
  LogonThrottle t({.max_failures = 5, .window = 60s, .block = 60s});
  const LogonThrottle::Clock::time_point t0{};
  // 100 new addresses a second: about 6000 are within the window at any time.
  for (int i = 0; i < 50000; ++i) {
    t.record_failure("addr" + std::to_string(i), t0 + std::chrono::seconds(i / 100));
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

}  // namespace
}  // namespace bbs
