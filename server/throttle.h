// throttle.h: refusing logons and sign-ups from an address that makes too many of them, and
// slowing the checks of an account that is being guessed at.
#ifndef BBSHOST_SERVER_THROTTLE_H_
#define BBSHOST_SERVER_THROTTLE_H_

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bbs {

// What the throttles count an address as: itself for IPv4 (also written as IPv6), and its /64
// for IPv6, the smallest block one subscriber is given, so that a guesser cannot step through
// the addresses of its own block.
std::string throttle_key(std::string_view address);

struct ThrottlePolicy {
  std::size_t max_failures = 5;  // within `window`...
  std::chrono::seconds window = std::chrono::minutes(10);
  std::chrono::seconds block = std::chrono::minutes(10);  // ...block the address this long
};

// Counts events per address (failed logons, or sign-ups) and blocks an address that reaches
// the policy's count within its window. Addresses are counted by throttle_key.
class LogonThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogonThrottle(ThrottlePolicy policy = {}) : policy_(policy) {}

  // Counts one event from `address`: a failed logon, or an account made. Returns true when it
  // blocks the address.
  bool count(const std::string& address, Clock::time_point now);
  bool blocked(const std::string& address, Clock::time_point now) const;
  // Whether `address` failed within the window (or has an attempt under way, or was noted).
  bool failing(const std::string& address, Clock::time_point now) const;
  // Marks `address` as failing for the window without counting a failure (an attempt turned
  // away unchecked), so that one who keeps trying is not taken for a first-time caller.
  void note(const std::string& address, Clock::time_point now);

  // A password check from `address`, counted as a failure as soon as it is submitted, so that
  // checks made side by side cannot pass the limit; only one is in flight per address.
  enum class Attempt {
    kGo,       // counted; check it, then call end_attempt
    kWait,     // another check from the address is in flight: submit this one after it
    kBlocked,  // refused unchecked
  };
  Attempt begin_attempt(const std::string& address, Clock::time_point now);
  // The check begun last for `address` ended; a right password is not counted after all.
  // Returns true when this failure blocks the address.
  bool end_attempt(const std::string& address, bool right, Clock::time_point now);

  std::size_t tracked() const { return entries_.size(); }

 private:
  struct Entry {
    std::vector<Clock::time_point> failures;  // within the window, oldest first
    Clock::time_point blocked_until{};
    std::optional<Clock::time_point> noted;
    bool in_flight = false;
  };
  Entry& entry(const std::string& key, Clock::time_point now);
  void forget_stale(Clock::time_point now);

  ThrottlePolicy policy_;
  std::map<std::string, Entry> entries_;
  std::size_t sweep_above_ = 4096;  // grows with what a sweep leaves, to keep sweeps rare
};

struct AccountDelayPolicy {
  int free = 3;  // failures that delay nothing, for the owner's own slips of the finger
  std::chrono::milliseconds first{1000};  // before the check after the next; doubles...
  std::chrono::milliseconds most{30000};  // ...up to this
  std::chrono::seconds forget = std::chrono::minutes(10);  // without a failure: starts afresh
};

// Slows the password checks of an account that failed, from whatever addresses: past a few,
// each failure doubles the wait before the account's next check, up to a cap, and a right
// password ends it.
// It never refuses, so that guessing cannot lock the rightful owner out. Accounts are named as
// typed, letter case ignored, known or not, so that an unknown user-ID is slowed alike.
class AccountDelay {
 public:
  using Clock = std::chrono::steady_clock;

  explicit AccountDelay(AccountDelayPolicy policy = {}) : policy_(policy) {}

  void failed(std::string_view account, Clock::time_point now);
  void succeeded(std::string_view account);
  // When the account's next check may begin (`now` or earlier when it may at once).
  Clock::time_point ready_at(std::string_view account, Clock::time_point now) const;
  // Whether the account failed lately (its next check may be delayed).
  bool failing(std::string_view account, Clock::time_point now) const;

  std::size_t tracked() const { return entries_.size(); }

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point last{};
  };
  const Entry* find(std::string_view account, Clock::time_point now) const;
  void forget_stale(Clock::time_point now);

  AccountDelayPolicy policy_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::size_t sweep_above_ = 4096;
};

// The name an account is counted under: the user-ID as typed, in lower case (and cut at 64
// bytes).
std::string account_key(std::string_view userid);

}  // namespace bbs

#endif  // BBSHOST_SERVER_THROTTLE_H_
