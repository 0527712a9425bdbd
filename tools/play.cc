#include "tools/play.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "host/runtime.h"
#include "tools/show.h"
#include "views/views.h"

namespace bbs {
namespace {

// Why a scenario line was refused; caught in play_scenario, which adds the line.
struct ScriptError {
  std::string message;
};

[[noreturn]] void fail(std::string message) {
  throw ScriptError{std::move(message)};
}

class PlayEvents final : public HostEvents {
 public:
  PlayEvents(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

  void attach(const Host* host) { host_ = host; }
  void remember(int channel, std::string userid) { names_[channel] = std::move(userid); }

  void on_output(int channel, std::string_view text) override {
    out_ << '[' << name_of(channel) << "] " << escape_output(text) << '\n';
    out_.flush();
  }
  void on_audit(std::string_view brief, std::string_view detail) override {
    out_ << "audit: " << brief << " | " << detail << '\n';
    out_.flush();
  }
  void on_warning(std::string_view text) override {
    err_ << "bbshost: " << text << '\n';
    err_.flush();
  }
  // Called from inside the host: recorded here, acted on once the host call has returned.
  void on_call_failed(int channel, std::string_view reason) override {
    if (channel < 0) {
      if (!storage_failure_) storage_failure_ = std::string(reason);
    } else if (std::find(lost_steps_.begin(), lost_steps_.end(), channel) == lost_steps_.end()) {
      lost_steps_.push_back(channel);
    }
  }

  bool step_lost(int channel) const {
    return std::find(lost_steps_.begin(), lost_steps_.end(), channel) != lost_steps_.end();
  }
  std::vector<int> take_lost_steps() { return std::exchange(lost_steps_, {}); }
  const std::optional<std::string>& storage_failure() const { return storage_failure_; }
  // The line a user whose step was lost is shown, as the server shows it.
  void tell_step_lost(int channel) {
    out_ << '[' << name_of(channel) << "] "
         << "The board could not save your last step. Please call again later.\n";
    out_.flush();
  }

 private:
  // Output can arrive while a user is being let on or off, when the host may not list the
  // channel as on line; the name given at logon covers those moments.
  std::string name_of(int channel) const {
    if (host_ != nullptr) {
      if (const AccountRecord* live = host_->live_account(channel)) return field_text(live->userid);
    }
    const auto it = names_.find(channel);
    return it != names_.end() ? it->second : fmt::format("channel {}", channel);
  }

  std::ostream& out_;
  std::ostream& err_;
  const Host* host_ = nullptr;
  std::map<int, std::string> names_;
  std::vector<int> lost_steps_;
  std::optional<std::string> storage_failure_;
};

struct Token {
  std::string text;
  std::size_t end;  // offset just past the token in the line
};

struct Line {
  std::vector<Token> tokens;
  std::string_view text;  // the line without its comment
};

// Words at blanks; a double-quoted word may hold blanks; a word starting with # starts a comment.
Line split_line(std::string_view text) {
  Line line;
  std::size_t i = 0;
  while (true) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size()) break;
    if (text[i] == '#') {
      text = text.substr(0, i);
      break;
    }
    Token token;
    if (text[i] == '"') {
      const std::size_t close = text.find('"', i + 1);
      if (close == std::string_view::npos) fail("missing closing quote");
      token.text = std::string(text.substr(i + 1, close - i - 1));
      i = close + 1;
      if (i < text.size() && text[i] != ' ' && text[i] != '\t') fail("a blank must follow a quote");
    } else {
      const std::size_t start = i;
      while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
      token.text = std::string(text.substr(start, i - start));
    }
    token.end = i;
    line.tokens.push_back(std::move(token));
  }
  line.text = text;
  return line;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::strchr(" \t\r\n", text.front()) != nullptr) text.remove_prefix(1);
  while (!text.empty() && std::strchr(" \t\r\n", text.back()) != nullptr) text.remove_suffix(1);
  return text;
}

std::int64_t number_in(std::string_view text, std::int64_t min, std::int64_t max,
                       std::string_view what) {
  const auto value = parse_number(text);
  if (!value || *value < min || *value > max) {
    fail(fmt::format("{} must be a number from {} to {}, not \"{}\"", what, min, max, text));
  }
  return *value;
}

// Local time of a calendar date and clock time; refuses dates that do not exist.
std::int64_t local_time_of(std::string_view date, std::string_view time) {
  int year = 0, month = 0, day = 0, hour = 12, minute = 0;
  char tail = 0;
  const std::string d(date);
  if (std::sscanf(d.c_str(), "%4d-%2d-%2d%c", &year, &month, &day, &tail) != 3 || d.size() != 10) {
    fail(fmt::format("\"{}\" is no date of the form YYYY-MM-DD", date));
  }
  if (!time.empty()) {
    const std::string t(time);
    if (std::sscanf(t.c_str(), "%2d:%2d%c", &hour, &minute, &tail) != 2 || t.size() != 5 ||
        hour > 23 || minute > 59 || hour < 0 || minute < 0) {
      fail(fmt::format("\"{}\" is no time of the form HH:MM", time));
    }
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == -1 || tm.tm_year != year - 1900 || tm.tm_mon != month - 1 || tm.tm_mday != day) {
    fail(fmt::format("{} is no date of the calendar", date));
  }
  return t;
}

// The same local clock time `days` calendar days later.
std::int64_t add_local_days(std::int64_t t, std::int64_t days) {
  const std::time_t now = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_mday += static_cast<int>(days);
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

class Player {
 public:
  Player(Host& host, ManualClock& clock, PlayEvents& events, std::ostream& out)
      : host_(host), clock_(clock), events_(events), out_(out) {}

  void run(const Line& line) {
    const std::string& command = line.tokens[0].text;
    using Handler = void (Player::*)(const Line&);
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

  // After each line: a user whose step was lost is told so and logged off, as the server does.
  void settle_failed_calls() {
    for (const int channel : events_.take_lost_steps()) {
      if (!host_.is_online(channel)) continue;
      events_.tell_step_lost(channel);
      events_.remember(channel, name_on(channel));
      host_.logoff(channel);
    }
  }

 private:
  static void arity(const Line& line, std::size_t min, std::size_t max) {
    const std::size_t n = line.tokens.size() - 1;
    if (n < min || n > max) {
      fail(min == max ? fmt::format("{} takes {} argument{}", line.tokens[0].text, min,
                                    min == 1 ? "" : "s")
                      : fmt::format("{} takes {} to {} arguments", line.tokens[0].text, min, max));
    }
  }

  AccountRecord known_account(const std::string& userid) {
    auto record = host_.find_account(userid);
    if (!record) fail(fmt::format("unknown user \"{}\"", userid));
    return *record;
  }

  // The channel of an on-line user; refuses unknown and off-line users.
  int online_channel(const std::string& userid) {
    const AccountRecord record = known_account(userid);
    const int channel = host_.channel_of(userid);
    if (channel < 0) fail(fmt::format("{} is not on line", field_text(record.userid)));
    return channel;
  }

  std::string name_on(int channel) const {
    const AccountRecord* live = host_.live_account(channel);
    return live != nullptr ? field_text(live->userid) : std::string();
  }

  void require_module() const {
    if (host_.module_count() == 0) fail("the module is not loaded (no start)");
  }

  void today(const Line& line) {
    arity(line, 1, 2);
    const std::string time = line.tokens.size() > 2 ? line.tokens[2].text : std::string();
    clock_.set(local_time_of(line.tokens[1].text, time));
    host_.clock_jumped();
  }

  void advance(const Line& line) {
    arity(line, 2, 2);
    const std::int64_t n = number_in(line.tokens[1].text, 0, 1000000000, "the count");
    const std::string& unit = line.tokens[2].text;
    const std::int64_t now = clock_.now();
    std::int64_t target;
    if (unit == "days" || unit == "day") {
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
    while (!host_.failed()) {
      const std::int64_t next = host_.next_event_time();
      if (next > target) break;
      const std::int64_t at = std::max(clock_.now(), next);
      stalled = at == clock_.now() ? stalled + 1 : 0;
      if (stalled > 100000) fail("routines keep falling due without the clock moving");
      clock_.set(at);
      host_.tick();
    }
    clock_.set(target);
    if (!host_.failed()) host_.tick();
  }

  void define_class(const Line& line) {
    arity(line, 1, 3);
    ClassRecord record{};
    if (!set_field_text(record.name, line.tokens[1].text) || line.tokens[1].text.empty()) {
      fail(fmt::format("a class name has 1 to {} characters", kClassNameSize - 1));
    }
    for (std::size_t i = 2; i < line.tokens.size(); ++i) {
      const std::string_view word = line.tokens[i].text;
      if (word == "counts-days") {
        record.flags |= kClassCountsDays;
      } else if (word.starts_with("follow=")) {
        if (!set_field_text(record.follow_on_class, word.substr(7))) {
          fail(fmt::format("a class name has at most {} characters", kClassNameSize - 1));
        }
      } else {
        fail(fmt::format("unknown class setting \"{}\" (counts-days, follow=NAME)", word));
      }
    }
    host_.put_class(record);
  }

  void account(const Line& line) {
    arity(line, 1, 6);
    const std::string& userid = line.tokens[1].text;
    AccountRecord record{};
    if (auto existing = host_.find_account(userid)) {
      record = *existing;
    } else if (userid.empty() || !set_field_text(record.userid, userid)) {
      fail(fmt::format("a user-ID has 1 to {} characters", kUseridSize - 1));
    }
    std::optional<std::vector<std::string>> keys;
    for (std::size_t i = 2; i < line.tokens.size(); ++i) {
      const std::string_view word = line.tokens[i].text;
      const auto equals = word.find('=');
      if (equals == std::string_view::npos) fail(fmt::format("\"{}\" is no NAME=VALUE", word));
      const std::string_view name = word.substr(0, equals);
      const std::string_view value = word.substr(equals + 1);
      if (name == "class") {
        if (!set_field_text(record.class_name, value)) {
          fail(fmt::format("a class name has at most {} characters", kClassNameSize - 1));
        }
      } else if (name == "days") {
        record.days = static_cast<std::uint16_t>(number_in(value, 0, 0xffff, "days"));
      } else if (name == "credits") {
        record.credits =
            static_cast<std::int32_t>(number_in(value, INT32_MIN, INT32_MAX, "credits"));
      } else if (name == "flags") {
        record.flags = static_cast<std::uint16_t>(number_in(value, 0, 0xffff, "flags"));
      } else if (name == "keys") {
        keys = split_keys(value);
      } else {
        fail(fmt::format("unknown account field \"{}\" (class, days, credits, flags, keys)", name));
      }
    }
    host_.put_account(record);
    if (keys) host_.set_account_keys(field_text(record.userid), *keys);
  }

  void option(const Line& line) {
    arity(line, 2, 2);
    const int number = static_cast<int>(number_in(line.tokens[1].text, 0, 32767, "the option"));
    host_.set_option_override(number, line.tokens[2].text);
  }

  void start(const Line& line) {
    arity(line, 0, 0);
    if (host_.module_count() != 0) fail("the module is already loaded");
    host_.load_module(kVacationModule);
  }

  void stop(const Line& line) {
    arity(line, 0, 0);
    host_.unload_modules();
  }

  void logon(const Line& line) {
    arity(line, 1, 1);
    const AccountRecord record = known_account(line.tokens[1].text);
    const std::string name = field_text(record.userid);
    if (host_.channel_of(name) >= 0) fail(fmt::format("{} is already on line", name));
    // Output during logon names the user before the host reports the channel.
    for (int channel = 0; channel < kChannelCount; ++channel) {
      if (!host_.is_online(channel)) {
        events_.remember(channel, name);
        break;
      }
    }
    if (host_.logon(name) < 0) {
      out_ << "logon " << name << " refused\n";
      out_.flush();
    }
  }

  void logoff(const Line& line) {
    arity(line, 1, 1);
    const int channel = online_channel(line.tokens[1].text);
    events_.remember(channel, name_on(channel));
    host_.logoff(channel);
  }

  void enter(const Line& line) {
    arity(line, 1, 1);
    const int channel = online_channel(line.tokens[1].text);
    require_module();
    const std::string name = name_on(channel);
    const int result = host_.enter_module(channel, 0);
    report_result(name, result);
  }

  void type(const Line& line) {
    if (line.tokens.size() < 2) fail("type takes a user-ID and the words typed");
    const int channel = online_channel(line.tokens[1].text);
    require_module();
    const std::string name = name_on(channel);
    if (host_.current_module(channel) < 0) fail(fmt::format("{} is not in the module", name));
    const std::string_view typed = trim(line.text.substr(line.tokens[1].end));
    const int result = host_.input(channel, typed);
    report_result(name, result);
  }

  void report_result(const std::string& name, int result) {
    if (const int channel = host_.channel_of(name); channel >= 0 && events_.step_lost(channel)) {
      return;  // the step did not happen
    }
    out_ << "result " << name << ' ' << result << '\n';
    out_.flush();
  }

  void substate(const Line& line) {
    arity(line, 2, 2);
    const int channel = online_channel(line.tokens[1].text);
    host_.set_substate(channel, static_cast<std::uint16_t>(
                                    number_in(line.tokens[2].text, 0, 0xffff, "the sub-state")));
  }

  void userhook(const Line& line) {
    arity(line, 1, 1);
    host_.run_user_hooks(online_channel(line.tokens[1].text));
  }

  void remove(const Line& line) {
    arity(line, 1, 1);
    const AccountRecord record = known_account(line.tokens[1].text);
    const std::string name = field_text(record.userid);
    if (host_.channel_of(name) >= 0) fail(fmt::format("{} is on line and cannot be deleted", name));
    host_.delete_account(name);
  }

  void show(const Line& line) {
    arity(line, 1, 2);
    const std::string& what = line.tokens[1].text;
    const bool needs_user = what == "account" || what == "live" || what == "substate";
    if (needs_user != (line.tokens.size() == 3)) {
      fail(needs_user ? fmt::format("show {} takes a user-ID", what)
                      : fmt::format("show {} takes no user-ID", what));
    }
    if (what == "account") {
      print(account_line("account", known_account(line.tokens[2].text)));
    } else if (what == "live") {
      const int channel = online_channel(line.tokens[2].text);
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

  void print(const std::string& text) {
    out_ << text << '\n';
    out_.flush();
  }

  Host& host_;
  ManualClock& clock_;
  PlayEvents& events_;
  std::ostream& out_;
};

// A fresh directory under the system's temporary directory, removed with its contents.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bbshost-play-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "cannot make a temporary directory");
    }
    path_ = pattern;
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

int play_in(const std::filesystem::path& data_dir, std::istream& in, std::ostream& out,
            std::ostream& err, const PlayOptions& options) {
  PlayEvents events(out, err);
  // Until the scenario sets the date, the host lives on the system's.
  ManualClock clock(static_cast<std::int64_t>(std::time(nullptr)));
  HostConfig config;
  config.data_dir = data_dir;
  config.module_dir = options.module_dir;
  if (options.messages) config.message_sources["hbkvacat"] = *options.messages;
  config.clock = &clock;
  config.events = &events;
  config.exclusive = true;
  config.vfs = options.vfs;

  std::optional<Host> host;
  try {
    host.emplace(std::move(config));
  } catch (const std::exception& e) {
    err << "bbshost: " << e.what() << '\n';
    return 1;
  }
  events.attach(&*host);
  Player player(*host, clock, events, out);

  std::string text;
  int number = 0;
  while (std::getline(in, text)) {
    ++number;
    const std::string_view stripped = trim(text);
    if (stripped.empty() || stripped.front() == '#') continue;
    out << "$ " << stripped << '\n';
    out.flush();
    std::optional<std::string> refused;
    try {
      player.run(split_line(stripped));
      player.settle_failed_calls();
    } catch (const ScriptError& e) {
      refused = e.message;
    } catch (const std::exception& e) {
      refused = e.what();
    }
    out.flush();
    if (const auto& failure = events.storage_failure()) {
      out << "storage failed: " << *failure << '\n';
      out.flush();
      err << options.script_name << ':' << number << ": storage failed in a call made for no "
          << "user (" << *failure << "); the board stops\n";
      return kExitStorageFailed;
    }
    if (refused) {
      err << options.script_name << ':' << number << ": " << *refused << '\n';
      return 2;
    }
  }
  try {
    host.reset();
  } catch (const std::exception& e) {
    err << "bbshost: " << e.what() << '\n';
    return 1;
  }
  return 0;
}

}  // namespace

int play_scenario(std::istream& in, std::ostream& out, std::ostream& err,
                  const PlayOptions& options) {
  try {
    // A rehearsal on no texts at all because of a mistyped name would prove nothing.
    std::error_code ec;
    if (options.messages && !std::filesystem::is_regular_file(*options.messages, ec)) {
      err << "bbshost: " << options.messages->string() << ": the message source cannot be read\n";
      return 1;
    }
    if (options.data_dir) return play_in(*options.data_dir, in, out, err, options);
    TemporaryDirectory directory;
    return play_in(directory.path(), in, out, err, options);
  } catch (const std::exception& e) {
    err << "bbshost: " << e.what() << '\n';
    return 1;
  }
}

}  // namespace bbs
