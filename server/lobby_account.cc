// The caller's own account, from the host menu: its page, a new password, and two-factor
// log-on turned on, off, or given new recovery codes.
#include <exception>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "server/config.h"
#include "server/console_log.h"
#include "server/lobby.h"
#include "server/lobby_steps.h"

namespace bbs {

using lobby_steps::Secret;
using lobby_steps::still_there;
using lobby_steps::trim;
using lobby_steps::wipe;

namespace {

// A secret as a person copies it by hand: groups of four.
std::string in_groups_of_four(std::string_view text) {
  std::string shown;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The index 0 is left out, so no space comes first, and none comes last: "ABCDEFGH" gives
    // "ABCD EFGH", and "ABCDE" gives "ABCD E". An empty text stays empty.
    if (i > 0 && i % 4 == 0) shown.push_back(' ');
    shown.push_back(text[i]);
  }
  return shown;
}

std::string recovery_code_list(const std::vector<std::string>& codes) {
  std::string text;
  for (const std::string& code : codes) text += "    " + code + "\n";
  return text;
}

// What the account's page and menu show, read in one host call.
struct AccountView {
  // A copy, not a pointer to the host's record: the view is filled on the host thread and read on
  // the loop after the host may have moved on.
  AccountRecord account{};
  // Empty when the host knows no class of the name in the account; the page then says so instead
  // of showing days.
  std::optional<ClassRecord> cls;
  bool two_factor_on = false;
  // This and `two_factor_required` are filled only while two-factor log-on is on; otherwise they
  // keep their defaults, and neither the page nor the menu reads them.
  std::size_t codes_left = 0;
  bool two_factor_required = false;
  std::string vacation;
};

// Runs on the loop and works from the view alone, so it needs no further host call.
// `previous_logon` comes from the session, not from the account record.
std::string account_page(const std::string& userid, const AccountView& view,
                         std::int64_t previous_logon) {
  const AccountRecord& account = view.account;
  const std::string class_name = field_text(account.class_name, sizeof account.class_name);
  // `view.cls` is tested first, so the flags of a missing class are not read. With no class the
  // days are not shown at all.
  const bool counts_days = view.cls && (view.cls->flags & kClassCountsDays) != 0;
  std::string page = fmt::format("\nYour account\n  User-ID:     {}\n", escape_output(userid));
  if (!view.cls) {
    page += fmt::format("  Class:       {} (the board holds no such class)\n",
                        escape_output(class_name));
  } else if (counts_days) {
    // The class that takes over when the days run out may be blank in the record; the text then
    // says "another class" rather than leaving a gap.
    const std::string next =
        field_text(view.cls->follow_on_class, sizeof view.cls->follow_on_class);
    page += fmt::format(
        "  Class:       {} (your days are counted down, one each day; when they run out your "
        "account moves to {})\n  Days left:   {}\n",
        escape_output(class_name), next.empty() ? "another class" : escape_output(next),
        account.days);
  } else {
    page += fmt::format("  Class:       {} (your days are not counted down)\n",
                        escape_output(class_name));
  }
  page += fmt::format("  Credits:     {}\n", account.credits);
  // A negative time stands for no earlier logon; 0 still counts as a time and is printed.
  page += previous_logon >= 0 ? fmt::format("  Last logon:  {}\n", local_time_text(previous_logon))
                              : std::string("  Last logon:  this is your first\n");
  if (view.two_factor_on) {
    page += fmt::format("  Two-factor log-on: on ({} recovery code(s) left)\n", view.codes_left);
  } else {
    page += "  Two-factor log-on: off\n";
  }
  if (!view.vacation.empty()) page += "  Vacation:    " + view.vacation + "\n";
  return page;
}

}  // namespace

void Lobby::show_account_menu(Connection& c) {
  // The first function runs on the host thread, so it is given the channel and user-ID by value
  // and does not touch the connection. The second runs on the loop, where the session may be read
  // and text written.
  step<AccountView>(
      c,
      [this, ch = c.session.channel, userid = c.session.userid](Host& host) {
        AccountView view;
        const AccountRecord* live = host.live_account(ch);
        // Thrown on the host thread, this is carried back by step() and ends in recover() on the
        // loop, so no page is written from a half-filled view.
        if (live == nullptr) throw std::runtime_error("the account of " + userid + " is gone");
        view.account = *live;
        view.cls = host.get_class(field_text(live->class_name, sizeof live->class_name));
        view.two_factor_on = host.two_factor_on(userid);
        if (view.two_factor_on) {
          view.codes_left = host.recovery_codes_left(userid);
          view.two_factor_required = two_factor_required(host, userid);
        }
        // The function is optional, and calling an empty std::function would throw, which would
        // cost the caller the whole page.
        if (vacation_line_) {
          view.vacation = vacation_line_(userid, packed_date_of(host.clock().now()));
        }
        return view;
      },
      [this](Connection& on, AccountView& view) {
        std::string menu = account_page(on.session.userid, view, on.session.previous_logon);
        menu += "\n   P  Change your password\n";
        // The choices shown follow the state just read: with two-factor log-on on and required
        // they are P, R and X; on but not required, O is added; off, they are P, X and, if the
        // board offers it, T. on_account() tests the same conditions again, so a change here needs
        // one there.
        if (view.two_factor_on) {
          menu += "   R  Make new recovery codes\n";
          if (!view.two_factor_required) menu += "   O  Turn two-factor log-on off\n";
        } else if (two_factor_offered()) {
          menu += "   T  Turn two-factor log-on on\n";
        }
        menu += "   X  Back to the main menu\nYour choice: ";
        on.write_text(menu);
      });
}

void Lobby::on_account(Connection& c, const std::string& line) {
  struct TwoFactor {
    bool on = false;
    bool required = false;
  };
  // The two-factor state is asked of the host again instead of being remembered from the menu,
  // since it may have changed while the menu stood on the screen. A choice is judged by what holds
  // now.
  step<TwoFactor>(
      c,
      [this, userid = c.session.userid](Host& host) {
        const bool on = host.two_factor_on(userid);
        // The rule is asked only when two-factor log-on is on, because only the choice O depends
        // on it.
        return TwoFactor{on, on && two_factor_required(host, userid)};
      },
      [this, choice = std::string(trim(line))](Connection& on, TwoFactor& two_factor) {
        CallerSession& s = on.session;
        const bool enrolled = two_factor.on;
        if (equal_ignoring_case(choice, "X")) {
          s.stage = Stage::kMenu;
          show_menu(on);
        } else if (equal_ignoring_case(choice, "P")) {
          s.stage = Stage::kOldPassword;
          // Set before the prompt, so that the password is already masked when the caller starts
          // to type it.
          on.set_masked(true);
          prompt(on);
        } else if (equal_ignoring_case(choice, "T") && !enrolled && two_factor_offered()) {
          start_enrolment(on);
        } else if (equal_ignoring_case(choice, "R") && enrolled) {
          // R and O share the stage kOffPassword, and this flag tells on_off_password() which was
          // chosen. It stays in the session, so both choices must set it: a value left by an
          // earlier R would turn an O into new codes.
          s.making_codes = true;
          s.stage = Stage::kOffPassword;
          on.set_masked(true);
          prompt(on);
        } else if (equal_ignoring_case(choice, "O") && enrolled && !two_factor.required) {
          s.making_codes = false;
          s.stage = Stage::kOffPassword;
          on.set_masked(true);
          prompt(on);
        } else {
          // An empty line or "?" just shows the page again. A choice that exists but is not open
          // now, such as O while two-factor log-on is required, is answered like an unknown one.
          if (!choice.empty() && choice != "?") on.write_text("There is no such choice.\n");
          show_account_menu(on);
        }
      });
}

// The common way out of the account's steps, whether finished, given up or refused. It can be
// reached from a masked prompt or with a new password still in the session, so it clears both
// whatever the step was.
void Lobby::back_to_account(Connection& c) {
  c.set_masked(false);
  wipe(c.session.new_password);
  c.session.stage = Stage::kAccount;
  show_account_menu(c);
}

void Lobby::recheck_password(Connection& c, std::string& line,
                             std::function<void(Connection&)> on_right) {
  CallerSession& s = c.session;
  // Giving up costs nothing: an empty line is not sent to the check queue and so does not count as
  // a failed logon.
  if (line.empty()) {
    back_to_account(c);
    return;
  }
  c.set_masked(false);
  s.stage = Stage::kChecking;
  // The check does not go through step(), which would hold the input, so lines typed while it runs
  // are dropped here instead of being taken for answers to a later prompt.
  c.set_ignoring(true);
  // Checked as a logon is, under the same throttles: a session left open is no way to guess.
  check_logon(
      c.address(), s.userid, line,
      [this, weak = c.weak_from_this(), on_right = std::move(on_right)](LogonCheck result,
                                                                        const std::string&) {
        // The function holds only a weak pointer, so a waiting check does not keep a closed
        // connection alive. From here `self` keeps it until the answer is dealt with.
        const std::shared_ptr<Connection> self = weak.lock();
        if (!self || self->closing() || lines_.stopping()) return;
        self->set_ignoring(false);
        // Outside step() nothing else passes a failure to recover(), and after_step() has to be
        // called by hand below.
        try {
          if (result == LogonCheck::kRight) {
            // The stage is still kChecking and masking is off at this point; `on_right` must
            // itself set the next stage, and mask again if it asks for another password.
            on_right(*self);
          } else if (result == LogonCheck::kWrong) {
            failed_on_line(*self, "That is not your password.", Stage::kAccount);
          } else if (result == LogonCheck::kBlocked) {
            leave(*self, "Too many failed logons from your address. Try again later.\n");
          } else {
            self->write_text(std::string(kBusyText) + "\n");
            back_to_account(*self);
          }
        } catch (const std::exception& e) {
          recover(*self, e);
        }
        lines_.after_step();
      },
      still_there(c));
}

void Lobby::on_old_password(Connection& c, std::string& line) {
  recheck_password(c, line, [this](Connection& on) {
    on.session.stage = Stage::kChangedPassword;
    on.set_masked(true);
    prompt(on);
  });
}

void Lobby::on_changed_password(Connection& c, std::string& line) {
  if (c.last_line_altered()) {
    // The editor dropped part of it: the caller could never type it again.
    c.write_text("A password may hold only the printable characters of ASCII.\n");
    prompt(c);
    return;
  }
  // An empty text means the password will do. After a refusal the stage and the masking are
  // unchanged, so the next line typed comes back to this method.
  if (const std::string why = password_problem(line); !why.empty()) {
    c.write_text(why + "\n");
    prompt(c);
    return;
  }
  // Kept only to be compared with the second typing and then hashed; giving up through
  // back_to_account() wipes it.
  c.session.new_password = line;
  c.session.stage = Stage::kChangedPasswordAgain;
  prompt(c);
}

void Lobby::change_password(Connection& c) {
  c.session.stage = Stage::kChecking;
  // On the workers beside the loop, before any logon waiting: the caller is on line.
  hash_new_password(c, true,
                    [this](const std::weak_ptr<Connection>& weak, std::optional<std::string> hash,
                           bool) { on_changed_password_hashed(weak, std::move(hash)); });
}

void Lobby::on_changed_password_hashed(const std::weak_ptr<Connection>& weak,
                                       std::optional<std::string> hash) {
  const std::shared_ptr<Connection> c = weak.lock();
  if (!c || c->closing() || lines_.stopping()) return;  // the caller is gone meanwhile
  // Undone before anything can fail, since a caller sent through recover() must be able to type
  // again.
  c->set_ignoring(false);
  const std::string userid = c->session.userid;
  try {
    if (!hash) throw std::runtime_error("not enough memory to hash a password");
    // The function given to step() must be copyable, so it shares one Secret through the pointer;
    // copying the function does not copy the hash.
    auto secret = std::make_shared<Secret>(*hash);
    step<bool>(
        *c,
        [userid, secret](Host& host) {
          // The new hash and its audit record go in one atomic call, so that a password is not
          // changed without a trace of it.
          host.atomically([&] {
            // A new credentials version: every other session of the account ends with it.
            host.set_password_hash(userid, secret->text);
            host.audit("PASSWORD CHANGED",
                       fmt::format("User-ID: {} | By: {} (terminal)", userid, userid));
          });
          return true;
        },
        [this, userid](Connection& on, bool&) {
          log_event(LogPriority::kInfo, fmt::format("password of {} changed by its owner", userid));
          on.write_text(
              "\nYour password is changed. Any other session of your account (on the dashboard) "
              "has been ended; log on there again with the new one.\n");
          back_to_account(on);
        });
  } catch (const std::exception& e) {
    recover(*c, e);
  }
  // Outside the try block, so the local copy is wiped after a failure too. The step does not need
  // it: it reads the hash from `secret`.
  if (hash) wipe(*hash);
  lines_.after_step();
}

// This only begins: two-factor log-on stays off until on_enrol_code() has a code confirmed by the
// host. A caller who gives up here logs on as before.
void Lobby::start_enrolment(Connection& c) {
  step<Host::TwoFactorEnrolment>(
      c,
      [userid = c.session.userid](Host& host) {
        return host.begin_two_factor(userid, kTwoFactorIssuer);
      },
      [this](Connection& on, Host::TwoFactorEnrolment& enrolment) {
        on.write_text(fmt::format(
            "\nAdd your account to an authenticator app on your phone: open or scan\n"
            "  {}\nor type this secret into the app by hand (time-based, 6 digits, 30 seconds):\n"
            "  {}\nIt is shown only now; nobody from the board will ever ask you for it.\n",
            enrolment.uri, in_groups_of_four(enrolment.secret)));
        on.session.stage = Stage::kEnrolCode;
        prompt(on);
      });
}

void Lobby::on_enrol_code(Connection& c, std::string& line) {
  CallerSession& s = c.session;
  const std::string code(trim(line));
  if (code.empty()) {
    // Set when the board's rule forces the enrolment. Such a caller has no way round it to the
    // menu: an empty line ends the session instead of going back to the account.
    if (s.must_enrol) {
      leave(c,
            "A sysop's account on this board needs two-factor log-on. It is still off, so you "
            "are logged off. Goodbye.\n");
    } else {
      c.write_text("Two-factor log-on stays off.\n");
      back_to_account(c);
    }
    return;
  }
  using Codes = std::optional<std::vector<std::string>>;
  step<Codes>(
      c, [userid = s.userid, code](Host& host) { return host.confirm_two_factor(userid, code); },
      [this](Connection& on, Codes& codes) {
        CallerSession& session = on.session;
        // No codes means the host did not accept the code. The stage stays kEnrolCode, so the next
        // line is tried against the same secret, which need not be entered in the app again.
        if (!codes) {
          on.write_text(
              "That is not the app's code. Check that the phone's clock is right and type the "
              "newest code.\n");
          prompt(on);
          return;
        }
        log_event(LogPriority::kInfo,
                  fmt::format("two-factor log-on of {} turned on", session.userid));
        on.write_text(
            "\nTwo-factor log-on is on: from now on you log on with your password and a code "
            "from the app.\nIf you lose your phone, each of these recovery codes logs you on "
            "once in place of a code.\nWrite them down and keep them apart from your phone; they "
            "are shown only this once:\n" +
            recovery_code_list(*codes));
        // A forced enrolment comes before the host menu, so the caller goes on there and not to an
        // account page it never opened. The flag is cleared first, so that a later enrolment may
        // be given up freely.
        if (session.must_enrol) {
          session.must_enrol = false;
          session.stage = Stage::kMenu;
          show_menu(on);
        } else {
          back_to_account(on);
        }
      });
}

void Lobby::on_off_password(Connection& c, std::string& line) {
  recheck_password(c, line, [this](Connection& on) {
    // Turning two-factor log-on off needs a code as well as the password, while new recovery codes
    // need the password alone. The code is typed unmasked, as recheck_password() has taken the
    // masking off.
    if (!on.session.making_codes) {
      on.session.stage = Stage::kOffCode;
      prompt(on);
      return;
    }
    using Codes = std::vector<std::string>;
    step<Codes>(
        on, [userid = on.session.userid](Host& host) { return host.new_recovery_codes(userid); },
        [this](Connection& again, Codes& codes) {
          again.write_text(
              "\nYour new recovery codes; the old ones are no use any more. Keep these apart from "
              "your phone; they are shown only this once:\n" +
              recovery_code_list(codes));
          back_to_account(again);
        });
  });
}

void Lobby::on_off_code(Connection& c, std::string& line) {
  CallerSession& s = c.session;
  const std::string code(trim(line));
  if (code.empty()) {
    back_to_account(c);
    return;
  }
  s.stage = Stage::kChecking;
  c.set_ignoring(true);
  // Unlike the code in on_enrol_code(), this one goes through the check queue, so a wrong one
  // counts toward the same throttles as a wrong password.
  check_code(c, s.userid, code, [this, weak = c.weak_from_this()](CodeAnswer answer) {
    const std::shared_ptr<Connection> self = weak.lock();
    if (!self || self->closing() || lines_.stopping()) return;
    self->set_ignoring(false);
    const std::string& userid = self->session.userid;
    try {
      // A recovery code serves as well as one from the app, so an owner who has lost the phone can
      // still turn two-factor log-on off.
      if (answer == CodeAnswer::kRight || answer == CodeAnswer::kRecoveryCode) {
        step<bool>(
            *self,
            [userid](Host& host) {
              host.turn_off_two_factor(userid);
              return true;
            },
            [this, userid](Connection& on, bool&) {
              log_event(LogPriority::kInfo,
                        fmt::format("two-factor log-on of {} turned off", userid));
              on.write_text(
                  "Two-factor log-on is off: you log on with your password alone. Your app's "
                  "entry for this board is no use any more; remove it.\n");
              back_to_account(on);
            });
      } else if (code_refused(*self, answer, Stage::kAccount)) {
        failed_on_line(*self,
                       answer == CodeAnswer::kReplayed
                           ? "That code was used already. Wait for the next one."
                           : "That code is not right.",
                       Stage::kAccount);
      }
    } catch (const std::exception& e) {
      recover(*self, e);
    }
    lines_.after_step();
  });
}

}  // namespace bbs
