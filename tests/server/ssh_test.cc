// The board over SSH, end to end: a real server process and the real OpenSSH client (with
// sshpass typing the password), as a caller would use them.
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "host/runtime.h"
#include "server/asio_include.h"
#include "tests/server/one_time_codes.h"
#include "tests/server/openssh_client.h"
#include "tests/server/server_harness.h"
#include "tests/support/libssh_client.h"

namespace bbs::testing {
namespace {

class SshTest : public ServerTest {
 protected:
  void start(const std::string& config = "modules = []\n", rlim_t open_files = 0) {
    server_ = std::make_unique<ServerProcess>(
        config, ServerProcess::Serving{.ssh = true, .open_files = open_files});
    ASSERT_NE(server_->ssh_port(), 0) << server_->console();
  }
  std::unique_ptr<SshClient> ssh(const std::string& user, const std::string& password,
                                 std::vector<std::string> extra = {}) {
    return std::make_unique<SshClient>(server_->dir(), server_->ssh_port(), user, password,
                                       std::move(extra));
  }
  // ssh logging on with the key in `key_file` alone.
  std::unique_ptr<SshClient> ssh_with_key(const std::string& user,
                                          const std::filesystem::path& key_file,
                                          const std::string& host_key_checking = "accept-new") {
    return std::make_unique<SshClient>(
        std::vector<std::string>{"-tt",
                                 "-p",
                                 std::to_string(server_->ssh_port()),
                                 "-l",
                                 user,
                                 "-i",
                                 key_file.string(),
                                 "-o",
                                 "IdentitiesOnly=yes",
                                 "-o",
                                 "BatchMode=yes",
                                 "-o",
                                 "HostKeyAlias=board",
                                 "-o",
                                 "PreferredAuthentications=publickey",
                                 "-o",
                                 "StrictHostKeyChecking=" + host_key_checking,
                                 "-o",
                                 "UserKnownHostsFile=" + (server_->dir() / "known_hosts").string(),
                                 "-o",
                                 "LogLevel=ERROR",
                                 "127.0.0.1"});
  }
  // A new Ed25519 key pair, as a user makes one with ssh-keygen.
  std::filesystem::path make_user_key(const std::string& name) {
    const std::filesystem::path key = server_->dir() / name;
    const std::string command =
        fmt::format("ssh-keygen -q -t ed25519 -N '' -C '{}@example' -f '{}'", name, key.string());
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return key;
  }
  // bbshost account key add, while the board is stopped.
  int add_key(const std::string& userid, const std::filesystem::path& pub) {
    const std::string command = fmt::format(
        "'{}/bin/bbshost' --modules '{}' account key add '{}' '{}' --data '{}' >'{}' 2>&1",
        BBS_BINARY_DIR, BBS_MODULE_DIR, userid, pub.string(), (server_->dir() / "data").string(),
        (server_->dir() / "key-add.log").string());
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(SshTest, TheSysopLogsOnWithAPasswordAndOffAgain) {
  start();
  // The host key was made at the first start, private, and its fingerprint shown.
  const auto key = server_->dir() / "data" / "ssh_host_ed25519_key";
  ASSERT_TRUE(std::filesystem::exists(key)) << server_->console();
  EXPECT_EQ(std::filesystem::status(key).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_NE(server_->console().find("SSH host key fingerprint SHA256:"), std::string::npos);

  auto c = ssh("sysop", kSysopPassword);  // letter case ignored, as at the telnet prompt
  ASSERT_TRUE(c->expect("Welcome, Sysop.")) << c->text() << server_->console();
  ASSERT_TRUE(c->expect("Your choice: ")) << c->text();
  c->type("?\r");
  EXPECT_TRUE(c->expect("Your choice: ")) << c->text();
  c->type("X\r");
  EXPECT_TRUE(c->expect("Goodbye")) << c->text();
  EXPECT_EQ(c->wait_exit(), 0) << c->text();
}

TEST_F(SshTest, AWrongPasswordIsRefusedAndTheCallerNeverReachesTheBoard) {
  start();
  auto c = ssh("Sysop", "not the password");
  EXPECT_NE(c->wait_exit(30s), 0) << c->text();
  EXPECT_EQ(c->text().find("Main menu"), std::string::npos) << c->text();
  EXPECT_NE(server_->console().find("failed logon from 127.0.0.1"), std::string::npos);
}

TEST_F(SshTest, UserNameNewSignsUpAndContinuesAsTheNewMember) {
  start();
  auto c = ssh("new", "anything at all");
  ASSERT_TRUE(c->expect("Choose a user-ID")) << c->text() << server_->console();
  c->type("Mary\r");
  ASSERT_TRUE(c->expect("Choose a password")) << c->text();
  c->type("mary password\r");
  ASSERT_TRUE(c->expect("again")) << c->text();
  c->type("mary password\r");
  EXPECT_TRUE(c->expect("Your account is ready.")) << c->text();
  EXPECT_TRUE(c->expect("Welcome, Mary.")) << c->text();
  c->type("X\r");
  EXPECT_EQ(c->wait_exit(), 0) << c->text();
  // And she logs on again with her password.
  auto again = ssh("Mary", "mary password");
  EXPECT_TRUE(again->expect("Welcome, Mary.")) << again->text();
}

TEST_F(SshTest, CommandsSubsystemsAndForwardingAreRefused) {
  start();
  auto exec = ssh("Sysop", kSysopPassword, {"-T", "uname -a"});
  EXPECT_NE(exec->wait_exit(), 0) << exec->text();
  EXPECT_EQ(exec->text().find("Linux"), std::string::npos) << exec->text();
  auto sftp = ssh("Sysop", kSysopPassword, {"-T", "-s", "sftp"});
  EXPECT_NE(sftp->wait_exit(), 0) << sftp->text();
  // A forwarding asked for on the side is refused, and the board is served all the same.
  auto forward =
      ssh("Sysop", kSysopPassword, {"-o", "ExitOnForwardFailure=yes", "-L", "0:127.0.0.1:1"});
  EXPECT_NE(forward->wait_exit(), 0) << forward->text();
}

TEST_F(SshTest, TelnetAndSshCallersShareTheLines) {
  start();
  auto over_ssh = ssh("Sysop", kSysopPassword);
  ASSERT_TRUE(over_ssh->expect("Your choice: ")) << over_ssh->text();
  TelnetClient over_telnet(server_->port());
  ASSERT_TRUE(over_telnet.expect("User-ID: "));
  over_telnet.send_line("Sysop");
  ASSERT_TRUE(over_telnet.expect("Password: "));
  over_telnet.send_line(kSysopPassword);
  // One user, one line: the host knows the sysop is on line, whichever way they came.
  EXPECT_TRUE(over_telnet.expect("That user-ID is already on line.")) << over_telnet.text();
}

TEST_F(SshTest, AUserLogsOnWithAPublicKeyTheSysopAdded) {
  start();
  const auto key = make_user_key("sysop_key");
  ASSERT_EQ(server_->stop(), 0);
  ASSERT_EQ(add_key("sysop", key.string() + ".pub"), 0) << read_all(server_->dir() / "key-add.log");
  EXPECT_NE(read_all(server_->dir() / "key-add.log").find("added 1 key(s) to Sysop"),
            std::string::npos);
  // A file that holds no key is refused, naming the line.
  std::ofstream(server_->dir() / "bad.pub") << "# mine\nssh-ed25519 not-base64!\n";
  EXPECT_NE(add_key("Sysop", server_->dir() / "bad.pub"), 0);
  EXPECT_NE(read_all(server_->dir() / "key-add.log").find("line 2"), std::string::npos);
  server_->restart();
  ASSERT_NE(server_->ssh_port(), 0) << server_->console();

  auto c = ssh_with_key("Sysop", key);
  EXPECT_TRUE(c->expect("Welcome, Sysop.")) << c->text() << server_->console();
  c->type("X\r");
  EXPECT_EQ(c->wait_exit(), 0) << c->text();
  // Another key, or the right key for another user, does not let anyone on.
  const auto stranger = make_user_key("stranger");
  auto refused = ssh_with_key("Sysop", stranger);
  EXPECT_NE(refused->wait_exit(), 0);
  EXPECT_EQ(refused->text().find("Welcome"), std::string::npos) << refused->text();
}

// A key logon of an account with two-factor log-on asks for the code too, unless the board is
// told that a key is enough.
TEST_F(SshTest, AKeyLogonWithTwoFactorOnAsksForTheCodeUnlessKeysAreEnough) {
  start("modules = []\ntwo_factor = \"sysop\"\n");
  const auto key = make_user_key("sysop_key");
  std::string secret;
  {
    // The board's rule has the sysop turn it on at the first logon.
    auto c = ssh("Sysop", kSysopPassword);
    ASSERT_TRUE(c->expect("(empty line: log off): ")) << c->text() << server_->console();
    secret = secret_on_screen(c->text());
    c->type(code_of(secret) + "\r");
    ASSERT_TRUE(c->expect("Your choice: ")) << c->text();
    c->type("X\r");
    EXPECT_EQ(c->wait_exit(), 0) << c->text();
  }
  ASSERT_EQ(server_->stop(), 0);
  ASSERT_EQ(add_key("Sysop", key.string() + ".pub"), 0) << read_all(server_->dir() / "key-add.log");
  server_->restart();
  ASSERT_NE(server_->ssh_port(), 0) << server_->console();
  {
    auto c = ssh_with_key("Sysop", key);
    ASSERT_TRUE(c->expect("One-time code from your app")) << c->text() << server_->console();
    c->type(code_of(secret, 30) + "\r");
    ASSERT_TRUE(c->expect("Main menu")) << c->text();
    c->type("X\r");
    EXPECT_EQ(c->wait_exit(), 0) << c->text();
  }
  ASSERT_EQ(server_->stop(), 0);
  std::ofstream(server_->dir() / "data" / "bbshost.toml", std::ios::app)
      << "two_factor_with_keys = false\n";
  server_->restart();
  ASSERT_NE(server_->ssh_port(), 0) << server_->console();
  auto c = ssh_with_key("Sysop", key);
  ASSERT_TRUE(c->expect("Main menu")) << c->text() << server_->console();
  EXPECT_EQ(c->text().find("One-time code"), std::string::npos) << c->text();
  c->type("X\r");
  EXPECT_EQ(c->wait_exit(), 0) << c->text();
}

TEST_F(SshTest, TheHostKeyIsKeptAcrossStartsAndAReplacedOneIsNoticedByTheClient) {
  start();
  const auto key_file = server_->dir() / "data" / "ssh_host_ed25519_key";
  const std::string first = server_->console();
  const std::size_t at = first.find("fingerprint ");
  ASSERT_NE(at, std::string::npos) << first;
  const std::string fingerprint = first.substr(at + 12, first.find('\n', at) - at - 12);
  {
    auto c = ssh("Sysop", kSysopPassword);  // the client learns the key
    ASSERT_TRUE(c->expect("Your choice: ")) << c->text();
  }
  // The OpenSSH client shows the fingerprint the console printed.
  const std::string keygen = fmt::format("ssh-keygen -lf '{}' > '{}'", key_file.string(),
                                         (server_->dir() / "fp.txt").string());
  ASSERT_EQ(std::system(keygen.c_str()), 0);
  EXPECT_NE(read_all(server_->dir() / "fp.txt").find(fingerprint), std::string::npos)
      << fingerprint;

  ASSERT_EQ(server_->stop(), 0);
  server_->restart();
  ASSERT_NE(server_->ssh_port(), 0) << server_->console();
  EXPECT_NE(server_->console().find(fingerprint), std::string::npos) << server_->console();
  EXPECT_EQ(server_->console().find("made the SSH host key"), std::string::npos);
  {
    auto c = ssh("Sysop", kSysopPassword, {"-o", "StrictHostKeyChecking=yes"});
    EXPECT_TRUE(c->expect("Your choice: ")) << c->text();
  }

  // A key that cannot be read stops the start, saying so; no new key is made behind it.
  ASSERT_EQ(server_->stop(), 0);
  std::ofstream(key_file, std::ios::trunc) << "not a key\n";
  server_->restart();
  EXPECT_EQ(server_->port(), 0);
  EXPECT_NE(server_->console().find("cannot be read"), std::string::npos) << server_->console();
  EXPECT_EQ(read_all(key_file), "not a key\n");

  // Removed, a new key is made, and the client that knew the old one refuses to go on.
  std::filesystem::remove(key_file);
  server_->restart();
  ASSERT_NE(server_->ssh_port(), 0) << server_->console();
  EXPECT_EQ(server_->console().find(fingerprint), std::string::npos);
  auto c = ssh("Sysop", kSysopPassword, {"-o", "StrictHostKeyChecking=yes"});
  EXPECT_NE(c->wait_exit(), 0);
  EXPECT_NE(c->text().find("REMOTE HOST IDENTIFICATION HAS CHANGED"), std::string::npos)
      << c->text();
  EXPECT_EQ(c->text().find("Welcome"), std::string::npos);
}

TEST_F(SshTest, ACallerWhoHangsUpDuringThePasswordCheckLeavesTheBoardServing) {
  start();
  // Gone while its password is checked, then twice in the pause after the check, which ends
  // only when the board's clock has moved on.
  for (int i = 0; i < 3; ++i) {
    auto gone = ssh("Sysop", "a wrong password");
    if (i > 0) {
      const std::string failed = "failed logon from";
      ASSERT_TRUE(wait_for_file(
          server_->dir() / "console.log", -1,
          [&] {
            const std::string text = server_->console();
            std::size_t n = 0;
            for (std::size_t at = text.find(failed); at != std::string::npos;
                 at = text.find(failed, at + 1)) {
              ++n;
            }
            return n >= static_cast<std::size_t>(i);
          },
          20s))
          << server_->console();
      if (i == 2) {
        ASSERT_TRUE(server_->advance(1s));
      }
    }
    gone->kill_now();
  }
  auto c = ssh("Sysop", kSysopPassword);
  EXPECT_TRUE(c->expect("Welcome, Sysop.")) << c->text() << server_->console();
}

// 128 callers over telnet and 128 over SSH fill the 256 lines; the next caller from their
// address is told so, whichever way it comes.
TEST_F(SshTest, TwoHundredFiftySixLinesOverBothTransportsAndTheNextIsRefused) {
  start(
      "modules = []\nmax_unlogged_per_address = 256\nmax_unlogged = 256\n"
      "unlogged_early_drop_start = 256\n");
  std::vector<std::unique_ptr<TelnetClient>> telnet;
  for (int i = 0; i < 128; ++i) {
    telnet.push_back(std::make_unique<TelnetClient>(server_->port()));
    ASSERT_TRUE(telnet.back()->expect("User-ID: ")) << i;
  }
  // Sessions still signing up hold their line too: user name new, at the user-ID question.
  std::vector<std::unique_ptr<LibsshClient>> sessions;
  for (int i = 0; i < 128; ++i) {
    sessions.push_back(std::make_unique<LibsshClient>(server_->ssh_port(), "new"));
    ASSERT_TRUE(sessions.back()->none()) << i;
    ASSERT_TRUE(sessions.back()->shell()) << i;
    ASSERT_TRUE(sessions.back()->expect("Choose a user-ID")) << i << sessions.back()->text();
  }
  TelnetClient extra(server_->port());
  EXPECT_TRUE(extra.expect("Too many connections from your address")) << extra.text();
  auto extra_ssh = ssh("new", "x");
  EXPECT_NE(extra_ssh->wait_exit(), 0);
  EXPECT_NE(extra_ssh->text().find("Too many connections from your address"), std::string::npos)
      << extra_ssh->text();
  EXPECT_EQ(extra_ssh->text().find("Choose a user-ID"), std::string::npos);
  // Nor is a libssh client told that its password would do.
  LibsshClient extra_libssh(server_->ssh_port(), "Sysop");
  EXPECT_FALSE(extra_libssh.connected() && extra_libssh.password(kSysopPassword));
  // A line freed over one transport serves a caller of the other.
  sessions.front().reset();
  std::unique_ptr<TelnetClient> next;
  for (int attempt = 0; attempt < 50; ++attempt) {
    next = std::make_unique<TelnetClient>(server_->port());
    if (next->expect("User-ID: ", 2s)) break;
    ASSERT_TRUE(server_->settle());
  }
  EXPECT_NE(next->text().find("User-ID: "), std::string::npos) << next->text();
}

TEST_F(SshTest, ALibsshClientLogsOnResizesAndIsRefusedCommandsAndForwarding) {
  start();
  {
    LibsshClient c(server_->ssh_port(), "Sysop");
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.password(kSysopPassword));
    // Everything but the one shell is refused: commands, subsystems, forwarding.
    ssh_channel exec = c.open_channel();
    ASSERT_NE(exec, nullptr);
    EXPECT_NE(ssh_channel_request_exec(exec, "id"), SSH_OK);
    EXPECT_NE(ssh_channel_request_subsystem(exec, "sftp"), SSH_OK);
    ssh_channel_free(exec);
    ssh_channel forward = ssh_channel_new(c.session());
    EXPECT_NE(ssh_channel_open_forward(forward, "127.0.0.1", 22, "127.0.0.1", 5555), SSH_OK);
    ssh_channel_free(forward);
    int bound = 0;
    EXPECT_NE(ssh_channel_listen_forward(c.session(), "127.0.0.1", 0, &bound), SSH_OK);
  }
  LibsshClient c(server_->ssh_port(), "Sysop");
  ASSERT_TRUE(c.password(kSysopPassword));
  ASSERT_TRUE(c.shell());
  // Asked without a reply, as OpenSSH asks it: the board never opens an agent channel back,
  // and the session goes on.
  ssh_channel_request_auth_agent(c.channel());
  ASSERT_TRUE(c.expect("Your choice: ")) << c.text();
  EXPECT_EQ(c.open_channel(), nullptr) << "one line a caller";
  EXPECT_EQ(ssh_channel_change_pty_size(c.channel(), 132, 50), SSH_OK);
  // Typed a byte at a time, with an arrow key in the middle, as a terminal sends it.
  for (const char ch : std::string_view("\x1b[A?\r")) c.type(std::string(1, ch));
  EXPECT_TRUE(c.expect("Your choice: ")) << c.text();
  EXPECT_EQ(c.text().find("[A"), std::string::npos);
}

TEST_F(SshTest, AUserNameAgainstTheRuleIsToldTheRuleAndNeverLooksLikeAnAccount) {
  start();
  // Right password, the sysop's name with a byte no user-ID holds: not the sysop, and never
  // told that the password would do.
  for (const char* user : {"Sysop\x01", "Sysop ", "Sys\x1b[2Jop"}) {
    LibsshClient c(server_->ssh_port(), user);
    ASSERT_TRUE(c.connected());
    c.set_timeout(2);
    EXPECT_FALSE(c.password(kSysopPassword)) << ::testing::PrintToString(user);
  }
  // The OpenSSH client shows the rule.
  auto c = ssh("Sysop ", kSysopPassword);
  EXPECT_NE(c->wait_exit(), 0);
  EXPECT_NE(c->text().find("A user-ID "), std::string::npos) << c->text();
  EXPECT_EQ(server_->console().find("logon of Sysop"), std::string::npos) << server_->console();
}

TEST_F(SshTest, AConnectionDroppedWhileItsPasswordIsCheckedLeavesNothingBehind) {
  start();
  for (int i = 0; i < 8; ++i) {
    LibsshClient c(server_->ssh_port(), "Sysop");
    ASSERT_TRUE(c.connected());
    // Sent, and gone before the answer: the check (right or wrong) finds nobody to tell.
    ssh_set_blocking(c.session(), 0);
    EXPECT_EQ(ssh_userauth_password(c.session(), nullptr,
                                    i % 2 == 0 ? kSysopPassword : "a wrong password"),
              SSH_AUTH_AGAIN);
  }
  LibsshClient c(server_->ssh_port(), "Sysop");
  ASSERT_TRUE(c.password(kSysopPassword));
  ASSERT_TRUE(c.shell());
  EXPECT_TRUE(c.expect("Welcome, Sysop.")) << c.text() << server_->console();
}

TEST_F(SshTest, TheVacationPlannerOverSsh) {
  start("");
  auto c = ssh("Sysop", kSysopPassword);
  ASSERT_TRUE(c->expect("1  Vacations")) << c->text() << server_->console();
  ASSERT_TRUE(c->expect("Your choice: "));
  c->type("1\r");
  EXPECT_TRUE(c->expect("Vacation")) << c->text();
  c->type("X\r");
  EXPECT_TRUE(c->expect("Main menu")) << c->text();
  c->type("X\r");
  EXPECT_EQ(c->wait_exit(), 0) << c->text();
}

// The throttle holds over SSH as over telnet, and a blocked address reads the same answer
// whatever password it sends.
TEST_F(SshTest, GuessesOverSshAreThrottledAndTheRightPasswordDoesNotStandOut) {
  start("modules = []\nmax_unlogged_per_address = 64\n");
  std::vector<std::unique_ptr<SshClient>> guessers;
  for (int i = 0; i < 8; ++i) guessers.push_back(ssh("Sysop", fmt::format("guess {}", i)));
  // Each wrong guess is answered after the pause a failed logon earns, which passes as the
  // board's clock is moved on.
  for (auto& g : guessers) {
    int status = -1;
    for (int i = 0; i < 150 && g->running(); ++i) {
      ASSERT_TRUE(server_->advance(2s));
      status = g->wait_exit(200ms);
    }
    EXPECT_NE(status, 0) << g->text();
    EXPECT_FALSE(g->running()) << g->text();
  }
  std::size_t checked = 0;
  const std::string console = server_->console();
  for (std::size_t at = console.find("failed logon from"); at != std::string::npos;
       at = console.find("failed logon from", at + 1)) {
    ++checked;
  }
  EXPECT_EQ(checked, 5u) << console;
  auto right = ssh("Sysop", kSysopPassword);
  EXPECT_TRUE(right->expect("Too many failed logons")) << right->text();
  EXPECT_NE(right->wait_exit(), 0);
  auto wrong = ssh("Sysop", "yet another guess");
  EXPECT_TRUE(wrong->expect("Too many failed logons")) << wrong->text();
  EXPECT_NE(wrong->wait_exit(), 0);
  // What the board said; the client's own words on the way out are no part of it.
  auto board_said = [](const std::string& text) { return text.substr(0, text.find("Connection")); };
  EXPECT_EQ(board_said(right->text()), board_said(wrong->text()));
}

// A caller turned away at the door reads why before authentication, and no password is ever
// answered with success: a scanner must not take the refusal for a valid password.
TEST_F(SshTest, ACallerTurnedAwayNeverReadsAnAuthenticationSuccess) {
  start("modules = []\nmax_unlogged_per_address = 1\n");
  LibsshClient waiting(server_->ssh_port(), "Sysop");  // holds the address's one place
  ASSERT_TRUE(waiting.connected()) << waiting.error();
  // (libssh's client reads the reason, then reports the connection's end over it.)
  for (const char* password : {kSysopPassword, "a wrong password"}) {
    LibsshClient over(server_->ssh_port(), "Sysop");
    EXPECT_FALSE(over.connected() && over.password(password)) << password;
  }
  // The OpenSSH client shows the reason.
  auto c = ssh("Sysop", kSysopPassword);
  EXPECT_NE(c->wait_exit(), 0);
  EXPECT_NE(c->text().find("Too many connections from your address"), std::string::npos)
      << c->text();
  // Another address is let in all the same.
  LibsshClient other(server_->ssh_port(), "Sysop", "127.0.0.2");
  EXPECT_TRUE(other.password(kSysopPassword)) << other.error();
}

// A caller closed before its session has a shell reads why, as the disconnect message.
TEST_F(SshTest, ACallerTimedOutBeforeItsShellReadsWhy) {
  start();
  LibsshClient c(server_->ssh_port(), "Sysop");
  ASSERT_TRUE(c.connected()) << c.error();
  ASSERT_FALSE(c.none());  // the service granted, and no logon without a password
  // libssh's client waits out its time-out even once the server has gone.
  c.set_timeout(3);
  ASSERT_TRUE(server_->advance(121s));
  ASSERT_TRUE(wait_for_file(
      server_->dir() / "console.log", server_->pid(),
      [&] { return server_->console().find("before logon") != std::string::npos; }, 20s))
      << server_->console();
  EXPECT_FALSE(c.password(kSysopPassword));
  // libssh's client names the server's disconnect message in its error.
  EXPECT_NE(c.error().find("Time is up. Goodbye."), std::string::npos)
      << c.error() << server_->console();
}

// A client that keeps offering keys on one connection is closed after a few, as one guessing.
TEST_F(SshTest, OneConnectionMayOfferOnlyAFewKeys) {
  start();
  LibsshClient c(server_->ssh_port(), "Sysop");
  ASSERT_TRUE(c.connected()) << c.error();
  c.set_timeout(2);
  int refused = 0;
  for (int i = 0; i < 20; ++i) {
    ssh_key key = nullptr;
    ASSERT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key), SSH_OK);
    const int answer = ssh_userauth_try_publickey(c.session(), nullptr, key);
    ssh_key_free(key);
    if (answer != SSH_AUTH_DENIED) break;
    ++refused;
  }
  EXPECT_EQ(refused, 10);
  EXPECT_FALSE(c.password(kSysopPassword));
}

// Password checks are made one at a time for an address, so those sent last may be answered
// after their connections reached the logon time limit and were closed: the answers find
// nobody, and the board serves on. As many callers as the check queue takes from one address
// (one checked, four waiting); more would be answered "busy" at once, unchecked.
TEST_F(SshTest, ChecksAnsweredAfterTheirConnectionsClosedReachNobody) {
  constexpr int kCallers = 5;
  start(
      "modules = []\nmax_unlogged_per_address = 64\nmax_unlogged = 64\n"
      "unlogged_early_drop_start = 64\nlogon_time_limit_seconds = 1\n");
  // Connected side by side, so that the checks are asked for well within the time limit.
  std::vector<std::unique_ptr<LibsshClient>> callers(kCallers);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = t; i < kCallers; i += 8) {
          auto c = std::make_unique<LibsshClient>(server_->ssh_port(), "Sysop");
          // The service granted, the password below leaves at once.
          if (c->connected() && !c->none()) callers[static_cast<std::size_t>(i)] = std::move(c);
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  for (const auto& c : callers) {
    ASSERT_NE(c, nullptr);
    ssh_set_blocking(c->session(), 0);
    ssh_userauth_password(c->session(), nullptr, kSysopPassword);
  }
  // Every one of them closed at the limit, whether its check was answered before or not.
  const auto timed_out = [&] {
    const std::string console = server_->console();
    int n = 0;
    for (std::size_t at = console.find("time-out of a caller from 127.0.0.1 before logon");
         at != std::string::npos; at = console.find("time-out of a caller", at + 1)) {
      ++n;
    }
    return n;
  };
  wait_for_file(
      server_->dir() / "console.log", server_->pid(), [&] { return timed_out() >= kCallers; }, 60s);
  EXPECT_EQ(timed_out(), kCallers) << server_->console();
  TelnetClient probe(server_->port());
  EXPECT_TRUE(probe.expect("User-ID: ")) << server_->console();
}

// What the server process holds: its threads and its open descriptors.
struct Held {
  std::size_t threads = 0;
  std::size_t descriptors = 0;
};
std::size_t entries(const std::filesystem::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}
Held held_by(pid_t pid) {
  const std::filesystem::path proc = fmt::format("/proc/{}", pid);
  return {entries(proc / "task"), entries(proc / "fd")};
}

// A thousand connections that stop after the server's version line, some of them halfway into
// the key exchange, under the soft limit of descriptors a service gets by default: a connection
// costs no thread, and one turned away not even a session; the board answers a caller on line
// and lets a new one in.
TEST_F(SshTest, AFloodOfStalledConnectionsCostsNoThreadsAndTheBoardServesOn) {
  constexpr int kFlood = 1000;
  constexpr int kAdmitted = 64;  // connections one address may hold before logon
  start(fmt::format("modules = []\nmax_unlogged_per_address = {}\n", kAdmitted), 1024);
  // The flood's own descriptors, in this process.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  ASSERT_GE(limit.rlim_max, static_cast<rlim_t>(kFlood + 256));
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  LibsshClient on_line(server_->ssh_port(), "Sysop");
  ASSERT_TRUE(on_line.password(kSysopPassword)) << on_line.error();
  ASSERT_TRUE(on_line.shell());
  ASSERT_TRUE(on_line.expect("Your choice: ")) << on_line.text();
  const Held before = held_by(server_->pid());

  Held most = before;
  std::vector<std::unique_ptr<TelnetClient>> flood;
  for (int i = 0; i < kFlood; ++i) {
    auto c = std::make_unique<TelnetClient>(server_->ssh_port());
    ASSERT_TRUE(c->connected()) << i;
    ASSERT_TRUE(c->expect("SSH-2.0-")) << i << server_->console();
    // A version line and the first bytes of a packet: the server waits for the rest.
    if (i % 4 == 0) c->send_raw(std::string_view("SSH-2.0-flood\r\n\0\0\1", 18));
    flood.push_back(std::move(c));
    if (i % 50 == 49) {
      const Held now = held_by(server_->pid());
      most = {std::max(most.threads, now.threads), std::max(most.descriptors, now.descriptors)};
    }
  }
  std::printf("server threads %zu before, at most %zu; descriptors %zu before, at most %zu\n",
              before.threads, most.threads, before.descriptors, most.descriptors);
  EXPECT_LE(most.threads, before.threads);
  // The sessions let in, and the few refusals kept open for their clients to hang up first.
  EXPECT_LE(most.descriptors, before.descriptors + kAdmitted + 40);

  on_line.type("?\r");
  EXPECT_TRUE(on_line.expect("Your choice: ")) << on_line.text();
  LibsshClient newcomer(server_->ssh_port(), "new", "127.0.0.2");
  ASSERT_TRUE(newcomer.none()) << newcomer.error() << server_->console();
  ASSERT_TRUE(newcomer.shell());
  EXPECT_TRUE(newcomer.expect("Choose a user-ID")) << newcomer.text();
  EXPECT_EQ(server_->console().find("Too many open files"), std::string::npos);
}

// Behind a trusted relay the caller its PROXY header names is the one listed and throttled.
TEST_F(SshTest, BehindATrustedRelayThePROXYHeaderNamesTheCaller) {
  start("modules = []\ntrusted_proxies = [\"127.0.0.1\"]\nssh_proxy_protocol = true\n");
  LibsshClient v1(server_->ssh_port(), "Sysop", "", proxy_v1("203.0.113.7"));
  ASSERT_TRUE(v1.connected()) << server_->console();
  ASSERT_TRUE(v1.password(kSysopPassword));
  ASSERT_TRUE(v1.shell());
  ASSERT_TRUE(v1.expect("Your choice: ")) << v1.text();
  const std::string who = server_->command_output("who");
  EXPECT_NE(who.find("203.0.113.7"), std::string::npos) << who;
  EXPECT_EQ(who.find("127.0.0.1"), std::string::npos) << who;

  // Five failed logons behind the relay shut out that caller, and only that one.
  for (int i = 0; i < 5; ++i) {
    LibsshClient guesser(server_->ssh_port(), "Sysop", "",
                         i % 2 == 0 ? proxy_v2("2001:db8:5:6::1") : proxy_v1("2001:db8:5:6::1"));
    ASSERT_TRUE(guesser.connected()) << i;
    EXPECT_FALSE(guesser.password("a wrong guess")) << i;
  }
  EXPECT_NE(server_->console().find("refusing logons from 2001:db8:5:6::1"), std::string::npos)
      << server_->console();
  LibsshClient shut_out(server_->ssh_port(), "Sysop", "", proxy_v2("2001:db8:5:6::1"));
  // Refused at the door, before the key exchange, or at the latest before any success.
  EXPECT_FALSE(shut_out.connected() && shut_out.password(kSysopPassword) && shut_out.shell() &&
               shut_out.expect("Your choice: ", 5s))
      << shut_out.text();
  LibsshClient neighbour(server_->ssh_port(), "Sysop", "", proxy_v2("2001:db8:5:7::1", 500));
  ASSERT_TRUE(neighbour.connected());
  ASSERT_TRUE(neighbour.password(kSysopPassword));
  ASSERT_TRUE(neighbour.shell());
  EXPECT_TRUE(neighbour.expect("That user-ID is already on line")) << neighbour.text();
}

// From a peer that is not a trusted relay, a listener that takes PROXY headers takes nothing.
TEST_F(SshTest, APROXYHeaderFromAStrangerIsNotBelieved) {
  start("modules = []\ntrusted_proxies = [\"127.0.0.2\"]\nssh_proxy_protocol = true\n");
  LibsshClient stranger(server_->ssh_port(), "Sysop", "", proxy_v1("203.0.113.7"));
  EXPECT_FALSE(stranger.connected());
  EXPECT_NE(server_->console().find("connection from 127.0.0.1 closed: this listener takes only"),
            std::string::npos)
      << server_->console();
}

}  // namespace
}  // namespace bbs::testing

namespace bbs::testing {
namespace {

// Not a test: figures for the record, measured on demand with
//   unit_tests --gtest_also_run_disabled_tests --gtest_filter='*DISABLED_Figures*'
// The time for 256 SSH logons, side by side; then the round trip of a main-menu line with 256
// callers on line over SSH, the same over telnet, and a bare TCP echo, in the same run.
TEST(SshFigures, DISABLED_FiguresForSshBesideTelnet) {
  constexpr int kCallers = 256;
  constexpr int kRoundTrips = 300;
  ServerProcess server(
      "modules = []\nmax_unlogged_per_address = 256\nmax_unlogged = 256\n"
      "unlogged_early_drop_start = 256\nidle_timeout_minutes = 0\n",
      true);
  ASSERT_NE(server.ssh_port(), 0) << server.console();
  ASSERT_EQ(server.stop(), 0);
  {
    SystemClock clock;
    HostConfig config;
    config.data_dir = server.dir() / "data";
    config.module_dir = BBS_MODULE_DIR;
    config.clock = &clock;
    Host host(config);
    const std::string hash = hash_password("caller password");
    for (int i = 0; i < kCallers; ++i) {
      AccountRecord a{};
      const std::string id = fmt::format("Caller{}", i);
      std::memcpy(a.userid, id.data(), id.size());
      std::memcpy(a.class_name, "Member", 6);
      host.create_account(a, hash, {"USER"});
    }
  }
  server.restart();
  ASSERT_NE(server.ssh_port(), 0) << server.console();

  using Clock = std::chrono::steady_clock;
  auto median_round_trip = [&](auto&& one) {
    std::vector<double> us;
    for (int i = 0; i < kRoundTrips; ++i) {
      const auto t0 = Clock::now();
      one();
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    return std::make_pair(us[us.size() / 2], us[us.size() * 99 / 100]);
  };

  // 256 SSH logons at once, from 16 threads.
  std::vector<std::unique_ptr<LibsshClient>> ssh(kCallers);
  const auto logons_began = Clock::now();
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&, t] {
        for (int i = t; i < kCallers; i += 16) {
          auto c = std::make_unique<LibsshClient>(server.ssh_port(), fmt::format("Caller{}", i));
          if (c->connected() && c->password("caller password") && c->shell() &&
              c->expect("Your choice: ", 120s)) {
            ssh[static_cast<std::size_t>(i)] = std::move(c);
          }
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  const double logon_seconds = std::chrono::duration<double>(Clock::now() - logons_began).count();
  ASSERT_TRUE(std::all_of(ssh.begin(), ssh.end(), [](auto& c) { return c != nullptr; }));
  LibsshClient& probe = *ssh.back();
  const auto [ssh_median, ssh_p99] = median_round_trip([&] {
    probe.type("?\r");
    probe.expect("Your choice: ");
  });
  ssh.clear();
  // Every SSH caller logged off before the same users come back over telnet.
  wait_for_file(
      server.dir() / "console.log", -1,
      [&] {
        const std::string console = server.console();
        std::size_t off = 0;
        for (std::size_t at = console.find("logoff of"); at != std::string::npos;
             at = console.find("logoff of", at + 1)) {
          ++off;
        }
        return off >= static_cast<std::size_t>(kCallers);
      },
      60s);

  std::vector<std::unique_ptr<TelnetClient>> telnet;
  for (int i = 0; i < kCallers; ++i) {
    auto c = std::make_unique<TelnetClient>(server.port(), 0, true);
    for (int attempt = 0; attempt < 100 && !c->expect("User-ID: ", 1s); ++attempt) {
      c = std::make_unique<TelnetClient>(server.port(), 0, true);  // a line not yet freed
    }
    ASSERT_TRUE(c->log_on(fmt::format("Caller{}", i), "caller password", true))
        << i << c->text() << server.console().substr(server.console().size() - 2000);
    telnet.push_back(std::move(c));
  }
  TelnetClient& tprobe = *telnet.back();
  const auto [telnet_median, telnet_p99] = median_round_trip([&] {
    tprobe.send_line("?");
    tprobe.expect("Your choice: ");
  });
  telnet.clear();

  // A bare echo over loopback TCP, for the floor of the measurement.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  std::thread echo([&] {
    asio::ip::tcp::socket s = acceptor.accept();
    s.set_option(asio::ip::tcp::no_delay(true));
    char b[256];
    boost::system::error_code ec;
    for (std::size_t n; (n = s.read_some(asio::buffer(b), ec)) > 0 && !ec;) {
      asio::write(s, asio::buffer(b, n), ec);
    }
  });
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  client.set_option(asio::ip::tcp::no_delay(true));
  const auto [echo_median, echo_p99] = median_round_trip([&] {
    char b[4];
    asio::write(client, asio::buffer("?\r\n", 3));
    asio::read(client, asio::buffer(b, 3));
  });
  client.close();
  echo.join();

  std::printf(
      "256 SSH logons (password, 16 at a time): %.2f s\n"
      "main-menu line round trip with 256 on line, median / p99 (us):\n"
      "  SSH     %8.0f %8.0f\n  telnet  %8.0f %8.0f\n  echo    %8.0f %8.0f\n",
      logon_seconds, ssh_median, ssh_p99, telnet_median, telnet_p99, echo_median, echo_p99);
  EXPECT_EQ(server.stop(), 0);
}

// Not a test either: how long a wrong password and an unknown user-ID take to be answered (the
// failed-logon pause included), which must not tell them apart.
TEST(SshFigures, DISABLED_FiguresForUnknownUserIdsBesideWrongPasswords) {
  ServerProcess server("modules = []\n");
  ASSERT_NE(server.port(), 0) << server.console();
  using Clock = std::chrono::steady_clock;
  auto answer_time = [&](const std::string& userid) {
    TelnetClient c(server.port(), 0, true);
    c.expect("User-ID: ");
    c.send_line(userid);
    c.expect("Password: ");
    const auto t0 = Clock::now();
    c.send_line("not the password");
    c.expect("Wrong user-ID or password.");
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  // Four failures, one short of the block.
  const double wrong1 = answer_time("Sysop");
  const double unknown1 = answer_time("Nobody Here");
  const double wrong2 = answer_time("Sysop");
  const double unknown2 = answer_time("Nobody Here");
  std::printf("answered after (ms): wrong password %.1f %.1f, unknown user-ID %.1f %.1f\n", wrong1,
              wrong2, unknown1, unknown2);
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace bbs::testing
