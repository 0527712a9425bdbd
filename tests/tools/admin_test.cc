// The sysop's commands on a data directory.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "data/dates.h"
#include "host/runtime.h"
#include "tests/support/db_dump.h"
#include "tests/support/fault_vfs.h"
#include "tests/support/process_io.h"
#include "tests/support/scenario.h"
#include "tests/support/vacation_seed.h"
#include "tools/admin.h"
#include "tools/play.h"
#include "tools/show.h"
#include "views/views.h"

namespace bbs {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// Calls the sysop commands in process through an AdminContext whose two streams are strings, and
// checks the status returned, the text written and what is left in a fresh data directory. Where a
// second process matters, run_command starts the built bbshost binary while a Host in the test
// holds the directory, and read_text fetches what it wrote. Other tests prepare the directory with
// a played scenario, a Host opened through config_on, plain SQLite statements or a hand-written
// audit log. Hosts used only for preparation live in an inner block, so they have closed the
// directory before the next command opens it.
HostConfig config_on(const std::filesystem::path& dir, Clock* clock, bool exclusive) {
  HostConfig config;
  config.data_dir = dir;
  config.module_dir = BBS_MODULE_DIR;
  config.clock = clock;
  config.exclusive = exclusive;
  return config;
}

// Each test gets its own directory and streams. Only out_ is emptied by take_out; err_ keeps
// growing through a test, so a test that must see one command's errors alone clears err_ itself
// first.
class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so the pattern has to be a
    // writable string and holds the real path afterwards.
    std::string pattern = std::string(BBS_BINARY_DIR) + "/admin_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    context_.data_dir = dir_;
    context_.module_dir = BBS_MODULE_DIR;
    // The context only points at the streams, which therefore have to be members living as long as
    // the context does.
    context_.out = &out_;
    context_.err = &err_;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns what was written since the last call and empties the stream, so that the next exact
  // comparison sees one command's output only.
  std::string take_out() {
    std::string text = out_.str();
    out_.str("");
    return text;
  }

  static PasswordSource from_file(const std::filesystem::path& path) {
    PasswordSource source;
    source.file = path;
    return source;
  }

  // There is one path for every password, and each call overwrites the file. A source made by an
  // earlier call would therefore read the newest password, so use each one before making the next.
  // The file stays in the data directory until something removes it.
  std::filesystem::path password_file(const std::string& password) {
    const auto path = dir_ / "password.txt";
    std::ofstream(path) << password << '\n';
    return path;
  }

  std::filesystem::path dir_;
  std::ostringstream out_;
  std::ostringstream err_;
  AdminContext context_;
};

TEST_F(AdminTest, AccountsAndClasses) {
  ASSERT_EQ(class_add(context_, "Guest", false, std::nullopt), 0) << err_.str();
  ASSERT_EQ(class_add(context_, "Member", true, "Guest"), 0) << err_.str();
  take_out();
  ASSERT_EQ(class_list(context_), 0);
  // The second class was added with true and a class to follow, which the listing shows as
  // counts-days and follow=Guest.
  EXPECT_THAT(take_out(), HasSubstr("class Member counts-days follow=Guest\n"));

  AccountChange change;
  change.class_name = "Member";
  change.days = "30";
  // Given with a blank and in this order, the keys come back below as SYSOP,USER: trimmed and
  // sorted.
  change.keys = "USER, SYSOP";
  ASSERT_EQ(account_add(context_, "Mary Jones", change, from_file(password_file("tulip-42"))), 0)
      << err_.str();
  // Names are compared without regard to letter case, so this is a duplicate. The exact match on
  // err_ also proves that the commands before it reported nothing.
  EXPECT_EQ(account_add(context_, "mary jones", {}, from_file(password_file("x-12345"))), 1);
  EXPECT_EQ(err_.str(), "bbshost: the account \"mary jones\" exists\n");

  AccountChange set;
  // Numbers may be hexadecimal: 0x64 is 6 * 16 + 4 = 100, shown below as credits=100. Only credits
  // and flags are set here, so the class, days and keys expected below are those of account_add.
  set.credits = "0x64";
  set.flags = "2";
  ASSERT_EQ(account_set(context_, "MARY JONES", set), 0) << err_.str();
  take_out();
  ASSERT_EQ(account_show(context_, "mary jones"), 0);
  EXPECT_EQ(take_out(),
            "account Mary Jones class=Member flags=0x0002 days=30 credits=100 keys=SYSOP,USER\n");

  AccountChange bad;
  bad.days = "lots";
  EXPECT_EQ(account_set(context_, "Mary Jones", bad), 1);
  EXPECT_EQ(account_show(context_, "nobody"), 1);

  ASSERT_EQ(account_passwd(context_, "Mary Jones", from_file(password_file("rose-17"))), 0);
  {
    ManualClock clock;
    // Opened without exclusive use, just to ask which password now holds: the new one must pass
    // and the old one must fail.
    Host host(config_on(dir_, &clock, false));
    EXPECT_TRUE(host.check_password("Mary Jones", "rose-17"));
    EXPECT_FALSE(host.check_password("Mary Jones", "tulip-42"));
  }
  // The new password may not be echoed on either stream, whether in a message or in an error.
  EXPECT_THAT(out_.str() + err_.str(), Not(HasSubstr("rose-17")));
}

// Runs the bbshost command on the test's data directory; returns its exit status.
int run_command(const std::string& arguments, const std::filesystem::path& output) {
  // The arguments go to the shell unquoted, so paths in them must hold no blanks. Redirecting
  // stdout first and then stderr to it puts both into the one file.
  const std::string command =
      std::string(BBS_BINARY_DIR) + "/bin/bbshost " + arguments + " >" + output.string() + " 2>&1";
  const int status = std::system(command.c_str());
  // A command ended by a signal gives -1, which no real exit status (0 to 255) can equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(AdminTest, ChangesAreRefusedWhileTheDirectoryIsHeld) {
  // The account has to exist before the Host below takes the directory, since changes are refused
  // from then on.
  ASSERT_EQ(account_add(context_, "bob", {}, from_file(password_file("pw-1234"))), 0) << err_.str();
  // This process plays the running server.
  ManualClock clock;
  // Holds the directory exclusively until the end of the test, so every command below runs beside
  // it.
  Host server(config_on(dir_, &clock, true));
  const auto output = dir_ / "output.txt";
  const std::string data = " --data " + dir_.string();
  EXPECT_EQ(run_command("account set bob --days 5" + data, output), 1);
  EXPECT_EQ(read_text(output),
            "bbshost: data directory " + dir_.string() + " is in use by another bbshost process\n");
  EXPECT_EQ(run_command("class add Guest" + data, output), 1);
  // Commands that only read still work beside the server. The days=0 in this listing also shows
  // that the refused `--days 5` left no trace.
  EXPECT_EQ(run_command("account list" + data, output), 0) << read_text(output);
  EXPECT_THAT(read_text(output), HasSubstr("account bob class= flags=0x0000 days=0 credits=0"));
  EXPECT_EQ(run_command("class list" + data, output), 0) << read_text(output);
  EXPECT_EQ(run_command("account show BOB" + data, output), 0) << read_text(output);
  EXPECT_THAT(read_text(output), HasSubstr("account bob "));
}

TEST_F(AdminTest, MissingDataDirectoryIsNamed) {
  context_.data_dir = dir_ / "absent";
  EXPECT_EQ(account_list(context_), 1);
  EXPECT_THAT(err_.str(), HasSubstr("absent"));
  // A mistyped path must be reported, not turned into a new directory.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "absent"));
}

// The vacation runs from January 10 to 20. Past its start it stays planned until begun is set, so
// day 11 gives planned or running by that flag. The end day itself already counts as ended: 19 is
// running, 20 is not, and after the end the flag no longer matters.
TEST(VacationStateTest, ByDatesAndBegun) {
  static const struct {
    int begun;
    int today_day;
    const char* state;
  } cases[] = {
      {0, 9, "planned"},
      {0, 11, "planned"},
      {1, 11, "running"},
      {1, 19, "running"},
      {1, 20, "ended, not yet swept"},
      {0, 21, "ended, not yet swept"},
  };
  for (const auto& c : cases) {
    Vacation v;
    v.start = vacat::pack_date(2024, 1, 10);
    v.end = vacat::pack_date(2024, 1, 20);
    v.begun = c.begun != 0;
    EXPECT_STREQ(state_text(vacation_state(v, vacat::pack_date(2024, 1, c.today_day))), c.state)
        << c.begun << " " << c.today_day;
  }
}

// MM/DD/YY of today plus `days`, by the system clock as the sysop commands see it.
std::string date_from_now(int days) {
  std::time_t t = std::time(nullptr) + days * 86400;
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_mon counts from 0 and tm_year from 1900, so the year 2024 is held as 124 and 124 % 100
  // prints as 24.
  return fmt::format("{:02}/{:02}/{:02}", tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100);
}

TEST_F(AdminTest, VacationsListAndDeleteRemovesTheVacation) {
  // A vacation planned today for tomorrow, so that starting the module for the deletion runs
  // no sweep that would end it first.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char today[16];
  std::strftime(today, sizeof today, "%Y-%m-%d", &tm);
  std::istringstream script("account alice keys=USER,SYSOP\ntoday " + std::string(today) +
                            "\nstart\nlogon alice\nenter alice\ntype alice P\ntype alice " +
                            date_from_now(1) + "\ntype alice " + date_from_now(20) + "\n");
  std::ostringstream played, problems;
  PlayOptions options;
  options.module_dir = BBS_MODULE_DIR;
  options.messages = testing::numbered_messages_path();
  options.data_dir = dir_;
  ASSERT_EQ(play_scenario(script, played, problems, options), 0) << problems.str();

  ASSERT_EQ(list_vacations(context_), 0) << err_.str();
  EXPECT_THAT(take_out(), HasSubstr("alice "));
  EXPECT_THAT(out_.str(), Not(HasSubstr("running")));

  // The disk is full: the module cannot remove the vacation, nothing is deleted, and the command
  // says storage failed (75), so that it is run again.
  // The command's own opening and module start write first: counted on a copy.
  long opening_writes = 0;
  {
    // The trial opening works on a sibling copy, so its writes do not alter the directory the real
    // deletion will use.
    const auto probe = dir_.parent_path() / (dir_.filename().string() + "-probe");
    testing::copy_dir(dir_, probe);
    testing::reset_faults();
    {
      SystemClock clock;
      HostConfig config = config_on(probe, &clock, true);
      config.vfs = testing::fault_vfs_name();
      Host host(config);
      host.load_module("HBKVACAT.MDF");
      // Read while the Host is still open, so that writes made by closing it are not counted.
      opening_writes = testing::io_counts().writes;
    }
    std::filesystem::remove_all(probe);
  }
  context_.vfs = testing::fault_vfs_name();
  // The fault is set for the first write after the opening: had the opening taken 7 writes, the
  // eighth would fail. A lower number would break the opening itself and never reach the deletion.
  testing::arm_fault({testing::IoPoint::kWrite, opening_writes + 1, SQLITE_FULL, true});
  EXPECT_EQ(account_delete(context_, "ALICE", true), kExitStorageFailed);
  // The context keeps using the fault VFS, so the fault must be disarmed before the commands below
  // can succeed.
  testing::disarm_fault();
  EXPECT_THAT(err_.str(), HasSubstr("storage failed"));
  EXPECT_THAT(take_out(), Not(HasSubstr("deleted")));
  // Both halves must have survived the failure, the account and its vacation; otherwise a second
  // run would have nothing to finish.
  ASSERT_EQ(account_show(context_, "alice"), 0) << err_.str();
  ASSERT_EQ(list_vacations(context_), 0) << err_.str();
  EXPECT_THAT(take_out(), HasSubstr("alice "));

  ASSERT_EQ(account_delete(context_, "ALICE", true), 0) << err_.str();
  EXPECT_THAT(take_out(), HasSubstr("account alice deleted"));
  ASSERT_EQ(list_vacations(context_), 0);
  EXPECT_EQ(take_out(), "");
  EXPECT_EQ(account_delete(context_, "alice"), 1);

  ASSERT_EQ(show_audit(context_, std::nullopt), 0);
  const std::string audit = take_out();
  EXPECT_THAT(audit, HasSubstr("Hobrek Vacation 1.5"));
  ASSERT_EQ(show_audit(context_, 1), 0);
  const std::string last = take_out();
  EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), 1) << last;
  // The single entry must be the very end of the full trail, not just some line of it.
  EXPECT_TRUE(audit.ends_with(last));
}

// `account list` reads the accounts beside the board a page at a time: every account once, in
// the file's order (letter case ignored), each with its keys, across the pages' ends.
TEST_F(AdminTest, TheAccountListPagesThroughEveryAccount) {
  std::vector<std::string> lines;
  {
    ManualClock clock;
    Host host(config_on(dir_, &clock, true));
    host.atomically([&] {
      for (int i = 0; i < 120; ++i) {
        // The letter alternates between m and M, so a byte-wise sort would put all the M names
        // first and fail. Three digits keep text order equal to number order: m002 comes before
        // M010.
        const std::string userid = fmt::format("{}{:03}", i % 2 == 0 ? "m" : "M", i);
        testing::put_member(host, userid);
        if (i == 50) host.set_account_keys(userid, {"USER", "SYSOP"});
        lines.push_back(
            fmt::format("account {} class=Member flags=0x0000 days=30 credits=0 keys={}", userid,
                        i == 50 ? "SYSOP,USER" : "-"));
      }
    });
  }
  ASSERT_EQ(account_list(context_), 0) << err_.str();
  std::istringstream listed(take_out());
  std::vector<std::string> shown;
  for (std::string line; std::getline(listed, line);) shown.push_back(line);
  // Comparing whole lists catches a line lost, repeated or out of place where one page ends and
  // the next begins.
  EXPECT_EQ(shown, lines);
}

// `audit --tail N` finds the last entries from the end backwards: on a trail of ten megabytes it
// reads about what it shows, and a line the board is writing at that moment is not one yet.
TEST_F(AdminTest, TheAuditTailIsReadFromTheEnd) {
  {
    std::ofstream out(dir_ / "audit.log");
    const std::string filler(200, 'x');
    // Each old line is 28 + 200 + 1 = 229 bytes, so 50000 of them make 11,450,000 bytes.
    for (int i = 0; i < 50000; ++i) out << "2020-01-01 00:00:00 | OLD | " << filler << "\n";
    for (int i = 0; i < 5; ++i) out << "2024-06-01 00:00:0" << i << " | NEW | " << i << "\n";
    // No newline ends this entry, which is what marks it as unfinished; none of the listings below
    // may show it.
    out << "2024-06-01 00:00:09 | BEING WRITTEN";
  }
  const long before = testing::bytes_read_so_far();
  ASSERT_EQ(show_audit(context_, 3), 0) << err_.str();
  // A negative count would mean that the bytes read could not be measured, and the comparison
  // below would prove nothing.
  ASSERT_GE(before, 0);
  // The limit is 1,048,576 bytes, less than a tenth of the file.
  EXPECT_LT(testing::bytes_read_so_far() - before, 1 << 20) << "the history was read";
  EXPECT_EQ(take_out(),
            "2024-06-01 00:00:02 | NEW | 2\n2024-06-01 00:00:03 | NEW | 3\n"
            "2024-06-01 00:00:04 | NEW | 4\n");
  // More than there are: every whole line, as the whole trail is shown; none: nothing.
  ASSERT_EQ(show_audit(context_, 60000), 0) << err_.str();
  const std::string all = take_out();
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 50005);
  EXPECT_TRUE(all.starts_with("2020-01-01 00:00:00 | OLD | x"));
  EXPECT_TRUE(all.ends_with("| NEW | 4\n"));
  ASSERT_EQ(show_audit(context_, std::nullopt), 0) << err_.str();
  EXPECT_EQ(take_out(), all);
  // Zero is a count like any other and shows nothing, whereas std::nullopt above means the whole
  // trail.
  ASSERT_EQ(show_audit(context_, 0), 0) << err_.str();
  EXPECT_EQ(take_out(), "");
}

// Listing commands open the database only to read: on a directory with no board in it they say
// so and leave it as it was.
TEST_F(AdminTest, ListingsCreateNothing) {
  const std::function<int()> listings[] = {
      [&] { return account_list(context_); },   [&] { return account_show(context_, "bob"); },
      [&] { return class_list(context_); },     [&] { return list_vacations(context_); },
      [&] { return check_data_dir(context_); },
  };
  for (const auto& listing : listings) {
    // Without this, a listing that said nothing would pass on the message of the one before it.
    err_.str("");
    EXPECT_EQ(listing(), 1);
    EXPECT_THAT(err_.str(), EndsWith("there is no board in " + dir_.string() +
                                     " (no bbshost.db; a first `bbshost serve --data " +
                                     dir_.string() + "` sets one up)\n"));
    EXPECT_TRUE(std::filesystem::is_empty(dir_)) << err_.str();
  }
}

TEST_F(AdminTest, CheckSaysOkBesideTheBoardAndNamesEachProblem) {
  ASSERT_EQ(account_add(context_, "bob", {}, from_file(password_file("pw-1234"))), 0) << err_.str();
  std::filesystem::remove(dir_ / "password.txt");
  const std::string db = (dir_ / "bbshost.db").string();
  {
    ManualClock clock;
    Host server(config_on(dir_, &clock, true));  // the board, running
    // Kept beside the data directory, not in it, so TearDown does not remove it and the test has
    // to.
    const auto output = dir_.parent_path() / (dir_.filename().string() + "-check.txt");
    EXPECT_EQ(run_command("check --data " + dir_.string(), output), 0) << read_text(output);
    EXPECT_EQ(read_text(output), db + ": ok\n");
    std::filesystem::remove(output);
  }
  take_out();
  EXPECT_EQ(check_data_dir(context_), 0) << err_.str();
  EXPECT_EQ(take_out(), db + ": ok\n");

  // An index that no longer matches its table, as a damaged file would leave it.
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  // The index was built on x and holds 1 and 2. Rewriting only its stored definition to name y
  // makes a check look for 'a' and 'b' in it, so both rows are missing. SQLite accepts this update
  // only with writable_schema on, hence the order of the statements.
  const char* const point_index_elsewhere =
      "UPDATE sqlite_schema SET sql = 'CREATE INDEX junk_x ON junk(y)' WHERE name = 'junk_x'";
  for (const char* sql :
       {"CREATE TABLE junk(x, y)", "INSERT INTO junk VALUES(1, 'a'), (2, 'b')",
        "CREATE INDEX junk_x ON junk(x)", "PRAGMA writable_schema=ON", point_index_elsewhere}) {
    ASSERT_EQ(sqlite3_exec(handle, sql, nullptr, nullptr, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(handle);
  }
  // The check below opens the file anew and so reads the altered definition.
  sqlite3_close(handle);
  err_.str("");
  EXPECT_EQ(check_data_dir(context_), 1);
  const std::string problems = take_out();
  EXPECT_THAT(problems, HasSubstr(db + ": row 1 missing from index junk_x\n"));
  EXPECT_THAT(problems, HasSubstr(db + ": row 2 missing from index junk_x\n"));
  EXPECT_THAT(err_.str(), HasSubstr("is damaged"));
  EXPECT_THAT(err_.str(), HasSubstr("backup"));
}

TEST_F(AdminTest, TwoFactorLogOnIsShownAndTurnedOffForAnOwnerWhoLostPhoneAndCodes) {
  ASSERT_EQ(account_add(context_, "Alice", {}, from_file(password_file("secret99"))), 0)
      << err_.str();
  take_out();
  // With false the command only reports; with true, further down, it turns the second factor off.
  // The report uses the name as stored, Alice, not as typed.
  EXPECT_EQ(account_two_factor(context_, "alice", false), 0) << err_.str();
  EXPECT_EQ(take_out(), "two-factor log-on of Alice is off\n");
  {
    SystemClock clock;
    Host host(config_on(dir_, &clock, true));
    const std::string secret = base32_bytes(host.begin_two_factor("Alice", "Board").secret).value();
    // The code is computed from the decoded secret, as the owner's phone would do it, and for the
    // Host's own clock, because such a code is valid only around its time.
    ASSERT_TRUE(host.confirm_two_factor("Alice", one_time_code_at(secret, clock.now())));
  }
  EXPECT_EQ(account_two_factor(context_, "Alice", false), 0) << err_.str();
  EXPECT_EQ(take_out(), "two-factor log-on of Alice is on, 10 recovery code(s) left\n");
  EXPECT_EQ(account_two_factor(context_, "Alice", true), 0) << err_.str();
  EXPECT_THAT(take_out(), HasSubstr("turned off"));
  EXPECT_EQ(account_two_factor(context_, "Alice", false), 0) << err_.str();
  EXPECT_EQ(take_out(), "two-factor log-on of Alice is off\n");
  EXPECT_EQ(account_two_factor(context_, "Nobody", true), 1);
  EXPECT_THAT(err_.str(), HasSubstr("there is no account \"Nobody\""));
}

}  // namespace
}  // namespace bbs
