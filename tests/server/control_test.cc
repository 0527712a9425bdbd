// The sysop's commands against the running board: the real `bbshost serve` in a child process,
// the real `bbshost` command for the sysop, telnet clients for the callers.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "data/dates.h"
#include "data/records.h"
#include "host/runtime.h"
#include "server/control.h"
#include "tests/server/server_harness.h"
#include "tests/support/telnet_client.h"
#include "tests/support/vacation_seed.h"

namespace bbs::testing {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The status stays -1 for a command that was ended by a signal and so has no exit code.
struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// MM/DD/YY, `days` from today.
std::string date_from_now(int days) {
  const std::time_t t = std::time(nullptr) + static_cast<std::time_t>(days) * 86400;
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_mon counts from 0 and tm_year from 1900, so month 0 of year 126 prints as 01 and 26.
  return fmt::format("{:02}/{:02}/{:02}", tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100);
}

// A board in a fresh directory, served by the real command, and the sysop's command beside it.
class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = std::string(BBS_BINARY_DIR) + "/control-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // The data directory lies below the temporary one, apart from the console log and the
    // commands' input and output files. The permission test walks everything in it and must meet
    // only what the board put there.
    data_ = dir_ / "data";
  }
  void TearDown() override {
    // A test that stopped its board has left pid_ at -1 and is passed over. Any other board must
    // still end in order, with exit code 0, for the test to pass.
    if (pid_ > 0) {
      EXPECT_EQ(stop(), 0) << console();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Starts the board and returns once it has announced its port. It can be called again after
  // stop(): the settings file is written only if there is none, and the data stays as the last
  // board or command left it.
  void start() {
    // The sysop logs on with the password alone, as on every test board (see ServerProcess).
    if (!std::filesystem::exists(data_ / "bbshost.toml")) write_test_config(data_, "");
    const std::filesystem::path log = dir_ / "console.log";
    // Emptied, so that a board before this one is not taken for it, and watched from the start.
    std::ofstream(log, std::ios::trunc).flush();
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // The file exists already, so no creation flag is needed. Appending keeps output and errors
      // in the order written.
      const int fd = open(log.c_str(), O_WRONLY | O_APPEND);
      dup2(fd, 1);
      dup2(fd, 2);
      setenv("BBSHOST_SYSOP_PASSWORD", kSysopPassword, 1);
      // Set in the child alone, so the test process and the commands it runs later do not inherit
      // these values.
      for (const auto& [name, value] : env_) setenv(name.c_str(), value.c_str(), 1);
      const std::string bin = std::string(BBS_BINARY_DIR) + "/bin/bbshost";
      // Port 0 has the system choose a free port, so boards running side by side do not collide.
      // The port chosen is read back from the console.
      execl(bin.c_str(), bin.c_str(), "serve", "--data", data_.c_str(), "--listen", "127.0.0.1:0",
            "--ssh-listen", "", "--modules", BBS_MODULE_DIR, static_cast<char*>(nullptr));
      // Reached only if the command could not be executed. _exit leaves without running the exit
      // handlers copied from the test process.
      _exit(127);
    }
    log_ = log;
    wait_for_file(
        log_, pid_,
        [&] {
          port_ = port_after(read_all(log_), " module(s) on 127.0.0.1:");
          return port_ != 0;
        },
        30s);
    // If the board ended before it announced a port, it has been reaped here. Its pid is dropped
    // because the system may give the number to another process, which TearDown would then signal.
    if (port_ == 0 && wait_for_exit(pid_, 0ms)) pid_ = -1;
    ASSERT_NE(port_, 0) << console();
    ASSERT_TRUE(std::filesystem::exists(socket_path()));
  }

  // Returns the board's exit code, or -1 if there is no board, if a signal ended it, or if it had
  // to be killed after 15 seconds. That is why stop(SIGKILL) is expected to give -1.
  int stop(int signal = SIGTERM) {
    if (pid_ <= 0) return -1;
    kill(pid_, signal);
    if (const std::optional<int> status = wait_for_exit(pid_, 15s)) {
      // Cleared once the process is reaped, so that neither a second stop() nor TearDown signals
      // the old number.
      pid_ = -1;
      port_ = 0;
      return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -1;
  }

  // `bbshost ARGS --data DIR` with `input` on standard input.
  Ran bbshost(std::vector<std::string> args, const std::string& input = "") {
    // The arguments are a copy, so they can be extended here and lent to execv as writable
    // strings.
    args.push_back("--data");
    args.push_back(data_.string());
    const auto in = dir_ / "stdin";
    const auto out = dir_ / "stdout";
    const auto err = dir_ / "stderr";
    // The temporary stream is closed at the end of this statement, so the whole input is in the
    // file before the child opens it.
    std::ofstream(in) << input;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      dup2(open(in.c_str(), O_RDONLY), 0);
      // Truncated on each run, so nothing of an earlier command's output shows in this one. The
      // result holds copies of the text and outlives the next run.
      dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
      dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
      const std::string bin = std::string(BBS_BINARY_DIR) + "/bin/bbshost";
      std::vector<char*> argv{const_cast<char*>(bin.c_str())};
      for (std::string& a : args) argv.push_back(a.data());
      // execv finds the end of the list by this null pointer. The pointers before it refer into
      // args, which must not change from here on.
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      _exit(127);
    }
    int status = 0;
    // The files are read only after the command has ended, when its output is complete.
    waitpid(child, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_all(out), read_all(err)};
  }

  // Connects to the port of the board now running, so start() must have succeeded first.
  std::unique_ptr<TelnetClient> client() { return std::make_unique<TelnetClient>(port_); }
  std::string console() const { return read_all(log_); }
  std::filesystem::path socket_path() const { return data_ / kControlSocketName; }

  // An account made through the running board, its password on standard input.
  void add_account(const std::string& userid, const std::string& password,
                   std::vector<std::string> fields = {}) {
    std::vector<std::string> args{"account", "add", userid};
    args.insert(args.end(), fields.begin(), fields.end());
    const Ran r = bbshost(args, password + "\n");
    // A failed assertion leaves only this helper and the test goes on, so a later failure may have
    // its cause here.
    ASSERT_EQ(r.status, 0) << r.err;
  }

  std::filesystem::path dir_;
  std::filesystem::path data_;
  std::filesystem::path log_;
  std::vector<std::pair<std::string, std::string>> env_;  // for the board's process
  // Above zero exactly while there is a child that has not been reaped.
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// A raw request on the control socket, and the raw answer.
std::string ask_raw(const std::filesystem::path& path, const std::string& request) {
  // Talks to the socket directly, without the command's own client, so that requests the command
  // would not build can be sent too.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The structure is zeroed and its last byte left alone, so the path is always terminated.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "cannot connect";
  }
  // The board may answer a request that is too long before it is all written.
  for (std::size_t sent = 0; sent < request.size();) {
    // If the board has already closed its end, MSG_NOSIGNAL turns that into an error return.
    // Otherwise SIGPIPE would end the whole test process.
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  // Closes the sending half only: the board sees the end of the request, and the answer can still
  // be read.
  shutdown(fd, SHUT_WR);
  std::string reply;
  char buffer[4096];
  // The answer has no length in front; it ends where the board closes the connection.
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return reply;
}

// The grant of 500 arrives while Mary's session is open, and the vacation costs 100, so 400 must
// be stored. It is read before and after the logoff, which shows that the end of the session does
// not write an older balance back.
TEST_F(ControlTest, CreditsGrantedWhileOnLinePayForTheNextStepAndOutliveTheLogoff) {
  start();
  add_account("Mary", "mary-pass-1", {"--class", "Guest", "--keys", "USER"});
  auto mary = client();
  ASSERT_TRUE(mary->log_on("Mary", "mary-pass-1")) << mary->text();
  mary->send_line("1");
  ASSERT_TRUE(mary->expect("Your choice: ")) << mary->text();
  // With nothing to pay with, the planner offers no vacation.
  EXPECT_THAT(mary->text(), Not(HasSubstr("Plan a vacation")));

  // While she is in the planner, as one call on the board's loop.
  const Ran granted = bbshost({"account", "set", "Mary", "--credits", "500"});
  ASSERT_EQ(granted.status, 0) << granted.err;
  EXPECT_THAT(granted.out, HasSubstr("credits=500"));

  mary->send_line("P");
  ASSERT_TRUE(mary->expect("Start date (")) << mary->text();
  // Dates are counted from today, so the trip always lies ahead, whatever day the test runs.
  mary->send_line(date_from_now(2));
  ASSERT_TRUE(mary->expect("back (")) << mary->text();
  mary->send_line(date_from_now(8));
  ASSERT_TRUE(mary->expect("is set up")) << mary->text();
  // Paid from the credits granted: stored at once, not at the logoff.
  EXPECT_THAT(bbshost({"account", "show", "Mary"}).out, HasSubstr("credits=400"));

  mary->send_line("X");
  ASSERT_TRUE(mary->expect("Main menu")) << mary->text();
  // The first X left the module for the main menu, this one leaves the board.
  mary->send_line("X");
  ASSERT_TRUE(mary->expect_closed());
  EXPECT_THAT(bbshost({"account", "show", "Mary"}).out, HasSubstr("credits=400"));
  EXPECT_THAT(bbshost({"vacations"}).out, HasSubstr("Mary"));
  EXPECT_THAT(console(), Not(HasSubstr("mary-pass-1")));
}

// Mary starts as a Guest with 50 days and no credits, so the planner has nothing to charge. Once
// her class is Member the same 50 days can pay, without a new logon.
TEST_F(ControlTest, AClassAndKeysChangedWhileOnLineHoldFromTheNextLine) {
  start();
  add_account("Mary", "mary-pass-1", {"--class", "Guest", "--keys", "USER", "--days", "50"});
  auto mary = client();
  ASSERT_TRUE(mary->log_on("Mary", "mary-pass-1")) << mary->text();
  mary->send_line("1");
  ASSERT_TRUE(mary->expect("Your choice: ")) << mary->text();
  // A guest's days are not counted, so they cannot pay for a vacation.
  EXPECT_THAT(mary->text(), Not(HasSubstr("Plan a vacation")));

  ASSERT_EQ(bbshost({"account", "set", "Mary", "--class", "Member", "--keys", "USER,SYSOP"}).status,
            0);
  // The line gives the module its next turn, and the menu sent after it must reflect the changed
  // account.
  mary->send_line("Z");
  ASSERT_TRUE(mary->expect("Plan a vacation")) << mary->text();
  EXPECT_TRUE(mary->expect("Display all vacations")) << mary->text();
}

// Three lines are held in three different states, at the host menu, inside a module and at the
// password prompt, because the commands list, count and reach each of them differently.
TEST_F(ControlTest, WhoSendBroadcastKickAndStatus) {
  start();
  add_account("Mary", "mary-pass-1", {"--class", "Guest", "--keys", "USER"});
  auto sysop = client();
  ASSERT_TRUE(sysop->log_on("Sysop", kSysopPassword)) << sysop->text();
  auto mary = client();
  ASSERT_TRUE(mary->log_on("Mary", "mary-pass-1")) << mary->text();
  mary->send_line("1");
  ASSERT_TRUE(mary->expect("Your choice: ")) << mary->text();
  auto caller = client();  // at the password prompt
  ASSERT_TRUE(caller->expect("User-ID: "));
  caller->send_line("Mary");
  ASSERT_TRUE(caller->expect("Password: "));

  const Ran who = bbshost({"who"});
  ASSERT_EQ(who.status, 0) << who.err;
  EXPECT_THAT(who.out, ::testing::ContainsRegex("Sysop +host menu"));
  EXPECT_THAT(who.out, ::testing::ContainsRegex("Mary +Vacations"));
  // A line without an account yet is listed by the step of the logon it has reached. The User-ID
  // typed there does not count as being on line.
  EXPECT_THAT(who.out, ::testing::ContainsRegex(R"(\(logging on\) +password)"));
  EXPECT_THAT(who.out, HasSubstr("127.0.0.1"));

  ASSERT_EQ(bbshost({"send", "Mary", "Lunch at noon"}).status, 0);
  EXPECT_TRUE(mary->expect("*** From the sysop: Lunch at noon")) << mary->text();
  // Looked at after Mary's copy has come, so a message sent to everyone by mistake has had its
  // chance to show.
  EXPECT_FALSE(sysop->arrived("Lunch at noon"));
  const Ran nobody = bbshost({"send", "Nobody", "hello"});
  EXPECT_EQ(nobody.status, 1);
  EXPECT_THAT(nobody.err, HasSubstr("not on line"));

  const Ran all = bbshost({"broadcast", "Back in five\x1b[2J"});
  ASSERT_EQ(all.status, 0) << all.err;
  // The count takes in the caller at the password prompt, although that copy is held back for now.
  EXPECT_THAT(all.out, HasSubstr("sent to 3 lines"));
  // The escape byte reaches callers as a question mark, so a message cannot clear or otherwise
  // control their screens.
  EXPECT_TRUE(sysop->expect("*** From the sysop: Back in five?[2J")) << sysop->text();
  EXPECT_TRUE(mary->expect("Back in five")) << mary->text();
  // Never over the password being typed: it comes after that step.
  EXPECT_FALSE(caller->arrived("Back in five"));
  // Even a wrong password completes the step, and the held message may then be shown.
  caller->send_line("wrong");
  EXPECT_TRUE(caller->expect("Back in five", 15s)) << caller->text();

  const Ran status = bbshost({"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_THAT(status.out, HasSubstr("lines in use:  3 of 256"));
  EXPECT_THAT(status.out, HasSubstr("modules:       Vacations"));
  EXPECT_THAT(status.out, HasSubstr("next midnight: "));

  ASSERT_EQ(bbshost({"kick", "Mary"}).status, 0);
  EXPECT_TRUE(mary->expect("The sysop has ended your session.")) << mary->text();
  EXPECT_TRUE(mary->expect_closed());
  EXPECT_THAT(bbshost({"who"}).out, Not(HasSubstr("Mary ")));
  // The session is gone, so the same command now fails. The caller who typed Mary's name but never
  // logged on is not taken for her.
  EXPECT_EQ(bbshost({"kick", "Mary"}).status, 1);
  EXPECT_THAT(console(), HasSubstr("ended the session of Mary"));
}

// Covers both sides of the deletion rule: the last sysop can be neither deleted nor stripped of
// the key, while another account goes at once, with its session and its module data.
TEST_F(ControlTest, DeletingAnOnLineAccountLogsItOffAndTheBoardKeepsASysop) {
  start();
  add_account("Mary", "mary-pass-1", {"--class", "Guest", "--keys", "USER", "--credits", "500"});
  auto mary = client();
  ASSERT_TRUE(mary->log_on("Mary", "mary-pass-1")) << mary->text();
  // These lines are sent ahead without waiting for each prompt. The board has to take them in
  // order for the next expected text to appear.
  mary->send_line("1");
  mary->send_line("P");
  ASSERT_TRUE(mary->expect("Start date (")) << mary->text();
  mary->send_line(date_from_now(2));
  mary->send_line(date_from_now(8));
  ASSERT_TRUE(mary->expect("is set up")) << mary->text();

  // Mary holds only USER, so Sysop is the sole holder of the key at this point.
  const Ran last = bbshost({"account", "delete", "Sysop"});
  EXPECT_EQ(last.status, 1);
  EXPECT_THAT(last.err, HasSubstr("last account holding the sysop key"));
  const Ran demote = bbshost({"account", "set", "Sysop", "--keys", "USER"});
  EXPECT_EQ(demote.status, 1);
  // A refused change must also leave nothing behind: the key is still on the account.
  EXPECT_THAT(bbshost({"account", "show", "Sysop"}).out, HasSubstr("SYSOP"));

  const Ran deleted = bbshost({"account", "delete", "Mary"});
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  // The caller is told why before the connection closes.
  EXPECT_TRUE(mary->expect("Your account has been deleted.")) << mary->text();
  EXPECT_TRUE(mary->expect_closed());
  EXPECT_EQ(bbshost({"account", "show", "Mary"}).status, 1);
  // The module's deletion routine ran: the vacation went with the account.
  EXPECT_THAT(bbshost({"vacations"}).out, Not(HasSubstr("Mary")));
}

TEST_F(ControlTest, GuardsHoldThroughTheBoardAsOnTheFiles) {
  start();
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string says;
  };
  // The rows run in order on one board and build on each other. Ann is refused for her password
  // before she is added, and Member is set to follow Sysop before its counting of days is switched
  // off, so the last row must still show follow=Sysop.
  const Case cases[] = {
      {{"account", "add", "NEW"}, "password-1\n", 1, "NEW cannot be a user-ID"},
      {{"account", "add", "new"}, "password-1\n", 1, "NEW cannot be a user-ID"},
      {{"account", "add", "Esc\x1b[2J"}, "password-1\n", 1, "printable"},
      {{"account", "add", " Ann"}, "password-1\n", 1, "blank"},
      {{"account", "add", "Ann"}, "abc\n", 1, "at least 6"},
      {{"account", "passwd", "Sysop"}, "abc\n", 1, "at least 6"},
      {{"class", "add", "Member"}, "", 1, "exists"},
      {{"class", "set", "Nobody", "--counts-days"}, "", 1, "no class"},
      {{"account", "add", "Ann", "--class", "Guest"}, "password-1\n", 0, "account Ann"},
      {{"class", "set", "Member", "--follow", "Sysop"},
       "",
       0,
       "class Member counts-days follow=Sysop"},
      {{"class", "set", "Member", "--no-counts-days"}, "", 0, "class Member follow=Sysop"},
  };
  for (const Case& c : cases) {
    const Ran r = bbshost(c.args, c.input);
    const std::string what =
        c.args[0] + " " + c.args[1] + " " + (c.args.size() > 2 ? c.args[2] : "");
    EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
    // Refusals come on the error output and results on the standard one, so both are searched.
    EXPECT_THAT(r.out + r.err, HasSubstr(c.says)) << what;
  }
  // The same refusals on the files, the board stopped.
  ASSERT_EQ(stop(), 0);
  const Ran offline = bbshost({"class", "add", "Guest"});
  EXPECT_EQ(offline.status, 1);
  EXPECT_THAT(offline.err, HasSubstr("exists"));
  // The newline right after the name of the followed class shows that counts-days is really gone,
  // and that the changes made through the board were stored.
  EXPECT_THAT(bbshost({"class", "list"}).out, HasSubstr("class Member follow=Sysop\n"));
}

TEST_F(ControlTest, TheSocketIsTheOwnersAndRefusesWhatIsNoRequest) {
  start();
  struct stat st {};
  ASSERT_EQ(stat(socket_path().c_str(), &st), 0);
  // Read and write for the owner, nothing for anyone else. The mask drops the bits that tell the
  // file's type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Everything in the data directory is the owner's alone, the directory too.
  add_account("Mary", "mary-pass-1");
  ASSERT_EQ(stat(data_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& entry : std::filesystem::directory_iterator(data_)) {
    ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
    // 077 covers the group's and the others' bits, so a single one of them fails the check; what
    // the owner may do is left open.
    EXPECT_EQ(st.st_mode & 077, 0u) << entry.path().filename() << " is open to others";
  }

  struct Case {
    std::string request;
    std::string says;
  };
  // Each row is wrong at a different depth, from text that is no JSON to a valid command with one
  // field too many. The last has no newline and is ten bytes over the limit, so its length alone
  // must cause the refusal.
  const Case cases[] = {
      {"not json\n", "not a request: not JSON"},
      {"[1, 2]\n", "not a JSON object"},
      {R"({"args": "account list"})"
       "\n",
       "\"args\" is not an array"},
      {R"({"args": ["account", 7]})"
       "\n",
       "not a string"},
      {R"({"args": []})"
       "\n",
       "no command"},
      {R"({"args": ["account", "list"], "sudo": true})"
       "\n",
       "unknown field \"sudo\""},
      {std::string(kMaxControlRequest + 10, 'a'), "longer than 65536 bytes"},
  };
  for (const Case& c : cases) {
    std::string error;
    const std::string reply = ask_raw(socket_path(), c.request);
    const auto answer = parse_answer(reply, error);
    // Even a refused request gets a well-formed answer, not just a closed connection.
    ASSERT_TRUE(answer.has_value()) << c.request.substr(0, 40) << ": " << reply;
    EXPECT_EQ(answer->status, kExitBadRequest) << c.request.substr(0, 40);
    EXPECT_THAT(answer->err, HasSubstr(c.says)) << c.request.substr(0, 40);
  }
  std::string error;
  // Well formed, but starting a board is nothing a running board can be asked for. Any status but
  // 0 will do.
  const auto unknown = parse_answer(ask_raw(socket_path(), R"({"args": ["serve"]})"), error);
  ASSERT_TRUE(unknown);
  EXPECT_NE(unknown->status, 0);
  // A request may end where the client stops writing, without a newline.
  const auto listed =
      parse_answer(ask_raw(socket_path(), R"({"args": ["account", "list"]})"), error);
  ASSERT_TRUE(listed) << error;
  EXPECT_EQ(listed->status, 0) << listed->err;
  EXPECT_THAT(listed->out, HasSubstr("account Sysop"));

  // Only root can become another user, so this part is passed over in an ordinary run.
  if (geteuid() == 0) {
    // Another user cannot even reach it.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      // The group goes first, because after setuid the process no longer has the right to change
      // it. Exit code 3 means the change of user failed, 1 that the connection was made, and 0
      // that it was refused as it should be.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, socket_path().c_str(), sizeof a.sun_path - 1);
      _exit(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another user got in";
  }

  // A client that never asks keeps nothing open: the board stops all the same.
  const int idle = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un idle_address{};
  idle_address.sun_family = AF_UNIX;
  std::strncpy(idle_address.sun_path, socket_path().c_str(), sizeof idle_address.sun_path - 1);
  ASSERT_EQ(connect(idle, reinterpret_cast<sockaddr*>(&idle_address), sizeof idle_address), 0);
  // The idle connection is still open here, so an exit code of 0 shows that the board did not wait
  // for it.
  ASSERT_EQ(stop(), 0);
  close(idle);
  // An orderly stop removes the socket. A killed board cannot, which is the case the stale socket
  // test covers.
  EXPECT_FALSE(std::filesystem::exists(socket_path())) << "the socket outlived the board";
}

// Requests are built as JSON and sent directly, because some could not come from the command line:
// an argument there ends at its first NUL.
TEST_F(ControlTest, PasswordsAndNamesThroughTheSocketKeepTheBoardsRules) {
  start();
  add_account("Mary", "mary-pass-1", {"--keys", "USER"});
  // Gives 0 the first time and 1 if the library is already set up; only a negative result is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  char dear[crypto_pwhash_STRBYTES];
  // A genuine argon2id hash of "x", with four passes over the memory. The kind is right, so only
  // the cost can be the reason for refusing it.
  ASSERT_EQ(crypto_pwhash_str_alg(dear, "x", 1, 4, crypto_pwhash_MEMLIMIT_INTERACTIVE,
                                  crypto_pwhash_ALG_ARGON2ID13),
            0);
  char other_kind[crypto_pwhash_STRBYTES];
  // The same password under argon2i, for which libsodium demands at least three passes.
  ASSERT_EQ(crypto_pwhash_str_alg(other_kind, "x", 1, 3, crypto_pwhash_MEMLIMIT_INTERACTIVE,
                                  crypto_pwhash_ALG_ARGON2I13),
            0);
  // Joined as strings because a plain literal would be cut at the NUL when converted. The name is
  // five bytes long.
  const std::string nul_name = "qa"s + '\0' + "cd";
  struct Case {
    const char* what;
    ControlRequest request;
    int status;
    const char* says;
  };
  // Most rows leave unused fields empty. Two rows must succeed: the new password for Mary, and the
  // User-ID --help, which after -- is a plain argument and must not bring up the usage text. The
  // acting sysop in the last row names a session that does not exist.
  const Case cases[] = {
      {"a hash of another cost", {{"account", "passwd", "Mary"}, {}, dear, {}}, 1, "cost"},
      {"a hash of another kind",
       {{"account", "passwd", "Mary"}, {}, other_kind, {}},
       1,
       "argon2id"},
      {"a password against the rule",
       {{"account", "passwd", "Mary"}, "short", {}, {}},
       1,
       "at least"},
      {"a password, hashed beside the loop",
       {{"account", "passwd", "Mary"}, "new-secret", {}, {}},
       0,
       ""},
      {"a NUL in a new user-ID",
       {{"account", "add", nul_name}, "new-secret", {}, {}},
       1,
       "A user-ID may hold only"},
      {"a user-ID that is an option, after --",
       {{"account", "add", "--keys=USER", "--", "--help"}, "new-secret", {}, {}},
       0,
       ""},
      {"a NUL in a key",
       {{"account", "set", "Mary", "--keys", "USER"s + '\0' + "SYSOP"}, {}, {}, {}},
       1,
       "A key may hold only"},
      {"a sysop whose session ended",
       {{"account", "list"}, {}, {}, ActingSysop{"Sysop", 999}},
       2,
       "has ended"},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto answer = parse_answer(ask_raw(socket_path(), request_json(c.request)), error);
    ASSERT_TRUE(answer) << c.what << ": " << error;
    EXPECT_EQ(answer->status, c.status) << c.what << ": " << answer->err;
    EXPECT_THAT(answer->err, HasSubstr(c.says)) << c.what;
    EXPECT_THAT(answer->out, Not(HasSubstr("Usage"))) << c.what;
  }
  // The password set through the socket is the one Mary now logs on with; nothing was made of
  // the name with the NUL.
  auto mary = client();
  // The refused hashes and the short password left no mark, since the one accepted password works.
  EXPECT_TRUE(mary->log_on("Mary", "new-secret")) << mary->text();
  const Ran listed = bbshost({"account", "list"});
  EXPECT_THAT(listed.out, Not(HasSubstr("qacd")));
  // The trailing blank ends the name, so the account is called --help and nothing longer.
  EXPECT_THAT(listed.out, HasSubstr("account --help "));
}

// Covers the way from a killed board to offline commands and back to a new board on the same data.
TEST_F(ControlTest, WithoutABoardCommandsRunOnTheFilesAndAStaleSocketIsReplaced) {
  start();
  // SIGKILL leaves the board no time to tidy up, so the socket file stays although nobody listens
  // on it.
  ASSERT_EQ(stop(SIGKILL), -1);
  ASSERT_TRUE(std::filesystem::exists(socket_path()));  // left by the board that is gone
  // The socket file alone must not be taken for a running board: the command has to find that
  // nobody answers and then work on the files.
  const Ran set = bbshost({"account", "set", "Sysop", "--credits", "7"});
  EXPECT_EQ(set.status, 0) << set.err;
  // Who is on line is known only to a running board, so this command has no files to fall back on.
  const Ran who = bbshost({"who"});
  EXPECT_EQ(who.status, 1);
  EXPECT_THAT(who.err, HasSubstr("not running"));

  // The new board has to replace the old socket file, and it must see the credits set while no
  // board ran.
  start();
  const Ran status = bbshost({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_THAT(bbshost({"account", "show", "Sysop"}).out, HasSubstr("credits=7"));
}

// The copy is judged by using it: an account made just before must be in it, and the database
// check must pass.
TEST_F(ControlTest, BackupWhileTheBoardRunsIsAWholeDatabase) {
  start();
  add_account("Mary", "mary-pass-1", {"--class", "Guest", "--credits", "42"});
  const auto copy = dir_ / "copy.db";
  const Ran backup = bbshost({"backup", copy.string()});
  ASSERT_EQ(backup.status, 0) << backup.err;
  struct stat st {};
  ASSERT_EQ(stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Restored into a directory of its own, it is a board with Mary on it.
  const auto restored = dir_ / "restored";
  std::filesystem::create_directory(restored);
  // Under this name the commands find the database in a data directory.
  std::filesystem::copy_file(copy, restored / "bbshost.db");
  const auto saved = data_;
  // The helper passes data_ to every command, so this points the next ones at the copy. No board
  // serves that directory and they work on its files, while the first board runs on.
  data_ = restored;
  EXPECT_THAT(bbshost({"account", "show", "Mary"}).out, HasSubstr("credits=42"));
  const Ran check = bbshost({"check"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  data_ = saved;
}

// What a service manager hears: READY once the board serves, the watchdog's beat while the loop
// turns, STOPPING when it stops.
TEST_F(ControlTest, TheBoardTellsTheServiceManagerItIsReadyAliveAndStopping) {
  const auto notify = dir_ / "notify.sock";
  // The protocol sends one datagram per message. SOCK_CLOEXEC keeps this descriptor out of the
  // board, which is to find the socket by its path.
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, notify.c_str(), sizeof a.sun_path - 1);
  // Bound before the board starts, so its first message has somewhere to go.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The interval is in microseconds: 200000 is a fifth of a second, so three beats fit easily
  // within the deadline of ten seconds.
  env_ = {{"NOTIFY_SOCKET", notify.string()}, {"WATCHDOG_USEC", "200000"}};
  start();
  // Every datagram until `what` has come `times` times, or the deadline.
  std::string heard;
  // What has been heard is kept and counted afresh on each turn, so beats that came while READY
  // was awaited still count towards the three.
  auto hear = [&](const std::string& what, int times) {
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until;) {
      int count = 0;
      for (std::size_t at = heard.find(what); at != std::string::npos;
           at = heard.find(what, at + 1)) {
        ++count;
      }
      if (count >= times) return true;
      pollfd p{fd, POLLIN, 0};
      // Waits at most a tenth of a second at a time, so the deadline is looked at even when
      // nothing comes.
      if (poll(&p, 1, 100) > 0) {
        char buffer[512];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) heard.append(buffer, static_cast<std::size_t>(n)).append("\n");
      }
    }
    return false;
  };
  EXPECT_TRUE(hear("READY=1", 1)) << heard;
  EXPECT_TRUE(hear("WATCHDOG=1", 3)) << heard;
  EXPECT_EQ(stop(), 0) << console();
  // The datagram was queued on this socket before the board ended, so it can still be read
  // afterwards.
  EXPECT_TRUE(hear("STOPPING=1", 1)) << heard;
  close(fd);
}

// The console: one line per event, stamped, with no password and nothing typed but user-IDs.
TEST_F(ControlTest, TheConsoleHasOneStampedLinePerEvent) {
  start();
  auto wrong = client();
  ASSERT_TRUE(wrong->expect("User-ID: "));
  // A failed logon comes first, so that the console has both kinds of logon to report.
  wrong->send_line("Sysop");
  ASSERT_TRUE(wrong->expect("Password: "));
  wrong->send_line("not the password");
  ASSERT_TRUE(wrong->expect("Wrong user-ID or password.", 15s));
  auto sysop = client();
  ASSERT_TRUE(sysop->log_on("Sysop", kSysopPassword)) << sysop->text();
  // Enters the module, types words that must not be logged, then leaves the module and the board.
  sysop->send_line("1");
  sysop->send_line("some typed words");
  sysop->send_line("X");
  sysop->send_line("X");
  ASSERT_TRUE(sysop->expect_closed());
  // The log is read after the stop, when the last events are in it.
  ASSERT_EQ(stop(), 0);
  const std::string text = console();
  const std::regex stamped(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d bbshost: )");
  // Every event must occur at least once, and each line that mentions it must carry the stamp.
  for (const char* event :
       {"loaded module Vacations", "failed logon from 127.0.0.1",
        "logon of Sysop on channel 0 from 127.0.0.1", "logoff of Sysop from channel 0",
        "logging everyone off and stopping", "stopped"}) {
    std::istringstream lines(text);
    bool found = false;
    for (std::string line; std::getline(lines, line);) {
      if (line.find(event) == std::string::npos) continue;
      found = true;
      EXPECT_TRUE(std::regex_search(line, stamped)) << line;
    }
    EXPECT_TRUE(found) << event << "\n" << text;
  }
  EXPECT_THAT(text, Not(HasSubstr(kSysopPassword)));
  EXPECT_THAT(text, Not(HasSubstr("not the password")));
  EXPECT_THAT(text, Not(HasSubstr("some typed words")));
}

// Runs a real midnight sweep with commands arriving during it. The time zone is chosen to bring
// midnight close, many vacations make the sweep long enough to measure, and one seeded account is
// changed over and over until the sweep is reported.
TEST_F(ControlTest, ACommandDuringTheMidnightSweepWaitsForItAndThenApplies) {
  // One start and stop creates the data directory and its database, which are then seeded with no
  // board running.
  start();
  ASSERT_EQ(stop(), 0);
  // Tomorrow by UTC is the day the vacations begin; the board's time zone is then set so that
  // its midnight into that day comes a few seconds after it starts.
  const std::time_t now = std::time(nullptr);
  // The division rounds down to whole days: at second 1000000 it gives 11, so tomorrow begins at
  // 12 times 86400, second 1036800.
  const std::time_t tomorrow = (now / 86400 + 1) * 86400;
  // Seeding takes time and the board's midnight is set after it, so the next midnight by UTC has
  // to be well away or the offset below would not be positive.
  if (tomorrow - now < 120) GTEST_SKIP() << "too near midnight by UTC to set the board's own";
  std::tm day{};
  gmtime_r(&tomorrow, &day);
  const PackedDate begin = vacat::pack_date(day.tm_year + 1900, day.tm_mon + 1, day.tm_mday);
  constexpr int kVacations = 20000;
  seed_vacations(data_, kVacations, begin, vacat::date_add_days(10, begin));

  // Taken after the seeding, so that the six seconds are all left for starting the board.
  const std::time_t midnight = std::time(nullptr) + 6;
  // If it is 12:00:00 UTC, midnight is wanted at 12:00:06. Tomorrow is then 43194 seconds after
  // that moment, so the offset is 11:59:54. In TZ a minus sign means ahead of UTC, and
  // BBS-11:59:54 makes 12:00:06 UTC the local midnight.
  const long offset = static_cast<long>(tomorrow - midnight);  // local = UTC + offset
  ASSERT_GT(offset, 0);
  env_ = {
      {"TZ", fmt::format("BBS-{:02}:{:02}:{:02}", offset / 3600, offset / 60 % 60, offset % 60)}};
  start();
  // Commands one after another across the midnight: the one that comes while the sweep runs
  // waits for it, and every one applies.
  const auto until = std::chrono::system_clock::from_time_t(midnight) + 5s;
  std::chrono::milliseconds longest{0};
  int credits = 0;
  bool swept = false;
  // Ends with the sweep's line on the console, or five seconds past midnight if it never comes.
  while (!swept && std::chrono::system_clock::now() < until) {
    // A new value on each turn, so the stored figure shows whether the last command took effect.
    ++credits;
    ControlRequest request;
    request.args = {"account", "set", "Member00007", "--credits", std::to_string(credits)};
    const auto began = std::chrono::steady_clock::now();
    // Asked from this process, without starting a command each time, so the time measured is
    // mostly the board's own.
    const std::optional<ControlAnswer> answer = ask_board(socket_path(), request);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->status, 0) << answer->err;
    longest = std::max(longest, took);
    // Looked for only after the answer has been timed, so the command that waited for the sweep is
    // included in the longest wait.
    swept = console().find("midnight run: ") != std::string::npos;
  }
  const std::string seen = console();
  std::smatch run;
  ASSERT_TRUE(
      std::regex_search(seen, run, std::regex(R"(midnight run: \d+ records written in (\d+) ms)")))
      << seen;
  // The command under way when the sweep began waited for most of it.
  EXPECT_GE(longest.count() * 2, std::stol(run[1]))
      << run[0] << "; the longest wait " << longest.count() << " ms";
  // Both hold: the sweep began the vacation (the vacation bit), the commands set the credits.
  // (The last answer may have come just before the sweep: the account is read afterwards.)
  const std::string shown = bbshost({"account", "show", "Member00007"}).out;
  // The sweep and the commands change the same account. If either wrote back a copy read before
  // the other's change, the flag or the credits would be lost.
  EXPECT_THAT(shown, HasSubstr("flags=0x0002"));
  EXPECT_THAT(shown, HasSubstr("credits=" + std::to_string(credits)));
}

}  // namespace
}  // namespace bbs::testing
