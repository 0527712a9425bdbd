/*
 * Keeps two in-memory tables against password guessing: one blocks an address after too many
 * failures within a window, the other lengthens the wait between checks of one account. Callers
 * pass in the time, and blocks and delays run out by comparison with it, without timers. Queries
 * leave the tables as they are; recording an event creates or trims entries and now and then
 * sweeps out stale ones. A begin_attempt() that answers kGo must be followed by end_attempt(), or
 * the address stays in flight.
 */
#include "server/throttle.h"

#include "host/ascii.h"
#include "server/counting_key.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace bbs {

// The board's one rule for counting an address (counting_key.h).
std::string throttle_key(std::string_view address) {
  return counting_key(address);
}

// The sweep comes before the lookup, so it cannot erase the entry whose reference is returned.
LogonThrottle::Entry& LogonThrottle::entry(const std::string& key, Clock::time_point now) {
  if (entries_.size() > sweep_above_) {
    forget_stale(now);
    // If 5000 entries survive, the next sweep waits for more than 10000; if 1000 do, for more than
    // 4096.
    sweep_above_ = std::max<std::size_t>(4096, 2 * entries_.size());
  }
  Entry& e = entries_[key];
  std::erase_if(e.failures, [&](Clock::time_point t) { return now - t >= policy_.window; });
  return e;
}

bool LogonThrottle::count(const std::string& address, Clock::time_point now) {
  Entry& e = entry(throttle_key(address), now);
  e.failures.push_back(now);
  if (e.failures.size() < policy_.max_failures) return false;
  // Cleared so that the count starts from nothing once the block has run out.
  e.failures.clear();
  e.blocked_until = now + policy_.block;
  return true;
}

bool LogonThrottle::blocked(const std::string& address, Clock::time_point now) const {
  auto it = entries_.find(throttle_key(address));
  return it != entries_.end() && now < it->second.blocked_until;
}

bool LogonThrottle::failing(const std::string& address, Clock::time_point now) const {
  auto it = entries_.find(throttle_key(address));
  if (it == entries_.end()) return false;
  const Entry& e = it->second;
  return e.in_flight || now < e.blocked_until ||
         (!e.failures.empty() && now - e.failures.back() < policy_.window) ||
         (e.noted && now - *e.noted < policy_.window);
}

void LogonThrottle::note(const std::string& address, Clock::time_point now) {
  entry(throttle_key(address), now).noted = now;
}

LogonThrottle::Attempt LogonThrottle::begin_attempt(const std::string& address,
                                                    Clock::time_point now) {
  // Asked before entry(), so a blocked address gains neither a failure nor an attempt in flight.
  if (blocked(address, now)) return Attempt::kBlocked;
  Entry& e = entry(throttle_key(address), now);
  if (e.in_flight) return Attempt::kWait;
  e.in_flight = true;
  e.failures.push_back(now);
  return Attempt::kGo;
}

bool LogonThrottle::end_attempt(const std::string& address, bool right, Clock::time_point now) {
  Entry& e = entry(throttle_key(address), now);
  e.in_flight = false;
  if (right) {
    // Takes back the failure begin_attempt() added. The list can be empty, as entry() has just
    // dropped whatever left the window during the check.
    if (!e.failures.empty()) e.failures.pop_back();
    return false;
  }
  // Nothing is added here, since the attempt was counted when it began: with a limit of 5, the
  // fifth wrong password blocks.
  if (e.failures.size() < policy_.max_failures) return false;
  e.failures.clear();
  e.blocked_until = now + policy_.block;
  return true;
}

void LogonThrottle::forget_stale(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& e = it->second;
    const bool recent = (!e.failures.empty() && now - e.failures.back() < policy_.window) ||
                        (e.noted && now - *e.noted < policy_.window);
    // An entry in flight is kept however old, as it is what makes a second attempt wait.
    if (!recent && !e.in_flight && now >= e.blocked_until) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- AccountDelay ----

std::string account_key(std::string_view userid) {
  // Longer is no account's user-ID: a guesser's long names cost no more than short ones.
  constexpr std::size_t kLongest = 64;
  // Names alike in their first 64 bytes share one count.
  return folded_ascii(userid.substr(0, kLongest));
}

const AccountDelay::Entry* AccountDelay::find(std::string_view account,
                                              Clock::time_point now) const {
  auto it = entries_.find(account_key(account));
  if (it == entries_.end() || now - it->second.last >= policy_.forget) return nullptr;
  return &it->second;
}

void AccountDelay::failed(std::string_view account, Clock::time_point now) {
  if (entries_.size() > sweep_above_) {
    forget_stale(now);
    sweep_above_ = std::max<std::size_t>(4096, 2 * entries_.size());
  }
  Entry& e = entries_[account_key(account)];
  // Failures are not dropped one by one: a quiet spell of `forget` clears them all, and any
  // failure before that extends the spell.
  if (now - e.last >= policy_.forget) e.failures = 0;
  ++e.failures;
  e.last = now;
}

void AccountDelay::succeeded(std::string_view account) {
  auto it = entries_.find(account_key(account));
  if (it != entries_.end()) entries_.erase(it);
}

AccountDelay::Clock::time_point AccountDelay::ready_at(std::string_view account,
                                                       Clock::time_point now) const {
  const Entry* e = find(account, now);
  if (e == nullptr || e->failures <= policy_.free) return now;
  auto wait = policy_.first;
  // With the default policy the 4th failure waits 1 s, the 5th 2 s, the 8th 16 s; the 9th reaches
  // 32 s and is cut to 30. Stopping at the cap also keeps the doubling from overflowing after many
  // failures.
  for (int i = policy_.free + 1; i < e->failures && wait < policy_.most; ++i) wait *= 2;
  // Counted from the last failure, so the result may already lie in the past.
  return e->last + std::min(wait, policy_.most);
}

bool AccountDelay::failing(std::string_view account, Clock::time_point now) const {
  return find(account, now) != nullptr;
}

void AccountDelay::forget_stale(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& e) { return now - e.second.last >= policy_.forget; });
}

}  // namespace bbs
