// throttle.h: refusing logons from an address that keeps failing them.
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

class LogonThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogonThrottle(ThrottlePolicy policy = {}) : policy_(policy) {}

  // Counts a failed logon from `address`. Returns true when this failure blocks the address.
  bool record_failure(const std::string& address, Clock::time_point now);
  bool blocked(const std::string& address, Clock::time_point now) const;
  std::size_t tracked() const { return entries_.size(); }

 private:
  struct Entry {
    std::vector<Clock::time_point> failures;  // within the window, oldest first
    Clock::time_point blocked_until{};
  };
  void forget_stale(Clock::time_point now);

  ThrottlePolicy policy_;
  std::map<std::string, Entry> entries_;
  std::size_t sweep_above_ = 4096;  // grows with what a sweep leaves, to keep sweeps rare
};

}  // namespace bbs

#endif  // BBSHOST_SERVER_THROTTLE_H_
