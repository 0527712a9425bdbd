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

void Lobby::past_password(Connection& c, const std::string& userid, bool code_wanted,
                          std::function<void(Connection&)> already_on) {
  struct Past {
    bool already_on = false;
    bool code = false;
  };
  step<Past>(
      c,
      [userid, code_wanted](Host& host) {
        // An account that has it on is asked whatever the board's rule: turning the rule off
        // must not weaken the accounts that chose it.
        return Past{host.channel_of(userid) >= 0, code_wanted && host.two_factor_on(userid)};
      },
      [this, userid, already_on = std::move(already_on)](Connection& on, Past& past) {
        if (past.already_on) {
          already_on(on);
        } else if (past.code) {
          on.session.userid = userid;
          on.session.stage = Stage::kCode;
          prompt(on);
        } else {
          let_on(on, userid, already_on);
        }
      });
}

void Lobby::on_logon_code(Connection& c, std::string& line) {
  CallerSession& s = c.session;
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
        let_on(
            *self, userid,
            [this](Connection& on) { leave(on, "That user-ID is already on line.\n"); },
            answer == CodeAnswer::kRecoveryCode);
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
  CallerSession& s = c.session;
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
  // The host looks at the code in the check's turn, on the host thread, while the worker waits
  // for it, so that the code is counted as a password is under the queue's throttles.
  CheckQueue::Prepare prepare = [this, secret, checked, userid]() -> std::function<bool()> {
    return [this, secret, checked, userid] {
      *checked = host_
                     .wait([&](Host& host) {
                       try {
                         switch (host.check_two_factor(userid, secret->text)) {
                           case Host::CodeCheck::kAccepted:
                           case Host::CodeCheck::kNotOn:  // turned off meanwhile: the password
                                                          // is all it takes
                             return CodeAnswer::kRight;
                           case Host::CodeCheck::kRecoveryCode:
                             return CodeAnswer::kRecoveryCode;
                           case Host::CodeCheck::kWrong:
                             return CodeAnswer::kWrong;
                           case Host::CodeCheck::kReplayed:
                             return CodeAnswer::kReplayed;
                         }
                       } catch (const std::exception& e) {
                         log_event(LogPriority::kError,
                                   fmt::format("checking a one-time code failed: {}", e.what()));
                       }
                       return CodeAnswer::kFailed;
                     })
                     .value_or(CodeAnswer::kFailed);
      lobby_steps::wipe(secret->text);
      // A failure of the board's own is not the caller's guess.
      return *checked != CodeAnswer::kWrong && *checked != CodeAnswer::kReplayed;
    };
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

bool Lobby::two_factor_required(Host& host, const std::string& userid) const {
  if (config_->two_factor != TwoFactorRule::kSysop) return false;
  const std::vector<std::string> keys = host.account_keys(userid);
  const bool sysop = std::any_of(keys.begin(), keys.end(), [&](const std::string& key) {
    return equal_ignoring_case(key, config_->sysop_key);
  });
  return sysop;
}

}  // namespace bbs
