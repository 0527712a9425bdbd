// admin.h: the sysop's commands on a data directory, for when the board is down or running.
//
// Commands that change files take the data directory's lock and are refused while a running
// server holds it; commands that only read open the database only to read, create nothing, and
// work at any time, also on a data directory the sysop may not write. Each returns the exit status.
#ifndef BBSHOST_TOOLS_ADMIN_H_
#define BBSHOST_TOOLS_ADMIN_H_

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace bbs {

struct AdminContext {
  std::filesystem::path data_dir = "bbsdata";
  std::filesystem::path module_dir;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  std::string vfs;  // the SQLite VFS for the database (tests inject faults); empty: the default
};

// The fields `account add` and `account set` change; what is not given stays as it is (a new
// account: empty class, 0, no keys). Numbers as typed: decimal or 0x hex.
struct AccountChange {
  std::optional<std::string> class_name;
  std::optional<std::string> days;
  std::optional<std::string> credits;
  std::optional<std::string> flags;
  std::optional<std::string> keys;  // K1,K2; replaces the keys held
};

// Where a password comes from: the first line of `file` when given, else typed at the terminal
// without echo (asked twice), else the first line of standard input. Never the command line.
struct PasswordSource {
  std::optional<std::filesystem::path> file;
};

int account_add(const AdminContext& context, const std::string& userid, const AccountChange& change,
                const PasswordSource& password);
int account_set(const AdminContext& context, const std::string& userid,
                const AccountChange& change);
int account_show(const AdminContext& context, const std::string& userid);
int account_list(const AdminContext& context);
int account_passwd(const AdminContext& context, const std::string& userid,
                   const PasswordSource& password);
// Runs the account-deletion routines of the modules the board loads, then removes the account.
int account_delete(const AdminContext& context, const std::string& userid);

int class_add(const AdminContext& context, const std::string& name, bool counts_days,
              const std::optional<std::string>& follow);
int class_list(const AdminContext& context);

// The vacation file in key order with dates and state.
int list_vacations(const AdminContext& context);

// SQLite's integrity check of data_dir/bbshost.db, opened only to read, so that it runs beside
// the board: "DIR/bbshost.db: ok", or each problem found. 1 when damaged or not to be opened.
int check_data_dir(const AdminContext& context);

// The audit trail, or its last `tail` entries.
int show_audit(const AdminContext& context, std::optional<std::size_t> tail);

// The modules named by the board's configuration (data_dir/bbshost.toml, `modules`), or the
// vacation module when the configuration names none.
std::vector<std::string> configured_modules(const std::filesystem::path& data_dir);

}  // namespace bbs

#endif  // BBSHOST_TOOLS_ADMIN_H_
