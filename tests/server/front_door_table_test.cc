// One table of front-door behaviours, each row run over every transport: telnet, SSH (libssh)
// and the terminal page's WebSocket, and where a caller at a terminal could meet it, over SSH with
// the OpenSSH client too. A row that holds for one transport and not another fails. To add a row:
// a TEST_P on FrontDoorTable, or on FrontDoorTableWithOpenSsh when the OpenSSH client can run it,
// using caller() and flooder() for the transport under test.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "data/dates.h"
#include "tests/server/openssh_client.h"
#include "tests/server/server_harness.h"
#include "tests/support/libssh_client.h"
#include "tests/support/telnet_client.h"
#include "tests/support/terminal_page_client.h"
#include "tests/support/vacation_seed.h"

namespace bbs::testing {
namespace {

enum class Transport { kTelnet, kSsh, kWeb, kOpenSsh };

std::string name_of(Transport t) {
  switch (t) {
    case Transport::kTelnet:
      return "Telnet";
    case Transport::kSsh:
      return "Ssh";
    case Transport::kWeb:
      return "TerminalPage";
    case Transport::kOpenSsh:
      return "OpenSsh";
  }
  return "?";
}

// One caller over one transport, as the rows need it: bytes typed, text read.
class Caller {
 public:
  virtual ~Caller() = default;
  // Connected, and for SSH authenticated with a shell.
  virtual bool open() const = 0;
  virtual void type(std::string_view bytes) = 0;
  // Reads until `what` came after the previous match.
  virtual bool expect(std::string_view what, std::chrono::milliseconds timeout = 30s) = 0;
  virtual const std::string& text() const = 0;
  // Tells the board the screen's size, as the transport's terminal does.
  virtual void screen(unsigned columns, unsigned rows) = 0;
  // The caller reaches the host menu: logs on as `userid` unless the transport did already.
  virtual bool at_menu(std::string_view userid, std::string_view password) = 0;
};

class TelnetCaller final : public Caller {
 public:
  TelnetCaller(std::uint16_t port, int receive_buffer) : client_(port, receive_buffer) {}
  bool open() const override { return client_.connected(); }
  void type(std::string_view bytes) override { client_.send_raw(bytes); }
  bool expect(std::string_view what, std::chrono::milliseconds timeout) override {
    return client_.expect(what, timeout);
  }
  const std::string& text() const override { return client_.text(); }
  void screen(unsigned columns, unsigned rows) override {
    // The client offers NAWS and reports its size, as a terminal's telnet does.
    const std::string size = {static_cast<char>(columns >> 8), static_cast<char>(columns & 0xff),
                              static_cast<char>(rows >> 8), static_cast<char>(rows & 0xff)};
    client_.send_raw("\xff\xfb\x1f\xff\xfa\x1f" + size + "\xff\xf0");
  }
  bool at_menu(std::string_view userid, std::string_view password) override {
    return client_.log_on(userid, password);
  }
  // Agrees to the board's echo without reading what offered it.
  void agree_to_echo() { client_.send_raw("\xff\xfd\x01"); }

 private:
  TelnetClient client_;
};

class SshCaller final : public Caller {
 public:
  // `relay_header`: sent first, as a relay in front of the board sends its PROXY header.
  SshCaller(std::uint16_t port, const std::string& user, const std::string& password,
            const std::string& relay_header = "")
      : client_(port, user, "", relay_header), password_(password) {}
  bool open() const override { return shell_; }
  void type(std::string_view bytes) override { client_.type(bytes); }
  bool expect(std::string_view what, std::chrono::milliseconds timeout) override {
    return client_.expect(what, timeout);
  }
  const std::string& text() const override { return client_.text(); }
  void screen(unsigned columns, unsigned rows) override {
    if (!shell_) {
      shell_ = client_.connected() && client_.password(password_) &&
               client_.shell(static_cast<int>(columns), static_cast<int>(rows));
    } else {
      ssh_channel_change_pty_size(client_.channel(), static_cast<int>(columns),
                                  static_cast<int>(rows));
    }
  }
  // Authenticated already: the shell opens at the host menu (or at sign-up, for `new`).
  bool at_menu(std::string_view, std::string_view) override { return expect("Your choice: ", 30s); }
  // Opens the shell on a terminal that gives no size, as the other transports' callers start.
  bool connect() {
    screen(0, 0);
    return shell_;
  }

 private:
  LibsshClient client_;
  std::string password_;
  bool shell_ = false;
};

// The OpenSSH client at a terminal, sshpass typing the password.
class OpenSshCaller final : public Caller {
 public:
  OpenSshCaller(const std::filesystem::path& dir, std::uint16_t port, const std::string& user,
                const std::string& password, const std::string& source = "127.0.0.1")
      : client_(dir, port, user, password, {"-b", source}) {}
  bool open() const override { return client_.running(); }
  void type(std::string_view bytes) override { client_.type(bytes); }
  bool expect(std::string_view what, std::chrono::milliseconds timeout) override {
    return client_.expect(what, timeout);
  }
  const std::string& text() const override { return client_.text(); }
  // Its terminal is a pipe, of no size.
  void screen(unsigned, unsigned) override {}
  bool at_menu(std::string_view, std::string_view) override { return expect("Your choice: ", 30s); }
  SshClient& client() { return client_; }

 private:
  SshClient client_;
};

class WebCaller final : public Caller {
 public:
  // `forwarded_for`: the X-Forwarded-For a proxy in front of the board adds; empty: none.
  // `source`: the loopback address to call from.
  WebCaller(std::uint16_t port, int receive_buffer, const std::string& forwarded_for = "",
            const std::string& source = "")
      : client_(port, receive_buffer, forwarded_for, source) {}
  bool open() const override { return client_.open(); }
  void type(std::string_view bytes) override { client_.type(bytes); }
  bool expect(std::string_view what, std::chrono::milliseconds timeout) override {
    return client_.expect(what, timeout);
  }
  const std::string& text() const override { return client_.text(); }
  void screen(unsigned columns, unsigned rows) override { client_.screen(columns, rows); }
  bool at_menu(std::string_view userid, std::string_view password) override {
    if (!expect("User-ID: ", 30s)) return false;
    client_.send_line(userid);
    if (!expect("Password: ", 30s)) return false;
    client_.send_line(password);
    return expect("Your choice: ", 30s);
  }

 private:
  TerminalPageClient client_;
};

// A full line, then (Home, Delete, x) again and again, each of which redraws the whole line:
// some sixty bytes of echo for each byte typed.
std::string echo_flood(std::size_t redraws) {
  std::string flood(250, 'z');
  for (std::size_t i = 0; i < redraws; ++i) flood += "\x1b[H\x1b[3~x";
  return flood;
}

class FrontDoorTable : public ::testing::TestWithParam<Transport> {
 protected:
  void start(const std::string& config, ServerProcess::Serving serving = {}) {
    serving.ssh = over_ssh();
    serving.web = GetParam() == Transport::kWeb;
    server_ = std::make_unique<ServerProcess>("modules = []\n" + config, serving);
    ASSERT_NE(server_->port(), 0) << server_->console();
  }
  // start(), with `count` vacations to list and the vacation module loaded.
  void start_with_vacations(int count, const std::string& config,
                            ServerProcess::Serving serving = {}) {
    serving.ssh = over_ssh();
    serving.web = GetParam() == Transport::kWeb;
    server_ = std::make_unique<ServerProcess>(config, serving);
    ASSERT_NE(server_->port(), 0) << server_->console();
    ASSERT_EQ(server_->stop(), 0);
    const std::time_t now = std::time(nullptr);
    std::tm day{};
    localtime_r(&now, &day);
    const PackedDate begin = vacat::pack_date(day.tm_year + 1900, day.tm_mon + 1, day.tm_mday);
    seed_vacations(server_->dir() / "data", count, vacat::date_add_days(30, begin),
                   vacat::date_add_days(40, begin));
    server_->restart();
    ASSERT_NE(server_->port(), 0) << server_->console();
  }
  void TearDown() override {
    if (server_ && server_->port() != 0) {
      EXPECT_EQ(server_->stop(), 0) << server_->console();
    }
  }

  bool over_ssh() const {
    return GetParam() == Transport::kSsh || GetParam() == Transport::kOpenSsh;
  }

  // A caller over the transport under test; over SSH logged on as the sysop (its user name is
  // the logon), `user` "new" signs up.
  std::unique_ptr<Caller> caller(int receive_buffer = 0, const std::string& user = "Sysop") {
    switch (GetParam()) {
      case Transport::kTelnet:
        return std::make_unique<TelnetCaller>(server_->port(), receive_buffer);
      case Transport::kSsh: {
        auto c = std::make_unique<SshCaller>(server_->ssh_port(), user, kSysopPassword);
        c->connect();
        return c;
      }
      case Transport::kWeb:
        return std::make_unique<WebCaller>(server_->web_port(), receive_buffer);
      case Transport::kOpenSsh:
        return std::make_unique<OpenSshCaller>(server_->dir(), server_->ssh_port(), user,
                                               kSysopPassword);
    }
    return nullptr;
  }
  // A caller at a prompt that echoes (the user-ID prompt; over SSH the sign-up's), which reads
  // nothing from here on.
  std::unique_ptr<Caller> flooder() {
    auto c = caller(4096, "new");
    if (auto* telnet = dynamic_cast<TelnetCaller*>(c.get())) telnet->agree_to_echo();
    return c;
  }
  // The sysop at the host menu, over the transport under test.
  std::unique_ptr<Caller> sysop(int receive_buffer = 0) {
    auto c = caller(receive_buffer);
    if (!c->open() || !c->at_menu("Sysop", kSysopPassword)) {
      ADD_FAILURE() << "the sysop did not reach the menu: " << c->text();
    }
    return c;
  }
  std::size_t console_count(std::string_view what) const {
    const std::string text = server_->console();
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      ++n;
    }
    return n;
  }
  // Waits until the console names `what` `count` times.
  bool console_shows(std::string_view what, std::size_t count,
                     std::chrono::milliseconds timeout = 60s) const {
    return wait_for_file(
        server_->dir() / "console.log", -1, [&] { return console_count(what) >= count; }, timeout);
  }
  // A caller over the transport under test as a relay in front of the board passes it on,
  // naming `address`: after a PROXY header (telnet, SSH; version 2 when `v2`), or with the
  // proxy's X-Forwarded-For (the terminal page).
  std::unique_ptr<Caller> relayed(const std::string& address, bool v2) {
    const std::string header = v2 ? proxy_v2(address) : proxy_v1(address);
    switch (GetParam()) {
      case Transport::kTelnet: {
        auto c = std::make_unique<TelnetCaller>(server_->port(), 0);
        c->type(header);
        return c;
      }
      case Transport::kSsh: {
        auto c = std::make_unique<SshCaller>(server_->ssh_port(), "Sysop", kSysopPassword, header);
        c->connect();
        return c;
      }
      case Transport::kWeb:
        return std::make_unique<WebCaller>(server_->web_port(), 0, "198.51.100.1, " + address);
      case Transport::kOpenSsh:
        break;  // the OpenSSH client sends no PROXY header
    }
    return nullptr;
  }
  // A caller over the transport under test that holds a place among those not logged on yet: at
  // the user-ID prompt (over SSH, with its keys exchanged and no password sent yet); log_on()
  // takes it to the menu as the sysop.
  struct Waiting {
    std::shared_ptr<void> client;
    std::function<bool()> log_on;
  };
  Waiting waiting_caller() {
    if (over_ssh()) {
      auto c = std::make_shared<LibsshClient>(server_->ssh_port(), "Sysop");
      EXPECT_TRUE(c->connected()) << c->error();
      return {c, [c] {
                return c->password(kSysopPassword) && c->shell() && c->expect("Your choice: ");
              }};
    }
    std::shared_ptr<Caller> c = caller();
    EXPECT_TRUE(c->open() && c->expect("User-ID: ")) << c->text();
    return {c, [c] {
              c->type("Sysop\r");
              if (!c->expect("Password: ")) return false;
              c->type(std::string(kSysopPassword) + "\r");
              return c->expect("Your choice: ");
            }};
  }
  // A caller from `source` over the transport under test is turned away at the door: it reads
  // `reason` where its client shows one (libssh's does not), and gets no further: no prompt, no
  // authentication success whatever its password.
  void expect_turned_away(std::string_view reason, const std::string& source = "127.0.0.1") {
    switch (GetParam()) {
      case Transport::kTelnet: {
        TelnetClient c(server_->port(), 0, false, source.c_str());
        EXPECT_TRUE(c.expect(reason)) << c.text();
        EXPECT_TRUE(c.expect_closed());
        EXPECT_EQ(c.text().find("User-ID: "), std::string::npos) << c.text();
        break;
      }
      case Transport::kSsh: {
        LibsshClient c(server_->ssh_port(), "Sysop", source);
        EXPECT_FALSE(c.connected() && c.password(kSysopPassword)) << c.error();
        break;
      }
      case Transport::kWeb: {
        WebCaller c(server_->web_port(), 0, "", source);
        EXPECT_TRUE(c.open() && c.expect(reason, 30s)) << c.text();
        EXPECT_FALSE(c.expect("User-ID: ", 30s)) << c.text();
        break;
      }
      case Transport::kOpenSsh: {
        OpenSshCaller c(server_->dir(), server_->ssh_port(), "Sysop", kSysopPassword, source);
        EXPECT_NE(c.client().wait_exit(), 0) << c.text();
        EXPECT_NE(c.text().find(reason), std::string::npos) << c.text();
        EXPECT_EQ(c.text().find("Main menu"), std::string::npos) << c.text();
        break;
      }
    }
  }
  // A caller from `source` over the transport under test is let in: it reaches the user-ID
  // prompt (over SSH, its password taken, or with OpenSSH the sign-up).
  void expect_let_in(const std::string& source) {
    switch (GetParam()) {
      case Transport::kTelnet: {
        TelnetClient c(server_->port(), 0, false, source.c_str());
        EXPECT_TRUE(c.expect("User-ID: ")) << c.text();
        break;
      }
      case Transport::kSsh: {
        LibsshClient c(server_->ssh_port(), "Sysop", source);
        EXPECT_TRUE(c.connected() && c.password(kSysopPassword)) << c.error();
        break;
      }
      case Transport::kWeb: {
        WebCaller c(server_->web_port(), 0, "", source);
        EXPECT_TRUE(c.open() && c.expect("User-ID: ", 30s)) << c.text();
        break;
      }
      case Transport::kOpenSsh: {
        // Signing up, so as not to meet a sysop on line already.
        OpenSshCaller c(server_->dir(), server_->ssh_port(), "new", "any", source);
        EXPECT_TRUE(c.expect("Choose a user-ID", 30s)) << c.text();
        break;
      }
    }
  }
  // A connection to the transport under test that sends nothing, reads nothing and never hangs
  // up (the terminal page's opens its WebSocket first).
  std::shared_ptr<void> silent_connection() {
    switch (GetParam()) {
      case Transport::kTelnet:
        return std::make_shared<TelnetClient>(server_->port());
      case Transport::kSsh:
      case Transport::kOpenSsh:
        return std::make_shared<TelnetClient>(server_->ssh_port());
      case Transport::kWeb:
        return std::make_shared<WebCaller>(server_->web_port(), 0);
    }
    return nullptr;
  }
  // What `bbshost status` says of the output waiting for every caller.
  std::optional<std::size_t> output_waiting() const {
    const std::string status = server_->command_output("status");
    const std::string label = "output:";
    const std::size_t at = status.find(label);
    if (at == std::string::npos) return std::nullopt;
    return std::strtoull(status.c_str() + at + label.size(), nullptr, 10);
  }
  // Asks `bbshost status` until `holds` holds of the output waiting, or the time is up.
  bool output_waiting_becomes(const std::function<bool(std::size_t)>& holds,
                              std::chrono::milliseconds timeout = 20s) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    do {
      const std::optional<std::size_t> n = output_waiting();
      if (n && holds(*n)) return true;
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }

  // A new telnet caller gets in and is answered.
  void a_newcomer_is_answered() {
    TelnetClient newcomer(server_->port());
    EXPECT_TRUE(newcomer.expect("User-ID: ", 20s)) << server_->console();
  }

  std::unique_ptr<ServerProcess> server_;
};

// The rows the OpenSSH client runs as well.
class FrontDoorTableWithOpenSsh : public FrontDoorTable {};

std::string row_name(const ::testing::TestParamInfo<Transport>& row) {
  return name_of(row.param);
}

INSTANTIATE_TEST_SUITE_P(EveryTransport, FrontDoorTable,
                         ::testing::Values(Transport::kTelnet, Transport::kSsh, Transport::kWeb),
                         row_name);
INSTANTIATE_TEST_SUITE_P(EveryClient, FrontDoorTableWithOpenSsh,
                         ::testing::Values(Transport::kTelnet, Transport::kSsh, Transport::kWeb,
                                           Transport::kOpenSsh),
                         row_name);

// An address holds only so many connections not logged on: the next is turned away before it
// costs anything, and once one of them has logged on, the next is let in.
TEST_P(FrontDoorTableWithOpenSsh, OneAddressHoldsOnlyItsShareOfConnectionsNotLoggedOn) {
  start("max_unlogged_per_address = 2\n");
  Waiting first = waiting_caller();
  const Waiting second = waiting_caller();
  ASSERT_TRUE(server_->settle());
  expect_turned_away("Too many connections from your address");
  ASSERT_TRUE(first.log_on());
  expect_let_in("127.0.0.1");
}

// A caller who does not log on is closed at the logon time limit, counted from the connection,
// and told why: at the user-ID prompt, or over SSH signing up.
TEST_P(FrontDoorTableWithOpenSsh, ACallerWhoDoesNotLogOnIsClosedAtTheTimeLimit) {
  start("");
  auto c = caller(0, "new");
  ASSERT_TRUE(c->open());
  ASSERT_TRUE(c->expect(over_ssh() ? "Choose a user-ID" : "User-ID: ")) << c->text();
  ASSERT_TRUE(server_->advance(120s));
  EXPECT_TRUE(c->expect("Time is up")) << c->text();
  EXPECT_TRUE(console_shows("before logon", 1)) << server_->console();
}

// A caller turned away at the door reads why before anything else and gets no further; over SSH
// it never reads an authentication success, whatever its password, which a scanner would take
// for a password found. Another address is let in all the same.
TEST_P(FrontDoorTableWithOpenSsh, ACallerTurnedAwayNeverGetsFurtherThanWhy) {
  start("max_unlogged_per_address = 1\n");
  const Waiting waiting = waiting_caller();
  ASSERT_TRUE(server_->settle());
  for (int i = 0; i < 2; ++i) expect_turned_away("Too many connections from your address");
  expect_let_in("127.0.0.2");
}

// Once the callers not logged on pass the early drop's start, an address that has one waiting
// already is dropped early and told so; a newcomer from another address always gets in.
TEST_P(FrontDoorTableWithOpenSsh, AnAddressWaitingAlreadyIsDroppedEarlyANewcomerNever) {
  start("unlogged_early_drop_start = 1\nunlogged_early_drop_percent = 100\n");
  const Waiting waiting = waiting_caller();
  ASSERT_TRUE(server_->settle());
  expect_turned_away("The board is busy with callers logging on");
  expect_let_in("127.0.0.2");
}

// Echo is output like any other: callers who type and never read are dropped once all the
// output waiting passes the board's cap, and the board serves on.
TEST_P(FrontDoorTable, EchoCountsAgainstTheCapOfAllOutputWaiting) {
  start("max_total_output_mib = 1\nmax_unlogged_per_address = 64\n");
  constexpr int kFlooders = 4;
  std::vector<std::unique_ptr<Caller>> flooders;
  for (int i = 0; i < kFlooders; ++i) {
    flooders.push_back(flooder());
    ASSERT_TRUE(flooders.back()->open());
  }
  // Some 10 MB of echo each a round, more than the socket buffers hold.
  const std::string flood = echo_flood(2000);
  for (int round = 0; round < 20; ++round) {
    for (auto& f : flooders) f->type(flood);
    if (console_count("the output waiting for every caller passed") >= kFlooders) break;
  }
  EXPECT_TRUE(console_shows("the output waiting for every caller passed 1 MiB", kFlooders))
      << server_->console();
  a_newcomer_is_answered();
}

// A caller turned away at the door is sent why, and those bytes count among the output waiting
// for every caller (the board's cap) for as long as the board holds them: while the caller, who
// reads nothing, is given time to hang up, and no longer.
TEST_P(FrontDoorTable, ARefusalCountsAmongTheOutputWaitingUntilTheCallerIsLetGo) {
  start("max_unlogged_per_address = 1\n");
  const auto waiting = waiting_caller();  // the address's one place
  ASSERT_TRUE(server_->settle());
  ASSERT_EQ(output_waiting(), std::optional<std::size_t>(0)) << server_->command_output("status");
  auto refused = silent_connection();
  const std::size_t reason = std::string_view("Too many connections from your address").size();
  EXPECT_TRUE(output_waiting_becomes([&](std::size_t n) { return n >= reason; }))
      << server_->command_output("status");
  // Once it hangs up, nothing of it is held.
  refused.reset();
  EXPECT_TRUE(output_waiting_becomes([](std::size_t n) { return n == 0; }))
      << server_->command_output("status");
}

// The sysop's listing of every vacation, four times the limit of output waiting, is one step's
// output: it comes whole, and the caller stays.
TEST_P(FrontDoorTable, OneStepsOutputComesWhole) {
  constexpr int kVacations = 6000;  // some 300 KB of listing
  start_with_vacations(kVacations, "", {.max_queued_output = 64 * 1024});
  auto sysop = this->sysop();
  sysop->type("1\r");
  ASSERT_TRUE(sysop->expect("Your choice: ")) << sysop->text();
  sysop->type("D\r");
  EXPECT_TRUE(sysop->expect(fmt::format("Member{:05}", kVacations - 1), 60s))
      << sysop->text().size() << "\n"
      << server_->console();
  EXPECT_TRUE(sysop->expect("Your choice: ")) << server_->console();
  // Still on line: the menu answers.
  sysop->type("?\r");
  EXPECT_TRUE(sysop->expect("Your choice: ")) << server_->console();
}

// A caller who takes none of its output for the stall limit is dropped.
TEST_P(FrontDoorTableWithOpenSsh, ACallerThatTakesNothingIsDroppedAtTheStallLimit) {
  // The logon limit is far off: only the stall limit runs out as the clock moves on.
  start("logon_time_limit_seconds = 86400\n");
  auto f = flooder();
  ASSERT_TRUE(f->open());
  const std::string flood = echo_flood(2000);
  // Typed until its buffers are full and the board holds echo it cannot send; the clock then
  // passes the stall limit (60 s), and again while the last of the buffers may have moved.
  for (int round = 0; round < 20 && console_count("took no output for 60 s") == 0; ++round) {
    f->type(flood);
    ASSERT_TRUE(server_->advance(61s));
    ASSERT_TRUE(server_->settle());
  }
  EXPECT_TRUE(console_shows("took no output for 60 s", 1)) << server_->console();
  a_newcomer_is_answered();
}

// The board's resident memory, from /proc/PID/status; 0 when it cannot be read.
std::size_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// 40 callers flood the board with echo and never read: its memory stays near the cap of all
// output waiting, a caller on line is answered all along, and a new caller gets in.
TEST_P(FrontDoorTable, FortyEchoFloodsThatNeverReadStayNearTheCap) {
  constexpr std::size_t kCapMiB = 64;
  // Every flooder is let in, none dropped early: all of them flood.
  start(
      fmt::format("max_total_output_mib = {}\nmax_unlogged_per_address = 64\nmax_unlogged = 128\n"
                  "unlogged_early_drop_start = 100\n",
                  kCapMiB));
  auto on_line = sysop();
  constexpr int kFlooders = 40;
  std::vector<std::unique_ptr<Caller>> flooders;
  for (int i = 0; i < kFlooders; ++i) {
    flooders.push_back(flooder());
    ASSERT_TRUE(flooders.back()->open()) << i << "\n" << server_->console();
  }
  // From here on: what the connections themselves hold (an SSH session's keys and buffers) is
  // not output.
  const std::size_t before = resident_bytes(server_->pid());
  ASSERT_GT(before, 0u);
  // Some 30 MB of echo each, 1.2 GB in all: far past the cap, were it not kept.
  const std::string flood = echo_flood(1000);
  std::size_t most = 0;
  for (int round = 0; round < 60; ++round) {
    for (auto& f : flooders) f->type(flood);
    most = std::max(most, resident_bytes(server_->pid()));
  }
  for (int i = 0; i < 20; ++i) {
    on_line->type("?\r");
    EXPECT_TRUE(on_line->expect("Your choice: ")) << server_->console();
    most = std::max(most, resident_bytes(server_->pid()));
  }
  // The cap, room for the queues' growth beyond it and the rest of the board, and what the
  // address sanitizer keeps of freed memory when the board runs under it: 256 MiB at most, and
  // the redzones around it, which an SSH flood's many small buffers make a quarter more.
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::size_t kQuarantine = std::size_t{320} << 20;
#else
  constexpr std::size_t kQuarantine = 0;
#endif
  const std::size_t bound = before + (kCapMiB << 20) + kQuarantine + (std::size_t{128} << 20);
#if !defined(__SANITIZE_THREAD__)
  // Under the thread sanitizer the shadow of every byte the queues touched counts as resident:
  // the bound is for the other builds to hold.
  EXPECT_LE(most, bound) << "resident " << (most >> 20) << " MiB, before the floods "
                         << (before >> 20) << " MiB";
#endif
  std::printf("resident before the floods %zu MiB, at most %zu MiB (bound %zu MiB)\n", before >> 20,
              most >> 20, bound >> 20);
  EXPECT_GE(console_count("the output waiting for every caller passed"), 1u);
  a_newcomer_is_answered();
}

// Output longer than the caller's screen waits behind "More": the next page, then the rest at
// once, or the rest dropped. (A caller whose screen size is not known is not paged: the row
// above.)
TEST_P(FrontDoorTable, OutputLongerThanTheScreenWaitsForTheCaller) {
  constexpr int kVacations = 100;
  start_with_vacations(kVacations, "");
  auto sysop = this->sysop();
  sysop->screen(80, 24);
  sysop->type("1\r");
  ASSERT_TRUE(sysop->expect("Your choice: ")) << sysop->text();
  sysop->type("D\r");
  const std::string more = "-- More --";
  ASSERT_TRUE(sysop->expect(more)) << sysop->text();
  const std::string& text = sysop->text();
  const std::size_t listing = text.rfind("User-ID ");
  ASSERT_NE(listing, std::string::npos);
  const std::string first_page = text.substr(listing, text.rfind(more) - listing);
  EXPECT_LE(std::count(first_page.begin(), first_page.end(), '\n'), 23) << first_page;
  EXPECT_EQ(text.find(fmt::format("Member{:05}", kVacations - 1)), std::string::npos);
  sysop->type(" ");
  ASSERT_TRUE(sysop->expect(more)) << sysop->text();
  sysop->type("n");
  EXPECT_TRUE(sysop->expect(fmt::format("Member{:05}", kVacations - 1))) << sysop->text();
  EXPECT_TRUE(sysop->expect("Your choice: ")) << sysop->text();
  // Non-stop ends with the next line typed: the listing pauses again.
  sysop->type("D\r");
  EXPECT_TRUE(sysop->expect(more)) << sysop->text();
  sysop->type("s");
  EXPECT_TRUE(sysop->expect("Your choice: ")) << sysop->text();
}

// Behind a trusted relay the caller it names is the one the board sees: in `who`, over every
// transport (a PROXY header of either version for telnet and SSH, X-Forwarded-For for the
// terminal page).
TEST_P(FrontDoorTable, BehindATrustedRelayTheCallerItNamesIsTheOneListed) {
  start(
      "trusted_proxies = [\"127.0.0.1\"]\ntelnet_proxy_protocol = true\n"
      "ssh_proxy_protocol = true\n");
  for (const bool v2 : {false, true}) {
    const std::string address = v2 ? "2001:db8:7::1" : "203.0.113.7";
    auto c = relayed(address, v2);
    ASSERT_TRUE(c->open()) << server_->console();
    ASSERT_TRUE(c->at_menu("Sysop", kSysopPassword)) << c->text();
    const std::string who = server_->command_output("who");
    EXPECT_NE(who.find(address), std::string::npos) << who;
    EXPECT_EQ(who.find("127.0.0.1"), std::string::npos) << who;
    EXPECT_EQ(who.find("198.51.100.1"), std::string::npos) << who;
    c.reset();
    ASSERT_TRUE(console_shows("logoff of Sysop", v2 ? 2 : 1)) << server_->console();
  }
}

// A peer that is no trusted relay is not believed: a listener that takes PROXY headers closes
// it, the web listener ignores its X-Forwarded-For.
TEST_P(FrontDoorTable, AStrangersWordOnTheCallerIsNotTaken) {
  start(
      "trusted_proxies = [\"127.0.0.2\"]\ntelnet_proxy_protocol = true\n"
      "ssh_proxy_protocol = true\n");
  auto c = relayed("203.0.113.7", false);
  if (GetParam() == Transport::kWeb) {
    ASSERT_TRUE(c->open());
    ASSERT_TRUE(c->at_menu("Sysop", kSysopPassword)) << c->text();
    const std::string who = server_->command_output("who");
    EXPECT_NE(who.find("127.0.0.1"), std::string::npos) << who;
    EXPECT_EQ(who.find("203.0.113.7"), std::string::npos) << who;
  } else {
    EXPECT_FALSE(c->open() && c->expect("User-ID: ", 2s)) << c->text();
    EXPECT_TRUE(console_shows("connection from 127.0.0.1 closed: this listener takes only", 1))
        << server_->console();
  }
}

}  // namespace
}  // namespace bbs::testing
