#include "server/throttle.h"

namespace bbs {

namespace {
// Past this many addresses, entries with nothing left to remember are swept.
constexpr std::size_t kSweepAbove = 4096;
}  // namespace

bool LogonThrottle::record_failure(const std::string& address, Clock::time_point now) {
  if (entries_.size() > kSweepAbove) forget_stale(now);
  Entry& entry = entries_[address];
  while (!entry.failures.empty() && now - entry.failures.front() >= policy_.window) {
    entry.failures.pop_front();
  }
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
