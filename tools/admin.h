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

class Host;
class BoardControl;
class Clock;

struct AdminContext {
  std::filesystem::path data_dir = "bbsdata";
  std::filesystem::path module_dir;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  std::string vfs;  // the SQLite VFS for the database (tests inject faults); empty: the default
  // Set when the command runs inside the running board, on its loop (the control socket): the
  // board's host, on which a change is one host call, and the board itself.
  Host* host = nullptr;
  BoardControl* board = nullptr;
  const Clock* clock = nullptr;  // the time the command reads (tests); none: the system's
  // The sysop a request of the dashboard is made for: what it changes is audited under that
  // name. None for the board's own user at the command line.
  std::optional<std::string> sysop;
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
  std::optional<std::string> given;  // read already (by the command that asked the board)
  std::optional<std::string> hash;   // or its hash, made already by hash_password
};

// The password from `source`, checked against the password rule. Throws std::runtime_error
// saying what is wrong.
std::string obtain_password(const PasswordSource& source, std::ostream& err);

int account_add(const AdminContext& context, const std::string& userid, const AccountChange& change,
                const PasswordSource& password);
int account_show(const AdminContext& context, const std::string& userid);
int account_list(const AdminContext& context);
int account_passwd(const AdminContext& context, const std::string& userid,
                   const PasswordSource& password);
// The state of an account's two-factor log-on, or, with `turn_off`, turns it off with its secret
// and recovery codes (for an owner who lost both phone and codes).
int account_two_factor(const AdminContext& context, const std::string& userid, bool turn_off);
// Runs the account-deletion routines of the modules the board loads, then removes the account.
// The last account holding the sysop key is neither deleted nor stripped of it unless `force`.
// An on-line user is logged off first.
int account_delete(const AdminContext& context, const std::string& userid, bool force = false);
int account_set(const AdminContext& context, const std::string& userid, const AccountChange& change,
                bool force = false);

// Defines a new class; an existing name is refused.
int class_add(const AdminContext& context, const std::string& name, bool counts_days,
              const std::optional<std::string>& follow);
// Changes what is given of an existing class: counts days or not, the follow-on class (an
// empty name: none).
int class_set(const AdminContext& context, const std::string& name, std::optional<bool> counts_days,
              const std::optional<std::string>& follow);
int class_list(const AdminContext& context);

// The vacation file in key order with dates and state.
int list_vacations(const AdminContext& context);

// What the sweep of `date` (YYYY-MM-DD, today or later) would do, without doing it: the
// modules' own sweep run on a copy of the database that is then thrown away. Lists the
// vacations that begin and end, the days credited to each account, and what is missing.
int preview_sweep(const AdminContext& context, const std::string& date);

// SQLite's integrity check of data_dir/bbshost.db, opened only to read, so that it runs beside
// the board: "DIR/bbshost.db: ok", or each problem found. 1 when damaged or not to be opened.
int check_data_dir(const AdminContext& context);

// The audit trail, or its last `tail` entries.
int show_audit(const AdminContext& context, std::optional<std::size_t> tail);

// A consistent copy of data_dir/bbshost.db in `file`, also while the board runs.
int backup_database(const AdminContext& context, const std::filesystem::path& file);

// What only the running board can answer; without one they say the board is not running.
int who(const AdminContext& context);
int send_line(const AdminContext& context, const std::string& userid, const std::string& text);
int broadcast_line(const AdminContext& context, const std::string& text);
int kick_user(const AdminContext& context, const std::string& userid);
int board_status(const AdminContext& context);
// The sysops' sessions on the dashboard; ending the session ID, or every session of the
// user-ID ID, audited with who ended it.
int list_sessions(const AdminContext& context);
int end_sessions(const AdminContext& context, const std::string& id);

// The modules named by the board's configuration (data_dir/bbshost.toml, `modules`), or the
// vacation module when the configuration names none.
std::vector<std::string> configured_modules(const std::filesystem::path& data_dir);

}  // namespace bbs

#endif  // BBSHOST_TOOLS_ADMIN_H_
