/*
 * Carries a job from submission to answer. A new job is refused at once or joins the waiting line
 * of its address; pump then takes jobs while workers are free, with pick choosing the address and
 * start handing the job to the runner. When the runner reports back, finish frees the address,
 * account and worker, answers, and pumps again. Callbacks may submit more jobs in the middle of
 * this, so the counts and running sets are brought up to date before an answer goes out.
 */
#include "server/check_queue.h"

#include <memory>
#include <utility>
#include <vector>

namespace bbs {

CheckQueue::CheckQueue(Runner& runner, Limits limits, ThrottlePolicy addresses,
                       AccountDelayPolicy accounts)
    : runner_(runner), limits_(limits), addresses_(addresses), accounts_(accounts) {
  // With no workers pump would start nothing, and whatever was queued would wait for ever.
  if (limits_.workers == 0) limits_.workers = 1;
}

void CheckQueue::check(const std::string& address, const std::string& account, Prepare prepare,
                       Done done, Wanted wanted) {
  Item item;
  item.address = address;
  item.account = account;
  item.is_check = true;
  item.prepare = std::move(prepare);
  item.done = std::move(done);
  item.wanted = std::move(wanted);
  submit(std::move(item));
}

// Leaves `is_check` false and `account` empty, so neither the address block nor an account's limit
// or delay applies; the job still waits behind earlier ones from its address.
void CheckQueue::run(const std::string& address, bool logged_on, std::function<bool()> job,
                     Done done, Wanted wanted) {
  Item item;
  item.address = address;
  item.logged_on = logged_on;
  item.job = std::move(job);
  item.done = std::move(done);
  item.wanted = std::move(wanted);
  submit(std::move(item));
}

bool CheckQueue::blocked(const std::string& address) const {
  return addresses_.blocked(address, runner_.now());
}

// Judged when pick looks at the job, not when it was queued, so an address that starts failing
// meanwhile moves its waiting logons back.
int CheckQueue::tier(const Item& item, Clock::time_point now) const {
  if (item.logged_on) return 0;
  return 1 + (addresses_.failing(item.address, now) ? 1 : 0) +
         (!item.account.empty() && accounts_.failing(item.account, now) ? 1 : 0);
}

void CheckQueue::submit(Item item) {
  const Clock::time_point now = runner_.now();
  if (item.is_check && addresses_.blocked(item.address, now)) {
    // `done` runs here, before check returns, and nothing has been counted yet.
    answer(item, Answer::kBlocked);
    return;
  }
  // An address that failed lately may fill only half of the queue, so that the rest stays open
  // to callers who did not (the owner of an account being guessed at among them).
  const bool half = !item.logged_on && addresses_.failing(item.address, now);
  // With the default backlog of 128, an address that failed lately is refused once 64 jobs wait,
  // while others are taken up to 128. The limit per address is not halved.
  const std::size_t backlog = half ? limits_.backlog / 2 : limits_.backlog;
  const std::size_t per_account = half ? limits_.per_account / 2 : limits_.per_account;
  const std::string key = throttle_key(item.address);
  // What nobody waits for any more takes no room.
  drop_unwanted(key);
  // The sweep of all addresses is put off until the queue is half full. The iterator moves on
  // before the call, which may erase the entry it stood on.
  if (waiting_count_ >= limits_.backlog / 2) {
    for (auto it = waiting_.begin(); it != waiting_.end();) drop_unwanted((it++)->first);
  }
  const auto from_address = waiting_.find(key);
  const std::size_t address_waiting =
      from_address == waiting_.end() ? 0 : from_address->second.size();
  std::size_t* account_waiting = nullptr;
  // Looking up an account with nothing waiting creates a zero count; a refusal below removes it
  // again.
  if (!item.account.empty()) account_waiting = &waiting_by_account_[account_key(item.account)];
  // A logged-on caller's job (the sysop's) is never refused: only logons are guessed with.
  if (!item.logged_on && (waiting_count_ >= backlog || address_waiting >= limits_.per_address ||
                          (account_waiting != nullptr && *account_waiting >= per_account))) {
    if (account_waiting != nullptr && *account_waiting == 0) {
      waiting_by_account_.erase(account_key(item.account));
    }
    if (item.is_check) addresses_.note(item.address, now);
    answer(item, Answer::kBusy);
    return;
  }
  if (account_waiting != nullptr) ++*account_waiting;
  ++waiting_count_;
  emit(Event::Kind::kQueued, item);
  waiting_[key].push_back(std::move(item));
  pump();
}

// Chooses but starts nothing. Refused jobs are collected in `answered`, since a `done` called here
// could submit another job and change the map being walked.
std::optional<std::string> CheckQueue::pick(Clock::time_point now, std::vector<Answered>& answered,
                                            std::optional<Clock::time_point>& wake) {
  std::optional<std::string> best;
  // One above the worst tier, 3, so any job able to start wins; the strict comparison below keeps
  // the first in turn among equals.
  int best_tier = 4;
  std::vector<std::string> emptied;
  // In turn: from the address after the one served last, round to it.
  auto it = waiting_.upper_bound(last_taken_);
  // With addresses a, b and c, and b served last, the order is c, a, b. Tier 0 cannot be bettered,
  // so it ends the search.
  for (std::size_t i = 0, n = waiting_.size(); i < n && best_tier > 0; ++i, ++it) {
    if (it == waiting_.end()) it = waiting_.begin();
    const auto& [key, items] = *it;
    if (running_addresses_.contains(key)) continue;
    // Jobs whose caller has gone are dropped; checks from a blocked address are all answered
    // alike, without a worker.
    while (!items.empty()) {
      const Item& first = items.front();
      if (first.wanted && !first.wanted()) {
        emit(Event::Kind::kDropped, first);
        uncount(it->second.front());
        it->second.pop_front();
      } else if (first.is_check && addresses_.blocked(first.address, now)) {
        uncount(it->second.front());
        answered.push_back({std::move(it->second.front()), Answer::kBlocked});
        it->second.pop_front();
      } else {
        break;
      }
    }
    if (items.empty()) {
      emptied.push_back(key);
      continue;
    }
    const Item& head = items.front();
    if (!head.account.empty()) {
      if (running_accounts_.contains(account_key(head.account))) continue;
      const Clock::time_point ready = accounts_.ready_at(head.account, now);
      if (head.is_check && ready > now) {
        // The earliest time is kept: accounts ready in 5 and 3 seconds give a wake in 3. The
        // delayed check also holds back the jobs behind it from its address.
        if (!wake || ready < *wake) wake = ready;
        continue;
      }
    }
    const int t = tier(head, now);
    if (t < best_tier) {
      best = key;
      best_tier = t;
    }
  }
  // Erased after the walk, because the iterator and the count `n` rely on the map staying as it
  // was.
  for (const std::string& key : emptied) waiting_.erase(key);
  return best;
}

void CheckQueue::pump() {
  if (pumping_) {
    pump_again_ = true;  // a job's answer queued another: the outer pump takes it
    return;
  }
  pumping_ = true;
  std::optional<Clock::time_point> wake;
  do {
    pump_again_ = false;
    wake.reset();
    std::vector<Answered> answered;
    while (running_ < limits_.workers) {
      const Clock::time_point now = runner_.now();
      const std::optional<std::string> key = pick(now, answered, wake);
      if (!key) break;
      auto it = waiting_.find(*key);
      uncount(it->second.front());
      Item item = std::move(it->second.front());
      it->second.pop_front();
      if (it->second.empty()) waiting_.erase(it);
      last_taken_ = *key;
      start(std::move(item), now, answered);
    }
    // Answered once no iterator into the queue is held; a `done` that submits a job sets
    // `pump_again_`, which brings another round.
    for (Answered& a : answered) answer(a.item, a.answer);
  } while (pump_again_);
  pumping_ = false;
  // A check waiting out its account's delay may have no finishing job to pump for it.
  if (wake) runner_.wake_at(*wake);
}

// Searches the whole line, where pick stops at the first job still wanted. The `done` of a dropped
// job is not called.
void CheckQueue::drop_unwanted(const std::string& key) {
  auto it = waiting_.find(key);
  if (it == waiting_.end()) return;
  std::deque<Item>& items = it->second;
  for (auto item = items.begin(); item != items.end();) {
    if (item->wanted && !item->wanted()) {
      emit(Event::Kind::kDropped, *item);
      uncount(*item);
      item = items.erase(item);
    } else {
      ++item;
    }
  }
  if (items.empty()) waiting_.erase(it);
}

// Must come before the item is moved from or removed, as its account name finds the count.
void CheckQueue::uncount(const Item& item) {
  --waiting_count_;
  if (!item.account.empty() && --waiting_by_account_[account_key(item.account)] == 0) {
    waiting_by_account_.erase(account_key(item.account));
  }
}

void CheckQueue::start(Item item, Clock::time_point now, std::vector<Answered>& answered) {
  if (item.is_check) {
    switch (addresses_.begin_attempt(item.address, now)) {
      case LogonThrottle::Attempt::kBlocked:
        answered.push_back({std::move(item), Answer::kBlocked});
        return;
      case LogonThrottle::Attempt::kWait:  // not while one runs per address; refused alike
        answered.push_back({std::move(item), Answer::kBusy});
        return;
      case LogonThrottle::Attempt::kGo:
        break;
    }
  }
  running_addresses_.insert(throttle_key(item.address));
  if (!item.account.empty()) running_accounts_.insert(account_key(item.account));
  ++running_;
  emit(Event::Kind::kStarted, item);
  std::function<bool()> job;
  if (item.is_check) {
    try {
      job = item.prepare();
    } catch (...) {
      job = nullptr;  // checked as a wrong password below
    }
    item.prepare = nullptr;
  } else {
    job = std::move(item.job);
  }
  // A check without a job still passes through a worker and finish, so it counts as a failure like
  // any wrong password.
  if (!job) job = [] { return false; };
  auto running = std::make_shared<Item>(std::move(item));
  // The callback holds `this`, so the queue must outlive its running jobs.
  runner_.run(std::move(job), [this, running](bool right) { finish(*running, right); });
}

void CheckQueue::finish(Item& item, bool right) {
  const Clock::time_point now = runner_.now();
  running_addresses_.erase(throttle_key(item.address));
  if (!item.account.empty()) running_accounts_.erase(account_key(item.account));
  --running_;
  if (item.is_check) {
    addresses_.end_attempt(item.address, right, now);
    // The mark is removed whether the password was right or wrong, so it cannot carry over to a
    // later check.
    const bool code_follows = code_follows_.erase(account_key(item.account)) > 0;
    if (right) {
      if (!code_follows) accounts_.succeeded(item.account);
    } else {
      accounts_.failed(item.account, now);
    }
  }
  answer(item, right ? Answer::kRight : Answer::kWrong);
  pump();
}

void CheckQueue::answer(Item& item, Answer a) {
  emit(Event::Kind::kAnswered, item, a);
  // Moved out before the call, so that it runs at most once.
  const Done done = std::move(item.done);
  item.done = nullptr;
  if (done) done(a);
}

void CheckQueue::emit(Event::Kind kind, const Item& item, Answer a) {
  if (watcher_) watcher_(Event{kind, item.address, item.account, a});
}

}  // namespace bbs
