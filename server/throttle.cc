#include "server/throttle.h"

#include <algorithm>

namespace bbs {

LogonThrottle::Entry& LogonThrottle::entry(const std::string& address, Clock::time_point now) {
  if (entries_.size() > sweep_above_) {
    forget_stale(now);
    sweep_above_ = std::max<std::size_t>(4096, 2 * entries_.size());
  }
  Entry& e = entries_[address];
  std::erase_if(e.failures, [&](Clock::time_point t) { return now - t >= policy_.window; });
  return e;
}

bool LogonThrottle::record_failure(const std::string& address, Clock::time_point now) {
  Entry& e = entry(address, now);
  e.failures.push_back(now);
  if (e.failures.size() < policy_.max_failures) return false;
  e.failures.clear();
  e.blocked_until = now + policy_.block;
  return true;
}

bool LogonThrottle::blocked(const std::string& address, Clock::time_point now) const {
  auto it = entries_.find(address);
  return it != entries_.end() && now < it->second.blocked_until;
}

LogonThrottle::Attempt LogonThrottle::begin_attempt(const std::string& address,
                                                    Clock::time_point now) {
  if (blocked(address, now)) return Attempt::kBlocked;
  Entry& e = entry(address, now);
  if (e.in_flight) return Attempt::kWait;
  e.in_flight = true;
  e.failures.push_back(now);
  return Attempt::kGo;
}

bool LogonThrottle::end_attempt(const std::string& address, bool right, Clock::time_point now) {
  Entry& e = entry(address, now);
  e.in_flight = false;
  if (right) {
    if (!e.failures.empty()) e.failures.pop_back();
    return false;
  }
  if (e.failures.size() < policy_.max_failures) return false;
  e.failures.clear();
  e.blocked_until = now + policy_.block;
  return true;
}

void LogonThrottle::forget_stale(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& e = it->second;
    const bool recent = !e.failures.empty() && now - e.failures.back() < policy_.window;
    if (!recent && !e.in_flight && now >= e.blocked_until) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace bbs
