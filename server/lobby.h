// lobby.h: the board's own dialogue before and around the modules: logon, sign-up, the host
// menu, the sysop's notices at safe points, and the password checks behind them. It sees a
// caller as a line (a Connection: typed lines in, text out) and, once logged on, a channel of
// the host; which connections there are, and which holds which channel, is the board's.
//
// The dialogue runs on the network's loop. What it asks of the host (a logon, a module's answer
// to a line, an account looked up) is a job for the host thread (host_thread.h): while it runs,
// what the caller types waits unechoed, and the answer is taken on the loop in order. Passwords
// are hashed and checked on workers of their own, sized to the machine, behind a fair and
// bounded queue that holds the logon throttles (check_queue.h), whose results come back to the
// loop; a check reads the stored hash on the host thread in its turn.
#ifndef BBSHOST_SERVER_LOBBY_H_
#define BBSHOST_SERVER_LOBBY_H_

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/runtime.h"
#include "server/asio_include.h"
#include "server/check_queue.h"
#include "server/check_workers.h"
#include "server/config.h"
#include "server/connection.h"
#include "server/host_thread.h"
#include "server/throttle.h"

namespace bbs {

struct LobbyTimings {
  std::chrono::milliseconds failed_logon_pause{2000};  // before a failed logon is answered
  int failures_per_connection = 3;                     // then the connection is closed
  AccountDelayPolicy account_delay{};  // before the next check of an account that failed
  std::size_t check_workers = 0;       // checks run at once; 0: as many as the machine holds
};

// On the host thread: logs `userid` off `channel` unless the channel is no longer that user's
// (a later logon may hold it by the time a logoff's turn comes). Never throws: a failure goes to
// the console.
void log_off_user(Host& host, int channel, const std::string& userid);

class Lobby {
 public:
  // What the lobby needs of the board that holds the connections and their channels.
  class Lines {
   public:
    virtual ~Lines() = default;
    // Hands `channel` to `c`; false when another connection holds it still.
    virtual bool claim_channel(Connection& c, int channel) = 0;
    virtual void release_channel(Connection& c, int channel) = 0;
    // `c` is logged on: it no longer counts among the callers logging on.
    virtual void logged_on(Connection& c) = 0;
    // Whether the step of the user on `channel` was lost, and the user is about to be logged off.
    virtual bool step_lost(int channel) const = 0;
    // After a call made for no user failed, or once the board stops, nothing more goes to the
    // host for a caller.
    virtual bool storage_failed() const = 0;
    virtual bool stopping() const = 0;
    // Logs the caller off the host, in the host's turn; never throws.
    virtual void log_off(Connection& c) = 0;
    // After a step: the cap of all output waiting is looked at again.
    virtual void after_step() = 0;
    // The modules' names, in menu order.
    virtual const std::vector<std::string>& modules() const = 0;
  };

  Lobby(asio::io_context& io, Lines& lines, HostThread& host, LobbyTimings timings = {});
  ~Lobby();
  Lobby(const Lobby&) = delete;
  Lobby& operator=(const Lobby&) = delete;

  // The configuration to serve with; it outlives the lobby. Before the threads start.
  void attach(const ServerConfig& config);

  // A line the caller typed.
  void on_line(Connection& c, std::string line);
  // The banner and the user-ID prompt.
  void greet(Connection& c);
  // Says goodbye, logs the caller off and closes the connection once its output is taken.
  void leave(Connection& c, std::string_view goodbye);
  // Shows the sysop's waiting lines to `c` when its screen is at a safe point.
  void deliver_notices(Connection& c);
  // Whether logons from `address` are refused for a while.
  bool blocked(const std::string& address) const;

  // What an attempt the check queue had no room for is told, at once and unchecked, over every
  // transport.
  static constexpr const char* kBusyText =
      "The board is busy checking other logons. Please try again in a moment.";
  enum class LogonCheck { kRight, kWrong, kBlocked, kBusy };
  // Checks a password for a user-ID (any case) from `address` on the workers, in the check
  // queue's turn and under its throttles: one check in flight per address and per account, the
  // account's checks delayed after failures, the same reply for every attempt once the address
  // is blocked, kBusy at once when the queue is full, and an unknown user-ID checked against a
  // dummy hash so that it takes as long. `done` runs on the loop, with the user-ID as stored
  // when right. `wanted`, when given, says whether the caller still waits: one gone is not
  // checked.
  void check_logon(const std::string& address, const std::string& userid,
                   const std::string& password,
                   std::function<void(LogonCheck, const std::string&)> done,
                   CheckQueue::Wanted wanted = {});
  // Checks a one-time or recovery code of `userid` (as stored) from `address` in the check
  // queue's turn and under the same throttles as a password: a wrong, replayed or unchecked code
  // counts as a failed logon. `done` runs on the loop with the queue's answer and, when it was
  // checked, the host's (kWrong when it was not).
  void check_code(const std::string& address, const std::string& userid, const std::string& code,
                  std::function<void(LogonCheck, Host::CodeCheck)> done,
                  CheckQueue::Wanted wanted = {});
  // Gives `done`, on the loop, the user-ID as stored when `key` is one the account of `userid`
  // (any case) may log on with, else empty (also while the address is blocked).
  void userid_for_key(const std::string& address, const std::string& userid,
                      const Host::PublicKey& key, std::function<void(const std::string&)> done);
  // Answers a failed logon after the pause; `then` runs on the loop.
  void after_failure_pause(std::function<void()> then);
  // Signs up a transport's authenticated caller who asked for it (SSH user name new).
  void start_signup(Connection& c);
  // Lets on a transport's caller whose password or key (`by_key`) was checked already; an
  // account with two-factor log-on is asked for its code first (after a key, unless the board
  // says keys are enough).
  void let_on_checked(Connection& c, const std::string& userid, bool by_key = false);
  // Hashes `password` on the workers, before any logon waiting; `done` runs on the loop with the
  // hash, or nullopt when it could not be made.
  void hash_beside(std::string password, std::function<void(std::optional<std::string>)> done);
  // The line of the account page that tells the caller's planned or running vacation, read
  // through the module's view library (the server reads no module's records); empty: no line.
  // Until one is given, the page has none. It is asked on the host thread, with the host's date,
  // and reads through a reader of its own.
  using VacationLine = std::function<std::string(const std::string& userid, PackedDate today)>;
  void set_vacation_line(VacationLine line) { vacation_line_ = std::move(line); }
  // Every step of the check queue, for a watcher (tests) on the loop.
  void watch_checks(std::function<void(const CheckQueue::Event&)> watcher) {
    checks_.watch(std::move(watcher));
  }

 private:
  // What the host said of a sign-up: the class new users get, whether the user-ID is taken.
  struct SignupCheck {
    std::optional<ClassRecord> cls;
    bool taken = false;
  };

  // Runs `call` on the host thread for the caller of `c`: what the caller types meanwhile waits
  // unechoed, and `then` runs on the loop with the result, unless the caller is gone. What the
  // call threw goes to recover().
  template <class R>
  void step(Connection& c, std::function<R(Host&)> call, std::function<void(Connection&, R&)> then);
  void prompt(Connection& c);
  void on_userid(Connection& c, const std::string& line);
  void on_password(Connection& c, std::string& line);
  void on_password_checked(const std::weak_ptr<Connection>& weak, LogonCheck result,
                           const std::string& userid);
  void on_new_userid(Connection& c, const std::string& line);
  void on_new_password(Connection& c, std::string& line);
  // The new password typed a second time, signing up or changing it: when it differs, the
  // first is forgotten and asked for again; else the account is made, or its password changed.
  void on_password_again(Connection& c, std::string& line);
  void make_account(Connection& c);
  // Hashes the caller's new password, which its session keeps no more, on the workers (`on_line`:
  // before any logon waiting); what is typed meanwhile is thrown away. `done` runs on the loop
  // with the hash (nullopt when it could not be made) and whether the queue was full.
  using HashDone = std::function<void(const std::weak_ptr<Connection>&,
                                      std::optional<std::string> hash, bool busy)>;
  void hash_new_password(Connection& c, bool on_line, HashDone done);
  void on_new_password_hashed(const std::weak_ptr<Connection>& weak,
                              std::optional<std::string> hash, bool busy);
  // Whether the sign-up may go on; else tells the caller why and sends it back a step.
  bool signup_throttled(Connection& c);
  bool signup_allowed(Connection& c, const SignupCheck& check);
  // After the right password (or key, `code_wanted` false when the board takes it alone): the
  // code of an account with two-factor log-on, then on; `already_on` runs instead when that
  // user is on line already.
  void past_password(Connection& c, const std::string& userid, bool code_wanted,
                     std::function<void(Connection&)> already_on);
  void on_logon_code(Connection& c, std::string& line);
  enum class CodeAnswer { kRight, kRecoveryCode, kWrong, kReplayed, kBlocked, kBusy, kFailed };
  // Checks a one-time or recovery code of `userid` in the check queue's turn and under its
  // throttles, where a wrong code counts as a wrong password; `done` runs on the loop.
  void check_code(Connection& c, const std::string& userid, const std::string& code,
                  std::function<void(CodeAnswer)> done);
  // Answers a code the queue did not check (blocked, busy, failed) and takes the caller to
  // `back`; true for a code that was checked and is not right, which the caller does not hear.
  bool code_refused(Connection& c, CodeAnswer answer, Stage back);
  // On the host thread: whether the board's rule asks `userid` to have two-factor log-on on (an
  // account holding the sysop key), before anything else at the next logon and for as long as it
  // holds the key.
  bool two_factor_required(Host& host, const std::string& userid) const;
  bool two_factor_offered() const { return config_->two_factor != TwoFactorRule::kOff; }
  // The caller's own account (lobby_account.cc). Its page and menu are read in one host call.
  void show_account_menu(Connection& c);
  void on_account(Connection& c, const std::string& line);
  // The account's password asked again before a change to it: an empty line goes back to the
  // account's menu; it is checked as a logon is, and `on_right` runs on the loop when right.
  void recheck_password(Connection& c, std::string& line,
                        std::function<void(Connection&)> on_right);
  void on_old_password(Connection& c, std::string& line);
  void on_changed_password(Connection& c, std::string& line);
  void change_password(Connection& c);
  void on_changed_password_hashed(const std::weak_ptr<Connection>& weak,
                                  std::optional<std::string> hash);
  // Begins turning two-factor log-on on: the new secret is shown, and a code of it asked.
  void start_enrolment(Connection& c);
  void on_enrol_code(Connection& c, std::string& line);
  void on_off_password(Connection& c, std::string& line);
  void on_off_code(Connection& c, std::string& line);
  // Back to the account's menu after a step of it (or on to the host menu after a forced
  // enrolment).
  void back_to_account(Connection& c);
  // A wrong password or code: counted, paused, the caller told `what` and taken to `back`; the
  // connection is closed after too many.
  void failed_on_line(Connection& c, std::string_view what, Stage back);
  void on_menu(Connection& c, const std::string& line);
  void on_module_line(Connection& c, const std::string& line);
  // After a module's step: at the host menu when it left the module (`module` -1).
  void after_module_step(Connection& c, int module);
  void failed_logon(Connection& c);
  // After a failure in serving `c`: tells the caller and puts it back at the menu or the
  // user-ID prompt.
  void recover(Connection& c, const std::exception& e);
  // Lets `userid` on; `already_on` runs instead when that user is on line already. After a
  // recovery code the caller is told how many are left.
  void let_on(Connection& c, const std::string& userid,
              const std::function<void(Connection&)>& already_on, bool recovery_code = false);
  // Once on line: the logon is recorded, and the board's rule on two-factor log-on applied.
  void on_line_now(Connection& c, const std::string& userid, bool recovery_code);
  // The channel the host reserved for `c`'s logon, on the loop.
  void claim(const std::weak_ptr<Connection>& weak, int channel, const std::string& userid);
  void show_menu(Connection& c);

  asio::io_context& io_;
  Lines& lines_;
  HostThread& host_;
  LobbyTimings timings_;
  const ServerConfig* config_ = nullptr;
  LogonThrottle signup_throttle_;  // counts the accounts made from an address
  std::string dummy_hash_;         // checked for an unknown user-ID
  VacationLine vacation_line_;
  // Hashing and checking passwords, and the queue in front of them (with the logon throttles).
  // Last, so that the workers are stopped before the rest goes.
  CheckWorkers workers_;
  CheckQueue checks_;
};

template <class R>
void Lobby::step(Connection& c, std::function<R(Host&)> call,
                 std::function<void(Connection&, R&)> then) {
  c.hold_input(true);
  host_.ask(std::move(call), [this, weak = c.weak_from_this(), then = std::move(then)](
                                 std::optional<R> result, const std::exception_ptr& error) {
    const std::shared_ptr<Connection> on = weak.lock();
    if (!on) return;
    if (!on->closing() && !lines_.stopping()) {
      try {
        if (error) std::rethrow_exception(error);
        then(*on, *result);
      } catch (const std::exception& e) {
        recover(*on, e);
      }
      deliver_notices(*on);
      lines_.after_step();
    }
    on->hold_input(false);
  });
}

}  // namespace bbs

#endif  // BBSHOST_SERVER_LOBBY_H_
