// The front door under attack: each case is the attack that got past it once, held off now.
// A real server process and raw telnet clients, as in serve_test.cc.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "tests/server/server_harness.h"

namespace bbs::testing {
namespace {

using namespace std::string_view_literals;

class FrontDoorTest : public ServerTest {
 protected:
  std::size_t console_count(std::string_view what) const {
    const std::string text = server_->console();
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      ++n;
    }
    return n;
  }
};

// 40 connections at the password prompt send their guesses at once, the right password last:
// only five are ever checked, and every unchecked one, right or wrong, is answered with one of
// two fixed replies (the address is blocked, or its share of the queue is full).
TEST_F(FrontDoorTest, ParallelGuessesAreCheckedOneAtATimeAndTheRightOneDoesNotStandOut) {
  start("modules = []\nmax_unlogged_per_address = 64\nunlogged_early_drop_start = 64\n");
  std::vector<std::unique_ptr<TelnetClient>> guessers;
  for (int i = 0; i < 40; ++i) {
    guessers.push_back(client());
    ASSERT_TRUE(guessers.back()->expect("User-ID: "));
    guessers.back()->send_line("Sysop");
    ASSERT_TRUE(guessers.back()->expect("Password: "));
  }
  for (std::size_t i = 0; i < 40; ++i) {
    guessers[i]->send_line(i == 39 ? kSysopPassword : fmt::format("guess {}", i));
  }
  std::set<std::string> replies;
  std::string right_reply;
  for (std::size_t i = 0; i < 40; ++i) {
    const std::optional<std::string> reply = guessers[i]->next_line(30s);
    ASSERT_TRUE(reply) << i << ": " << guessers[i]->text();
    EXPECT_EQ(guessers[i]->text().find("Main menu"), std::string::npos) << i;
    if (i == 39) right_reply = *reply;
    if (reply->find("Wrong") == std::string::npos) replies.insert(*reply);
  }
  EXPECT_EQ(console_count("failed logon from"), 5u) << server_->console();
  // The unchecked ones read alike, whatever they sent, and the right password is one of them.
  for (const std::string& r : replies) {
    EXPECT_TRUE(r.find("Too many failed logons") != std::string::npos ||
                r.find("The board is busy") != std::string::npos)
        << r;
  }
  EXPECT_LE(replies.size(), 2u);
  EXPECT_EQ(replies.count(right_reply), 1u) << right_reply;
}

// A NUL every few hundred milliseconds at the user-ID prompt used to restart the time limit
// for ever; now it counts from the connection.
TEST_F(FrontDoorTest, DribbledBytesDoNotHoldALineBeyondTheLogonTimeLimit) {
  start("modules = []\n");
  auto dribbler = client();
  ASSERT_TRUE(dribbler->expect("User-ID: "));
  // The limit is 120 s: a byte every 10 s until 119 s after the connection...
  for (int i = 0; i < 12; ++i) {
    dribbler->send_raw("\0"sv);
    ASSERT_TRUE(server_->advance(i < 11 ? 10s : 9s));
  }
  EXPECT_FALSE(dribbler->expect("Time is up", 100ms)) << dribbler->text();
  // ...and at 120 s the line is free again, however much was typed.
  dribbler->send_raw("\0"sv);
  ASSERT_TRUE(server_->advance(1s));
  EXPECT_TRUE(dribbler->expect("Time is up")) << dribbler->text();
  EXPECT_TRUE(dribbler->expect_closed());
}

// One address can no longer hold every line with connections that never log on.
TEST_F(FrontDoorTest, OneAddressHoldsOnlyAFewConnectionsNotLoggedOn) {
  start("modules = []\n");
  std::vector<std::unique_ptr<TelnetClient>> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(client());
    ASSERT_TRUE(waiting.back()->expect("User-ID: "));
  }
  auto fifth = client();
  EXPECT_TRUE(fifth->expect("Too many connections from your address")) << fifth->text();
  EXPECT_TRUE(fifth->expect_closed());
  EXPECT_EQ(fifth->text().find("User-ID: "), std::string::npos);

  // One that logs on no longer counts: the next caller comes in.
  ASSERT_TRUE(waiting.front()->log_on("Sysop", kSysopPassword, true)) << waiting.front()->text();
  auto next = client();
  EXPECT_TRUE(next->expect("User-ID: ")) << next->text();
}

bool sign_up(TelnetClient& c, const std::string& userid) {
  c.send_line("NEW");
  if (!c.expect("Choose a user-ID")) return false;
  c.send_line(userid);
  if (!c.expect("Choose a password")) return false;
  c.send_line("a good password");
  c.send_line("a good password");
  return c.expect("Your account is ready.");
}

// Thousands of accounts from one address in minutes: now a few an hour.
TEST_F(FrontDoorTest, SignUpsFromOneAddressAreThrottled) {
  start("modules = []\nsignups_per_hour = 2\n");
  for (const char* userid : {"Flood1", "Flood2"}) {
    auto c = client();
    ASSERT_TRUE(c->expect("User-ID: "));
    ASSERT_TRUE(sign_up(*c, userid)) << c->text();
  }
  auto third = client();
  ASSERT_TRUE(third->expect("User-ID: "));
  third->send_line("NEW");
  EXPECT_TRUE(third->expect("Too many new accounts")) << third->text();
  EXPECT_TRUE(third->expect("User-ID: "));  // logging on is still open to it
  EXPECT_TRUE(third->log_on("Sysop", kSysopPassword, true)) << third->text();
}

// The line editor dropped what it could not take and the user-ID changed silently: jürgen
// became jrgen. Now such a name is refused, saying which characters a user-ID may hold.
TEST_F(FrontDoorTest, SignUpRefusesAUserIdThatLostCharacters) {
  start("modules = []\n");
  auto c = client();
  ASSERT_TRUE(c->expect("User-ID: "));
  c->send_line("NEW");
  ASSERT_TRUE(c->expect("Choose a user-ID"));
  for (const std::string_view name : {"j\xc3\xbcrgen"sv, "dav\tid"sv, "fr\x1b[31med"sv}) {
    c->send_raw(std::string(name) + "\r\n");
    EXPECT_TRUE(c->expect("A user-ID may hold only letters, digits and the printable signs"))
        << name << ": " << c->text();
    EXPECT_TRUE(c->expect("Choose a user-ID")) << name;
  }
  c->send_line("fred");  // what the editor left of the last one is free
  EXPECT_TRUE(c->expect("Choose a password")) << c->text();
}

// Arrow keys used to leave "[D" in the line; each of the four line ends ends one line.
TEST_F(FrontDoorTest, EscapeSequencesEditTheLineAndEveryLineEndEndsOne) {
  start("modules = []\n");
  auto c = client();
  ASSERT_TRUE(c->expect("User-ID: "));
  c->send_raw("Sysp\x1b[Do\x1b[C\r"sv);  // "Sysp", left, "o", right: "Sysop", then a bare CR
  ASSERT_TRUE(c->expect("Password: ")) << c->text();
  c->send_raw(std::string(kSysopPassword) + "\x1b[A\n");  // up is swallowed; LF ends it
  ASSERT_TRUE(c->expect("Your choice: ")) << c->text();
  c->send_raw("?\r\0?\r\n"sv);
  EXPECT_TRUE(c->expect("Your choice: "));
  EXPECT_TRUE(c->expect("Your choice: "));
  EXPECT_EQ(c->text().find("[D"), std::string::npos);
}

// Clients that never read and send bare CRs made the board hold hundreds of megabytes: the
// output of every connection together is capped, and the one with most waiting goes first.
TEST_F(FrontDoorTest, OutputWaitingForEveryoneIsCappedDroppingTheLargestFirst) {
  start("modules = []\nmax_total_output_mib = 2\n");
  auto good = client();
  ASSERT_TRUE(good->log_on("Sysop", kSysopPassword));
  auto flooder = client(4096);
  ASSERT_TRUE(flooder->expect("User-ID: "));
  const std::string crs(64 * 1024, '\r');
  bool dropped = false;
  for (int round = 0; round < 400 && !dropped; ++round) {
    flooder->send_raw(crs);
    dropped = console_count("had most") > 0;
  }
  if (!dropped) {
    dropped = wait_for_file(
        server_->dir() / "console.log", -1, [&] { return console_count("had most") > 0; }, 20s);
  }
  EXPECT_TRUE(dropped) << server_->console();
  good->send_line("?");
  EXPECT_TRUE(good->expect("Your choice: ")) << good->text();
}

// Behind a relay every caller had the relay's address: one caller's failed logons shut out
// everyone. From a trusted relay the PROXY header names the caller, in `who`, in the console
// and in the throttle; the caller's first bytes, sent with the header, are not lost.
TEST_F(FrontDoorTest, BehindATrustedRelayThePROXYHeaderNamesTheCaller) {
  start("modules = []\ntrusted_proxies = [\"127.0.0.0/8\"]\ntelnet_proxy_protocol = true\n");
  auto v1 = client();
  v1->send_raw(proxy_v1("203.0.113.7") + "Sysop\r\n");
  ASSERT_TRUE(v1->expect("Password: ")) << v1->text();
  v1->send_line(kSysopPassword);
  ASSERT_TRUE(v1->expect("Your choice: ")) << v1->text();
  std::ofstream(server_->dir() / "password") << "secret-word\n";
  const std::string added = server_->command_output("account add Mary --password-file " +
                                                    (server_->dir() / "password").string());
  auto v2 = client();
  v2->send_raw(proxy_v2("2001:db8:1:2::9"));
  ASSERT_TRUE(v2->log_on("Mary", "secret-word")) << v2->text() << added;
  const std::string who = server_->command_output("who");
  EXPECT_NE(who.find("203.0.113.7"), std::string::npos) << who;
  EXPECT_NE(who.find("2001:db8:1:2::9"), std::string::npos) << who;
  EXPECT_EQ(who.find("127.0.0.1"), std::string::npos) << who;
  EXPECT_NE(server_->console().find("logon of Sysop on channel 0 from 203.0.113.7"),
            std::string::npos)
      << server_->console();

  // Five failed logons behind the relay shut out that caller, and only that one.
  for (const int tries : {3, 2}) {
    auto guesser = client();
    guesser->send_raw(tries == 3 ? proxy_v1("198.51.100.66") : proxy_v2("198.51.100.66"));
    ASSERT_TRUE(guesser->expect("User-ID: "));
    for (int i = 0; i < tries; ++i) {
      guesser->send_line("Sysop");
      ASSERT_TRUE(guesser->expect("Password: "));
      guesser->send_line("a wrong guess");
      ASSERT_TRUE(guesser->expect("Wrong user-ID or password.", 20s)) << guesser->text();
    }
  }
  EXPECT_EQ(console_count("failed logon from 198.51.100.66"), 5u) << server_->console();
  auto shut_out = client();
  shut_out->send_raw(proxy_v2("198.51.100.66"));
  EXPECT_TRUE(shut_out->expect("Too many failed logons")) << shut_out->text();
  auto neighbour = client();
  neighbour->send_raw(proxy_v1("198.51.100.67"));
  EXPECT_TRUE(neighbour->expect("User-ID: ")) << neighbour->text();
  EXPECT_EQ(neighbour->text().find("Too many"), std::string::npos) << neighbour->text();
  // Ten minutes on, the caller shut out may try again.
  ASSERT_TRUE(server_->advance(10min));
  auto again = client();
  again->send_raw(proxy_v1("198.51.100.66"));
  EXPECT_TRUE(again->expect("User-ID: ")) << again->text();
  EXPECT_EQ(again->text().find("Too many"), std::string::npos) << again->text();
}

// One IPv6 site holds a whole /64: its callers share one count of connections not logged on,
// as an IPv4 address's do, and a neighbouring /64 has its own.
TEST_F(FrontDoorTest, Ipv6CallersAreCountedByTheirSlash64) {
  start(
      "modules = []\ntrusted_proxies = [\"127.0.0.1\"]\ntelnet_proxy_protocol = true\n"
      "max_unlogged_per_address = 2\n");
  std::vector<std::unique_ptr<TelnetClient>> waiting;
  for (const char* caller : {"2001:db8:1:2::1", "2001:db8:1:2:ffff::2"}) {
    waiting.push_back(client());
    waiting.back()->send_raw(proxy_v2(caller));
    ASSERT_TRUE(waiting.back()->expect("User-ID: ")) << caller;
  }
  auto third = client();
  third->send_raw(proxy_v1("2001:db8:1:2::3"));
  EXPECT_TRUE(third->expect("Too many connections from your address")) << third->text();
  // Its header long with extensions, skipped unread, and its user-ID sent right after them.
  auto neighbour = client();
  neighbour->send_raw(proxy_v2("2001:db8:1:3::1", 9000) + "Sysop\r\n");
  EXPECT_TRUE(neighbour->expect("Password: ")) << neighbour->text();
}

// A PROXY header is believed from a trusted relay only; a listener that takes them closes
// anyone else, a broken header, and one that never comes whole (at the logon time limit).
TEST_F(FrontDoorTest, APROXYHeaderIsTakenFromTrustedRelaysOnlyAndWhole) {
  start("modules = []\ntrusted_proxies = [\"127.0.0.2\"]\ntelnet_proxy_protocol = true\n");
  auto stranger = client();
  stranger->send_raw(proxy_v1("203.0.113.7"));
  EXPECT_TRUE(stranger->expect_closed()) << stranger->text();
  EXPECT_EQ(stranger->text().find("User-ID: "), std::string::npos);
  EXPECT_EQ(console_count("connection from 127.0.0.1 closed: this listener takes only trusted"), 1u)
      << server_->console();
  ASSERT_EQ(server_->stop(), 0);

  server_ = std::make_unique<ServerProcess>(
      "modules = []\ntrusted_proxies = [\"127.0.0.1\"]\ntelnet_proxy_protocol = true\n");
  ASSERT_NE(server_->port(), 0) << server_->console();
  for (const std::string& bad : {std::string("PROXY TCP4 203.0.113.7 nowhere 1 2\r\n"),
                                 std::string("GET / HTTP/1.1\r\n"), std::string(200, 'P')}) {
    auto c = client();
    c->send_raw(bad);
    EXPECT_TRUE(c->expect_closed()) << bad;
    EXPECT_EQ(c->text().find("User-ID: "), std::string::npos) << bad;
  }
  auto half = client();
  half->send_raw(proxy_v1("203.0.113.7").substr(0, 20));
  ASSERT_TRUE(server_->advance(119s));
  EXPECT_FALSE(half->expect_closed(100ms));
  ASSERT_TRUE(server_->advance(1s));
  EXPECT_TRUE(half->expect_closed());
  EXPECT_EQ(console_count("closed: its PROXY header did not come whole in time"), 1u)
      << server_->console();
  EXPECT_EQ(server_->command_output("who").find("203.0.113.7"), std::string::npos);
}

// A stranger knocking again and again at a listener meant for relays wrote a console line each
// time, as many as it liked. Now such lines go out once a minute, and one line counts the rest.
TEST_F(FrontDoorTest, AStrangerAtARelaysListenerWritesOneConsoleLineAMinute) {
  start("modules = []\ntrusted_proxies = [\"127.0.0.2\"]\ntelnet_proxy_protocol = true\n");
  constexpr std::string_view kLine = "connection from 127.0.0.1 closed: this listener takes only";
  const auto knock = [&](int times) {
    for (int i = 0; i < times; ++i) {
      auto stranger = client();
      stranger->send_raw(proxy_v1("203.0.113.7"));
      ASSERT_TRUE(stranger->expect_closed()) << i;
    }
  };
  knock(40);
  EXPECT_EQ(console_count(kLine), 1u) << server_->console();
  // A minute on, the count of the rest, naming the last of them.
  ASSERT_TRUE(server_->advance(60s));
  EXPECT_TRUE(wait_for_file(
      server_->dir() / "console.log", -1,
      [&] { return console_count("39 more like this within 60 s, the last: ") == 1; }, 20s))
      << server_->console();
  // Then one line again after a quiet minute, each at once.
  ASSERT_TRUE(server_->advance(60s));
  knock(1);
  EXPECT_EQ(console_count(kLine), 3u) << server_->console();
}

// The sysop's first password, given in the environment, used to stay readable in
// /proc/PID/environ for the server's whole life.
TEST(SysopPasswordVariableTest, IsGoneFromTheServersEnvironmentOnceRead) {
  std::string tmpl = std::string(BBS_BINARY_DIR) + "/server-env-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir = tmpl;
  const std::filesystem::path log = dir / "console.log";
  const std::string secret = "environment secret 1234";
  std::ofstream(log).flush();  // watched from the start
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(log.c_str(), O_WRONLY | O_APPEND);
    dup2(fd, 1);
    dup2(fd, 2);
    const std::string data = (dir / "data").string();
    const std::string variable = "BBSHOST_SYSOP_PASSWORD=" + secret;
    char* env[] = {const_cast<char*>(variable.c_str()), nullptr};
    const std::string exe = std::string(BBS_BINARY_DIR) + "/bin/bbshost";
    execle(exe.c_str(), exe.c_str(), "--modules", BBS_MODULE_DIR, "serve", "--data", data.c_str(),
           "--listen", "127.0.0.1:0", "--ssh-listen", "", static_cast<char*>(nullptr), env);
    _exit(127);
  }
  EXPECT_TRUE(wait_for_file(
      log, pid, [&] { return read_all(log).find("serving") != std::string::npos; }, 20s))
      << read_all(log);
  const std::string environ = read_all(fmt::format("/proc/{}/environ", pid));
  EXPECT_NE(environ.find("BBSHOST_SYSOP_PASSWORD"), std::string::npos) << "read the wrong file";
  EXPECT_EQ(environ.find(secret), std::string::npos);
  kill(pid, SIGKILL);  // how it stops is no concern here
  waitpid(pid, nullptr, 0);
  // The password was taken all the same: the sysop logs on with it.
  EXPECT_NE(read_all(log).find("with the password given"), std::string::npos) << read_all(log);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace bbs::testing
