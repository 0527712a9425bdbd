#include "server/throttle.h"

#include <algorithm>

namespace bbs {

bool LogonThrottle::record_failure(const std::string& address, Clock::time_point now) {
  if (entries_.size() > sweep_above_) {
    forget_stale(now);
    sweep_above_ = std::max<std::size_t>(4096, 2 * entries_.size());
  }
  Entry& entry = entries_[address];
  std::erase_if(entry.failures, [&](Clock::time_point t) { return now - t >= policy_.window; });
  entry.failures.push_back(now);
  if (entry.failures.size() < policy_.max_failures) return false;
  entry.failures.clear();
  entry.blocked_until = now + policy_.block;
  return true;
}

bool LogonThrottle::blocked(const std::string& address, Clock::time_point now) const {
  auto it = entries_.find(address);
  return it != entries_.end() && now < it->second.blocked_until;
}

void LogonThrottle::forget_stale(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& e = it->second;
    const bool recent = !e.failures.empty() && now - e.failures.back() < policy_.window;
    if (!recent && now >= e.blocked_until) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace bbs
