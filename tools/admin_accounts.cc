// admin_accounts.cc: `bbshost account`: add, change, show, list, set a password, two-factor and
// delete.
#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "host/ascii.h"
#include "host/runtime.h"
#include "server/config.h"
#include "server/control.h"
#include "tools/admin.h"
#include "tools/admin_host.h"
#include "tools/admin_password.h"
#include "tools/show.h"
#include "views/views.h"

namespace bbs {

namespace {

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
  // A class name is printed as it stands: no byte of it may be hidden or control the terminal.
  if (change.class_name && std::any_of(change.class_name->begin(), change.class_name->end(),
                                       [](char c) { return c < ' ' || c > '~'; })) {
    refuse("a class name may hold only the printable characters of ASCII");
  }
  if (change.keys) {
    for (const std::string& key : split_keys(*change.keys)) {
      const std::string problem = key_problem(key);
      if (!problem.empty()) refuse(fmt::format("\"{}\": {}", escape_output(key), problem));
    }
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

// The note that the account's class is not there yet, or nothing. Read inside the change's
// own call: a read after its commit could fail and tell a saved change as failed.
std::string unknown_class_note(Host& host, const AccountRecord& record) {
  const std::string name = field_text(record.class_name);
  if (name.empty() || host.get_class(name)) return {};
  return "bbshost: note: there is no class \"" + name + "\" yet (`bbshost class add`)\n";
}

bool holds_key(Host& host, const std::string& userid, const std::string& key) {
  const std::vector<std::string> keys = host.account_keys(userid);
  return std::any_of(keys.begin(), keys.end(),
                     [&](const std::string& k) { return equal_ignoring_case(k, key); });
}

// The key that makes an account the sysop's, as the board's configuration names it.
std::string sysop_key(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kConfigFileName;
  if (!std::filesystem::exists(path)) return ServerConfig{}.sysop_key;
  return read_server_config(path).sysop_key;
}

// Refuses to leave the board without any account holding the sysop key: `userid` is about to
// be deleted or to lose the key.
void keep_a_sysop(Host& host, const std::filesystem::path& data_dir, const std::string& userid,
                  bool force) {
  const std::string key = sysop_key(data_dir);
  if (force || !holds_key(host, userid, key) || host.key_held_besides(key, userid)) return;
  refuse(
      fmt::format("{} is the last account holding the sysop key {}; nobody could look after "
                  "the board from it (--force does it all the same)",
                  userid, key));
}

AccountRecord existing_account(Host& host, const std::string& userid) {
  auto record = host.find_account(userid);
  if (!record) refuse(fmt::format("there is no account \"{}\"", userid));
  return *record;
}

std::string keys_text(const std::vector<std::string>& keys) {
  return keys.empty() ? std::string("-") : fmt::format("{}", fmt::join(keys, ","));
}

}  // namespace

std::vector<std::string> configured_modules(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kConfigFileName;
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
  return default_modules();
}

int account_add(const AdminContext& context, const std::string& userid, const AccountChange& change,
                const PasswordSource& password) {
  return guarded(context, [&] {
    const std::string problem = userid_problem(userid);
    if (!problem.empty()) refuse(fmt::format("\"{}\": {}", escape_output(userid), problem));
    AccountRecord record{};
    set_field_text(record.userid, userid);
    apply(change, record);
    const std::string hash = password_hash_of(password, *context.err);
    AdminHost admin(context, Access::kChange);
    Host& host = *admin.host;
    std::string note;
    admin.whole([&] {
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
    AccountRecord record{};
    std::string note;
    admin.whole([&] {
      record = existing_account(host, userid);
      const std::string name = field_text(record.userid);
      if (change.keys) {
        // Losing the sysop key is a demotion: the board keeps at least one sysop.
        const std::string key = sysop_key(context.data_dir);
        const std::vector<std::string> keys = split_keys(*change.keys);
        if (std::none_of(keys.begin(), keys.end(),
                         [&](const std::string& k) { return equal_ignoring_case(k, key); })) {
          keep_a_sysop(host, context.data_dir, name, force);
        }
      }
      // An on-line user's live copy follows (put_account) and holds from the next step on.
      apply(change, record);
      host.put_account(record);
      if (change.keys) host.set_account_keys(name, split_keys(*change.keys));
      const int channel = host.channel_of(name);
      if (change.class_name && channel >= 0) host.adopt_account_class(channel);
      // Stored with the change, or not at all.
      if (context.sysop) {
        std::string what = account_line("account", record);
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
    const std::string name = field_text(record.userid);
    *context.out << escape_output(account_line("account", record))
                 << " keys=" << escape_output(keys_text(host.account_keys(name))) << '\n';
  });
}

int account_list(const AdminContext& context) {
  return guarded(context, [&] {
    if (!std::filesystem::is_directory(context.data_dir)) {
      refuse(fmt::format("no board data in {} (`bbshost serve --data {}` sets it up)",
                         context.data_dir.string(), context.data_dir.string()));
    }
    // Beside the board, on a connection of its own, a page at a time in one committed state:
    // nothing of the file is held but the page being written.
    DatabaseReader reader(context.data_dir, context.vfs);
    reader.on_damage = [&](std::string_view text) {
      *context.err << "bbshost: damaged: " << text << '\n';
    };
    reader.snapshot([&] {
      for (AccountPage page = read_account_page(reader, "", "");;
           page = read_account_page(reader, "", field_text(page.rows.back().userid))) {
        for (const AccountRecord& record : page.rows) {
          // Escaped: a user-ID stored before the rule could hold a terminal's escape.
          *context.out << escape_output(account_line("account", record)) << " keys="
                       << escape_output(keys_text(reader.account_keys(field_text(record.userid))))
                       << '\n';
        }
        if (!page.more) break;
      }
    });
  });
}

int account_passwd(const AdminContext& context, const std::string& userid,
                   const PasswordSource& password) {
  return guarded(context, [&] {
    std::string hash = password_hash_of(password, *context.err);
    AdminHost admin(context, Access::kChange);
    Host& host = *admin.host;
    std::string name;
    admin.whole([&] {
      name = field_text(existing_account(host, userid).userid);
      host.set_password_hash(name, hash);
    });
    // Whoever was on line with the old password is let in no more: the dashboard's sessions
    // end with the credentials version, the terminal's here.
    if (context.board != nullptr) {
      context.board->kick(name, "\nYour password has been changed by the sysop. Goodbye.\n");
    }
    *context.out << "password of " << name << " changed\n";
  });
}

int account_two_factor(const AdminContext& context, const std::string& userid, bool turn_off) {
  return guarded(context, [&] {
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
    keep_a_sysop(host, context.data_dir, name, force);
    if (context.board != nullptr) {
      // On the running board the user goes first; the deletion then runs as for anyone.
      context.board->kick(name, "\nYour account has been deleted. Goodbye.\n");
      host.delete_account(name);
    } else {
      // The modules keep records of their own about the account; they must see it go.
      for (const std::string& module : configured_modules(context.data_dir)) {
        host.load_module(module);
      }
      host.delete_account(name);
      host.unload_modules();
    }
    *context.out << "account " << name << " deleted\n";
  });
}

}  // namespace bbs
