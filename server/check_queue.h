// check_queue.h: the queue in front of the workers that check passwords. It is fair (one check
// in flight per address and per account, addresses taken in turn, and attempts from addresses
// or against accounts that failed lately after the rest), bounded (beyond its limits a new
// attempt is answered "busy" at once rather than queued), and it holds the throttles: the
// per-address block and the per-account delay.
// Everything but the workers' jobs runs on the board's loop.
#ifndef BBSHOST_SERVER_CHECK_QUEUE_H_
#define BBSHOST_SERVER_CHECK_QUEUE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "server/throttle.h"

namespace bbs {

class CheckQueue {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Answer { kRight, kWrong, kBlocked, kBusy };

  struct Limits {
    std::size_t workers = 2;       // jobs run at once
    std::size_t backlog = 128;     // jobs waiting, beyond which a new one is answered busy...
    std::size_t per_address = 4;   // ...as beyond this many waiting from one address
    std::size_t per_account = 16;  // or for one account
  };

  // The workers and the loop's timer, as the queue sees them.
  class Runner {
   public:
    virtual ~Runner() = default;
    virtual Clock::time_point now() const = 0;
    // Runs `job` on a worker; `then` gets its result on the loop, never before run returns.
    virtual void run(std::function<bool()> job, std::function<void(bool)> then) = 0;
    // Calls pump() on the loop at `when`; a later call replaces the time.
    virtual void wake_at(Clock::time_point when) = 0;
  };

  // What happened to a job, in order, for whoever watches the queue.
  struct Event {
    enum class Kind { kQueued, kStarted, kAnswered, kDropped };
    Kind kind = Kind::kQueued;
    std::string address;
    std::string account;            // as typed; empty for a job of no account
    Answer answer = Answer::kBusy;  // of kAnswered
  };

  // Called on the loop when a check's turn comes; returns the job for a worker, which says
  // whether the password is right.
  using Prepare = std::function<std::function<bool()>()>;
  using Done = std::function<void(Answer)>;
  // Whether whoever asked still waits for the answer; a job nobody waits for is dropped unrun.
  using Wanted = std::function<bool()>;

  CheckQueue(Runner& runner, Limits limits, ThrottlePolicy addresses = {},
             AccountDelayPolicy accounts = {});

  // A password check of `account` (the user-ID as typed) from `address`. Answered at once when
  // the address is blocked or the queue is full; else counted against the address when it
  // starts, and delayed while the account failed lately. `done` runs on the loop.
  void check(const std::string& address, const std::string& account, Prepare prepare, Done done,
             Wanted wanted = {});
  // Another job for a worker (hashing a new password) in `address`'s turn, counted by no
  // throttle: kRight when the job returned true, kWrong when false, or kBusy. `logged_on`: for
  // a caller already logged on (or the sysop), taken before any logon and never refused.
  void run(const std::string& address, bool logged_on, std::function<bool()> job, Done done,
           Wanted wanted = {});
  // Starts whatever may start now.
  void pump();

  // The password of `account` is right but a code must follow: that right answer leaves the
  // account's delay as it is, so that a guesser who has the password still gets slower with
  // each wrong code; the code's right answer ends it. Called from a check's Prepare.
  void code_follows(const std::string& account) { code_follows_.insert(account_key(account)); }

  bool blocked(const std::string& address) const;
  const Limits& limits() const { return limits_; }
  std::size_t waiting() const { return waiting_count_; }
  std::size_t running() const { return running_; }
  void watch(std::function<void(const Event&)> watcher) { watcher_ = std::move(watcher); }

 private:
  struct Item {
    std::string address;
    std::string account;  // as typed; empty for a job of no account
    bool is_check = false;
    bool logged_on = false;
    Prepare prepare;            // a check's
    std::function<bool()> job;  // another job's
    Done done;
    Wanted wanted;
  };
  struct Answered {
    Item item;
    Answer answer;
  };

  void submit(Item item);
  // Who goes first: 0 for a logged-on caller's job, then 1 for a logon from an address and
  // for an account that did not fail lately, 2 for either, 3 for both.
  int tier(const Item& item, Clock::time_point now) const;
  // The address whose first job starts next, skipping (and answering) what cannot start.
  std::optional<std::string> pick(Clock::time_point now, std::vector<Answered>& answered,
                                  std::optional<Clock::time_point>& wake);
  void start(Item item, Clock::time_point now, std::vector<Answered>& answered);
  // Drops the jobs from the address (a throttle_key) that nobody waits for any more.
  void drop_unwanted(const std::string& key);
  // Takes a waiting job out of the queue's counts.
  void uncount(const Item& item);
  void finish(Item& item, bool right);
  void answer(Item& item, Answer a);
  void emit(Event::Kind kind, const Item& item, Answer a = Answer::kBusy);

  Runner& runner_;
  Limits limits_;
  LogonThrottle addresses_;
  AccountDelay accounts_;
  // Jobs waiting, by throttle_key of their address, each address's in the order they came.
  std::map<std::string, std::deque<Item>> waiting_;
  std::size_t waiting_count_ = 0;
  std::map<std::string, std::size_t> waiting_by_account_;  // by account_key
  std::set<std::string> running_addresses_;
  std::set<std::string> running_accounts_;
  std::set<std::string> code_follows_;  // by account_key
  std::size_t running_ = 0;
  std::string last_taken_;  // the address served last: the next turn is after it
  bool pumping_ = false;
  bool pump_again_ = false;
  std::function<void(const Event&)> watcher_;
};

}  // namespace bbs

#endif  // BBSHOST_SERVER_CHECK_QUEUE_H_
