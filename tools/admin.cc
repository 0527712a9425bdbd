/*
 * Carries out the sysop's commands on accounts, classes, vacations, the audit trail and the live
 * board, and prints their results. Each command runs its body inside guarded, whose return value
 * is the exit status, and gives up by calling refuse, which does not come back. Stored data is
 * reached through an AdminHost opened to read or to change; account and class writes other than
 * deletion run inside its whole call, and the result line is printed only after that call returns.
 * Commands about lines, sessions and board state go through running_board to context.board
 * instead, and so need a running board.
 */
#include "tools/admin.h"

#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <algorithm>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>

#include "host/ascii.h"
#include "host/runtime.h"
#include "server/config.h"
#include "server/control.h"
#include "tools/admin_host.h"
#include "tools/quarantine.h"
#include "tools/show.h"
#include "views/views.h"

namespace bbs {
namespace {

// Both bounds are allowed values: with 0 and 0xffff, "65535" passes and "65536" is refused. `what`
// is the option's name as it appears in the message.
std::int64_t number_in(const std::string& text, std::int64_t min, std::int64_t max,
                       std::string_view what) {
  const auto value = parse_number(text);
  if (!value || *value < min || *value > max) {
    refuse(fmt::format("{} must be a number from {} to {}, not \"{}\"", what, min, max, text));
  }
  // Safe to dereference only because refuse throws and never returns for an empty value.
  return *value;
}

// Copies the given fields into `record` and leaves the others alone. A refusal may come after some
// fields are already changed, so callers store the record only once this has returned.
void apply(const AccountChange& change, AccountRecord& record) {
  if (change.class_name && !set_field_text(record.class_name, *change.class_name)) {
    refuse(fmt::format("a class name has at most {} characters", kClassNameSize - 1));
  }
  // A class name is printed as it stands: no byte of it may be hidden or control the terminal.
  if (change.class_name && std::any_of(change.class_name->begin(), change.class_name->end(),
                                       [](char c) { return c < ' ' || c > '~'; })) {
    refuse("a class name may hold only the printable characters of ASCII");
  }
  // Keys are only checked here, since they are not part of AccountRecord. The caller stores them
  // separately, through create_account or set_account_keys, after every key has passed.
  if (change.keys) {
    for (const std::string& key : split_keys(*change.keys)) {
      const std::string problem = key_problem(key);
      if (!problem.empty()) refuse(fmt::format("\"{}\": {}", escape_output(key), problem));
    }
  }
  if (change.days) {
    // The range check makes the narrowing lossless: without it 65536 would be cut to 0 in the
    // 16-bit field. The casts for credits and flags below rest on their ranges in the same way.
    record.days = static_cast<std::uint16_t>(number_in(*change.days, 0, 0xffff, "--days"));
  }
  if (change.credits) {
    record.credits =
        static_cast<std::int32_t>(number_in(*change.credits, INT32_MIN, INT32_MAX, "--credits"));
  }
  if (change.flags) {
    record.flags = static_cast<std::uint16_t>(number_in(*change.flags, 0, 0xffff, "--flags"));
  }
}

// The note that the account's class is not there yet, or nothing. Read inside the change's
// own call: a read after its commit could fail and tell a saved change as failed.
std::string unknown_class_note(Host& host, const AccountRecord& record) {
  // An account without a class is normal and gets no note; only a name that get_class does not
  // find does.
  const std::string name = field_text(record.class_name);
  if (name.empty() || host.get_class(name)) return {};
  return "bbshost: note: there is no class \"" + name + "\" yet (`bbshost class add`)\n";
}

// Reads one line from the terminal with echo off.
std::string read_hidden(const char* prompt, std::ostream& err) {
  err << prompt;
  err.flush();
  // `saved` keeps the settings found at the start, so the terminal goes back to exactly those
  // afterwards. When tcgetattr fails, standard input is no terminal and the settings are left
  // alone.
  termios saved{};
  const bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also drops input typed but not yet read, so keys pressed before the prompt do not
    // become part of the password.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  std::getline(std::cin, line);
  if (terminal) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  // The Enter that ended the line was not echoed, so the cursor is moved to a new line here.
  err << '\n';
  return line;
}

// Takes off the carriage return of a file with Windows line ends: "abc\r\n" gives "abc". Without
// this the stray character would become part of the password. Empty input gives an empty string,
// left to the caller to judge.
std::string first_line(std::istream& in) {
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The sources are tried in a fixed order: a password already read, then the file, then the
// terminal, then standard input. The password rule is not applied here; obtain_password does that.
// A ready hash is dealt with earlier, in password_hash_of.
std::string read_password(const PasswordSource& source, std::ostream& err) {
  std::string password;
  if (source.given) {
    password = *source.given;
  } else if (source.file) {
    std::ifstream in(*source.file);
    if (!in) refuse(fmt::format("{}: cannot be read", source.file->string()));
    password = first_line(in);
  } else if (isatty(STDIN_FILENO) != 0) {
    password = read_hidden("Password: ", err);
    // The second entry is compared at once and not kept; a difference ends the command rather than
    // asking again.
    if (read_hidden("Password again: ", err) != password) refuse("the passwords differ");
  } else {
    password = first_line(std::cin);
  }
  return password;
}

// Keys are compared without letter case, as the host stores them.
bool same_key(std::string_view a, std::string_view b) {
  return equal_ignoring_case(a, b);
}

// Asks the host for the keys on each call, so the answer reflects what is stored at that moment.
bool holds_key(Host& host, const std::string& userid, const std::string& key) {
  const std::vector<std::string> keys = host.account_keys(userid);
  return std::any_of(keys.begin(), keys.end(),
                     [&](const std::string& k) { return same_key(k, key); });
}

// The key that makes an account the sysop's, as the board's configuration names it.
std::string sysop_key(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kConfigFileName;
  // A board without a configuration file uses the key that a default ServerConfig carries.
  if (!std::filesystem::exists(path)) return ServerConfig{}.sysop_key;
  return read_server_config(path).sysop_key;
}

// Refuses to leave the board without any account holding the sysop key: `userid` is about to
// be deleted or to lose the key.
void keep_a_sysop(Host& host, const std::filesystem::path& data_dir, const std::string& userid,
                  bool force) {
  const std::string key = sysop_key(data_dir);
  // An account that does not hold the key can go without a search, since losing it changes nothing
  // about who looks after the board.
  if (force || !holds_key(host, userid, key)) return;
  for (const AccountRecord& record : host.list_accounts()) {
    const std::string other = field_text(record.userid);
    // This comparison is exact, unlike that of keys, so `userid` must be spelled as stored.
    // Callers pass the user-ID taken from the account record, not the one typed; another spelling
    // would let the account count as its own replacement.
    if (other != userid && holds_key(host, other, key)) return;
  }
  refuse(
      fmt::format("{} is the last account holding the sysop key {}; nobody could look after "
                  "the board from it (--force does it all the same)",
                  userid, key));
}

// Returns a copy of the record. Callers take the user-ID from it and use that from then on, so
// later calls and messages carry the stored spelling.
AccountRecord existing_account(Host& host, const std::string& userid) {
  auto record = host.find_account(userid);
  if (!record) refuse(fmt::format("there is no account \"{}\"", userid));
  return *record;
}

// A dash stands for no keys, so that the field after "keys=" is never blank; two keys A and B give
// "A,B".
std::string keys_text(const std::vector<std::string>& keys) {
  return keys.empty() ? std::string("-") : fmt::format("{}", fmt::join(keys, ","));
}

// Optional parts appear only when set: a class GOLD that counts days and is followed by BASIC
// gives "class GOLD counts-days follow=BASIC", one with neither just "class GOLD".
std::string class_line(const ClassRecord& record) {
  std::string line = "class " + field_text(record.name);
  if ((record.flags & kClassCountsDays) != 0) line += " counts-days";
  const std::string follow = field_text(record.follow_on_class);
  if (!follow.empty()) line += " follow=" + follow;
  return line;
}

}  // namespace

std::string obtain_password(const PasswordSource& source, std::ostream& err) {
  std::string password = read_password(source, err);
  const std::string problem = password_problem(password);
  if (!problem.empty()) refuse(problem);
  return password;
}

namespace {

// With a ready hash there is no prompt and obtain_password is not run; otherwise the password is
// read, checked against the rule and hashed.
std::string password_hash_of(const PasswordSource& source, std::ostream& err) {
  if (source.hash) return *source.hash;  // set_password_hash refuses what is no hash
  return hash_password(obtain_password(source, err));
}

}  // namespace

std::vector<std::string> configured_modules(const std::filesystem::path& data_dir) {
  const auto path = data_dir / "bbshost.toml";
  std::vector<std::string> modules;
  if (std::filesystem::exists(path)) {
    toml::table config;
    try {
      config = toml::parse_file(path.string());
    } catch (const toml::parse_error& e) {
      refuse(fmt::format("{}:{}: {}", path.string(), e.source().begin.line, e.description()));
    }
    // An array in the file is final, even an empty one: `modules = []` gives no modules at all.
    // The default below applies only when the file is absent or `modules` is missing or is no
    // array, such as a single string.
    if (const toml::array* list = config["modules"].as_array()) {
      for (const auto& item : *list) {
        // Items that are not strings are passed over without a message.
        if (const auto name = item.value<std::string>()) modules.push_back(*name);
      }
      return modules;
    }
  }
  modules.emplace_back("HBKVACAT.MDF");
  return modules;
}

int account_add(const AdminContext& context, const std::string& userid, const AccountChange& change,
                const PasswordSource& password) {
  return guarded(context, [&] {
    const std::string problem = userid_problem(userid);
    if (!problem.empty()) refuse(fmt::format("\"{}\": {}", escape_output(userid), problem));
    AccountRecord record{};
    set_field_text(record.userid, userid);
    apply(change, record);
    // Done before the AdminHost is opened, so that a sysop typing at the prompt does not keep the
    // data directory's lock meanwhile, and a bad password is refused before anything is opened.
    const std::string hash = password_hash_of(password, *context.err);
    AdminHost admin(context, Access::kChange);
    Host& host = *admin.host;
    std::string note;
    admin.whole([&] {
      // The check and the creation share one whole call, so that no other change can come between
      // finding the name free and taking it.
      if (host.find_account(userid)) refuse(fmt::format("the account \"{}\" exists", userid));
      host.create_account(record, hash,
                          change.keys ? split_keys(*change.keys) : std::vector<std::string>{});
      note = unknown_class_note(host, record);
    });
    *context.err << note;
    *context.out << account_line("account", record) << '\n';
  });
}

int account_set(const AdminContext& context, const std::string& userid, const AccountChange& change,
                bool force) {
  return guarded(context, [&] {
    AdminHost admin(context, Access::kChange);
    Host& host = *admin.host;
    // Declared outside the call because the lines printed after it need the record and the note.
    AccountRecord record{};
    std::string note;
    admin.whole([&] {
      record = existing_account(host, userid);
      const std::string name = field_text(record.userid);
      if (change.keys) {
        // Losing the sysop key is a demotion: the board keeps at least one sysop.
        const std::string key = sysop_key(context.data_dir);
        // This is the full new list, not an addition: a sysop's account given "A,B" loses the
        // sysop key unless A or B is that key. none_of is also true for an empty list, so taking
        // away all keys is checked too.
        const std::vector<std::string> keys = split_keys(*change.keys);
        if (std::none_of(keys.begin(), keys.end(),
                         [&](const std::string& k) { return same_key(k, key); })) {
          keep_a_sysop(host, context.data_dir, name, force);
        }
      }
      // An on-line user's live copy follows (put_account) and holds from the next step on.
      apply(change, record);
      // Written only after apply has accepted every field, keys included, so a bad key stops the
      // command before the record is stored.
      host.put_account(record);
      if (change.keys) host.set_account_keys(name, split_keys(*change.keys));
      const int channel = host.channel_of(name);
      // A negative channel means the user is not on line, and then there is no live session that
      // has to take over the new class.
      if (change.class_name && channel >= 0) host.adopt_account_class(channel);
      // Stored with the change, or not at all.
      if (context.sysop) {
        std::string what = account_line("account", record);
        // Cuts off the start of the account line, since the audit text names the user-ID itself.
        // This relies on account_line writing " class=": without it find returns npos and substr
        // throws, which would fail the whole change.
        what = what.substr(what.find(" class="));
        if (change.keys) what += " keys=" + keys_text(split_keys(*change.keys));
        host.audit("ACCOUNT CHANGED",
                   fmt::format("User-ID: {} | By: {} (dashboard) |{}", name, *context.sysop, what));
      }
      note = unknown_class_note(host, record);
    });
    *context.err << note;
    *context.out << account_line("account", record) << '\n';
  });
}

int account_show(const AdminContext& context, const std::string& userid) {
  return guarded(context, [&] {
    AdminHost admin(context, Access::kRead);
    Host& host = *admin.host;
    const AccountRecord record = existing_account(host, userid);
    // The keys are looked up under the stored spelling, not the one typed.
    const std::string name = field_text(record.userid);
    *context.out << escape_output(account_line("account", record))
                 << " keys=" << escape_output(keys_text(host.account_keys(name))) << '\n';
  });
}

int account_list(const AdminContext& context) {
  return guarded(context, [&] {
    AdminHost admin(context, Access::kRead);
    Host& host = *admin.host;
    for (const AccountRecord& record : host.list_accounts()) {
      // Escaped: a user-ID stored before the rule could hold a terminal's escape.
      *context.out << escape_output(account_line("account", record)) << " keys="
                   << escape_output(keys_text(host.account_keys(field_text(record.userid))))
                   << '\n';
    }
  });
}

int account_passwd(const AdminContext& context, const std::string& userid,
                   const PasswordSource& password) {
  return guarded(context, [&] {
    // Hashed before the AdminHost is opened, as in account_add, so that waiting at the prompt
    // holds no lock.
    std::string hash = password_hash_of(password, *context.err);
    AdminHost admin(context, Access::kChange);
    Host& host = *admin.host;
    std::string name;
    admin.whole([&] {
      name = field_text(existing_account(host, userid).userid);
      host.set_password_hash(name, hash);
    });
    *context.out << "password of " << name << " changed\n";
  });
}

int account_two_factor(const AdminContext& context, const std::string& userid, bool turn_off) {
  return guarded(context, [&] {
    // Asking for the state needs read access only, so it also works beside a running server; only
    // turning it off opens for change.
    AdminHost admin(context, turn_off ? Access::kChange : Access::kRead);
    Host& host = *admin.host;
    const std::string name = field_text(existing_account(host, userid).userid);
    if (!turn_off) {
      if (host.two_factor_on(name)) {
        *context.out << "two-factor log-on of " << escape_output(name) << " is on, "
                     << host.recovery_codes_left(name) << " recovery code(s) left\n";
      } else {
        *context.out << "two-factor log-on of " << escape_output(name) << " is off\n";
      }
      return;
    }
    bool was_on = false;
    admin.whole([&] {
      // Returns whether it was on, which decides both the audit entry and the message: turning it
      // off a second time is no error and leaves no entry.
      was_on = host.turn_off_two_factor(name);
      // Stored with the change, or not at all.
      if (was_on && context.sysop) {
        host.audit("TWO-FACTOR LOG-ON OFF",
                   fmt::format("User-ID: {} | By: {} (dashboard)", name, *context.sysop));
      }
    });
    if (!was_on) {
      *context.out << "two-factor log-on of " << escape_output(name) << " was off already\n";
      return;
    }
    *context.out << "two-factor log-on of " << escape_output(name)
                 << " turned off: the account logs on with its password alone until its owner "
                    "turns it on again\n";
  });
}

int account_delete(const AdminContext& context, const std::string& userid, bool force) {
  return guarded(context, [&] {
    AdminHost admin(context, Access::kChange);
    Host& host = *admin.host;
    const std::string name = field_text(existing_account(host, userid).userid);
    // Must come before the kick and the deletion, so that a refusal leaves the user on line and
    // the account untouched.
    keep_a_sysop(host, context.data_dir, name, force);
    if (context.board != nullptr) {
      // On the running board the user goes first; the deletion then runs as for anyone.
      context.board->kick(name, "\nYour account has been deleted. Goodbye.\n");
      host.delete_account(name);
    } else {
      // The modules keep records of their own about the account; they must see it go.
      for (const std::string& module : configured_modules(context.data_dir)) {
        // Loaded before delete_account, since a module that is not loaded could not clean up its
        // own records. They are unloaded again once the deletion is done.
        host.load_module(module);
      }
      host.delete_account(name);
      host.unload_modules();
    }
    *context.out << "account " << name << " deleted\n";
  });
}

namespace {

// Gives a fresh record with only the name filled in: no flags and no follow-on class. The empty
// name is refused here because set_field_text is asked only about the length.
ClassRecord class_named(const std::string& name) {
  ClassRecord record{};
  if (name.empty() || !set_field_text(record.name, name)) {
    refuse(fmt::format("a class name has 1 to {} characters", kClassNameSize - 1));
  }
  return record;
}

// An empty name is accepted and clears the field, which is how a follow-on class is taken away.
void set_follow(ClassRecord& record, const std::string& follow) {
  if (!set_field_text(record.follow_on_class, follow)) {
    refuse(fmt::format("a class name has at most {} characters", kClassNameSize - 1));
  }
}

}  // namespace

int class_add(const AdminContext& context, const std::string& name, bool counts_days,
              const std::optional<std::string>& follow) {
  return guarded(context, [&] {
    ClassRecord record = class_named(name);
    if (follow) set_follow(record, *follow);
    if (counts_days) record.flags |= kClassCountsDays;
    AdminHost admin(context, Access::kChange);
    admin.whole([&] {
      if (admin.host->get_class(name)) {
        refuse(fmt::format("the class \"{}\" exists; `bbshost class set` changes it", name));
      }
      admin.host->put_class(record);
    });
    *context.out << class_line(record) << '\n';
  });
}

int class_set(const AdminContext& context, const std::string& name, std::optional<bool> counts_days,
              const std::optional<std::string>& follow) {
  return guarded(context, [&] {
    // Called only for its refusal of an empty or overlong name, before the data is opened; the
    // record it returns is not used.
    class_named(name);
    AdminHost admin(context, Access::kChange);
    ClassRecord record{};
    admin.whole([&] {
      const std::optional<ClassRecord> existing = admin.host->get_class(name);
      if (!existing) refuse(fmt::format("there is no class \"{}\" (`bbshost class add`)", name));
      // Starts from the stored record, so whatever is not given is written back as it was.
      record = *existing;
      if (counts_days) {
        // The bit operations yield an int, hence the cast back. Only the one bit is set or
        // cleared; the other flags stay. When counts_days is not given, this step is skipped
        // altogether.
        record.flags = static_cast<std::uint8_t>(*counts_days ? record.flags | kClassCountsDays
                                                              : record.flags & ~kClassCountsDays);
      }
      if (follow) set_follow(record, *follow);
      admin.host->put_class(record);
    });
    *context.out << class_line(record) << '\n';
  });
}

int class_list(const AdminContext& context) {
  return guarded(context, [&] {
    AdminHost admin(context, Access::kRead);
    for (const ClassRecord& record : admin.host->list_classes()) {
      *context.out << escape_output(class_line(record)) << '\n';
    }
  });
}

int list_vacations(const AdminContext& context) {
  return guarded(context, [&] {
    if (!std::filesystem::is_directory(context.data_dir)) {
      refuse(fmt::format("no board data in {} (`bbshost serve --data {}` sets it up)",
                         context.data_dir.string(), context.data_dir.string()));
    }
    const SystemClock system;
    // Taken once, so that every vacation in the listing is judged against the same moment even if
    // the date changes while it is written.
    const PackedDate now =
        packed_date_of(context.clock != nullptr ? context.clock->now() : system.now());
    // Beside the board, on a connection of its own, a page at a time: nothing of the file is
    // held but the line being written.
    DatabaseReader reader(context.data_dir, context.vfs);
    // Set before the walk starts, so damage met on the way is reported, and on `err`, apart from
    // the listing itself.
    reader.on_damage = [&](std::string_view text) {
      *context.err << "bbshost: damaged: " << text << '\n';
    };
    for_each_vacation(reader, [&](const Vacation& v) {
      *context.out << fmt::format("{:<29} {} {} {}{}\n", escape_output(v.userid), iso_date(v.start),
                                  iso_date(v.end), state_text(vacation_state(v, now)),
                                  v.keeps_flag ? " (keeps the vacation bit)" : "");
    });
  });
}

int check_data_dir(const AdminContext& context) {
  return guarded(context, [&] {
    const std::string db = (context.data_dir / "bbshost.db").string();
    std::vector<std::string> problems;
    std::vector<Host::QuarantinedRecord> quarantined;
    try {
      AdminHost admin(context, Access::kRead);
      problems = admin.host->check_integrity();
      // The host's own judgement of each record, read past what SQLite finds: both are told.
      try {
        for (std::string& p : admin.host->check_records()) problems.push_back(std::move(p));
        quarantined = admin.host->quarantined();
      } catch (const HostError& e) {
        // Kept as one more problem instead of ending the command, so that what check_integrity has
        // already found is still printed.
        problems.emplace_back(e.what());
      }
    } catch (const AdminError&) {
      // Passed on unchanged, since it already carries its own message; the handler below would
      // wrap it in a second one.
      throw;
    } catch (const std::exception& e) {
      refuse(fmt::format("{} cannot be checked: {}", db, e.what()));
    }
    if (problems.empty() && quarantined.empty()) {
      *context.out << db << ": ok\n";
      return;
    }
    // The details go to `out` first, and the refusal that follows sums them up and makes the
    // command fail. Damage takes precedence: the advice about the quarantine is given only when
    // there are no other problems.
    for (const std::string& problem : problems) *context.out << db << ": " << problem << '\n';
    for (const Host::QuarantinedRecord& r : quarantined) {
      *context.out << db << ": " << quarantine_line(r) << '\n';
    }
    if (!problems.empty()) {
      refuse(fmt::format(
          "{} is damaged ({} problem{}); stop the board and restore it from a backup, or start "
          "it to move unsound records to the quarantine",
          db, problems.size(), problems.size() == 1 ? "" : "s"));
    }
    refuse(
        fmt::format("{} record{} in the quarantine: `bbshost quarantine show ID`, then restore "
                    "or drop each",
                    quarantined.size(), quarantined.size() == 1 ? " is" : "s are"));
  });
}

int show_audit(const AdminContext& context, std::optional<std::size_t> tail) {
  return guarded(context, [&] {
    if (!std::filesystem::is_directory(context.data_dir)) {
      refuse(fmt::format("no board data in {}", context.data_dir.string()));
    }
    const auto path = context.data_dir / "audit.log";
    std::ifstream in(path);
    if (!in) {
      // A missing file is an empty trail and a success; one that exists but cannot be opened is
      // refused.
      if (!std::filesystem::exists(path)) return;  // nothing audited yet
      refuse(fmt::format("{}: cannot be read", path.string()));
    }
    std::deque<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
      lines.push_back(std::move(line));
      // Keeps at most `tail` lines in memory: with a tail of 2, reading a, b, c drops a when c
      // arrives. A tail of 0 drops each line at once and prints nothing; without a tail the whole
      // file is held.
      if (tail && lines.size() > *tail) lines.pop_front();
    }
    for (const auto& l : lines) *context.out << l << '\n';
  });
}

int backup_database(const AdminContext& context, const std::filesystem::path& file) {
  return guarded(context, [&] {
    if (!std::filesystem::is_directory(context.data_dir)) {
      refuse(fmt::format("no board data in {}", context.data_dir.string()));
    }
    copy_database(context.data_dir, file);
    *context.out << (context.data_dir / "bbshost.db").string() << " copied to " << file.string()
                 << '\n';
  });
}

// ---- Only the running board can answer these ----

namespace {

// The reference returned is never null, so callers use it without a check of their own.
BoardControl& running_board(const AdminContext& context) {
  if (context.board == nullptr) {
    refuse(fmt::format("the board is not running on {}", context.data_dir.string()));
  }
  return *context.board;
}

// Shows the two largest units, cutting off the rest: 45 gives "45s", 125 gives "2m05s" and 3725
// gives "1h02m". Hours are not turned into days, so 90000 gives "25h00m".
std::string duration_text(std::int64_t seconds) {
  if (seconds < 60) return fmt::format("{}s", seconds);
  if (seconds < 3600) return fmt::format("{}m{:02}s", seconds / 60, seconds % 60);
  return fmt::format("{}h{:02}m", seconds / 3600, seconds / 60 % 60);
}

}  // namespace

int who(const AdminContext& context) {
  return guarded(context, [&] {
    BoardControl& board = running_board(context);
    *context.out << fmt::format("{:>4}  {:<29}  {:<20}  {:>7}  {:<20}  {}\n", "LINE", "USER-ID",
                                "WHERE", "IDLE", "FROM", "SINCE");
    // A line without a channel number shows a dash, and one without a user-ID yet shows "(logging
    // on)". The widths must match those of the heading above.
    for (const LineInfo& line : board.lines()) {
      *context.out << fmt::format(
          "{:>4}  {:<29}  {:<20}  {:>7}  {:<20}  {}\n",
          line.channel >= 0 ? std::to_string(line.channel) : std::string("-"),
          line.userid.empty() ? std::string("(logging on)") : escape_output(line.userid),
          line.where, duration_text(line.idle), line.address, local_time_text(line.since));
    }
  });
}

int send_line(const AdminContext& context, const std::string& userid, const std::string& text) {
  return guarded(context, [&] {
    if (!running_board(context).send_notice(userid, text)) {
      refuse(fmt::format("{} is not on line", userid));
    }
    *context.out << "sent to " << userid << '\n';
  });
}

int broadcast_line(const AdminContext& context, const std::string& text) {
  return guarded(context, [&] {
    const int reached = running_board(context).broadcast_notice(text);
    *context.out << fmt::format("sent to {} line{}\n", reached, reached == 1 ? "" : "s");
  });
}

int kick_user(const AdminContext& context, const std::string& userid) {
  return guarded(context, [&] {
    // A false answer means no session was ended, and is told to the sysop as a failure. The
    // account itself is not touched.
    if (!running_board(context).kick(userid, "\nThe sysop has ended your session. Goodbye.\n")) {
      refuse(fmt::format("{} is not on line", userid));
    }
    *context.out << "session of " << userid << " ended\n";
  });
}

int list_sessions(const AdminContext& context) {
  return guarded(context, [&] {
    // Null when the board has no web side, so it is checked before any use.
    WebSessionDesk* desk = running_board(context).web_sessions();
    if (desk == nullptr) refuse("the board serves no web pages");
    *context.out << fmt::format("{:<16}  {:<29}  {:<20}  {:>7}  {}\n", "SESSION", "USER-ID", "FROM",
                                "IDLE", "SINCE");
    for (const WebSessionInfo& s : desk->sessions()) {
      *context.out << fmt::format("{:<16}  {:<29}  {:<20}  {:>7}  {}\n", s.id,
                                  escape_output(s.userid), s.address, duration_text(s.idle),
                                  local_time_text(s.since));
    }
  });
}

int end_sessions(const AdminContext& context, const std::string& id) {
  return guarded(context, [&] {
    WebSessionDesk* desk = running_board(context).web_sessions();
    if (desk == nullptr) refuse("the board serves no web pages");
    const std::string by = context.sysop ? *context.sysop : std::string("the board's own user");
    std::vector<WebSessionInfo> ended;
    for (const WebSessionInfo& s : desk->sessions()) {
      // `id` is either a session's ID, matched exactly, or a user-ID, matched without letter case,
      // which selects all sessions of that user. The entries are copied now because the audit and
      // the output need their details after the sessions have ended.
      if (s.id == id || same_key(s.userid, id)) ended.push_back(s);
    }
    // With no match the desk is not asked at all. A count of 0 means that nothing was ended, and
    // then nothing is audited.
    if (ended.empty() || desk->end_sessions(id, by) == 0) {
      refuse(fmt::format("there is no session \"{}\" (`bbshost sessions` lists them)",
                         escape_output(id)));
    }
    for (const WebSessionInfo& s : ended) {
      // Uses context.host without a check: it is set together with context.board, which
      // running_board has already required.
      context.host->audit(
          "DASHBOARD SESSION ENDED",
          fmt::format("User-ID: {} | By: {} | session {} from {}", s.userid,
                      context.sysop ? *context.sysop + " (dashboard)" : by, s.id, s.address));
      *context.out << "session " << s.id << " of " << escape_output(s.userid) << " ended\n";
    }
  });
}

int board_status(const AdminContext& context) {
  return guarded(context, [&] {
    const BoardState state = running_board(context).state();
    std::error_code ignored;
    std::uintmax_t size = 0;
    // The write-ahead log is counted as well, since recent changes may be there and not yet in the
    // main file.
    for (const char* name : {"bbshost.db", "bbshost.db-wal"}) {
      const std::uintmax_t n = std::filesystem::file_size(context.data_dir / name, ignored);
      // On failure file_size returns the largest possible number, which would spoil the sum, so a
      // file that is absent adds nothing. A success clears the error code, so one failure does not
      // affect the next file.
      if (!ignored) size += n;
    }
    *context.out << "up since:      " << local_time_text(state.up_since) << '\n'
                 << "lines in use:  " << state.lines_in_use << " of " << state.lines << '\n'
                 << "modules:       "
                 << (state.modules.empty() ? std::string("none")
                                           : fmt::format("{}", fmt::join(state.modules, ", ")))
                 << '\n'
                 << "last midnight: "
                 << (state.last_midnight
                         ? fmt::format("{} ({} ms)", local_time_text(*state.last_midnight),
                                       state.last_midnight_ms)
                         : std::string("not since the start"))
                 << '\n'
                 << "next midnight: " << local_time_text(state.next_midnight) << '\n'
                 << "database:      " << size << " bytes\n";
  });
}

}  // namespace bbs
