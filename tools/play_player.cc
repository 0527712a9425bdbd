/*
 * Carries out a scenario one line at a time against a host whose clock moves only when the script
 * says so. run picks a handler by the line's first word; the handler checks its arguments, finds
 * the account or channel meant, calls the host and prints the outcome. What a line cannot do ends
 * in fail, and the code after such a call counts on not being reached. After each line that was
 * accepted the driver calls settle_failed_calls, which logs off users whose step was lost. The
 * events object must know a user's name before output about the channel appears, so handlers tell
 * it ahead of a logon or logoff.
 */
#include "tools/play_player.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "tools/show.h"
#include "views/views.h"

namespace bbs::play {

// The line needs at least one token; the driver skips blank lines and comments before it splits.
void Player::run(const Line& line) {
  const std::string& command = line.tokens[0].text;
  using Handler = void (Player::*)(const Line&);
  // Built once, on the first call. Script words that are C++ keywords map to methods of another
  // name: "class" to define_class, "delete" to remove.
  static const std::map<std::string, Handler, std::less<>> handlers = {
      {"today", &Player::today},        {"advance", &Player::advance},
      {"class", &Player::define_class}, {"account", &Player::account},
      {"option", &Player::option},      {"start", &Player::start},
      {"stop", &Player::stop},          {"logon", &Player::logon},
      {"logoff", &Player::logoff},      {"enter", &Player::enter},
      {"type", &Player::type},          {"substate", &Player::substate},
      {"userhook", &Player::userhook},  {"delete", &Player::remove},
      {"show", &Player::show},
  };
  const auto it = handlers.find(command);
  if (it == handlers.end()) fail(fmt::format("unknown command \"{}\"", command));
  (this->*(it->second))(line);
}

void Player::settle_failed_calls() {
  for (const int channel : events_.take_lost_steps()) {
    // The user may have gone off line since the step was lost, and then there is nobody to tell or
    // log off.
    if (!host_.is_online(channel)) continue;
    events_.tell_step_lost(channel);
    // The name has to be taken before the logoff: name_on finds it in the live account.
    events_.remember(channel, name_on(channel));
    host_.logoff(channel);
  }
}

void Player::arity(const Line& line, std::size_t min, std::size_t max) {
  // The command word is not counted: "advance 3 days" has three tokens and two arguments.
  const std::size_t n = line.tokens.size() - 1;
  if (n < min || n > max) {
    fail(min == max
             ? fmt::format("{} takes {} argument{}", line.tokens[0].text, min, min == 1 ? "" : "s")
             : fmt::format("{} takes {} to {} arguments", line.tokens[0].text, min, max));
  }
}

// Returns a copy, so a change to it reaches the host only through put_account.
AccountRecord Player::known_account(const std::string& userid) {
  auto record = host_.find_account(userid);
  if (!record) fail(fmt::format("unknown user \"{}\"", userid));
  return *record;
}

int Player::online_channel(const std::string& userid) {
  // Looked up first so that a mistyped name is reported as unknown and not as a user who is off
  // line.
  const AccountRecord record = known_account(userid);
  const int channel = host_.channel_of(userid);
  if (channel < 0) fail(fmt::format("{} is not on line", field_text(record.userid)));
  return channel;
}

// Empty when the channel has no live account, so callers ask before anything that may end the
// session.
std::string Player::name_on(int channel) const {
  const AccountRecord* live = host_.live_account(channel);
  return live != nullptr ? field_text(live->userid) : std::string();
}

void Player::require_module() const {
  if (host_.module_count() == 0) fail("the module is not loaded (no start)");
}

void Player::today(const Line& line) {
  arity(line, 1, 2);
  const std::string time = line.tokens.size() > 2 ? line.tokens[2].text : std::string();
  clock_.set(local_time_of(line.tokens[1].text, time));
  // Comes after the clock is set, so that the host sees the new time. This command does not tick;
  // advance does.
  host_.clock_jumped();
}

void Player::advance(const Line& line) {
  arity(line, 2, 2);
  const std::int64_t n = number_in(line.tokens[1].text, 0, 1000000000, "the count");
  const std::string& unit = line.tokens[2].text;
  const std::int64_t now = clock_.now();
  std::int64_t target;
  if (unit == "days" || unit == "day") {
    // Counted by the calendar and not as n * 86400, since a local day is an hour shorter or longer
    // where the clocks change.
    target = add_local_days(now, n);
  } else if (unit == "hours" || unit == "hour") {
    target = now + n * 3600;
  } else if (unit == "minutes" || unit == "minute") {
    target = now + n * 60;
  } else if (unit == "seconds" || unit == "second") {
    target = now + n;
  } else {
    fail(fmt::format("unknown unit \"{}\" (days, hours, minutes or seconds)", unit));
  }
  // The board's dates end with 2107: a clock beyond it would have no date to give.
  if (target >= local_time_of("2108-01-01", "00:00")) {
    fail("the clock cannot go past 31 December 2107");
  }
  // Everything in (now, target] in time order; what fell due while `today` moved the clock
  // comes first, at the current time.
  int stalled = 0;
  // From 100 to 200 with events due at 90 and 150: the first is run at 100, since the clock never
  // goes back here, the second at 150, and the last step sets 200. A failed host ends the loop
  // early.
  while (!host_.failed()) {
    const std::int64_t next = host_.next_event_time();
    if (next > target) break;
    const std::int64_t at = std::max(clock_.now(), next);
    // Counts ticks in a row that left the clock where it was, and starts again at 0 once it moves.
    // Without the limit a routine that is always due would keep this loop going for ever.
    stalled = at == clock_.now() ? stalled + 1 : 0;
    if (stalled > 100000) fail("routines keep falling due without the clock moving");
    clock_.set(at);
    host_.tick();
  }
  clock_.set(target);
  // A last tick at the target itself, so the host also sees the time at which the advance ends,
  // even if nothing was due.
  if (!host_.failed()) host_.tick();
}

void Player::define_class(const Line& line) {
  arity(line, 1, 3);
  // Starts from zeros even for a class that exists, so the line gives the class whole: a setting
  // left out is cleared. account below works the other way.
  ClassRecord record{};
  // set_field_text reports a text that does not fit. One byte of the field is kept back, hence the
  // size less one in the message.
  if (!set_field_text(record.name, line.tokens[1].text) || line.tokens[1].text.empty()) {
    fail(fmt::format("a class name has 1 to {} characters", kClassNameSize - 1));
  }
  for (std::size_t i = 2; i < line.tokens.size(); ++i) {
    const std::string_view word = line.tokens[i].text;
    if (word == "counts-days") {
      record.flags |= kClassCountsDays;
    } else if (word.starts_with("follow=")) {
      // Skips the seven characters of "follow=". With nothing after them the follow-on class stays
      // empty.
      if (!set_field_text(record.follow_on_class, word.substr(7))) {
        fail(fmt::format("a class name has at most {} characters", kClassNameSize - 1));
      }
    } else {
      fail(fmt::format("unknown class setting \"{}\" (counts-days, follow=NAME)", word));
    }
  }
  host_.put_class(record);
}

void Player::account(const Line& line) {
  arity(line, 1, 6);
  const std::string& userid = line.tokens[1].text;
  AccountRecord record{};
  // An existing account is the starting point, so "account joe days=5" changes the days and keeps
  // the rest. A new one starts from zeros with only its user-ID.
  if (auto existing = host_.find_account(userid)) {
    record = *existing;
  } else if (userid.empty() || !set_field_text(record.userid, userid)) {
    fail(fmt::format("a user-ID has 1 to {} characters", kUseridSize - 1));
  }
  // Held apart from the record, because the keys are set by a call of their own; being optional,
  // it tells "keys=" from no mention of keys.
  std::optional<std::vector<std::string>> keys;
  for (std::size_t i = 2; i < line.tokens.size(); ++i) {
    const std::string_view word = line.tokens[i].text;
    // Only the first "=" divides the word, so a value may contain more of them.
    const auto equals = word.find('=');
    if (equals == std::string_view::npos) fail(fmt::format("\"{}\" is no NAME=VALUE", word));
    const std::string_view name = word.substr(0, equals);
    const std::string_view value = word.substr(equals + 1);
    if (name == "class") {
      if (!set_field_text(record.class_name, value)) {
        fail(fmt::format("a class name has at most {} characters", kClassNameSize - 1));
      }
    } else if (name == "days") {
      // number_in refuses anything outside 0 to 65535, so the cast to 16 bits loses nothing;
      // credits and flags are bounded by their types in the same way.
      record.days = static_cast<std::uint16_t>(number_in(value, 0, 0xffff, "days"));
    } else if (name == "credits") {
      record.credits = static_cast<std::int32_t>(number_in(value, INT32_MIN, INT32_MAX, "credits"));
    } else if (name == "flags") {
      record.flags = static_cast<std::uint16_t>(number_in(value, 0, 0xffff, "flags"));
    } else if (name == "keys") {
      keys = split_keys(value);
    } else {
      fail(fmt::format("unknown account field \"{}\" (class, days, credits, flags, keys)", name));
    }
  }
  // Nothing is stored until every word has been accepted, so a mistake late in the line leaves the
  // account alone. The keys come second because the account must exist for them.
  host_.put_account(record);
  if (keys) host_.set_account_keys(field_text(record.userid), *keys);
}

void Player::option(const Line& line) {
  arity(line, 2, 2);
  const int number = static_cast<int>(number_in(line.tokens[1].text, 0, 32767, "the option"));
  host_.set_option_override(number, line.tokens[2].text);
}

void Player::start(const Line& line) {
  arity(line, 0, 0);
  if (host_.module_count() != 0) fail("the module is already loaded");
  host_.load_module(kVacationModule);
}

void Player::stop(const Line& line) {
  arity(line, 0, 0);
  host_.unload_modules();
}

void Player::logon(const Line& line) {
  arity(line, 1, 1);
  const AccountRecord record = known_account(line.tokens[1].text);
  const std::string name = field_text(record.userid);
  if (host_.channel_of(name) >= 0) fail(fmt::format("{} is already on line", name));
  // Output during logon names the user before the host reports the channel.
  for (int channel = 0; channel < kChannelCount; ++channel) {
    // Assumes that the host gives a logon the first free channel. If that changes, this loop must
    // follow, or early output would carry the wrong name.
    if (!host_.is_online(channel)) {
      events_.remember(channel, name);
      break;
    }
  }
  // A refused logon is an outcome the scenario may want to show, so it is printed and the script
  // goes on.
  if (host_.logon(name) < 0) {
    out_ << "logon " << name << " refused\n";
    out_.flush();
  }
}

void Player::logoff(const Line& line) {
  arity(line, 1, 1);
  const int channel = online_channel(line.tokens[1].text);
  // Done before the logoff, since afterwards name_on would find no live account.
  events_.remember(channel, name_on(channel));
  host_.logoff(channel);
}

void Player::enter(const Line& line) {
  arity(line, 1, 1);
  const int channel = online_channel(line.tokens[1].text);
  require_module();
  // Taken before the call, which may end the session; report_result then looks the channel up
  // again by this name.
  const std::string name = name_on(channel);
  const int result = host_.enter_module(channel, 0);
  report_result(name, result);
}

void Player::type(const Line& line) {
  // No upper limit, so arity does not fit here. The user-ID alone is enough and sends an empty
  // input.
  if (line.tokens.size() < 2) fail("type takes a user-ID and the words typed");
  const int channel = online_channel(line.tokens[1].text);
  require_module();
  const std::string name = name_on(channel);
  if (host_.current_module(channel) < 0) fail(fmt::format("{} is not in the module", name));
  // Cut from the raw line after the user-ID and not put together from the tokens, so the spacing
  // between the words is kept; only the ends are trimmed.
  const std::string_view typed = trim(line.text.substr(line.tokens[1].end));
  const int result = host_.input(channel, typed);
  report_result(name, result);
}

void Player::report_result(const std::string& name, int result) {
  // Only a user still on line can have a lost step to hide. If the call ended the session, the
  // channel is negative and the result is printed.
  if (const int channel = host_.channel_of(name); channel >= 0 && events_.step_lost(channel)) {
    return;  // the step did not happen
  }
  out_ << "result " << name << ' ' << result << '\n';
  out_.flush();
}

void Player::substate(const Line& line) {
  arity(line, 2, 2);
  const int channel = online_channel(line.tokens[1].text);
  host_.set_substate(channel, static_cast<std::uint16_t>(
                                  number_in(line.tokens[2].text, 0, 0xffff, "the sub-state")));
}

void Player::userhook(const Line& line) {
  arity(line, 1, 1);
  host_.run_user_hooks(online_channel(line.tokens[1].text));
}

void Player::remove(const Line& line) {
  arity(line, 1, 1);
  const AccountRecord record = known_account(line.tokens[1].text);
  const std::string name = field_text(record.userid);
  // Refused here, before the host is asked, so the scenario stops with a message that names the
  // user.
  if (host_.channel_of(name) >= 0) fail(fmt::format("{} is on line and cannot be deleted", name));
  host_.delete_account(name);
}

void Player::show(const Line& line) {
  arity(line, 1, 2);
  const std::string& what = line.tokens[1].text;
  const bool needs_user = what == "account" || what == "live" || what == "substate";
  // "show account joe" has three tokens and "show stamp" two. An unknown word counts as one that
  // takes no user-ID and, standing alone, is refused at the end of the chain.
  if (needs_user != (line.tokens.size() == 3)) {
    fail(needs_user ? fmt::format("show {} takes a user-ID", what)
                    : fmt::format("show {} takes no user-ID", what));
  }
  if (what == "account") {
    print(account_line("account", known_account(line.tokens[2].text)));
  } else if (what == "live") {
    const int channel = online_channel(line.tokens[2].text);
    // The account as the session holds it, where "show account" prints what find_account returns.
    // online_channel has already refused a user who is off line, so there is a live account to
    // read.
    print(account_line("live", *host_.live_account(channel)));
  } else if (what == "substate") {
    const int channel = online_channel(line.tokens[2].text);
    print(fmt::format("substate {} {}", name_on(channel), host_.substate(channel)));
  } else if (what == "vacations") {
    for (const Vacation& v : read_vacations(host_)) {
      print(fmt::format("vacation {} {} {} begun={} keep={}", v.userid, iso_date(v.start),
                        iso_date(v.end), v.begun ? 1 : 0, v.keeps_flag ? 1 : 0));
    }
  } else if (what == "stamp") {
    for (const SweepStamp& s : read_sweep_stamps(host_)) {
      print(fmt::format("stamp {} {}", s.key, iso_date(s.date)));
    }
  } else {
    fail(fmt::format("unknown show \"{}\" (account, live, vacations, stamp, substate)", what));
  }
}

void Player::print(const std::string& text) {
  out_ << text << '\n';
  // Flushed line by line, so that output keeps its place beside messages on the error stream when
  // both go to one terminal.
  out_.flush();
}

}  // namespace bbs::play
