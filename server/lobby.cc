// The board's own dialogue: logon, sign-up and the host menu.
#include <sodium.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "server/board.h"

namespace bbs {

namespace {

constexpr std::size_t kMinPasswordLength = 6;

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

bool same_text_any_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view userid_of(const AccountRecord& a) {
  return {a.userid, strnlen(a.userid, sizeof a.userid)};
}

void wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

// A password on its way to the pool, shared rather than copied so that no copy is left behind;
// wiped when the last holder lets go.
struct Secret {
  explicit Secret(const std::string& s) : text(s) {}
  ~Secret() { wipe(text); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  std::string text;
};

void copy_field(char* field, std::size_t size, std::string_view text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

std::chrono::milliseconds idle_limit(double minutes) {
  return std::chrono::milliseconds(std::llround(minutes * 60000.0));
}

// Why `id` cannot be a new user-ID, or empty when it can.
std::string_view refuse_userid(std::string_view id) {
  if (id.size() > static_cast<std::size_t>(kUseridSize - 1)) return "That user-ID is too long.\n";
  for (char ch : id) {
    if (ch <= ' ' || ch > '~') return "A user-ID cannot contain blanks.\n";
  }
  if (same_text_any_case(id, "NEW")) return "That user-ID is taken.\n";
  return {};
}

}  // namespace

void Board::on_line(Connection& c, std::string line) {
  Session& s = c.session;
  // A user whose step was lost is logged off at once; nothing more of theirs goes to the host.
  if ((s.channel >= 0 && step_lost(s.channel)) || storage_failure_) {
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
        on_new_password_again(c, line);
        break;
      case Stage::kMenu:
        on_menu(c, line);
        break;
      case Stage::kModule:
        on_module_line(c, line);
        break;
      case Stage::kChecking:
        break;  // typed while ignoring; not passed on
    }
  } catch (const std::exception& e) {
    recover(c, e);
  }
  wipe(line);   // it may have been a password
  arm_clock();  // the call may have scheduled a routine sooner than the clock waits
}

void Board::recover(Connection& c, const std::exception& e) {
  Session& s = c.session;
  std::fprintf(stderr, "bbshost: error serving a caller from %s: %s\n", c.address().c_str(),
               e.what());
  c.write_text("\nSorry, something went wrong.\n");
  c.set_masked(false);
  c.set_ignoring(false);
  wipe(s.new_password);
  if (s.channel >= 0) {
    try {
      s.stage = host_->current_module(s.channel) >= 0 ? Stage::kModule : Stage::kMenu;
      if (s.stage == Stage::kMenu) show_menu(c);
    } catch (const std::exception&) {
      leave(c, "Goodbye.\n");  // the host cannot serve this user any more
    }
  } else {
    s.stage = Stage::kUserid;
    prompt(c);
  }
}

void Board::greet(Connection& c) {
  c.write_text("\nWelcome to the board.\n");
  if (config_.allow_signup) c.write_text("New callers: type NEW at the user-ID prompt.\n");
  prompt(c);
}

void Board::prompt(Connection& c) {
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
    case Stage::kMenu:
      show_menu(c);
      break;
    case Stage::kModule:
      break;  // the module asks its own questions
    case Stage::kChecking:
      break;  // the answer comes when the check is done
  }
}

void Board::on_userid(Connection& c, const std::string& line) {
  const std::string_view id = trim(line);
  if (id.empty()) {
    prompt(c);
  } else if (config_.allow_signup && same_text_any_case(id, "NEW")) {
    c.session.stage = Stage::kNewUserid;
    prompt(c);
  } else {
    c.session.userid = id;
    c.session.stage = Stage::kPassword;
    c.set_masked(true);
    prompt(c);
  }
}

void Board::on_password(Connection& c, std::string& line) {
  Session& s = c.session;
  c.set_masked(false);
  if (throttle_.blocked(c.address(), LogonThrottle::Clock::now())) {
    leave(c, "Too many failed logons from your address. Try again later.\n");
    return;
  }
  const std::optional<AccountRecord> account = find_account_any_case(s.userid);
  std::optional<std::string> hash;
  if (account) hash = host_->password_hash(userid_of(*account));
  if (!hash) {
    failed_logon(c);
    return;
  }
  s.userid = userid_of(*account);
  s.stage = Stage::kChecking;
  c.set_ignoring(true);
  // `line` itself is wiped by the caller.
  asio::post(password_workers_,
             [this, weak = c.weak_from_this(), secret = std::make_shared<Secret>(line),
              stored = std::move(*hash)]() mutable {
               const bool ok = verify_password_hash(stored, secret->text);
               secret.reset();
               asio::post(io_, [this, weak, ok] { on_password_checked(weak, ok); });
             });
}

void Board::on_password_checked(const std::weak_ptr<Connection>& weak, bool ok) {
  const std::shared_ptr<Connection> c = weak.lock();
  if (!c || c->closing() || stopping_) return;  // the caller is gone meanwhile
  Session& s = c->session;
  c->set_ignoring(false);
  try {
    if (!ok) {
      failed_logon(*c);
    } else if (throttle_.blocked(c->address(), LogonThrottle::Clock::now())) {
      leave(*c, "Too many failed logons from your address. Try again later.\n");
    } else if (host_->channel_of(s.userid) >= 0) {
      c->write_text("That user-ID is already on line.\n");
      s.userid.clear();
      s.stage = Stage::kUserid;
      prompt(*c);
    } else {
      const std::string userid = s.userid;
      let_on(*c, userid);
    }
  } catch (const std::exception& e) {
    recover(*c, e);
  }
  arm_clock();
}

void Board::failed_logon(Connection& c) {
  Session& s = c.session;
  ++s.failures;
  s.userid.clear();
  const bool blocked = throttle_.record_failure(c.address(), LogonThrottle::Clock::now());
  std::printf("bbshost: failed logon from %s\n", c.address().c_str());
  if (blocked) std::printf("bbshost: refusing logons from %s for a while\n", c.address().c_str());
  std::fflush(stdout);
  // The answer comes late, and what is typed meanwhile is thrown away, so that guessing is slow.
  c.set_ignoring(true);
  auto pause = std::make_shared<asio::steady_timer>(io_, timings_.failed_logon_pause);
  pause->async_wait([this, pause, self = c.shared_from_this()](const asio::error_code& ec) {
    if (ec || self->closing()) return;
    self->set_ignoring(false);
    self->write_text("Wrong user-ID or password.\n");
    if (throttle_.blocked(self->address(), LogonThrottle::Clock::now())) {
      leave(*self, "Too many failed logons from your address. Try again later.\n");
    } else if (self->session.failures >= timings_.failures_per_connection) {
      leave(*self, "Goodbye.\n");
    } else {
      self->session.stage = Stage::kUserid;
      prompt(*self);
    }
  });
}

void Board::on_new_userid(Connection& c, const std::string& line) {
  Session& s = c.session;
  const std::string_view id = trim(line);
  if (id.empty()) {
    s.stage = Stage::kUserid;
    prompt(c);
    return;
  }
  std::string_view why = refuse_userid(id);
  if (why.empty() && find_account_any_case(id)) why = "That user-ID is taken.\n";
  if (!why.empty()) {
    c.write_text(why);
    prompt(c);
    return;
  }
  s.userid = id;
  s.stage = Stage::kNewPassword;
  c.set_masked(true);
  prompt(c);
}

void Board::on_new_password(Connection& c, std::string& line) {
  Session& s = c.session;
  if (line.size() < kMinPasswordLength) {
    c.write_text("That password is too short.\n");
    prompt(c);
    return;
  }
  s.new_password = line;
  s.stage = Stage::kNewPasswordAgain;
  prompt(c);
}

void Board::on_new_password_again(Connection& c, std::string& line) {
  Session& s = c.session;
  if (line != s.new_password) {
    wipe(s.new_password);
    c.write_text("The two passwords differ.\n");
    s.stage = Stage::kNewPassword;
    prompt(c);
    return;
  }
  c.set_masked(false);
  if (!signup_class(c)) return;
  s.stage = Stage::kChecking;
  c.set_ignoring(true);
  auto secret = std::make_shared<Secret>(s.new_password);
  wipe(s.new_password);
  asio::post(password_workers_,
             [this, weak = c.weak_from_this(), secret = std::move(secret)]() mutable {
               std::optional<std::string> hash;
               try {
                 hash = hash_password(secret->text);
               } catch (const std::exception&) {
                 // out of memory: told on the loop
               }
               secret.reset();
               asio::post(io_, [this, weak, hash = std::move(hash)]() mutable {
                 on_new_password_hashed(weak, std::move(hash));
               });
             });
}

std::optional<ClassRecord> Board::signup_class(Connection& c) {
  Session& s = c.session;
  const std::optional<ClassRecord> cls = host_->get_class(config_.signup_class);
  // Another caller may have taken the user-ID while this one typed the password.
  const bool taken = find_account_any_case(s.userid).has_value();
  if (cls && !taken) return cls;
  wipe(s.new_password);
  if (!cls) {
    std::fprintf(stderr, "bbshost: the class for new users, \"%s\", does not exist\n",
                 config_.signup_class.c_str());
    c.write_text("Sorry, new accounts cannot be made just now.\n");
    s.stage = Stage::kUserid;
  } else {
    c.write_text("That user-ID was just taken.\n");
    s.stage = Stage::kNewUserid;
  }
  prompt(c);
  return std::nullopt;
}

void Board::on_new_password_hashed(const std::weak_ptr<Connection>& weak,
                                   std::optional<std::string> hash) {
  const std::shared_ptr<Connection> c = weak.lock();
  if (!c || c->closing() || stopping_) return;  // the caller is gone meanwhile
  Session& s = c->session;
  c->set_ignoring(false);
  try {
    if (!hash) throw std::runtime_error("not enough memory to hash a password");
    // Checked again: the user-ID may have been taken, or the class removed, while hashing.
    if (const std::optional<ClassRecord> cls = signup_class(*c)) {
      AccountRecord a{};
      copy_field(a.userid, sizeof a.userid, s.userid);
      copy_field(a.class_name, sizeof a.class_name, config_.signup_class);
      if (cls->flags & kClassCountsDays) a.days = static_cast<std::uint16_t>(config_.signup_days);
      a.credits = config_.signup_credits;
      host_->create_account(a, *hash, {config_.user_key});
      std::printf("bbshost: new account made from %s\n", c->address().c_str());
      std::fflush(stdout);
      c->write_text("Your account is ready.\n");
      const std::string userid = s.userid;
      let_on(*c, userid);
    }
  } catch (const std::exception& e) {
    recover(*c, e);
  }
  if (hash) sodium_memzero(hash->data(), hash->size());
  arm_clock();
}

void Board::let_on(Connection& c, const std::string& userid) {
  Session& s = c.session;
  logging_on_ = true;
  unclaimed_output_.clear();
  int ch = -1;
  try {
    ch = host_->logon(userid);
  } catch (...) {
    logging_on_ = false;
    unclaimed_output_.clear();
    throw;
  }
  logging_on_ = false;
  std::string early;
  if (ch >= 0) early = std::move(unclaimed_output_[ch]);
  unclaimed_output_.clear();
  if (ch < 0) {
    leave(c, "Your logon was refused.\n");
    return;
  }
  if (by_channel_[ch] != nullptr) {  // the host reused a channel that is still ours
    host_->logoff(ch);
    throw std::runtime_error(fmt::format("the host gave out channel {} twice", ch));
  }
  by_channel_[ch] = &c;
  s.channel = ch;
  s.userid = userid;
  if (step_lost(ch)) return;  // a module's logon routine failed: the user is logged off
  c.set_idle_limit(idle_limit(config_.idle_timeout_minutes));
  c.write_text(fmt::format("\nWelcome, {}.\n", userid));
  c.write_text(early);
  s.stage = Stage::kMenu;
  show_menu(c);
}

void Board::show_menu(Connection& c) {
  std::string menu = "\nMain menu\n";
  const std::size_t n = host_->module_count();
  for (std::size_t i = 0; i < n; ++i) {
    menu += fmt::format("  {:>2}  {}\n", i + 1, host_->module_display_name(i));
  }
  menu += "   X  Log off\nYour choice: ";
  c.write_text(menu);
}

void Board::on_menu(Connection& c, const std::string& line) {
  Session& s = c.session;
  const std::string_view choice = trim(line);
  if (choice.empty() || choice == "?") {
    show_menu(c);
    return;
  }
  if (same_text_any_case(choice, "X")) {
    leave(c, "Goodbye. Call again soon.\n");
    return;
  }
  std::size_t number = 0;
  auto [end, ec] = std::from_chars(choice.data(), choice.data() + choice.size(), number);
  if (ec != std::errc() || end != choice.data() + choice.size() || number < 1 ||
      number > host_->module_count()) {
    c.write_text("There is no such choice.\n");
    show_menu(c);
    return;
  }
  s.stage = Stage::kModule;
  const int result = host_->enter_module(s.channel, number - 1);
  if (step_lost(s.channel)) return;
  if (result == 0 || host_->current_module(s.channel) < 0) {
    s.stage = Stage::kMenu;
    show_menu(c);
  }
}

void Board::on_module_line(Connection& c, const std::string& line) {
  Session& s = c.session;
  const int result = host_->input(s.channel, line);
  if (step_lost(s.channel)) return;
  if (result == 0 || host_->current_module(s.channel) < 0) {
    s.stage = Stage::kMenu;
    show_menu(c);
  }
}

void Board::leave(Connection& c, std::string_view goodbye) {
  c.write_text(goodbye);
  c.set_masked(false);
  wipe(c.session.new_password);
  log_off(c);
  c.close_after_flush();
}

std::optional<AccountRecord> Board::find_account_any_case(std::string_view userid) {
  if (userid.empty() || userid.size() >= static_cast<std::size_t>(kUseridSize)) return {};
  // One keyed look-up: the host's key column ignores letter case.
  return host_->find_account(userid);
}

}  // namespace bbs
