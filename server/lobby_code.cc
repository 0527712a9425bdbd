// The one-time code at logon, and the board's rule on who must have one.
#include <algorithm>
#include <exception>
#include <memory>

#include <fmt/format.h>

#include "server/console_log.h"
#include "server/lobby.h"
#include "server/lobby_steps.h"

namespace bbs {

using lobby_steps::Secret;
using lobby_steps::still_there;
using lobby_steps::trim;

void Lobby::past_password(Connection& c, const std::string& userid, bool code_wanted) {
  // An account that has it on is asked whatever the board's rule: turning the rule off must not
  // weaken the accounts that chose it.
  if (code_wanted && host_->two_factor_on(userid)) {
    c.session.userid = userid;
    c.session.stage = Stage::kCode;
    prompt(c);
    return;
  }
  let_on(c, userid);
}

void Lobby::on_logon_code(Connection& c, std::string& line) {
  Session& s = c.session;
  const std::string code(trim(line));
  if (code.empty()) {
    prompt(c);
    return;
  }
  s.stage = Stage::kChecking;
  c.set_ignoring(true);
  const std::string userid = s.userid;
  check_code(c, userid, code, [this, weak = c.weak_from_this(), userid](CodeAnswer answer) {
    const std::shared_ptr<Connection> self = weak.lock();
    if (!self || self->closing() || lines_.stopping()) return;
    self->set_ignoring(false);
    try {
      if (answer == CodeAnswer::kRight || answer == CodeAnswer::kRecoveryCode) {
        if (host_->channel_of(userid) >= 0) {
          leave(*self, "That user-ID is already on line.\n");
        } else {
          let_on(*self, userid);
          if (answer == CodeAnswer::kRecoveryCode && self->session.stage == Stage::kMenu) {
            self->write_text(fmt::format(
                "\nYou logged on with a recovery code, which is now used up: {} left. Make new "
                "ones under Your account, and set up your app again if your phone is lost.\n",
                host_->recovery_codes_left(userid)));
            show_menu(*self);
          }
        }
      } else if (code_refused(*self, answer, Stage::kCode)) {
        // Asked again, after the pause, on this connection; too many and it is closed.
        failed_on_line(*self,
                       answer == CodeAnswer::kReplayed
                           ? "That code was used already. Wait for the next one."
                           : "That code is not right.",
                       Stage::kCode);
      }
    } catch (const std::exception& e) {
      recover(*self, e);
    }
    lines_.after_step();
  });
}

bool Lobby::code_refused(Connection& c, CodeAnswer answer, Stage back) {
  switch (answer) {
    case CodeAnswer::kBlocked:
      leave(c, "Too many failed logons from your address. Try again later.\n");
      return false;
    case CodeAnswer::kBusy:
      c.write_text(std::string(kBusyText) + "\n");
      c.session.stage = back;
      prompt(c);
      return false;
    case CodeAnswer::kFailed:
      c.write_text("Sorry, the code could not be checked just now.\n");
      c.session.stage = back;
      prompt(c);
      return false;
    default:
      return true;
  }
}

void Lobby::failed_on_line(Connection& c, std::string_view what, Stage back) {
  Session& s = c.session;
  ++s.failures;
  s.stage = Stage::kChecking;
  // As after a wrong password: the answer comes late, and what is typed meanwhile is dropped.
  c.set_ignoring(true);
  after_failure_pause([this, self = c.shared_from_this(), what = std::string(what), back] {
    if (self->closing()) return;
    self->set_ignoring(false);
    self->write_text(what + "\n");
    if (checks_.blocked(self->address())) {
      leave(*self, "Too many failed logons from your address. Try again later.\n");
    } else if (self->session.failures >= timings_.failures_per_connection) {
      leave(*self, "Goodbye.\n");
    } else {
      self->session.stage = back;
      prompt(*self);
    }
    lines_.after_step();
  });
}

void Lobby::check_code(Connection& c, const std::string& userid, const std::string& code,
                       std::function<void(CodeAnswer)> done) {
  auto secret = std::make_shared<Secret>(code);
  auto checked = std::make_shared<CodeAnswer>(CodeAnswer::kFailed);
  // Checked on the loop in the queue's turn, which holds the throttles; the worker only hands
  // the answer on.
  CheckQueue::Prepare prepare = [this, secret, checked, userid]() -> std::function<bool()> {
    try {
      switch (host_->check_two_factor(userid, secret->text)) {
        case Host::CodeCheck::kAccepted:
        case Host::CodeCheck::kNotOn:  // turned off meanwhile: the password is all it takes
          *checked = CodeAnswer::kRight;
          break;
        case Host::CodeCheck::kRecoveryCode:
          *checked = CodeAnswer::kRecoveryCode;
          break;
        case Host::CodeCheck::kWrong:
          *checked = CodeAnswer::kWrong;
          break;
        case Host::CodeCheck::kReplayed:
          *checked = CodeAnswer::kReplayed;
          break;
      }
    } catch (const std::exception& e) {
      log_event(LogPriority::kError, fmt::format("checking a one-time code failed: {}", e.what()));
    }
    lobby_steps::wipe(secret->text);
    // A failure of the board's own is not the caller's guess.
    const bool right = *checked != CodeAnswer::kWrong && *checked != CodeAnswer::kReplayed;
    return [right] { return right; };
  };
  const std::string address = c.address();
  checks_.check(
      address, userid, std::move(prepare),
      [this, address, checked, done = std::move(done)](CheckQueue::Answer answer) {
        switch (answer) {
          case CheckQueue::Answer::kBlocked:
            done(CodeAnswer::kBlocked);
            return;
          case CheckQueue::Answer::kBusy:
            done(CodeAnswer::kBusy);
            return;
          case CheckQueue::Answer::kRight:
          case CheckQueue::Answer::kWrong:
            break;
        }
        if (*checked == CodeAnswer::kWrong || *checked == CodeAnswer::kReplayed) {
          log_event(LogPriority::kNotice, "wrong one-time code from " + address);
          if (checks_.blocked(address)) {
            log_event(LogPriority::kWarning, "refusing logons from " + address + " for a while");
          }
        }
        done(*checked);
      },
      still_there(c));
}

bool Lobby::two_factor_required(const std::string& userid) {
  if (config_->two_factor != TwoFactorRule::kSysop) return false;
  const std::vector<std::string> keys = host_->account_keys(userid);
  const bool sysop = std::any_of(keys.begin(), keys.end(), [&](const std::string& key) {
    return equal_ignoring_case(key, config_->sysop_key);
  });
  return sysop;
}

}  // namespace bbs
