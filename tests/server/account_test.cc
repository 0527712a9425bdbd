// A caller's own account over every transport (telnet, SSH with the OpenSSH client, the terminal
// page's WebSocket): the account's page, a new password, two-factor log-on turned on and off with
// codes oathtool makes from the secret shown, the code at logon, and the board's rule that a
// sysop turns it on before anything else. Each row runs over every transport.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "server/asio_include.h"
#include "tests/server/one_time_codes.h"
#include "tests/server/openssh_client.h"
#include "tests/server/server_harness.h"
#include "tests/support/telnet_client.h"
#include "tests/support/terminal_page_client.h"

namespace bbs::testing {
namespace {

enum class Transport { kTelnet, kSsh, kTerminalPage };

// One caller, as the rows need it: lines typed, text read.
class Caller {
 public:
  virtual ~Caller() = default;
  virtual void line(std::string_view text) = 0;
  virtual bool expect(std::string_view what, std::chrono::milliseconds timeout = 30s) = 0;
  virtual const std::string& text() const = 0;
};

class TelnetCaller final : public Caller {
 public:
  explicit TelnetCaller(std::uint16_t port) : client_(port) {}
  void line(std::string_view text) override { client_.send_line(text); }
  bool expect(std::string_view what, std::chrono::milliseconds timeout) override {
    return client_.expect(what, timeout);
  }
  const std::string& text() const override { return client_.text(); }

 private:
  TelnetClient client_;
};

// The OpenSSH client, its password typed by sshpass: what follows it comes in the session.
class SshCaller final : public Caller {
 public:
  SshCaller(const std::filesystem::path& dir, std::uint16_t port, const std::string& user,
            const std::string& password)
      : client_(dir, port, user, password) {}
  void line(std::string_view text) override { client_.type(std::string(text) + "\r"); }
  bool expect(std::string_view what, std::chrono::milliseconds timeout) override {
    return client_.expect(what, timeout);
  }
  const std::string& text() const override { return client_.text(); }

 private:
  SshClient client_;
};

class PageCaller final : public Caller {
 public:
  explicit PageCaller(std::uint16_t port) : client_(port) {}
  void line(std::string_view text) override { client_.send_line(text); }
  bool expect(std::string_view what, std::chrono::milliseconds timeout) override {
    return client_.expect(what, timeout);
  }
  const std::string& text() const override { return client_.text(); }

 private:
  TerminalPageClient client_;
};

constexpr const char* kCodePrompt = "One-time code from your app (or a recovery code): ";
constexpr const char* kRecoveryHeading = "shown only this once:";

class AccountTable : public ::testing::TestWithParam<Transport> {
 protected:
  void start(const std::string& config) {
    server_ = std::make_unique<ServerProcess>(
        config, ServerProcess::Serving{.ssh = GetParam() == Transport::kSsh,
                                       .web = GetParam() == Transport::kTerminalPage});
    ASSERT_NE(server_->port(), 0) << server_->console();
  }
  void TearDown() override {
    if (server_ && server_->port() != 0) {
      EXPECT_EQ(server_->stop(), 0) << server_->console();
    }
  }

  // A caller who gave `userid` and `password` (over SSH, to the client's authentication).
  std::unique_ptr<Caller> past_password(const std::string& userid, const std::string& password) {
    std::unique_ptr<Caller> c;
    switch (GetParam()) {
      case Transport::kTelnet:
        c = std::make_unique<TelnetCaller>(server_->port());
        break;
      case Transport::kSsh:
        return std::make_unique<SshCaller>(server_->dir(), server_->ssh_port(), userid, password);
      case Transport::kTerminalPage:
        c = std::make_unique<PageCaller>(server_->web_port());
        break;
    }
    EXPECT_TRUE(c->expect("User-ID: ")) << c->text();
    c->line(userid);
    EXPECT_TRUE(c->expect("Password: ")) << c->text();
    c->line(password);
    return c;
  }
  // What a caller whose password was wrong reads.
  static const char* refusal() {
    return GetParam() == Transport::kSsh ? "Permission denied" : "Wrong user-ID or password.";
  }
  static bool at_menu(Caller& c) { return c.expect("Main menu") && c.expect("Your choice: "); }
  static void log_off(Caller& c) {
    c.line("X");
    EXPECT_TRUE(c.expect("Goodbye")) << c.text();
  }

  // Turns two-factor log-on on from the prompt for its code (from the menu of the account, or
  // at a sysop's logon); the secret and the recovery codes shown.
  struct Enrolled {
    std::string secret;
    std::string code;  // the one that turned it on
    std::vector<std::string> recovery;
  };
  static Enrolled enrol(Caller& c) {
    Enrolled e;
    EXPECT_TRUE(c.expect("Code from the app")) << c.text();
    e.secret = secret_on_screen(c.text());
    EXPECT_EQ(e.secret.size(), 32U) << c.text();
    std::string grouped;
    for (std::size_t i = 0; i < e.secret.size(); i += 4) {
      grouped += (i > 0 ? " " : "") + e.secret.substr(i, 4);
    }
    EXPECT_NE(c.text().find(grouped), std::string::npos) << c.text();
    e.code = code_of(e.secret);
    c.line(e.code);
    EXPECT_TRUE(c.expect(kRecoveryHeading)) << c.text();
    e.recovery = recovery_codes_on_screen(c.text(), kRecoveryHeading);
    EXPECT_EQ(e.recovery.size(), 10U) << c.text();
    return e;
  }

  // Every file of the data directory, the console and the audit trail, searched for `secrets`.
  void nothing_in_the_clear(const std::vector<std::string>& secrets) const {
    std::vector<std::pair<std::string, std::string>> places = {{"console", server_->console()}};
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(server_->dir() / "data")) {
      if (entry.is_regular_file()) places.emplace_back(entry.path().string(), read_all(entry));
    }
    for (const std::string& secret : secrets) {
      std::string upper = secret;
      std::transform(upper.begin(), upper.end(), upper.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
      std::string bare = secret;
      std::erase(bare, '-');
      for (const auto& [where, text] : places) {
        for (const std::string& form : {secret, upper, bare}) {
          EXPECT_EQ(text.find(form), std::string::npos) << form << " in " << where;
        }
      }
    }
  }

  std::unique_ptr<ServerProcess> server_;
};

INSTANTIATE_TEST_SUITE_P(EveryTransport, AccountTable,
                         ::testing::Values(Transport::kTelnet, Transport::kSsh,
                                           Transport::kTerminalPage),
                         [](const ::testing::TestParamInfo<Transport>& row) {
                           switch (row.param) {
                             case Transport::kTelnet:
                               return std::string("Telnet");
                             case Transport::kSsh:
                               return std::string("OpenSsh");
                             case Transport::kTerminalPage:
                               return std::string("TerminalPage");
                           }
                           return std::string("?");
                         });

// The board's rule: the sysop reaches nothing (not the modules, where the sysop's functions
// are) before two-factor log-on is on; then each logon asks a code, once each, or a recovery
// code, once each; nothing of them is kept or told in the clear.
TEST_P(AccountTable, TheSysopTurnsTwoFactorOnFirstAndThenLogsOnWithCodesUsedOnce) {
  start("two_factor = \"sysop\"\n");
  const std::string console = server_->console();
  const std::string told = "Sysop turns on two-factor log-on";
  EXPECT_NE(console.find(told), std::string::npos) << console;
  EXPECT_EQ(console.find(told), console.rfind(told)) << console;

  // Declined, it logs the sysop off.
  auto c = past_password("Sysop", kSysopPassword);
  ASSERT_TRUE(c->expect("asks every sysop")) << c->text() << server_->console();
  ASSERT_TRUE(c->expect("(empty line: log off): ")) << c->text();
  c->line("");
  EXPECT_TRUE(c->expect("you are logged off")) << c->text();
  EXPECT_EQ(c->text().find("Main menu"), std::string::npos) << c->text();
  c = past_password("Sysop", kSysopPassword);
  ASSERT_TRUE(c->expect("asks every sysop")) << c->text() << server_->console();
  ASSERT_TRUE(c->expect("(empty line: log off): ")) << c->text();
  // The module's number is no way past it.
  c->line("1");
  EXPECT_TRUE(c->expect("That is not the app's code")) << c->text();
  EXPECT_EQ(c->text().find("Main menu"), std::string::npos) << c->text();
  const Enrolled e = enrol(*c);
  ASSERT_TRUE(at_menu(*c)) << c->text();
  log_off(*c);

  // The code that turned it on is used; a wrong one is refused; the next one lets in.
  c = past_password("Sysop", kSysopPassword);
  ASSERT_TRUE(c->expect(kCodePrompt)) << c->text() << server_->console();
  c->line(e.code);
  EXPECT_TRUE(c->expect("That code was used already.")) << c->text();
  ASSERT_TRUE(c->expect(kCodePrompt)) << c->text();
  const std::string wrong = wrong_code_for(e.secret);
  c->line(wrong);
  EXPECT_TRUE(c->expect("That code is not right.")) << c->text();
  ASSERT_TRUE(c->expect(kCodePrompt)) << c->text();
  const std::string next = code_of(e.secret, 30);
  c->line(next);
  ASSERT_TRUE(at_menu(*c)) << c->text();
  log_off(*c);

  // A recovery code, once.
  c = past_password("Sysop", kSysopPassword);
  ASSERT_TRUE(c->expect(kCodePrompt)) << c->text();
  c->line(e.recovery[0]);
  EXPECT_TRUE(c->expect("now used up: 9 left")) << c->text();
  ASSERT_TRUE(at_menu(*c)) << c->text();
  log_off(*c);
  c = past_password("Sysop", kSysopPassword);
  ASSERT_TRUE(c->expect(kCodePrompt)) << c->text();
  c->line(e.recovery[0]);
  EXPECT_TRUE(c->expect("That code is not right.")) << c->text();
  c.reset();

  std::vector<std::string> secrets = e.recovery;
  secrets.push_back(e.secret);
  secrets.push_back(e.code);
  secrets.push_back(next);
  nothing_in_the_clear(secrets);
}

// The page of the caller's own account, and a new password: the current one first, the rule,
// the new one twice; the old one is refused from then on, the change audited.
TEST_P(AccountTable, TheCallerSeesTheAccountAndChangesThePassword) {
  start("");
  auto c = past_password("Sysop", kSysopPassword);
  ASSERT_TRUE(at_menu(*c)) << c->text() << server_->console();
  c->line("A");
  for (const char* line : {"User-ID:     Sysop", "Class:       Sysop", "Credits:     ",
                           "Last logon:  this is your first", "Two-factor log-on: off",
                           "P  Change your password", "T  Turn two-factor log-on on"}) {
    EXPECT_TRUE(c->expect(line)) << line << "\n" << c->text();
  }
  ASSERT_TRUE(c->expect("Your choice: ")) << c->text();
  c->line("P");
  ASSERT_TRUE(c->expect("Your current password")) << c->text();
  c->line("not the password");
  EXPECT_TRUE(c->expect("That is not your password.")) << c->text();
  ASSERT_TRUE(c->expect("Your choice: ")) << c->text();
  c->line("P");
  ASSERT_TRUE(c->expect("Your current password")) << c->text();
  c->line(kSysopPassword);
  ASSERT_TRUE(c->expect("New password")) << c->text();
  c->line("short");
  ASSERT_TRUE(c->expect("New password")) << c->text();
  const std::string changed = "a new password for the sysop";
  c->line(changed);
  ASSERT_TRUE(c->expect("again")) << c->text();
  c->line(changed);
  EXPECT_TRUE(c->expect("Your password is changed.")) << c->text();
  ASSERT_TRUE(c->expect("Your choice: ")) << c->text();
  c->line("X");
  ASSERT_TRUE(at_menu(*c)) << c->text();
  log_off(*c);

  c = past_password("Sysop", kSysopPassword);
  EXPECT_TRUE(c->expect(refusal())) << c->text();
  c = past_password("Sysop", changed);
  ASSERT_TRUE(at_menu(*c)) << c->text() << server_->console();
  c->line("A");
  EXPECT_TRUE(c->expect("Last logon:  20")) << c->text();
  EXPECT_NE(read_all(server_->dir() / "data" / "audit.log").find("PASSWORD CHANGED"),
            std::string::npos);
  nothing_in_the_clear({changed});
}

// Two-factor log-on turned on from the account's menu, new recovery codes (the password first),
// and turned off (the password and a code first): the next logon asks no code.
TEST_P(AccountTable, TheCallerTurnsTwoFactorOnMakesNewRecoveryCodesAndTurnsItOff) {
  start("");
  auto c = past_password("Sysop", kSysopPassword);
  ASSERT_TRUE(at_menu(*c)) << c->text() << server_->console();
  c->line("A");
  ASSERT_TRUE(c->expect("Your choice: ")) << c->text();
  c->line("T");
  const Enrolled e = enrol(*c);
  EXPECT_TRUE(c->expect("Two-factor log-on: on (10 recovery code(s) left)")) << c->text();
  ASSERT_TRUE(c->expect("Your choice: ")) << c->text();
  c->line("R");
  ASSERT_TRUE(c->expect("Your password")) << c->text();
  c->line(kSysopPassword);
  ASSERT_TRUE(c->expect("Your new recovery codes")) << c->text();
  const std::vector<std::string> fresh = recovery_codes_on_screen(c->text(), kRecoveryHeading);
  EXPECT_EQ(fresh.size(), 10U) << c->text();
  ASSERT_TRUE(c->expect("Your choice: ")) << c->text();
  c->line("O");
  ASSERT_TRUE(c->expect("Your password")) << c->text();
  c->line(kSysopPassword);
  ASSERT_TRUE(c->expect("A code from your app")) << c->text();
  // An old recovery code is no use any more; the caller is sent back to the account's menu.
  c->line(e.recovery[0]);
  EXPECT_TRUE(c->expect("That code is not right.")) << c->text();
  ASSERT_TRUE(c->expect("Your choice: ")) << c->text();
  c->line("O");
  ASSERT_TRUE(c->expect("Your password")) << c->text();
  c->line(kSysopPassword);
  ASSERT_TRUE(c->expect("A code from your app")) << c->text();
  c->line(fresh[0]);
  EXPECT_TRUE(c->expect("Two-factor log-on is off")) << c->text();
  ASSERT_TRUE(c->expect("Your choice: ")) << c->text();
  c->line("X");
  ASSERT_TRUE(at_menu(*c)) << c->text();
  log_off(*c);

  c = past_password("Sysop", kSysopPassword);
  ASSERT_TRUE(at_menu(*c)) << c->text();
  EXPECT_EQ(c->text().find(kCodePrompt), std::string::npos) << c->text();
}

// Wrong codes count with wrong passwords: a caller who knows the password cannot try code after
// code, neither on one connection nor from the address.
TEST(AccountThrottle, WrongCodesCountInTheThrottlesOfWrongPasswords) {
  ServerProcess server("");
  ASSERT_NE(server.port(), 0) << server.console();
  std::string secret;
  {
    TelnetClient c(server.port());
    ASSERT_TRUE(c.log_on("Sysop", kSysopPassword)) << c.text();
    c.send_line("A");
    ASSERT_TRUE(c.expect("Your choice: ")) << c.text();
    c.send_line("T");
    ASSERT_TRUE(c.expect("Code from the app")) << c.text();
    secret = secret_on_screen(c.text());
    c.send_line(code_of(secret));
    ASSERT_TRUE(c.expect(kRecoveryHeading)) << c.text();
    ASSERT_TRUE(c.expect("Your choice: ")) << c.text();
    c.send_line("X");
    ASSERT_TRUE(c.expect("Main menu")) << c.text();
    c.send_line("X");
    ASSERT_TRUE(c.expect_closed()) << c.text();
  }
  const std::string wrong = wrong_code_for(secret);
  // Three on one connection, which is then closed.
  TelnetClient first(server.port());
  first.expect("User-ID: ");
  first.send_line("Sysop");
  first.expect("Password: ");
  first.send_line(kSysopPassword);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(first.expect(kCodePrompt)) << first.text() << server.console();
    first.send_line(wrong);
    ASSERT_TRUE(first.expect("That code is not right.")) << first.text();
  }
  EXPECT_TRUE(first.expect("Goodbye.")) << first.text();
  EXPECT_TRUE(first.expect_closed()) << first.text();
  // Two more make five from the address, as five wrong passwords would: it is refused for a
  // while.
  TelnetClient second(server.port());
  second.expect("User-ID: ");
  second.send_line("Sysop");
  second.expect("Password: ");
  second.send_line(kSysopPassword);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(second.expect(kCodePrompt)) << second.text() << server.console();
    second.send_line(wrong);
  }
  EXPECT_TRUE(second.expect("Too many failed logons from your address.")) << second.text();
  EXPECT_EQ(second.text().find("Main menu"), std::string::npos) << second.text();
  EXPECT_NE(server.console().find("wrong one-time code from 127.0.0.1"), std::string::npos);
  EXPECT_EQ(server.stop(), 0) << server.console();
}

// One request to the dashboard on a connection of its own: the status (0 for none), and the
// session cookie it set, when `cookie` is given and empty.
int dashboard(std::uint16_t port, boost::beast::http::verb verb, const std::string& target,
              std::string& cookie, const std::string& body = "") {
  namespace http = boost::beast::http;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return 0;
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::origin, "http://127.0.0.1:" + std::to_string(port));
  req.set(http::field::content_type, "application/json");
  req.set(http::field::connection, "close");
  if (!cookie.empty()) req.set(http::field::cookie, cookie);
  req.body() = body;
  req.prepare_payload();
  http::write(socket, req, ec);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res, ec);
  if (ec) return 0;
  if (cookie.empty() && res.count(http::field::set_cookie) > 0) {
    const std::string set(res[http::field::set_cookie]);
    cookie = set.substr(0, set.find(';'));
  }
  return static_cast<int>(res.result_int());
}

// A new password ends every other session of the account: its dashboard session is let in no
// more.
TEST(AccountSessions, ANewPasswordEndsTheDashboardSessionOfTheAccount) {
  ServerProcess server("", ServerProcess::Serving{.web = true});
  ASSERT_NE(server.web_port(), 0) << server.console();
  namespace http = boost::beast::http;
  std::string cookie;
  ASSERT_EQ(dashboard(server.web_port(), http::verb::post, "/api/login", cookie,
                      nlohmann::json{{"userid", "Sysop"}, {"password", kSysopPassword}}.dump()),
            200)
      << server.console();
  ASSERT_FALSE(cookie.empty());
  EXPECT_EQ(dashboard(server.web_port(), http::verb::get, "/api/session", cookie), 200);

  TelnetClient c(server.port());
  ASSERT_TRUE(c.log_on("Sysop", kSysopPassword)) << c.text();
  c.send_line("A");
  ASSERT_TRUE(c.expect("Your choice: ")) << c.text();
  c.send_line("P");
  ASSERT_TRUE(c.expect("Your current password")) << c.text();
  c.send_line(kSysopPassword);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c.expect("ew password")) << c.text();
    c.send_line("the sysop's next password");
  }
  ASSERT_TRUE(c.expect("Your password is changed.")) << c.text();
  EXPECT_EQ(dashboard(server.web_port(), http::verb::get, "/api/session", cookie), 401);
  EXPECT_EQ(server.stop(), 0) << server.console();
}

// The sysop's command to set a password ends the account's session on the board.
TEST(AccountCommands, PasswdEndsTheSessionOfTheAccount) {
  ServerProcess server("");
  ASSERT_NE(server.port(), 0) << server.console();
  TelnetClient c(server.port());
  ASSERT_TRUE(c.log_on("Sysop", kSysopPassword)) << c.text();
  const std::filesystem::path file = server.dir() / "new-password";
  std::ofstream(file) << "another sysop password\n";
  const std::string out =
      server.command_output("account passwd Sysop --password-file " + file.string());
  EXPECT_NE(out.find("password of Sysop changed"), std::string::npos) << out;
  EXPECT_TRUE(c.expect("Your password has been changed by the sysop.")) << c.text();
  EXPECT_TRUE(c.expect_closed()) << c.text();
  TelnetClient again(server.port());
  EXPECT_TRUE(again.log_on("Sysop", "another sysop password")) << again.text();
  EXPECT_EQ(server.stop(), 0) << server.console();
}

}  // namespace
}  // namespace bbs::testing
