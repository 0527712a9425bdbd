// The board's own dialogue: logon, sign-up and the host menu.
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "server/console_log.h"
#include "server/lobby.h"
#include "server/lobby_steps.h"
#include "server/setup.h"

namespace bbs {

using lobby_steps::Secret;
using lobby_steps::still_there;
using lobby_steps::trim;
using lobby_steps::userid_of;
using lobby_steps::wipe;

namespace {

// Writes `text` into a fixed-size field of a record. The field is zeroed first and at most size -
// 1 bytes are copied, so it ends in a NUL and nothing is left behind the text: a 30-byte field
// keeps the first 29 bytes of a longer string. `size` must be at least 1, because size - 1 is
// unsigned and would wrap.
void copy_field(char* field, std::size_t size, std::string_view text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

// Minutes may be fractional: 1.5 gives 90000 ms. Rounding rather than truncating keeps a value
// such as 0.1, which has no exact binary form, from ending up a millisecond short.
std::chrono::milliseconds idle_limit(double minutes) {
  return std::chrono::milliseconds(std::llround(minutes * 60000.0));
}

// What a typed user-ID that lost characters on the way (see LineInput::altered) is told: the
// line editor dropped them, so the rest is not the name the caller meant.
constexpr std::string_view kUseridCharacters =
    "A user-ID may hold only letters, digits and the printable signs of ASCII: no accented "
    "letters, tabs, escapes or other control keys.\n";

// Why `id` cannot be a new user-ID, or empty when it can. Sign-up refuses blanks on top of the
// host's rule, which every path that makes an account follows.
std::string refuse_userid(std::string_view id, bool altered) {
  // Asked before the host's rule, because what is left after the editor dropped bytes may itself
  // be a valid name: "jos" followed by an accented letter arrives as "jos" and would otherwise be
  // accepted.
  if (altered) return std::string(kUseridCharacters);
  std::string why = userid_problem(id);
  if (!why.empty()) return why + "\n";
  if (id.find(' ') != std::string_view::npos) return "A user-ID cannot contain blanks.\n";
  return {};
}

// The workers' job that hashes `secret` into `hash` and then lets the secret go. Out of memory
// leaves `hash` empty, which is told on the loop.
std::function<bool()> hash_job(std::shared_ptr<Secret> secret,
                               std::shared_ptr<std::optional<std::string>> hash) {
  // Secret and hash are held through shared pointers since std::function needs a copyable closure,
  // and the caller keeps the other end of `hash` to read the outcome. The lambda is mutable so
  // that it can give up its own hold on the secret.
  return [secret = std::move(secret), hash = std::move(hash)]() mutable {
    try {
      *hash = hash_password(secret->text);
    } catch (const std::exception&) {
      // out of memory: told on the loop
    }
    // Let go here, on the worker, rather than when the closure is destroyed, so that this job does
    // not keep the clear text while its answer waits for the loop.
    secret.reset();
    return hash->has_value();
  };
}

// One keyed look-up: the host's key column ignores letter case.
std::optional<AccountRecord> find_account_any_case(Host& host, std::string_view userid) {
  // A name that is empty, or that would leave no room for the terminating NUL in a field of
  // kUseridSize bytes, cannot belong to an account, so the host is not asked.
  if (userid.empty() || userid.size() >= static_cast<std::size_t>(kUseridSize)) return {};
  return host.find_account(userid);
}

// What a module's step left: the module the user is in, or -1 at the host menu.
int module_after(Host& host, int channel, int result) {
  // The host is asked where the user is now, rather than assuming that it is still the module that
  // was called.
  return result == 0 ? -1 : host.current_module(channel);
}

}  // namespace

// Undoes a logon, provided the channel still belongs to `userid`. It runs as a later turn of the
// host thread, by when the channel may be empty or held by someone else, so the live account's
// name is compared first. A failure is logged and goes no further, so it does not reach the
// thread's other work.
void log_off_user(Host& host, int channel, const std::string& userid) {
  try {
    const AccountRecord* live = host.live_account(channel);
    if (live == nullptr || !equal_ignoring_case(userid_of(*live), userid)) return;
    host.logoff(channel);
    log_event(LogPriority::kInfo, fmt::format("logoff of {} from channel {}", userid, channel));
  } catch (const std::exception& e) {
    log_event(LogPriority::kError,
              fmt::format("logging off channel {} failed: {}", channel, e.what()));
  }
}

// The queue's limits are computed from workers_.count(), so workers_ has to be declared before
// checks_ in the class: members are initialised in declaration order. The backlog is 32 checks per
// worker but at least 128: two workers get 128, eight get 256. A `check_workers` of 0 leaves the
// number to check_workers_here().
Lobby::Lobby(asio::io_context& io, Lines& lines, HostThread& host, LobbyTimings timings)
    : io_(io),
      lines_(lines),
      host_(host),
      timings_(timings),
      workers_(io, timings.check_workers > 0 ? timings.check_workers : check_workers_here()),
      checks_(workers_,
              CheckQueue::Limits{.workers = workers_.count(),
                                 .backlog = std::max<std::size_t>(128, 32 * workers_.count())},
              ThrottlePolicy{}, timings.account_delay) {
  workers_.on_wake([this] { checks_.pump(); });
}

// The workers are stopped in the body, while the members still exist: a check under way uses
// host_, io_, checks_ and dummy_hash_ through `this`.
Lobby::~Lobby() {
  // Checks not yet started are dropped (their passwords wiped); one under way finishes first.
  workers_.stop();
}

// Has to run before the first caller is greeted: greet() reads config_, and check_logon() needs
// dummy_hash_. Only the address of `config` is kept, so it must outlive the lobby.
void Lobby::attach(const ServerConfig& config) {
  config_ = &config;
  // Zero or a negative number of sign-ups per hour is taken as 1. Whether sign-up is offered at
  // all is decided by allow_signup, not by this number.
  const auto per_hour = static_cast<std::size_t>(std::max(config.signups_per_hour, 1));
  // The throttle made for logons is put to another use here: what it counts as a failure is an
  // account made, added in on_new_password_hashed() once the account exists.
  signup_throttle_ = LogonThrottle(ThrottlePolicy{
      .max_failures = per_hour, .window = std::chrono::hours(1), .block = std::chrono::hours(1)});
  // Made with the same parameters as every stored hash, so that checking it takes as long.
  dummy_hash_ = hash_password(random_password());
}

bool Lobby::blocked(const std::string& address) const {
  return checks_.blocked(address);
}

// Takes one finished line to the handler for the session's stage. Handlers either answer at once
// or start work on the host thread or the workers and return, with the rest done in a callback.
// The line is wiped as soon as the handler returns, so a handler that needs it later must have
// made its own copy.
void Lobby::on_line(Connection& c, std::string line) {
  CallerSession& s = c.session;
  if (c.closing()) {
    wipe(line);
    return;
  }
  s.last_line = BoardClock::now();
  // A user whose step was lost is logged off at once; nothing more of theirs goes to the host,
  // nor anyone's once the board stops.
  if ((s.channel >= 0 && lines_.step_lost(s.channel)) || lines_.storage_failed() ||
      lines_.stopping()) {
    wipe(line);
    return;
  }
  try {
    switch (s.stage) {
      case Stage::kUserid:
        on_userid(c, line);
        break;
      case Stage::kPassword:
        on_password(c, line);
        break;
      case Stage::kNewUserid:
        on_new_userid(c, line);
        break;
      case Stage::kNewPassword:
        on_new_password(c, line);
        break;
      case Stage::kNewPasswordAgain:
      case Stage::kChangedPasswordAgain:
        on_password_again(c, line);
        break;
      case Stage::kCode:
        on_logon_code(c, line);
        break;
      case Stage::kMenu:
        on_menu(c, line);
        break;
      case Stage::kModule:
        on_module_line(c, line);
        break;
      case Stage::kAccount:
        on_account(c, line);
        break;
      case Stage::kOldPassword:
        on_old_password(c, line);
        break;
      case Stage::kChangedPassword:
        on_changed_password(c, line);
        break;
      case Stage::kEnrolCode:
        on_enrol_code(c, line);
        break;
      case Stage::kOffPassword:
        on_off_password(c, line);
        break;
      case Stage::kOffCode:
        on_off_code(c, line);
        break;
      case Stage::kChecking:
        break;  // typed while ignoring; not passed on
    }
  } catch (const std::exception& e) {
    recover(c, e);
  }
  wipe(line);  // it may have been a password
  // The handler may have closed the connection or moved to a stage where a password is typed;
  // deliver_notices() looks at both itself, so it can be called here whatever happened.
  deliver_notices(c);
  // The call may have scheduled a routine sooner than the clock waits.
  lines_.after_step();
}

// Brings a session back to a stage it can go on from after an exception, wherever in a dialogue it
// was thrown. Masking and ignoring are lifted first, as the interrupted step may have left either
// on, and the caller would then type unseen or unheard. A half-finished new password is wiped, so
// that dialogue starts over.
void Lobby::recover(Connection& c, const std::exception& e) {
  CallerSession& s = c.session;
  log_event(LogPriority::kError,
            fmt::format("error serving a caller from {}: {}", c.address(), e.what()));
  c.write_text("\nSorry, something went wrong.\n");
  c.set_masked(false);
  c.set_ignoring(false);
  wipe(s.new_password);
  if (s.channel >= 0 && s.must_enrol) {
    // The board's rule holds on every path: no menu before two-factor log-on is on.
    leave(c, "Goodbye.\n");
  } else if (s.channel >= 0) {
    // A caller inside a module stays there and gets no prompt, since the module asks its own
    // questions; anyone else on a channel goes back to the main menu.
    s.stage = s.module >= 0 ? Stage::kModule : Stage::kMenu;
    if (s.stage == Stage::kMenu) show_menu(c);
  } else {
    s.stage = Stage::kUserid;
    prompt(c);
  }
}

void Lobby::greet(Connection& c) {
  c.write_text("\nWelcome to the board.\n");
  if (config_->allow_signup) c.write_text("New callers: type NEW at the user-ID prompt.\n");
  prompt(c);
}

// Writes the question that belongs to the current stage and leaves the stage alone, so callers set
// the stage first. The stages that read passwords rely on set_masked() having been called as well;
// the prompt does not do it.
void Lobby::prompt(Connection& c) {
  switch (c.session.stage) {
    case Stage::kUserid:
      c.write_text("\nUser-ID: ");
      break;
    case Stage::kPassword:
      c.write_text("Password: ");
      break;
    case Stage::kNewUserid:
      c.write_text("Choose a user-ID (up to 29 characters, no blanks; empty line: back): ");
      break;
    case Stage::kNewPassword:
      c.write_text(fmt::format("Choose a password (at least {} characters): ", kMinPasswordLength));
      break;
    case Stage::kNewPasswordAgain:
      c.write_text("Type the password again: ");
      break;
    case Stage::kCode:
      c.write_text("One-time code from your app (or a recovery code): ");
      break;
    case Stage::kMenu:
      show_menu(c);
      break;
    case Stage::kModule:
      break;  // the module asks its own questions
    case Stage::kAccount:
      show_account_menu(c);
      break;
    case Stage::kOldPassword:
      c.write_text("Your current password (empty line: back): ");
      break;
    case Stage::kChangedPassword:
      c.write_text(fmt::format("New password (at least {} characters): ", kMinPasswordLength));
      break;
    case Stage::kChangedPasswordAgain:
      c.write_text("Type the new password again: ");
      break;
    case Stage::kEnrolCode:
      c.write_text(c.session.must_enrol ? "Code from the app (empty line: log off): "
                                        : "Code from the app (empty line: back): ");
      break;
    case Stage::kOffPassword:
      c.write_text("Your password (empty line: back): ");
      break;
    case Stage::kOffCode:
      c.write_text("A code from your app or a recovery code: ");
      break;
    case Stage::kChecking:
      break;  // the answer comes when the check is done
  }
  deliver_notices(c);  // a prompt of the board's own is a safe point
}

// An unknown user-ID gets the same password prompt as a known one, so this step does not tell the
// caller which names exist. When sign-up is off, "NEW" is taken as an ordinary user-ID.
void Lobby::on_userid(Connection& c, const std::string& line) {
  const std::string_view id = trim(line);
  if (id.empty()) {
    prompt(c);
  } else if (config_->allow_signup && equal_ignoring_case(id, "NEW")) {
    start_signup(c);
  } else {
    // This is the name as typed. The spelling the account is stored under comes back with the
    // answer of the check.
    c.session.userid = id;
    c.session.stage = Stage::kPassword;
    c.set_masked(true);
    prompt(c);
  }
}

// Starts the check and returns. Until on_password_checked() runs, the stage is kChecking and typed
// lines are thrown away. The callback holds a weak pointer, so a check waiting in the queue does
// not keep the connection of a departed caller alive.
void Lobby::on_password(Connection& c, std::string& line) {
  CallerSession& s = c.session;
  c.set_masked(false);
  s.stage = Stage::kChecking;
  c.set_ignoring(true);
  check_logon(
      c.address(), s.userid, line,
      [this, weak = c.weak_from_this()](LogonCheck result, const std::string& userid) {
        on_password_checked(weak, result, userid);
      },
      still_there(c));
}

// Checks a password across three threads. The loop queues the check; when its turn comes a worker
// runs the job, which has the host thread look up the account and then does the slow hashing
// itself; the answer goes to `done`. With kRight, `done` gets the stored spelling of the name:
// typing "ALICE" for an account "Alice" yields "Alice". With the other answers the name is empty.
void Lobby::check_logon(const std::string& address, const std::string& userid,
                        const std::string& password,
                        std::function<void(LogonCheck, const std::string&)> done,
                        CheckQueue::Wanted wanted) {
  // Both are shared between the closures: the secret goes with the job, and `stored_userid` is
  // filled by the worker before the answer callback reads it.
  auto secret = std::make_shared<Secret>(password);
  auto stored_userid = std::make_shared<std::string>();
  // Looked up when the check's turn comes, not before: the hash may change while it waits. The
  // worker waits for the host thread's turn; the loop does not.
  auto prepare = [this, userid, secret, stored_userid]() -> std::function<bool()> {
    return [this, userid, secret, stored_userid]() {
      struct Found {
        std::string userid;
        std::optional<std::string> hash;
        bool code_follows = false;
      };
      const std::optional<Found> found = host_.wait([userid](Host& host) {
        Found f;
        try {
          // An unknown user-ID is looked up as far as a known one, so that both take as long.
          const std::optional<AccountRecord> account = find_account_any_case(host, userid);
          f.userid = account ? std::string(userid_of(*account)) : userid;
          f.hash = host.password_hash(f.userid);
          if (!account) {
            // The look-up's result is discarded, so a hash the host might hold under a name
            // without an account cannot let anyone on.
            f.hash.reset();
          } else {
            f.code_follows = host.two_factor_on(f.userid);
          }
        } catch (const std::exception& e) {
          log_event(LogPriority::kError, fmt::format("looking up a user-ID failed: {}", e.what()));
          // A failed look-up is treated like an unknown name: the dummy hash is checked and the
          // answer is wrong.
          f.hash.reset();
        }
        return f;
      });
      // An unknown user-ID is checked too, against the dummy hash, and always fails.
      const bool known = found && found->hash;
      if (known) *stored_userid = found->userid;
      // Told to the queue on the loop ahead of this check's answer, which comes after it.
      if (known && found->code_follows) {
        asio::post(io_, [this, account = found->userid] { checks_.code_follows(account); });
      }
      // The order of the two operands matters. With `known` first, && would skip the hashing for
      // an unknown user-ID, and the quick answer would show that the name does not exist.
      return verify_password_hash(known ? *found->hash : dummy_hash_, secret->text) && known;
    };
  };
  checks_.check(
      address, userid, std::move(prepare),
      [this, address, stored_userid, done = std::move(done)](CheckQueue::Answer answer) {
        switch (answer) {
          case CheckQueue::Answer::kRight:
            done(LogonCheck::kRight, *stored_userid);
            return;
          case CheckQueue::Answer::kWrong:
            log_event(LogPriority::kNotice, "failed logon from " + address);
            // The failure just answered may be the one that got the address blocked, so this is
            // where the start of a block can be logged.
            if (checks_.blocked(address)) {
              log_event(LogPriority::kWarning, "refusing logons from " + address + " for a while");
            }
            done(LogonCheck::kWrong, {});
            return;
          // Blocked and busy answers are passed on without a log entry, and kept apart from kWrong
          // so that the caller can be told why no password was checked.
          case CheckQueue::Answer::kBlocked:
            done(LogonCheck::kBlocked, {});
            return;
          case CheckQueue::Answer::kBusy:
            done(LogonCheck::kBusy, {});
            return;
        }
      },
      std::move(wanted));
}

// Checks a one-time or recovery code by the same route as check_logon(), so wrong codes pass
// through the same queue and its throttle. `done` also receives the host's own result, which tells
// an app code from a recovery code; for blocked and busy answers, where the host was not asked, it
// is kWrong.
void Lobby::check_code(const std::string& address, const std::string& userid,
                       const std::string& code,
                       std::function<void(LogonCheck, Host::CodeCheck)> done,
                       CheckQueue::Wanted wanted) {
  auto secret = std::make_shared<Secret>(code);
  auto result = std::make_shared<Host::CodeCheck>(Host::CodeCheck::kWrong);
  // The host looks at the code in the check's turn, on the host thread, while the worker waits
  // for it, so that the code is counted as a password is.
  auto prepare = [this, userid, secret, result]() -> std::function<bool()> {
    return [this, userid, secret, result] {
      *result = host_
                    .wait([&](Host& host) {
                      try {
                        return host.check_two_factor(userid, secret->text);
                      } catch (const std::exception& e) {
                        log_event(LogPriority::kError,
                                  fmt::format("checking a one-time code failed: {}", e.what()));
                        // An exception counts as a wrong code, and so does a wait() that brings
                        // back no value, so a fault in the host cannot let anyone past this check.
                        return Host::CodeCheck::kWrong;
                      }
                    })
                    .value_or(Host::CodeCheck::kWrong);
      // Both kinds of accepted code make the check right; which one it was stays in `result` for
      // the callback.
      return *result == Host::CodeCheck::kAccepted || *result == Host::CodeCheck::kRecoveryCode;
    };
  };
  checks_.check(
      address, userid, std::move(prepare),
      [this, address, result, done = std::move(done)](CheckQueue::Answer answer) {
        switch (answer) {
          case CheckQueue::Answer::kRight:
            done(LogonCheck::kRight, *result);
            return;
          case CheckQueue::Answer::kWrong:
            log_event(LogPriority::kNotice, "wrong one-time code from " + address);
            if (checks_.blocked(address)) {
              log_event(LogPriority::kWarning, "refusing logons from " + address + " for a while");
            }
            done(LogonCheck::kWrong, *result);
            return;
          case CheckQueue::Answer::kBlocked:
            done(LogonCheck::kBlocked, Host::CodeCheck::kWrong);
            return;
          case CheckQueue::Answer::kBusy:
            done(LogonCheck::kBusy, Host::CodeCheck::kWrong);
            return;
        }
      },
      std::move(wanted));
}

// Goes on from on_password() once the check is answered. It runs outside on_line(), so it has its
// own try block and its own call of after_step(). The connection may have gone since, hence the
// weak pointer and the test of closing().
void Lobby::on_password_checked(const std::weak_ptr<Connection>& weak, LogonCheck result,
                                const std::string& userid) {
  const std::shared_ptr<Connection> c = weak.lock();
  if (!c || c->closing() || lines_.stopping()) return;  // the caller is gone meanwhile
  CallerSession& s = c->session;
  c->set_ignoring(false);
  try {
    if (result == LogonCheck::kBlocked) {
      leave(*c, "Too many failed logons from your address. Try again later.\n");
    } else if (result == LogonCheck::kBusy) {
      // Answered at once, unchecked: the queue of checks is full.
      c->write_text(std::string(kBusyText) + "\n");
      s.userid.clear();
      // A busy answer uses up one of the connection's tries although no password was checked,
      // which bounds how often one connection can ask again. With a limit of 3, two busy answers
      // and one wrong password end the call.
      if (++s.failures >= timings_.failures_per_connection) {
        leave(*c, "Goodbye.\n");
      } else {
        s.stage = Stage::kUserid;
        prompt(*c);
      }
    } else if (result == LogonCheck::kWrong) {
      failed_logon(*c);
    } else {
      // `true` asks for the one-time code where the account uses one; let_on_checked() shows the
      // case that leaves it out. The callback handles a user who is already on line: here the
      // caller may try another user-ID instead of being disconnected.
      past_password(*c, userid, true, [this](Connection& on) {
        on.write_text("That user-ID is already on line.\n");
        on.session.userid.clear();
        on.session.stage = Stage::kUserid;
        prompt(on);
      });
    }
  } catch (const std::exception& e) {
    recover(*c, e);
  }
  lines_.after_step();
}

// Tells `done` the stored user-ID of the account that holds `key`, or an empty string when there
// is none, the look-up failed or the address is blocked. For a blocked address `done` runs before
// this function returns, otherwise later, so the caller must be ready for both.
void Lobby::userid_for_key(const std::string& address, const std::string& userid,
                           const Host::PublicKey& key,
                           std::function<void(const std::string&)> done) {
  if (checks_.blocked(address)) {
    done({});
    return;
  }
  host_.ask(
      [userid, key](Host& host) -> std::string {
        try {
          const std::optional<AccountRecord> account = find_account_any_case(host, userid);
          if (!account) return {};
          std::string stored(userid_of(*account));
          for (const Host::PublicKey& held : host.public_keys(stored)) {
            // The type has to match as well as the key's bytes. The stored spelling is returned,
            // not the one the client sent.
            if (held.type == key.type && held.blob == key.blob) return stored;
          }
        } catch (const std::exception& e) {
          log_event(LogPriority::kError,
                    fmt::format("looking up a public key failed: {}", e.what()));
        }
        return {};
      },
      [done = std::move(done)](std::optional<std::string> stored, const std::exception_ptr&) {
        // An empty result, whatever the exception behind it, is reported like a key that is not
        // known.
        done(stored ? *stored : std::string());
      });
}

// Runs `then` after the pause for a failed logon, without blocking the loop. The handler holds the
// timer's shared pointer: were it held only by this function, the timer would be destroyed on
// return and the wait cancelled. A cancelled wait reports an error, and `then` is not run.
void Lobby::after_failure_pause(std::function<void()> then) {
  auto pause = std::make_shared<BoardTimer>(io_, timings_.failed_logon_pause);
  pause->async_wait([pause, then = std::move(then)](const boost::system::error_code& ec) {
    if (!ec) then();
  });
}

// Counts the failure and answers after a pause. The stage is left as it was until then, and the
// handler holds the connection itself so that it still exists when the timer fires; whether the
// caller has hung up is asked again there.
void Lobby::failed_logon(Connection& c) {
  CallerSession& s = c.session;
  ++s.failures;
  s.userid.clear();
  // The answer comes late, and what is typed meanwhile is thrown away, so that guessing is slow.
  c.set_ignoring(true);
  after_failure_pause([this, self = c.shared_from_this()] {
    if (self->closing()) return;
    self->set_ignoring(false);
    self->write_text("Wrong user-ID or password.\n");
    // The block on the address is tested before the connection's own limit, so that a caller to
    // whom both apply is told to come back later.
    if (checks_.blocked(self->address())) {
      leave(*self, "Too many failed logons from your address. Try again later.\n");
    } else if (self->session.failures >= timings_.failures_per_connection) {
      leave(*self, "Goodbye.\n");
    } else {
      self->session.stage = Stage::kUserid;
      prompt(*self);
    }
    lines_.after_step();
  });
}

// Asked here first so that a blocked caller does not choose a name and a password in vain.
// signup_throttled() asks again later in the dialogue.
void Lobby::start_signup(Connection& c) {
  if (signup_throttle_.blocked(c.address(), BoardClock::now())) {
    c.write_text("Too many new accounts were made from your address. Try again later.\n");
    c.session.stage = Stage::kUserid;
  } else {
    c.session.stage = Stage::kNewUserid;
  }
  prompt(c);
}

// Goes on with a caller whose password or key has already been checked. The one-time code is left
// out in just one case: a logon by key while two_factor_with_keys is off. If the user is already
// on line the connection is closed, where the typed dialogue would go back to the user-ID prompt.
void Lobby::let_on_checked(Connection& c, const std::string& userid, bool by_key) {
  try {
    past_password(c, userid, !by_key || config_->two_factor_with_keys,
                  [this](Connection& on) { leave(on, "That user-ID is already on line.\n"); });
  } catch (const std::exception& e) {
    recover(c, e);
  }
  lines_.after_step();
}

void Lobby::on_new_userid(Connection& c, const std::string& line) {
  CallerSession& s = c.session;
  const std::string_view id = trim(line);
  if (id.empty()) {
    s.stage = Stage::kUserid;
    prompt(c);
    return;
  }
  if (const std::string why = refuse_userid(id, c.last_line_altered()); !why.empty()) {
    c.write_text(why);
    prompt(c);
    return;
  }
  // `id` is a view into `line`, which on_line() wipes when this function returns, so each closure
  // takes its own copy. The look-up spares the caller choosing a password for a taken name but
  // reserves nothing; the name is looked up again before the account is made.
  step<bool>(
      c, [id = std::string(id)](Host& host) { return find_account_any_case(host, id).has_value(); },
      [this, id = std::string(id)](Connection& on, bool& taken) {
        if (taken) {
          on.write_text("That user-ID is taken.\n");
          prompt(on);
          return;
        }
        on.session.userid = id;
        on.session.stage = Stage::kNewPassword;
        on.set_masked(true);
        prompt(on);
      });
}

void Lobby::on_new_password(Connection& c, std::string& line) {
  CallerSession& s = c.session;
  if (c.last_line_altered()) {
    // The editor dropped part of it: the caller could never type it again.
    c.write_text("A password may hold only the printable characters of ASCII.\n");
    prompt(c);
    return;
  }
  // Counting bytes counts characters here, since a line that lost anything outside printable ASCII
  // was turned away above. The line is not trimmed: blanks at either end belong to the password.
  if (line.size() < kMinPasswordLength) {
    c.write_text("That password is too short.\n");
    prompt(c);
    return;
  }
  s.new_password = line;
  s.stage = Stage::kNewPasswordAgain;
  prompt(c);
}

// Serves both sign-up and the change of password; the stage tells which. When the two entries
// differ, the caller goes back to the first of them with masking still on. When they match, the
// password stays in the session until it is hashed.
void Lobby::on_password_again(Connection& c, std::string& line) {
  CallerSession& s = c.session;
  const bool signing_up = s.stage == Stage::kNewPasswordAgain;
  if (line != s.new_password) {
    wipe(s.new_password);
    c.write_text("The two passwords differ.\n");
    s.stage = signing_up ? Stage::kNewPassword : Stage::kChangedPassword;
    prompt(c);
    return;
  }
  c.set_masked(false);
  if (signing_up) {
    make_account(c);
  } else {
    change_password(c);
  }
}

// Sign-up's last part goes back and forth between threads: a look-up on the host thread, the
// hashing on the workers, then the account on the host thread again. The look-up comes first so
// that no worker is kept busy hashing for an account that cannot be made.
void Lobby::make_account(Connection& c) {
  CallerSession& s = c.session;
  if (!signup_throttled(c)) return;
  s.stage = Stage::kChecking;
  step<SignupCheck>(
      c,
      [class_name = config_->signup_class, userid = s.userid](Host& host) {
        return SignupCheck{host.get_class(class_name),
                           find_account_any_case(host, userid).has_value()};
      },
      [this](Connection& on, SignupCheck& check) {
        if (!signup_allowed(on, check)) return;
        hash_new_password(
            on, false,
            [this](const std::weak_ptr<Connection>& weak, std::optional<std::string> hash,
                   bool busy) { on_new_password_hashed(weak, std::move(hash), busy); });
      });
}

// Returns true when the sign-up may go on. On false the caller has been told, the password wiped
// and the user-ID prompt shown, so the calling step has nothing left to do but return.
bool Lobby::signup_throttled(Connection& c) {
  // Others from the address may have signed up meanwhile.
  if (!signup_throttle_.blocked(c.address(), BoardClock::now())) return true;
  wipe(c.session.new_password);
  c.write_text("Too many new accounts were made from your address. Try again later.\n");
  c.session.stage = Stage::kUserid;
  prompt(c);
  return false;
}

// Returns true when the class exists and the name is free. On false the caller has been told and
// prompted, as with signup_throttled(). A missing class sends them back to the user-ID prompt,
// since no other name would help; a taken name lets them choose another.
bool Lobby::signup_allowed(Connection& c, const SignupCheck& check) {
  CallerSession& s = c.session;
  // Another caller may have taken the user-ID while this one typed the password.
  if (check.cls && !check.taken) return true;
  wipe(s.new_password);
  if (!check.cls) {
    // The class name goes to the board's error output, where whoever runs the board can see which
    // setting is at fault; the caller gets a general message.
    std::fprintf(stderr, "bbshost: the class for new users, \"%s\", does not exist\n",
                 config_->signup_class.c_str());
    c.write_text("Sorry, new accounts cannot be made just now.\n");
    s.stage = Stage::kUserid;
  } else {
    c.write_text("That user-ID was just taken.\n");
    s.stage = Stage::kNewUserid;
  }
  prompt(c);
  return false;
}

void Lobby::on_new_password_hashed(const std::weak_ptr<Connection>& weak,
                                   std::optional<std::string> hash, bool busy) {
  const std::shared_ptr<Connection> c = weak.lock();
  if (!c || c->closing() || lines_.stopping()) return;  // the caller is gone meanwhile
  CallerSession& s = c->session;
  c->set_ignoring(false);
  // hash_new_password() wiped the password when it queued the job, so after a busy answer there is
  // nothing left to retry with and the caller has to choose one again.
  if (busy) {
    c->write_text(std::string(kBusyText) + "\n");
    s.stage = Stage::kNewPassword;
    c->set_masked(true);
    prompt(*c);
    return;
  }
  try {
    // Thrown inside the try block so that running out of memory ends like other failures, in
    // recover().
    if (!hash) throw std::runtime_error("not enough memory to hash a password");
    if (!signup_throttled(*c)) {
      sodium_memzero(hash->data(), hash->size());
      return;
    }
    auto secret = std::make_shared<Secret>(*hash);
    // The Secret has its own copy, so this one is overwritten at once instead of staying in freed
    // memory.
    sodium_memzero(hash->data(), hash->size());
    // Checked again on the host thread, in the same turn as the account is made: the user-ID
    // may have been taken, or the class removed, while hashing.
    step<SignupCheck>(
        *c,
        [config = *config_, userid = s.userid, secret](Host& host) {
          SignupCheck check{host.get_class(config.signup_class),
                            find_account_any_case(host, userid).has_value()};
          if (!check.cls || check.taken) return check;
          // The braces zero the whole record, so fields not set below start at 0. That includes
          // `days` when the class does not count them.
          AccountRecord a{};
          copy_field(a.userid, sizeof a.userid, userid);
          copy_field(a.class_name, sizeof a.class_name, config.signup_class);
          if (check.cls->flags & kClassCountsDays) {
            a.days = static_cast<std::uint16_t>(config.signup_days);
          }
          a.credits = config.signup_credits;
          // Account and key removal succeed or fail together. Otherwise a failure between the two
          // could leave a new account that the former holder's keys still open.
          host.atomically([&] {
            host.create_account(a, secret->text, {config.user_key});
            // Keys left under the name by an account deleted before are not the new member's.
            host.clear_public_keys(userid);
          });
          return check;
        },
        [this](Connection& on, SignupCheck& check) {
          if (!signup_allowed(on, check)) return;
          // Counted once the account exists, so a sign-up that was given up or refused does not
          // use up the address's allowance.
          signup_throttle_.count(on.address(), BoardClock::now());  // one more account made
          log_event(LogPriority::kInfo, fmt::format("sign-up: new account {} made from {}",
                                                    on.session.userid, on.address()));
          on.write_text("Your account is ready.\n");
          const std::string userid = on.session.userid;
          let_on(on, userid,
                 [this](Connection& again) { leave(again, "That user-ID is already on line.\n"); });
        });
  } catch (const std::exception& e) {
    recover(*c, e);
  }
  lines_.after_step();
}

// Logs the user on. During the logon the host hands over the reserved channel number, and claim()
// ties it to the connection on the loop; the second half below then runs on the loop and expects
// the session to hold that channel. `already_on` is run instead, with the connection still open,
// when the user has a channel already.
void Lobby::let_on(Connection& c, const std::string& userid,
                   const std::function<void(Connection&)>& already_on, bool recovery_code) {
  struct Logon {
    int channel = -1;
    bool already_on = false;
  };
  step<Logon>(
      c,
      [this, weak = c.weak_from_this(), userid](Host& host) {
        Logon logon;
        // Tested in the same turn of the host thread as the logon, so two connections logging on
        // as one user cannot both get past it.
        if (host.channel_of(userid) >= 0) {
          logon.already_on = true;
          return logon;
        }
        // The channel is the caller's as soon as the host reserves it, so that whatever the
        // modules' logon routines write reaches the caller, counted as any output is: the
        // claim goes to the loop ahead of their output.
        logon.channel = host.logon(userid, [&](int reserved) {
          host_.after([this, weak, reserved, userid] { claim(weak, reserved, userid); });
        });
        return logon;
      },
      [this, userid, already_on, recovery_code](Connection& on, Logon& logon) {
        CallerSession& s = on.session;
        if (logon.already_on) {
          already_on(on);
          return;
        }
        if (logon.channel < 0) {
          // A logon can be refused after its channel was reserved, in which case claim() has
          // already given the channel to this connection. It is handed back before leave(), so
          // that nobody else's use of the channel is disturbed.
          if (s.channel >= 0) lines_.release_channel(on, s.channel);
          s.channel = -1;
          leave(on, "Your logon was refused.\n");
          return;
        }
        // The channels differ when claim() did not get this one because another connection still
        // holds it.
        if (s.channel != logon.channel) {
          throw std::runtime_error(
              fmt::format("the host gave out channel {} twice", logon.channel));
        }
        const int ch = logon.channel;
        lines_.logged_on(on);
        on.set_deadline(std::chrono::milliseconds(0));
        if (lines_.step_lost(ch)) return;  // a module's logon routine failed: logged off
        on.set_idle_limit(idle_limit(config_->idle_timeout_minutes));
        log_event(LogPriority::kInfo,
                  fmt::format("logon of {} on channel {} from {}", userid, ch, on.address()));
        s.module = -1;
        on_line_now(on, userid, recovery_code);
      });
}

// Runs as a step of its own after the logon has succeeded, so refused logons are not recorded. A
// user for whom the board requires two-factor log-on and who has not set it up is taken to
// enrolment instead of the menu; must_enrol stays set in the session, and recover() then logs them
// off rather than show a menu.
void Lobby::on_line_now(Connection& c, const std::string& userid, bool recovery_code) {
  struct OnLine {
    std::int64_t previous_logon = -1;
    bool must_enrol = false;
    std::size_t codes_left = 0;
  };
  step<OnLine>(
      c,
      [this, userid, recovery_code](Host& host) {
        OnLine on;
        // -1 stands for a user with no earlier logon on record.
        on.previous_logon = host.record_logon(userid).value_or(-1);
        on.must_enrol = two_factor_required(host, userid) && !host.two_factor_on(userid);
        if (recovery_code) on.codes_left = host.recovery_codes_left(userid);
        return on;
      },
      [this, recovery_code](Connection& on, OnLine& now) {
        CallerSession& s = on.session;
        s.previous_logon = now.previous_logon;
        if (now.must_enrol) {
          s.must_enrol = true;
          on.write_text(
              "\nThis board asks every sysop to log on with a one-time code as well as the "
              "password.\nTurn two-factor log-on on now, with an authenticator app on your "
              "phone, to go on.\n");
          start_enrolment(on);
          return;
        }
        s.stage = Stage::kMenu;
        show_menu(on);
        deliver_notices(on);
        if (recovery_code) {
          on.write_text(fmt::format(
              "\nYou logged on with a recovery code, which is now used up: {} left. Make new "
              "ones under Your account, and set up your app again if your phone is lost.\n",
              now.codes_left));
          // The message was written after the menu's prompt, so the menu is drawn again to leave
          // the caller at a question.
          show_menu(on);
        }
      });
}

// Ties a channel the host has just reserved to the connection. It sets the session's channel,
// which let_on() then compares with the host's answer, and writes the welcome ahead of what the
// modules' logon routines print.
void Lobby::claim(const std::weak_ptr<Connection>& weak, int channel, const std::string& userid) {
  const std::shared_ptr<Connection> c = weak.lock();
  // The channel is claimed last, once the connection is known to be there and open, so a departed
  // caller does not take hold of one.
  if (!c || c->closing() || !lines_.claim_channel(*c, channel)) {
    // Gone meanwhile, or the host reused a channel that is still another's: nobody holds this
    // logon, which is undone in its turn.
    host_.run([channel, userid](Host& host) { log_off_user(host, channel, userid); });
    return;
  }
  c->session.channel = channel;
  c->session.userid = userid;
  c->session.module = -1;
  c->write_text(fmt::format("\nWelcome, {}.\n", userid));
}

// Modules are numbered from 1 on the screen, in the order of lines_.modules(); on_menu() subtracts
// the 1 again, so choice 3 enters the module at index 2.
void Lobby::show_menu(Connection& c) {
  std::string menu = "\nMain menu\n";
  const std::vector<std::string>& modules = lines_.modules();
  for (std::size_t i = 0; i < modules.size(); ++i) {
    menu += fmt::format("  {:>2}  {}\n", i + 1, modules[i]);
  }
  menu += "   A  Your account\n   X  Log off\nYour choice: ";
  c.write_text(menu);
}

void Lobby::on_menu(Connection& c, const std::string& line) {
  CallerSession& s = c.session;
  const std::string_view choice = trim(line);
  if (choice.empty() || choice == "?") {
    show_menu(c);
    return;
  }
  if (equal_ignoring_case(choice, "X")) {
    leave(c, "Goodbye. Call again soon.\n");
    return;
  }
  if (equal_ignoring_case(choice, "A")) {
    s.stage = Stage::kAccount;
    show_account_menu(c);
    return;
  }
  std::size_t number = 0;
  auto [end, ec] = std::from_chars(choice.data(), choice.data() + choice.size(), number);
  // The whole choice must be a number in range. "2x" stops at the x and leaves `end` short, "-1"
  // does not parse as unsigned, and a number too big for size_t sets `ec`. With five modules, "0"
  // and "6" are refused by the range.
  if (ec != std::errc() || end != choice.data() + choice.size() || number < 1 ||
      number > lines_.modules().size()) {
    c.write_text("There is no such choice.\n");
    show_menu(c);
    return;
  }
  // Stage and module are set before the host is called, so that a failure on the way finds the
  // caller in the module. If the module returns at once, after_module_step() puts both back.
  s.stage = Stage::kModule;
  s.module = static_cast<int>(number - 1);
  step<int>(
      c,
      [ch = s.channel, module = number - 1](Host& host) {
        return module_after(host, ch, host.enter_module(ch, module));
      },
      [this](Connection& on, int& module) { after_module_step(on, module); });
}

// The line goes to the module as typed, blanks included. The closure takes a copy, as on_line()
// wipes the original.
void Lobby::on_module_line(Connection& c, const std::string& line) {
  step<int>(
      c,
      [ch = c.session.channel, line](Host& host) {
        return module_after(host, ch, host.input(ch, line));
      },
      [this](Connection& on, int& module) { after_module_step(on, module); });
}

// Follows the host's answer after a module has handled its input: a negative `module` means the
// user left it and is shown the main menu, otherwise the stage stays as it is. A session without a
// channel, or whose step was lost, is being logged off and is left untouched.
void Lobby::after_module_step(Connection& c, int module) {
  CallerSession& s = c.session;
  if (s.channel < 0 || lines_.step_lost(s.channel)) return;
  s.module = module;
  if (module < 0) {
    s.stage = Stage::kMenu;
    show_menu(c);
  }
}

// The common way out, for callers on a channel and for those who never logged on. The goodbye is
// written first and the connection closes after what is queued has gone out, so the text still
// arrives.
void Lobby::leave(Connection& c, std::string_view goodbye) {
  c.write_text(goodbye);
  c.set_masked(false);
  wipe(c.session.new_password);
  lines_.log_off(c);
  c.close_after_flush();
}

// Shows the sysop's messages queued for this caller if the stage allows it; otherwise they stay
// queued. on_line() and prompt() both call it, so they are tried again after the next line or
// prompt.
void Lobby::deliver_notices(Connection& c) {
  CallerSession& s = c.session;
  if (s.notices.empty() || c.closing()) return;
  // Never over a password being typed or checked: those wait for the step after it.
  switch (s.stage) {
    case Stage::kUserid:
    case Stage::kNewUserid:
    case Stage::kMenu:
    case Stage::kModule:
    case Stage::kAccount:
      break;
    default:
      return;
  }
  for (const std::string& text : s.notices) c.write_text("\n*** From the sysop: " + text + "\n");
  // Has to come before prompt() below, which calls this function again: with the notices still in
  // place the two would call each other without end.
  s.notices.clear();
  // The board's own prompts are asked again; a module's are its own.
  if (s.stage == Stage::kMenu || s.stage == Stage::kAccount) {
    c.write_text("Your choice: ");
  } else if (s.stage != Stage::kModule) {
    prompt(c);
  }
}

// Hashes the session's new password on the workers. The session's copy is wiped as soon as the job
// has its own, so `done` cannot go back to it. Typed lines are ignored from here on, and `done`
// has to lift that. No hash and `busy` false means that the hashing itself failed.
void Lobby::hash_new_password(Connection& c, bool on_line, HashDone done) {
  c.set_ignoring(true);
  auto secret = std::make_shared<Secret>(c.session.new_password);
  wipe(c.session.new_password);
  auto hash = std::make_shared<std::optional<std::string>>();
  checks_.run(
      c.address(), on_line, hash_job(std::move(secret), hash),
      [weak = c.weak_from_this(), hash, done = std::move(done)](CheckQueue::Answer answer) {
        done(weak, std::move(*hash), answer == CheckQueue::Answer::kBusy);
      },
      still_there(c));
}

// Hashes a password that belongs to no connection, so no test of whether the caller is still there
// is passed. The parameter is a copy, wiped once the job has its own. `done` gets an empty value
// when the hashing failed.
void Lobby::hash_beside(std::string password,
                        std::function<void(std::optional<std::string>)> done) {
  auto secret = std::make_shared<Secret>(password);
  wipe(password);
  auto hash = std::make_shared<std::optional<std::string>>();
  // The sysop's: taken before any logon waiting in the queue, and never refused.
  checks_.run("(the sysop)", true, hash_job(std::move(secret), hash),
              [hash, done = std::move(done)](CheckQueue::Answer) { done(std::move(*hash)); });
}

}  // namespace bbs
