// The telnet server end to end: a real server process, real sockets, telnet clients.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "server/connection.h"
#include "tests/server/server_harness.h"

namespace bbs::testing {
namespace {

using namespace std::string_view_literals;

// Every test client calls from 127.0.0.1: tests of many lines lift the cap per address.
constexpr const char* kManyFromOneAddress =
    "max_unlogged_per_address = 256\nmax_unlogged = 256\nunlogged_early_drop_start = 256\n";

class ServeTest : public ServerTest {
 protected:
  // A logged-on session still answers at the host menu.
  void expect_served(TelnetClient& c) {
    c.send_line("?");
    EXPECT_TRUE(c.expect("Main menu")) << c.text();
    EXPECT_TRUE(c.expect("Your choice: ")) << c.text();
  }
};

TEST_F(ServeTest, SysopLogsOnVisitsTheModuleLogsOffAndOnAgain) {
  start();
  auto c = client();
  ASSERT_TRUE(c->expect("User-ID: "));
  EXPECT_TRUE(c->server_echoes());
  c->send_line("sYsOp");  // any letter case
  ASSERT_TRUE(c->expect("Password: "));
  c->send_line(kSysopPassword);
  ASSERT_TRUE(c->expect("Welcome, Sysop.")) << c->text();
  ASSERT_TRUE(c->expect("1  Vacations")) << c->text();
  ASSERT_TRUE(c->expect("X  Log off"));
  EXPECT_EQ(c->text().find(kSysopPassword), std::string::npos) << "the password was echoed";

  c->send_line("1");
  c->send_line("X");  // the module's own exit leads back to the host menu
  ASSERT_TRUE(c->expect("Main menu")) << c->text();
  ASSERT_TRUE(c->expect("Your choice: "));
  c->send_line("7");
  EXPECT_TRUE(c->expect("There is no such choice."));
  c->send_line("x");
  EXPECT_TRUE(c->expect("Goodbye"));
  EXPECT_TRUE(c->expect_closed());

  auto again = client();
  EXPECT_TRUE(again->log_on("SYSOP", kSysopPassword)) << again->text();
  const std::string console = server_->console();
  EXPECT_EQ(console.find(kSysopPassword), std::string::npos) << console;
}

TEST_F(ServeTest, NewUserSignsUpAndLogsOnAgain) {
  start();
  auto c = client();
  ASSERT_TRUE(c->expect("User-ID: "));
  c->send_line("new");
  ASSERT_TRUE(c->expect("Choose a user-ID"));
  const struct {
    const char* typed;
    const char* answer;
  } refused[] = {
      {"sysop", "taken"},
      {"New", "NEW cannot be a user-ID"},
      {"two words", "blanks"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ1234", "at most 29"},  // 30 characters
  };
  for (const auto& row : refused) {
    c->send_line(row.typed);
    EXPECT_TRUE(c->expect(row.answer)) << row.typed << "\n" << c->text();
    EXPECT_TRUE(c->expect("Choose a user-ID")) << row.typed;
  }
  c->send_line("Wanderer");
  ASSERT_TRUE(c->expect("Choose a password"));
  c->send_line("short");
  ASSERT_TRUE(c->expect("too short"));
  c->send_line("first secret");
  ASSERT_TRUE(c->expect("again"));
  c->send_line("other secret");
  ASSERT_TRUE(c->expect("differ"));
  c->send_line("first secret");
  ASSERT_TRUE(c->expect("again"));
  c->send_line("first secret");
  ASSERT_TRUE(c->expect("Welcome, Wanderer.")) << c->text();
  ASSERT_TRUE(c->expect("1  Vacations"));
  EXPECT_EQ(c->text().find("secret"), std::string::npos) << "a password was echoed";
  c->send_line("X");
  ASSERT_TRUE(c->expect_closed());

  auto again = client();
  EXPECT_TRUE(again->log_on("wanderer", "first secret")) << again->text();
}

TEST_F(ServeTest, SignUpOffWhenTheConfigurationSaysSo) {
  start("allow_signup = false\nmodules = []\n");
  auto c = client();
  ASSERT_TRUE(c->expect("User-ID: "));
  EXPECT_EQ(c->text().find("NEW"), std::string::npos);
  c->send_line("NEW");
  EXPECT_TRUE(c->expect("Password: "));  // an ordinary user-ID then
}

// 256 callers from one address hold every line: the next from there is turned away; one who
// logs on keeps the line, and a caller from elsewhere takes the place of the oldest still
// waiting, who is told so.
TEST_F(ServeTest, TwoHundredFiftySixLinesAndTheNextCallerIsTurnedAway) {
  start(kManyFromOneAddress);
  std::vector<std::unique_ptr<TelnetClient>> lines;
  for (int i = 0; i < 256; ++i) lines.push_back(client());
  for (auto& c : lines) ASSERT_TRUE(c->expect("User-ID: "));

  auto extra = client();
  EXPECT_TRUE(extra->expect("Too many connections from your address")) << extra->text();
  EXPECT_TRUE(extra->expect_closed());

  ASSERT_TRUE(lines.back()->log_on("Sysop", kSysopPassword, true)) << lines.back()->text();
  TelnetClient other(server_->port(), 0, false, "127.0.0.2");
  EXPECT_TRUE(other.expect("User-ID: ")) << other.text();
  EXPECT_TRUE(lines.front()->expect("Too many callers are logging on at once"))
      << lines.front()->text();
  EXPECT_TRUE(lines.front()->expect_closed());
  lines.back()->send_line("?");
  EXPECT_TRUE(lines.back()->expect("Your choice: ")) << lines.back()->text();

  // A caller who hangs up frees a line for the next.
  lines[1]->hang_up();
  std::unique_ptr<TelnetClient> next;
  for (int attempt = 0; attempt < 50; ++attempt) {  // the hang-up reaches the server soon
    next = client();
    if (next->expect("User-ID: ", 2s)) break;
    ASSERT_TRUE(server_->settle());
  }
  EXPECT_NE(next->text().find("User-ID: "), std::string::npos) << next->text();
}

TEST_F(ServeTest, WrongPasswordsAreAnsweredSlowlyAndThenRefused) {
  start(std::string("modules = []\n") + kManyFromOneAddress);
  auto waiting = client();  // connected before the address is blocked
  ASSERT_TRUE(waiting->expect("User-ID: "));

  std::vector<std::unique_ptr<TelnetClient>> guessers;
  for (int i = 0; i < 5; ++i) {
    guessers.push_back(client());
    ASSERT_TRUE(guessers.back()->expect("User-ID: "));
  }
  const auto sent = std::chrono::steady_clock::now();
  for (auto& g : guessers) {
    g->send_line("Sysop");
    ASSERT_TRUE(g->expect("Password: "));
    g->send_line("not the password");
  }
  for (auto& g : guessers) EXPECT_TRUE(g->expect("Wrong user-ID or password.")) << g->text();
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 1s);
  for (auto& g : guessers) {
    // The checks end in any order: a guesser answered before the fifth failure was counted is
    // back at the user-ID prompt, and is refused at its next try.
    if (!g->expect("Too many failed logons", 3s)) {
      ASSERT_NE(g->text().rfind("User-ID: "), std::string::npos) << g->text();
      g->send_line("Sysop");
      ASSERT_TRUE(g->expect("Password: ")) << g->text();
      g->send_line("not the password");
      EXPECT_TRUE(g->expect("Too many failed logons")) << g->text();
    }
    EXPECT_TRUE(g->expect_closed());
  }

  // Blocked: even the right password is refused, and so is a new connection.
  waiting->send_line("Sysop");
  ASSERT_TRUE(waiting->expect("Password: "));
  waiting->send_line(kSysopPassword);
  EXPECT_TRUE(waiting->expect("Too many failed logons")) << waiting->text();
  EXPECT_EQ(waiting->text().find("Main menu"), std::string::npos);
  auto later = client();
  EXPECT_TRUE(later->expect("Too many failed logons")) << later->text();
  EXPECT_TRUE(later->expect_closed());
}

TEST_F(ServeTest, AbuseOnSomeLinesLeavesTheOthersServed) {
  start(kManyFromOneAddress);
  auto good = client();
  ASSERT_TRUE(good->log_on("Sysop", kSysopPassword));

  auto silent = client();  // connects and never says a thing

  // A line far over the limit is cut; the session goes on.
  auto longline = client();
  ASSERT_TRUE(longline->expect("User-ID: "));
  longline->send_line(std::string(100000, 'A'));
  EXPECT_TRUE(longline->expect("Password: ", 20s));
  longline->send_line("x");
  EXPECT_TRUE(longline->expect("Wrong user-ID or password.", 20s));

  // Control bytes and escape sequences are dropped from what is typed; backspace and DEL edit.
  auto controls = client();
  ASSERT_TRUE(controls->expect("User-ID: "));
  controls->send_raw("\x01S\x1b[Cy\x7f\x02ysop\t\r\0"sv);
  ASSERT_TRUE(controls->expect("Password: "));
  controls->send_raw(std::string(kSysopPassword) + "Z\b\n");  // LF alone ends it too
  // Right user-ID, right password: only that the sysop is on line already stands in the way.
  EXPECT_TRUE(controls->expect("That user-ID is already on line.")) << controls->text();

  // Option floods and garbage, then an unfinished subnegotiation.
  auto flood = client();
  std::mt19937 rng(5);
  std::string bytes;
  for (int i = 0; i < 20000; ++i) {
    const unsigned char verb = static_cast<unsigned char>(251 + rng() % 4);  // WILL..DONT
    bytes += {'\xff', static_cast<char>(verb), static_cast<char>(rng() % 256)};
    if (i % 7 == 0) bytes += static_cast<char>(rng() % 256);
  }
  bytes += "\xff\xfa\x18";
  bytes += std::string(10000, 'q');
  flood->send_raw(bytes);

  // A user in the module hangs up in the middle of a line.
  auto quitter = client();
  ASSERT_TRUE(quitter->expect("User-ID: "));
  quitter->send_line("new");
  quitter->send_line("Quitter");
  quitter->send_line("quitter password");
  quitter->send_line("quitter password");
  ASSERT_TRUE(quitter->expect("Your choice: ")) << quitter->text();
  quitter->send_line("1");
  quitter->send_raw("P\x7f");
  quitter->hang_up();

  expect_served(*good);

  // The dropped user was logged off: logging on again is not refused as already on line.
  auto back = client();
  EXPECT_TRUE(back->log_on("Quitter", "quitter password")) << back->text();
  EXPECT_EQ(back->text().find("already on line"), std::string::npos);
  expect_served(*good);
}

TEST_F(ServeTest, LongOutputArrivesWholeAndAStalledClientDelaysNobody) {
  start("modules = []\n");
  auto reader = client();
  ASSERT_TRUE(reader->log_on("Sysop", kSysopPassword));

  // Thousands of menus asked for at once, read only afterwards.
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "?\r\n";
  reader->send_raw(many);

  // A client that asks for far more than it reads.
  auto stalled = client(4096);
  ASSERT_TRUE(stalled->expect("User-ID: "));
  stalled->send_line("new");
  stalled->send_line("Staller");
  stalled->send_line("staller password");
  stalled->send_line("staller password");
  ASSERT_TRUE(stalled->expect("Your choice: ")) << stalled->text();
  // Far more menus than the kernel's buffers on both ends hold, so that megabytes wait in the
  // server itself.
  std::string flood;
  for (int i = 0; i < 300000; ++i) flood += "?\r\n";
  stalled->send_raw(flood);

  auto other = client();
  EXPECT_TRUE(other->expect("User-ID: ", 5s));

  std::size_t menus = 0;
  for (; menus < 5000 && reader->expect("Your choice: ", 20s); ++menus) {
  }
  EXPECT_EQ(menus, 5000u);
  expect_served(*reader);

  // The stalled client, never read from, is dropped once it has taken nothing for the stall
  // limit (60 s). It may still be taking the last of what its buffers hold when the clock is
  // moved on, so the clock moves on until it is dropped, the reader's round trip each time
  // showing that the board has handled what was due.
  bool dropped = false;
  for (int i = 0; i < 50 && !dropped; ++i) {
    ASSERT_TRUE(server_->advance(61s));
    reader->send_line("?");
    ASSERT_TRUE(reader->expect("Your choice: "));
    dropped = server_->console().find("took no output for 60 s") != std::string::npos;
  }
  EXPECT_TRUE(dropped) << server_->console();
  EXPECT_TRUE(stalled->expect_closed(30s));
}

TEST_F(ServeTest, ASlowButSteadyReaderGetsMegabytesOfOutputWhole) {
  // The stall limit is real time, which a loaded machine may spend between two of the reader's
  // reads; the limit itself is proven on the board's clock in the test above.
  start("modules = []\n");
  auto slow = client(4096);
  ASSERT_TRUE(slow->log_on("Sysop", kSysopPassword));
  // About 9 MiB of menus, asked for at once and taken a few kilobytes at a time, far slower than
  // the server makes them: megabytes wait in the server while more comes.
  constexpr std::size_t kMenus = 200000;
  std::string asks;
  for (std::size_t i = 0; i < kMenus; ++i) asks += "?\r\n";
  slow->send_raw(asks);
  std::size_t menus = 0;
  for (; menus < kMenus && slow->expect("Your choice: ", 10s); ++menus) {
    if (menus % 100 == 0) {
      ASSERT_TRUE(server_->settle());  // a pause in the reading
    }
  }
  EXPECT_EQ(menus, kMenus);
  expect_served(*slow);
  EXPECT_EQ(server_->console().find("dropped"), std::string::npos) << server_->console();
}

// Passwords are checked beside the event loop: a logged-on caller is answered while many
// checks wait their turn. Each check here ends in "already on line", a logon that got as far as
// it can without a second account.
TEST_F(ServeTest, CallersAreAnsweredWhilePasswordsAreChecked) {
  start(std::string("modules = []\n") + kManyFromOneAddress);
  auto on = client();
  ASSERT_TRUE(on->log_on("Sysop", kSysopPassword));
  std::vector<std::unique_ptr<TelnetClient>> checking;
  for (int i = 0; i < 32; ++i) {
    checking.push_back(client());
    ASSERT_TRUE(checking.back()->expect("User-ID: "));
    checking.back()->send_line("Sysop");
    ASSERT_TRUE(checking.back()->expect("Password: "));
  }
  for (auto& c : checking) c->send_line(kSysopPassword);
  // Once one check is through the server has all the others in hand (checked in turn, or
  // answered busy beyond the address's share of the queue); a loop that checked them itself
  // would answer the menu line only after the last.
  ASSERT_TRUE(checking.front()->expect("already on line", 30s)) << checking.front()->text();
  on->send_line("?");
  ASSERT_TRUE(on->expect("Your choice: ")) << on->text();
  std::vector<bool> done(checking.size());
  done[0] = true;
  for (std::size_t i = 1; i < checking.size(); ++i) {
    done[i] = checking[i]->arrived("already on line") || checking[i]->arrived("busy");
  }
  EXPECT_LT(std::count(done.begin(), done.end(), true), static_cast<long>(checking.size()));
  std::size_t checked = 0;
  for (std::size_t i = 0; i < checking.size(); ++i) {
    const std::string& text = checking[i]->text();
    if (!done[i]) {
      const std::optional<std::string> reply = checking[i]->next_line(30s);
      EXPECT_TRUE(reply) << text;
    }
    if (text.find("already on line") != std::string::npos) ++checked;
  }
  EXPECT_GE(checked, 2u);
  expect_served(*on);
}

TEST_F(ServeTest, ACallerWhoLeavesDuringTheCheckLeavesNothingBehind) {
  start("modules = []\n");
  auto on = client();
  ASSERT_TRUE(on->log_on("Sysop", kSysopPassword));
  // Orderly closes right after the password, so that the server reads it and then the end.
  for (int i = 0; i < 4; ++i) {
    auto c = client();
    ASSERT_TRUE(c->expect("User-ID: "));
    c->send_line("Sysop");
    ASSERT_TRUE(c->expect("Password: "));
    c->send_line(kSysopPassword);
  }
  {
    auto c = client();
    ASSERT_TRUE(c->expect("User-ID: "));
    for (const char* line : {"NEW", "Leaver", "leaver password", "leaver password"}) {
      c->send_line(line);
    }
  }
  expect_served(*on);
  // The sign-up of a caller gone before the hash was ready makes no account.
  auto after = client();
  ASSERT_TRUE(after->expect("User-ID: "));
  after->send_line("Leaver");
  ASSERT_TRUE(after->expect("Password: "));
  after->send_line("leaver password");
  EXPECT_TRUE(after->expect("Wrong user-ID or password.")) << after->text();
  EXPECT_EQ(server_->console().find("new account made"), std::string::npos) << server_->console();
  expect_served(*on);
}

TEST_F(ServeTest, IdleUsersAreLoggedOff) {
  start("idle_timeout_minutes = 0.02\nmodules = []\n");  // 1.2 seconds
  auto c = client();
  ASSERT_TRUE(c->log_on("Sysop", kSysopPassword));
  EXPECT_TRUE(c->expect("idle too long", 10s)) << c->text();
  EXPECT_TRUE(c->expect_closed());
  auto again = client();
  EXPECT_TRUE(again->log_on("Sysop", kSysopPassword)) << again->text();
}

TEST_F(ServeTest, StoppingLogsEveryoneOff) {
  start();
  auto c = client();
  ASSERT_TRUE(c->log_on("Sysop", kSysopPassword));
  EXPECT_EQ(server_->stop(), 0) << server_->console();
  EXPECT_TRUE(c->expect("shutting down")) << c->text();
  EXPECT_TRUE(c->expect_closed());
  const std::string console = server_->console();
  EXPECT_NE(console.find("stopped"), std::string::npos) << console;
  server_.reset();
}

TEST_F(ServeTest, NewUserPlansAVacationKeepsItOverALogoffAndCancelsIt) {
  start();
  auto c = client();
  ASSERT_TRUE(c->expect("User-ID: "));
  for (const char* line : {"NEW", "Traveller", "traveller password", "traveller password"}) {
    c->send_line(line);
  }
  ASSERT_TRUE(c->expect("Your choice: ")) << c->text();
  c->send_line("1");
  ASSERT_TRUE(c->expect("Plan a vacation")) << c->text();
  ASSERT_TRUE(c->expect("Your choice: "));

  // The earliest dates the planner offers: the first date of each question's range.
  c->send_line("P");
  ASSERT_TRUE(c->expect("Start date ("));
  const auto start_date = c->capture_until(" to ");
  ASSERT_TRUE(start_date) << c->text();
  c->send_line(*start_date);
  ASSERT_TRUE(c->expect("("));
  const auto end_date = c->capture_until(" to ");
  ASSERT_TRUE(end_date) << c->text();
  c->send_line(*end_date);
  ASSERT_TRUE(c->expect("View your vacation")) << c->text();
  const auto menu = c->capture_until("Your choice: ");
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->find("Plan a vacation"), std::string::npos) << *menu;

  c->send_line("X");
  ASSERT_TRUE(c->expect("Main menu")) << c->text();
  c->send_line("X");
  ASSERT_TRUE(c->expect_closed());

  auto again = client();
  ASSERT_TRUE(again->log_on("traveller", "traveller password")) << again->text();
  again->send_line("1");
  ASSERT_TRUE(again->expect("View your vacation")) << again->text();
  again->send_line("V");
  EXPECT_TRUE(again->expect(*start_date)) << again->text();
  EXPECT_TRUE(again->expect(*end_date)) << again->text();
  again->send_line("C");
  ASSERT_TRUE(again->expect("Cancel the vacation")) << again->text();
  again->send_line("D");
  EXPECT_TRUE(again->expect("Plan a vacation")) << again->text();
}

}  // namespace
}  // namespace bbs::testing
