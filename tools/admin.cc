#include "tools/admin.h"

#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>

#include "host/runtime.h"
#include "tools/show.h"

namespace bbs {
namespace {

// A refusal the sysop must read; the command then exits with status 1.
struct AdminError {
  std::string message;
};

[[noreturn]] void refuse(std::string message) {
  throw AdminError{std::move(message)};
}

// Set when a call made for no user failed in the running command (a module's routine, such as
// the deletion routines of `account delete`): the command then exits with kExitStorageFailed.
bool g_storage_failed = false;

class AdminEvents final : public HostEvents {
 public:
  explicit AdminEvents(std::ostream& err) : err_(err) {}
  void on_warning(std::string_view text) override { err_ << "bbshost: " << text << '\n'; }
  void on_call_failed(int channel, std::string_view /*reason*/) override {
    if (channel < 0) g_storage_failed = true;
  }

 private:
  std::ostream& err_;
};

// What a command does to the data directory.
enum class Access {
  kRead,    // lists: opens the database only to read, beside a running board
  kChange,  // takes the directory's lock, refused while the board runs
};

struct AdminHost {
  AdminHost(const AdminContext& context, Access access) : events(*context.err) {
    if (!std::filesystem::is_directory(context.data_dir)) {
      refuse(fmt::format("no board data in {} (`bbshost serve --data {}` sets it up)",
                         context.data_dir.string(), context.data_dir.string()));
    }
    HostConfig config;
    config.data_dir = context.data_dir;
    config.module_dir = context.module_dir;
    config.clock = &clock;
    config.events = &events;
    config.exclusive = access == Access::kChange;
    config.read_only = access == Access::kRead;
    config.vfs = context.vfs;
    host.emplace(std::move(config));
  }
  SystemClock clock;
  AdminEvents events;
  std::optional<Host> host;
};

int guarded(const AdminContext& context, const std::function<void()>& command) {
  g_storage_failed = false;
  int status = 1;
  try {
    command();
    status = 0;
  } catch (const AdminError& e) {
    *context.err << "bbshost: " << e.message << '\n';
  } catch (const std::exception& e) {
    *context.err << "bbshost: " << e.what() << '\n';
  }
  if (g_storage_failed) {
    *context.err << "bbshost: storage failed; nothing of the command was saved, and running it "
                    "again redoes it\n";
    return kExitStorageFailed;
  }
  return status;
}

std::int64_t number_in(const std::string& text, std::int64_t min, std::int64_t max,
                       std::string_view what) {
  const auto value = parse_number(text);
  if (!value || *value < min || *value > max) {
    refuse(fmt::format("{} must be a number from {} to {}, not \"{}\"", what, min, max, text));
  }
  return *value;
}

void apply(const AccountChange& change, AccountRecord& record) {
  if (change.class_name && !set_field_text(record.class_name, *change.class_name)) {
    refuse(fmt::format("a class name has at most {} characters", kClassNameSize - 1));
  }
  if (change.days) {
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

void warn_unknown_class(Host& host, const AccountRecord& record, std::ostream& err) {
  const std::string name = field_text(record.class_name);
  if (!name.empty() && !host.get_class(name)) {
    err << "bbshost: note: there is no class \"" << name << "\" yet (`bbshost class add`)\n";
  }
}

// Reads one line from the terminal with echo off.
std::string read_hidden(const char* prompt, std::ostream& err) {
  err << prompt;
  err.flush();
  termios saved{};
  const bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  std::getline(std::cin, line);
  if (terminal) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  err << '\n';
  return line;
}

std::string first_line(std::istream& in) {
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string obtain_password(const PasswordSource& source, std::ostream& err) {
  std::string password;
  if (source.file) {
    std::ifstream in(*source.file);
    if (!in) refuse(fmt::format("{}: cannot be read", source.file->string()));
    password = first_line(in);
  } else if (isatty(STDIN_FILENO) != 0) {
    password = read_hidden("Password: ", err);
    if (read_hidden("Password again: ", err) != password) refuse("the passwords differ");
  } else {
    password = first_line(std::cin);
  }
  if (password.empty()) refuse("a password must not be empty");
  return password;
}

AccountRecord existing_account(Host& host, const std::string& userid) {
  auto record = host.find_account(userid);
  if (!record) refuse(fmt::format("there is no account \"{}\"", userid));
  return *record;
}

std::string keys_text(const std::vector<std::string>& keys) {
  return keys.empty() ? std::string("-") : fmt::format("{}", fmt::join(keys, ","));
}

std::string class_line(const ClassRecord& record) {
  std::string line = "class " + field_text(record.name);
  if ((record.flags & kClassCountsDays) != 0) line += " counts-days";
  const std::string follow = field_text(record.follow_on_class);
  if (!follow.empty()) line += " follow=" + follow;
  return line;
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
    if (const toml::array* list = config["modules"].as_array()) {
      for (const auto& item : *list) {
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
    AdminHost admin(context, Access::kChange);
    Host& host = *admin.host;
    if (host.find_account(userid)) refuse(fmt::format("the account \"{}\" exists", userid));
    AccountRecord record{};
    if (userid.empty() || !set_field_text(record.userid, userid)) {
      refuse(fmt::format("a user-ID has 1 to {} characters", kUseridSize - 1));
    }
    apply(change, record);
    const std::string hash = hash_password(obtain_password(password, *context.err));
    host.create_account(record, hash,
                        change.keys ? split_keys(*change.keys) : std::vector<std::string>{});
    warn_unknown_class(host, record, *context.err);
    *context.out << account_line("account", record) << '\n';
  });
}

int account_set(const AdminContext& context, const std::string& userid,
                const AccountChange& change) {
  return guarded(context, [&] {
    AdminHost admin(context, Access::kChange);
    Host& host = *admin.host;
    AccountRecord record = existing_account(host, userid);
    apply(change, record);
    host.put_account(record);
    if (change.keys) host.set_account_keys(field_text(record.userid), split_keys(*change.keys));
    warn_unknown_class(host, record, *context.err);
    *context.out << account_line("account", record) << '\n';
  });
}

int account_show(const AdminContext& context, const std::string& userid) {
  return guarded(context, [&] {
    AdminHost admin(context, Access::kRead);
    Host& host = *admin.host;
    const AccountRecord record = existing_account(host, userid);
    const std::string name = field_text(record.userid);
    *context.out << account_line("account", record)
                 << " keys=" << keys_text(host.account_keys(name)) << '\n';
  });
}

int account_list(const AdminContext& context) {
  return guarded(context, [&] {
    AdminHost admin(context, Access::kRead);
    Host& host = *admin.host;
    for (const AccountRecord& record : host.list_accounts()) {
      *context.out << account_line("account", record)
                   << " keys=" << keys_text(host.account_keys(field_text(record.userid))) << '\n';
    }
  });
}

int account_passwd(const AdminContext& context, const std::string& userid,
                   const PasswordSource& password) {
  return guarded(context, [&] {
    AdminHost admin(context, Access::kChange);
    Host& host = *admin.host;
    const AccountRecord record = existing_account(host, userid);
    host.set_password(field_text(record.userid), obtain_password(password, *context.err));
    *context.out << "password of " << field_text(record.userid) << " changed\n";
  });
}

int account_delete(const AdminContext& context, const std::string& userid) {
  return guarded(context, [&] {
    AdminHost admin(context, Access::kChange);
    Host& host = *admin.host;
    const std::string name = field_text(existing_account(host, userid).userid);
    // The modules keep records of their own about the account; they must see it go.
    for (const std::string& module : configured_modules(context.data_dir)) {
      host.load_module(module);
    }
    host.delete_account(name);
    host.unload_modules();
    *context.out << "account " << name << " deleted\n";
  });
}

int class_add(const AdminContext& context, const std::string& name, bool counts_days,
              const std::optional<std::string>& follow) {
  return guarded(context, [&] {
    ClassRecord record{};
    if (name.empty() || !set_field_text(record.name, name)) {
      refuse(fmt::format("a class name has 1 to {} characters", kClassNameSize - 1));
    }
    if (follow && !set_field_text(record.follow_on_class, *follow)) {
      refuse(fmt::format("a class name has at most {} characters", kClassNameSize - 1));
    }
    if (counts_days) record.flags |= kClassCountsDays;
    AdminHost admin(context, Access::kChange);
    admin.host->put_class(record);
    *context.out << class_line(record) << '\n';
  });
}

int class_list(const AdminContext& context) {
  return guarded(context, [&] {
    AdminHost admin(context, Access::kRead);
    for (const ClassRecord& record : admin.host->list_classes()) {
      *context.out << class_line(record) << '\n';
    }
  });
}

int list_vacations(const AdminContext& context) {
  return guarded(context, [&] {
    AdminHost admin(context, Access::kRead);
    const PackedDate now = packed_date_of(admin.clock.now());
    for (const auto& v : read_vacations(*admin.host)) {
      *context.out << fmt::format(
          "{:<29} {} {} {}{}\n", field_text(v.userid), iso_date(v.start_date), iso_date(v.end_date),
          vacation_state(v, now), v.keep_flag != 0 ? " (keeps the vacation bit)" : "");
    }
  });
}

int check_data_dir(const AdminContext& context) {
  return guarded(context, [&] {
    const std::string db = (context.data_dir / "bbshost.db").string();
    std::vector<std::string> problems;
    try {
      AdminHost admin(context, Access::kRead);
      problems = admin.host->check_integrity();
    } catch (const AdminError&) {
      throw;
    } catch (const std::exception& e) {
      refuse(fmt::format("{} cannot be checked: {}", db, e.what()));
    }
    if (problems.empty()) {
      *context.out << db << ": ok\n";
      return;
    }
    for (const std::string& problem : problems) *context.out << db << ": " << problem << '\n';
    refuse(fmt::format("{} is damaged ({} problem{}); stop the board and restore it from a backup",
                       db, problems.size(), problems.size() == 1 ? "" : "s"));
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
      if (!std::filesystem::exists(path)) return;  // nothing audited yet
      refuse(fmt::format("{}: cannot be read", path.string()));
    }
    std::deque<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
      lines.push_back(std::move(line));
      if (tail && lines.size() > *tail) lines.pop_front();
    }
    for (const auto& l : lines) *context.out << l << '\n';
  });
}

}  // namespace bbs
