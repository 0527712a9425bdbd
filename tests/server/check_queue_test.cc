// The queue in front of the password workers, on a clock of its own and workers that finish
// when the test says: who is checked, in what order, and who is answered busy.
#include "server/check_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace bbs {
namespace {

using namespace std::chrono_literals;
using Answer = CheckQueue::Answer;
using Clock = CheckQueue::Clock;
using Kind = CheckQueue::Event::Kind;

// Workers that finish a job when told, each `check_time` after it started when run by time.
class FakeRunner final : public CheckQueue::Runner {
 public:
  struct Job {
    std::function<bool()> job;
    std::function<void(bool)> then;
    Clock::time_point ends;
  };

  Clock::time_point now() const override { return now_; }
  void run(std::function<bool()> job, std::function<void(bool)> then) override {
    jobs_.push_back({std::move(job), std::move(then), now_ + check_time});
  }
  void wake_at(Clock::time_point when) override { wake_ = when; }

  std::size_t running() const { return jobs_.size(); }
  // The oldest job ends; its result goes back to the queue.
  void finish_oldest() {
    if (jobs_.empty()) {
      ADD_FAILURE() << "no job is running";
      return;
    }
    Job j = std::move(jobs_.front());
    jobs_.pop_front();
    j.then(j.job());
  }
  // Moves the clock to `t`, waking the queue if its time came.
  void set_time(Clock::time_point t, CheckQueue& q) {
    now_ = t;
    if (wake_ && *wake_ <= now_) {
      wake_.reset();
      q.pump();
    }
  }
  // The next moment something happens: a job ends or the queue wakes.
  std::optional<Clock::time_point> next_event() const {
    std::optional<Clock::time_point> next = wake_;
    for (const Job& j : jobs_) {
      if (!next || j.ends < *next) next = j.ends;
    }
    return next;
  }
  // Ends every job due by now, in the order they end.
  void finish_due() {
    for (;;) {
      auto due = std::min_element(jobs_.begin(), jobs_.end(),
                                  [](const Job& a, const Job& b) { return a.ends < b.ends; });
      if (due == jobs_.end() || due->ends > now_) return;
      Job j = std::move(*due);
      jobs_.erase(due);
      j.then(j.job());
    }
  }

  std::chrono::milliseconds check_time{100};

 private:
  Clock::time_point now_{};
  std::optional<Clock::time_point> wake_;
  std::list<Job> jobs_;
};

CheckQueue::Prepare password(std::string typed) {
  return [typed] { return std::function<bool()>([typed] { return typed == "right"; }); };
}

class CheckQueueTest : public ::testing::Test {
 protected:
  void make(CheckQueue::Limits limits, ThrottlePolicy addresses = {},
            AccountDelayPolicy accounts = {}) {
    queue_.emplace(runner_, limits, addresses, accounts);
    queue_->watch([this](const CheckQueue::Event& e) { events_.push_back(e); });
  }
  // A check whose answer lands in answers_[label].
  void check(const std::string& label, const std::string& address, const std::string& account,
             const std::string& typed = "wrong") {
    queue_->check(address, account, password(typed),
                  [this, label](Answer a) { answers_[label] = a; });
  }
  // The addresses of the checks started so far, in order.
  std::vector<std::string> started() const {
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.kind == Kind::kStarted) out.push_back(e.address + ":" + e.account);
    }
    return out;
  }

  FakeRunner runner_;
  std::optional<CheckQueue> queue_;
  std::vector<CheckQueue::Event> events_;
  std::map<std::string, Answer> answers_;
};

TEST_F(CheckQueueTest, OneCheckInFlightPerAddressAndPerAccount) {
  make({.workers = 4});
  check("a-x", "10.0.0.1", "X");
  check("a-y", "10.0.0.1", "Y");  // waits for its address
  check("b-x", "10.0.0.2", "x");  // waits for the account, letter case ignored
  check("c-z", "10.0.0.3", "Z");
  EXPECT_EQ(started(), (std::vector<std::string>{"10.0.0.1:X", "10.0.0.3:Z"}));
  EXPECT_EQ(queue_->waiting(), 2u);
  runner_.finish_oldest();
  EXPECT_EQ(answers_.at("a-x"), Answer::kWrong);
  EXPECT_EQ(runner_.running(), 3u);  // both free now
  EXPECT_EQ(queue_->waiting(), 0u);
}

// One address with many attempts does not hold up the others: addresses take turns.
TEST_F(CheckQueueTest, AddressesTakeTurns) {
  make({.workers = 1});
  for (int i = 0; i < 4; ++i)
    check(fmt::format("a{}", i), "10.0.0.1", fmt::format("a{}", i), "right");
  for (int i = 0; i < 3; ++i)
    check(fmt::format("b{}", i), "10.0.0.2", fmt::format("b{}", i), "right");
  for (int i = 0; i < 2; ++i)
    check(fmt::format("c{}", i), "10.0.0.3", fmt::format("c{}", i), "right");
  while (runner_.running() > 0) runner_.finish_oldest();
  std::vector<std::string> order;
  for (const std::string& s : started()) order.push_back(s.substr(s.size() - 2));
  EXPECT_EQ(order,
            (std::vector<std::string>{"a0", "b0", "c0", "a1", "b1", "c1", "a2", "b2", "a3"}));
}

TEST_F(CheckQueueTest, BeyondItsBoundsAnAttemptIsAnsweredBusyAtOnce) {
  make({.workers = 1, .backlog = 6, .per_address = 2, .per_account = 3});
  check("running", "10.0.0.1", "one");
  check("a2", "10.0.0.1", "two");
  check("a3", "10.0.0.1", "three");
  check("a4", "10.0.0.1", "four");  // the address's share is full
  for (const char* a : {"10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"}) check(a, a, "X");
  check("f", "10.0.0.6", "f");
  check("g", "10.0.0.7", "g");  // the backlog is full
  EXPECT_EQ(queue_->waiting(), 6u);
  const std::map<std::string, Answer> busy = {
      {"a4", Answer::kBusy}, {"10.0.0.5", Answer::kBusy}, {"g", Answer::kBusy}};
  EXPECT_EQ(answers_, busy);  // at once, none of them started
  EXPECT_EQ(started().size(), 1u);
}

// Attempts from an address that failed lately may fill only half of the queue: the other half
// stays open to everyone else, the owner of the account being guessed at among them.
TEST_F(CheckQueueTest, AnAddressThatFailedFillsOnlyHalfTheQueue) {
  make({.workers = 1, .backlog = 4, .per_address = 4, .per_account = 4});
  check("first", "10.0.0.1", "Sysop");
  runner_.finish_oldest();  // the address and the account failed once
  check("running", "10.0.0.9", "other");
  check("g1", "10.0.0.1", "Sysop");
  check("g2", "10.0.0.1", "someone");
  check("g3", "10.0.0.1", "anyone");  // half of the queue
  check("owner", "10.0.0.4", "Sysop", "right");
  check("mary", "10.0.0.5", "Mary", "right");
  EXPECT_EQ(answers_.at("g3"), Answer::kBusy);
  EXPECT_EQ(answers_.size(), 2u);  // the first one's, and g3's
  EXPECT_EQ(queue_->waiting(), 4u);
}

// A failed account waits out its delay; meanwhile other accounts are checked at once, and when
// the time comes the queue wakes by itself.
TEST_F(CheckQueueTest, ADelayedAccountHoldsUpNoOther) {
  make({.workers = 1}, {}, {.free = 0, .first = 1000ms, .most = 4000ms});
  check("g1", "10.0.0.1", "Sysop");
  runner_.finish_oldest();
  check("g2", "10.0.0.2", "Sysop");
  check("mary", "10.0.0.3", "Mary", "right");
  ASSERT_EQ(started().back(), "10.0.0.3:Mary");
  runner_.finish_oldest();
  EXPECT_EQ(answers_.at("mary"), Answer::kRight);
  runner_.set_time(Clock::time_point{} + 999ms, *queue_);
  EXPECT_EQ(runner_.running(), 0u);
  EXPECT_EQ(runner_.next_event(), Clock::time_point{} + 1000ms);
  runner_.set_time(Clock::time_point{} + 1000ms, *queue_);
  EXPECT_EQ(started().back(), "10.0.0.2:Sysop");
}

// The owner, from an address that did not fail, is checked before the guessers waiting for the
// same account, and the right password ends the delay.
TEST_F(CheckQueueTest, TheOwnerGoesBeforeTheGuessersOfTheAccount) {
  make({.workers = 1}, {}, {.free = 0, .first = 1000ms, .most = 4000ms});
  for (const char* a : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    check(a, a, "Sysop");
    if (runner_.running() == 0) runner_.set_time(*runner_.next_event(), *queue_);
    runner_.finish_oldest();
  }
  ASSERT_EQ(runner_.running(), 0u);
  for (const char* a : {"10.0.0.1", "10.0.0.2", "10.0.0.3"})
    check(std::string(a) + "+", a, "Sysop");
  check("owner", "10.0.0.4", "SYSOP", "right");
  runner_.set_time(*runner_.next_event(), *queue_);
  EXPECT_EQ(started().back(), "10.0.0.4:SYSOP");
  runner_.finish_oldest();
  EXPECT_EQ(answers_.at("owner"), Answer::kRight);
  EXPECT_EQ(runner_.running(), 1u);  // the next one at once: the delay is over
}

// A guesser who has the password of an account that logs on with a code as well still gets
// slower with each wrong code: the right password, with a code to follow, leaves the account's
// delay as it is.
TEST_F(CheckQueueTest, ARightPasswordWithACodeToFollowLeavesTheAccountsDelay) {
  make({.workers = 1}, {}, {.free = 0, .first = 1000ms, .most = 8000ms});
  std::vector<Clock::duration> waits;
  for (int round = 0; round < 3; ++round) {
    const std::string address = fmt::format("10.0.0.{}", round + 1);
    const Clock::time_point asked = runner_.now();
    queue_->check(
        address, "Sysop",
        [this] {
          queue_->code_follows("Sysop");
          return std::function<bool()>([] { return true; });
        },
        [this, round](Answer a) { answers_[fmt::format("password {}", round)] = a; });
    if (runner_.running() == 0) runner_.set_time(*runner_.next_event(), *queue_);
    waits.push_back(runner_.now() - asked);
    runner_.finish_oldest();
    EXPECT_EQ(answers_.at(fmt::format("password {}", round)), Answer::kRight);
    check(fmt::format("code {}", round), address, "Sysop");  // a wrong code
    if (runner_.running() == 0) runner_.set_time(*runner_.next_event(), *queue_);
    runner_.finish_oldest();
  }
  EXPECT_EQ(waits, (std::vector<Clock::duration>{0ms, 1000ms, 2000ms}));
  // The right code ends it.
  check("code", "10.0.0.9", "Sysop", "right");
  if (runner_.running() == 0) runner_.set_time(*runner_.next_event(), *queue_);
  runner_.finish_oldest();
  check("next", "10.0.0.9", "Sysop");
  EXPECT_EQ(runner_.running(), 1u) << "delayed after the right code";
}

TEST_F(CheckQueueTest, ABlockedAddressIsAnsweredWithoutAWorker) {
  make({.workers = 1}, {.max_failures = 2, .window = 60s, .block = 600s});
  check("a1", "10.0.0.1", "u1");
  check("a2", "10.0.0.1", "u2");
  check("a3", "10.0.0.1", "u3", "right");
  check("a4", "10.0.0.1", "u4");
  runner_.finish_oldest();
  runner_.finish_oldest();  // the second failure blocks the address
  EXPECT_EQ(started().size(), 2u);
  EXPECT_EQ(answers_.at("a3"), Answer::kBlocked);  // the right password alike
  EXPECT_EQ(answers_.at("a4"), Answer::kBlocked);
  check("a5", "10.0.0.1", "u5");
  EXPECT_EQ(answers_.at("a5"), Answer::kBlocked);
  EXPECT_TRUE(queue_->blocked("10.0.0.1"));
  EXPECT_FALSE(queue_->blocked("10.0.0.2"));
}

// A caller who hung up while waiting is not checked, and leaves no place taken behind.
TEST_F(CheckQueueTest, AJobNobodyWaitsForIsDroppedUnrun) {
  make({.workers = 1, .per_address = 2});
  check("running", "10.0.0.1", "u0");
  bool there = true;
  queue_->check(
      "10.0.0.1", "u1", password("wrong"), [this](Answer a) { answers_["gone"] = a; },
      [&there] { return there; });
  check("kept", "10.0.0.1", "u2");
  there = false;                    // the first of the two waiting hung up
  check("next", "10.0.0.1", "u3");  // has its place: the address's share is free again
  EXPECT_FALSE(answers_.contains("next"));
  runner_.finish_oldest();
  EXPECT_EQ(started(), (std::vector<std::string>{"10.0.0.1:u0", "10.0.0.1:u2"}));
  EXPECT_FALSE(answers_.contains("gone"));
  EXPECT_EQ(std::count_if(events_.begin(), events_.end(),
                          [](const CheckQueue::Event& e) { return e.kind == Kind::kDropped; }),
            1);
}

// A logged-on caller's job (hashing a password the sysop sets) is taken before any logon.
TEST_F(CheckQueueTest, ALoggedOnCallersJobGoesFirst) {
  make({.workers = 1});
  check("running", "10.0.0.1", "u1");
  check("b", "10.0.0.2", "u2");
  check("c", "10.0.0.3", "u3");
  queue_->run(
      "10.0.0.9", true, [] { return true; }, [this](Answer a) { answers_["job"] = a; });
  runner_.finish_oldest();
  runner_.finish_oldest();
  EXPECT_EQ(answers_.at("job"), Answer::kRight);
  EXPECT_EQ(started()[1], "10.0.0.9:");
}

// ---- Guessing from 1, 10 and 500 addresses against one account and against many ----

// The most checks one account can have in `window` under the delay, however many guess.
std::size_t most_checks(const AccountDelayPolicy& p, std::chrono::milliseconds window) {
  AccountDelay d(p);
  Clock::time_point t{};
  std::size_t n = 0;
  while (t - Clock::time_point{} < window) {
    ++n;
    d.failed("a", t);
    t = d.ready_at("a", t);
  }
  return n;
}

struct FloodRow {
  int addresses;
  int accounts;  // guessed in turn by each address
};

std::string row_name(const ::testing::TestParamInfo<FloodRow>& row) {
  return fmt::format("From{}Against{}", row.param.addresses,
                     row.param.accounts == 1 ? "One" : "Many");
}

class CheckQueueFloodTest : public ::testing::TestWithParam<FloodRow> {};

// Closed-loop guessers on the board's own limits and policies, a check taking 100 ms: each
// guesses again 2 s after a wrong answer (the failure pause), 1 s after "busy", and stops when
// blocked. A member logs on in the middle of it; the owner after it.
TEST_P(CheckQueueFloodTest, EachAccountGetsFewChecksAndNobodyElseWaits) {
  const FloodRow row = GetParam();
  const ThrottlePolicy addresses;
  const AccountDelayPolicy accounts;
  constexpr std::size_t kWorkers = 2;
  FakeRunner runner;
  CheckQueue q(runner, {.workers = kWorkers, .backlog = 128}, addresses, accounts);
  const Clock::time_point t0{};
  const auto window = 10min;

  std::map<std::string, std::size_t> checks;  // per account, in the window
  std::vector<CheckQueue::Event> events;
  q.watch([&](const CheckQueue::Event& e) {
    if (e.kind == Kind::kStarted && runner.now() - t0 < window) ++checks[account_key(e.account)];
    events.push_back(e);
  });

  std::multimap<Clock::time_point, std::function<void()>> agenda;
  std::function<void(int, int)> guess = [&](int i, int k) {
    if (runner.now() - t0 >= window) return;  // the guessing stops
    const std::string address = fmt::format("127.{}.{}.{}", 1 + i / 65536, i / 256 % 256, i % 256);
    const std::string account =
        row.accounts == 1 ? "Sysop" : fmt::format("user{}", (i + k) % row.accounts);
    q.check(address, account, password(fmt::format("guess {}", k)), [&, i, k](Answer a) {
      const auto again = a == Answer::kWrong ? 2s : a == Answer::kBusy ? 1s : addresses.block;
      agenda.emplace(runner.now() + again, [&guess, i, k] { guess(i, k + 1); });
    });
  };
  std::optional<Answer> member;
  std::size_t member_queued = 0;
  agenda.emplace(t0 + 60s, [&] {
    member_queued = events.size();
    q.check("10.200.0.1", "Mary", password("right"), [&](Answer a) { member = a; });
  });
  std::optional<Answer> owner;
  std::optional<Clock::time_point> owner_in;
  const std::string owned = row.accounts == 1 ? "Sysop" : "user0";
  agenda.emplace(t0 + window, [&] {
    q.check("10.200.0.2", owned, password("right"), [&](Answer a) {
      owner = a;
      owner_in = runner.now();
    });
  });
  for (int i = 0; i < row.addresses; ++i) agenda.emplace(t0, [&guess, i] { guess(i, 0); });

  // Runs the world until nothing is left to happen.
  for (;;) {
    std::optional<Clock::time_point> next = runner.next_event();
    if (!agenda.empty() && (!next || agenda.begin()->first < *next)) next = agenda.begin()->first;
    if (!next) break;
    runner.set_time(std::max(*next, runner.now()), q);
    runner.finish_due();
    while (!agenda.empty() && agenda.begin()->first <= runner.now()) {
      auto fn = std::move(agenda.begin()->second);
      agenda.erase(agenda.begin());
      fn();
    }
  }

  // However many addresses: no account more checks than its delay allows, no address more
  // than its five, and the guessing was slowed, never stopped.
  const std::size_t per_account = most_checks(accounts, window);
  const auto from_addresses = addresses.max_failures * static_cast<std::size_t>(row.addresses);
  std::size_t total = 0;
  for (const auto& [account, n] : checks) {
    if (account == "mary") continue;
    EXPECT_LE(n, std::min(per_account, from_addresses)) << account;
    total += n;
  }
  EXPECT_LE(total, from_addresses);
  if (from_addresses > per_account * static_cast<std::size_t>(row.accounts)) {
    EXPECT_GE(checks[account_key(owned)], per_account / 2) << "the account was locked";
  }
  // The member's logon was the next check started after it came, and it went in.
  ASSERT_EQ(member, Answer::kRight);
  const auto first_start =
      std::find_if(events.begin() + static_cast<std::ptrdiff_t>(member_queued), events.end(),
                   [](const CheckQueue::Event& e) { return e.kind == Kind::kStarted; });
  ASSERT_NE(first_start, events.end());
  EXPECT_EQ(first_start->account, "Mary") << first_start->address << " went first";
  // The owner gets in once the guessing stops, within the longest delay.
  ASSERT_EQ(owner, Answer::kRight);
  EXPECT_LE(*owner_in - (t0 + window), accounts.most + 1s);
}

INSTANTIATE_TEST_SUITE_P(Addresses, CheckQueueFloodTest,
                         ::testing::Values(FloodRow{1, 1}, FloodRow{10, 1}, FloodRow{500, 1},
                                           FloodRow{1, 50}, FloodRow{10, 50}, FloodRow{500, 50}),
                         row_name);

}  // namespace
}  // namespace bbs
