// throttle.h: refusing logons and sign-ups from an address that makes too many of them.
#ifndef BBSHOST_SERVER_THROTTLE_H_
#define BBSHOST_SERVER_THROTTLE_H_

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace bbs {

struct ThrottlePolicy {
  std::size_t max_failures = 5;  // within `window`...
  std::chrono::seconds window = std::chrono::minutes(10);
  std::chrono::seconds block = std::chrono::minutes(10);  // ...block the address this long
};

// Counts events per address (failed logons, or sign-ups) and blocks an address that reaches
// the policy's count within its window.
class LogonThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogonThrottle(ThrottlePolicy policy = {}) : policy_(policy) {}

  // Counts a failure (an event) from `address`. Returns true when it blocks the address.
  bool record_failure(const std::string& address, Clock::time_point now);
  bool blocked(const std::string& address, Clock::time_point now) const;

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
    bool in_flight = false;
  };
  Entry& entry(const std::string& address, Clock::time_point now);
  void forget_stale(Clock::time_point now);

  ThrottlePolicy policy_;
  std::map<std::string, Entry> entries_;
  std::size_t sweep_above_ = 4096;  // grows with what a sweep leaves, to keep sweeps rare
};

}  // namespace bbs

#endif  // BBSHOST_SERVER_THROTTLE_H_
