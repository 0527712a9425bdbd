// The real `bbshost serve` over larger data: its start-up and a sign-up with 0, 100,000 and
// 1,000,000 accounts, each beside the figure with none; and a main-menu line while the sysop's
// list of 100,000 vacations flows to another client, beside the same line with no list.
#include <benchmark/benchmark.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/driver.h"
#include "bench/fixture.h"
#include "bench/server_process.h"
#include "data/dates.h"
#include "data/records.h"
#include "host/runtime.h"
#include "server/config.h"
#include "server/setup.h"
#include "tests/support/telnet_client.h"

namespace bbs_bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kStarts = 5;  // timed start-ups (each with a sign-up) per size

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// NEW, a user-ID, the password twice; the seconds until "Your account is ready".
double sign_up(std::uint16_t port, const std::string& userid) {
  bbs::testing::TelnetClient t(port, 0, true);
  if (!t.expect("User-ID: ")) throw std::runtime_error("no user-ID prompt");
  const auto t0 = Clock::now();
  t.send_line("NEW");
  if (!t.expect("Choose a user-ID")) throw std::runtime_error("NEW was not taken");
  t.send_line(userid);
  if (!t.expect("Choose a password")) throw std::runtime_error("the user-ID was refused");
  t.send_line(kPassword);
  if (!t.expect("Type the password again: ")) throw std::runtime_error("the password was refused");
  t.send_line(kPassword);
  if (!t.expect("Your account is ready", 60s)) throw std::runtime_error("no account was made");
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!t.expect("Your choice: ")) throw std::runtime_error("the new user is not at the menu");
  t.send_line("X");
  t.expect_closed();
  return seconds;
}

// Start-up (from the fork to "serving" on its console) and resident set, and a sign-up, with
// `accounts` accounts besides the sysop and the member. A start before the timed ones, not
// counted, makes the module's files and brings the database into the page cache.
void BM_StartupSignup(benchmark::State& state) {
  const int accounts = static_cast<int>(state.range(0));
  release_board();
  const std::string name = "accounts-" + std::to_string(accounts);
  for (auto _ : state) {
    try {
      const fs::path dir = working_copy(board_fixture(name, accounts, false), name);
      {
        ServerProcess warm(dir);
        if (warm.port() == 0) throw std::runtime_error("no start: " + warm.console());
      }
      std::vector<double> startup;
      std::vector<double> signup;
      std::vector<double> rss;
      std::vector<double> rss_signed_up;
      for (int i = 0; i < kStarts; ++i) {
        set_stamp(dir, std::time(nullptr));
        ServerProcess server(dir);
        if (server.port() == 0) throw std::runtime_error("no start: " + server.console());
        startup.push_back(server.startup_seconds());
        rss.push_back(static_cast<double>(process_rss_kib(server.pid())));
        signup.push_back(sign_up(server.port(), "Newcomer" + std::to_string(i)));
        rss_signed_up.push_back(static_cast<double>(process_rss_kib(server.pid())));
        if (!server.stop()) throw std::runtime_error("unclean stop: " + server.console());
      }
      state.SetIterationTime(median(startup));
      state.counters["startup_ms"] = median(startup) * 1e3;
      state.counters["signup_ms"] = median(signup) * 1e3;
      state.counters["rss_kib"] = median(rss);
      state.counters["rss_after_signup_kib"] = median(rss_signed_up);
      state.counters["accounts"] = accounts;
      state.counters["starts"] = kStarts;
      fs::remove_all(dir);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
    }
  }
}

BENCHMARK(BM_StartupSignup)
    ->Arg(0)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

constexpr int kListVacations = 100000;
constexpr int kQuietLines = 400;  // main-menu lines with no list flowing
constexpr int kListings = 10;     // lists, each with main-menu lines typed until it is through

// Main-menu lines of the member (clients[0]) typed one after another while the sysop
// (clients[1]) asks for the list of every vacation and reads it, `kListings` times.
Samples menu_while_listing(Callers& clients, benchmark::State& state) {
  Samples s;
  std::vector<double> lists;
  double bytes = 0;
  Caller& member = *clients[0];
  Caller& sysop = *clients[1];
  const Step menu{"V", kChoice, "menu"};
  const Step list{"D", kChoice, "list"};
  for (int l = 0; l < kListings; ++l) {
    sysop.type(list);
    member.type(menu);
    bool listing = true;
    const auto until = Clock::now() + 120s;
    while (listing || !member.idle()) {
      if (Clock::now() > until) throw std::runtime_error("the list did not come in time");
      pollfd fds[2] = {{member.fd(), static_cast<short>(member.idle() ? 0 : POLLIN), 0},
                       {sysop.fd(), static_cast<short>(listing ? POLLIN : 0), 0}};
      if (poll(fds, 2, 1000) < 0) throw std::runtime_error("poll failed");
      double us = 0;
      std::string kind;
      if (fds[1].revents != 0 && sysop.on_readable(&us, &kind)) {
        listing = false;
        lists.push_back(us);
        bytes = static_cast<double>(sysop.text().size());
      }
      if (fds[0].revents != 0 && member.on_readable(&us, &kind)) {
        s.us[kind].push_back(us);
        ++s.lines;
        if (listing) member.type(menu);
      }
      if (member.failed() || sysop.failed()) throw std::runtime_error("a client lost its line");
    }
  }
  report(state, "list", lists);
  state.counters["list_bytes"] = bytes;
  for (double us : lists) s.seconds += us / 1e6;
  return s;
}

void BM_MenuWhileListing(benchmark::State& state) {
  release_board();
  const std::string name = "listing-" + std::to_string(kListVacations);
  for (auto _ : state) {
    try {
      const fs::path dir = working_copy(board_fixture(name, kListVacations, true), name);
      set_stamp(dir, std::time(nullptr));
      ServerProcess server(dir);
      if (server.port() == 0) throw std::runtime_error("no start: " + server.console());
      Callers clients =
          connect_all(2, [&](int) { return std::make_unique<TelnetCaller>(server.port()); });
      auto userid = [](int i) { return std::string(i == 0 ? kMember : bbs::kSysopUserid); };
      drive(clients, 2, 2, logon_steps(userid, kPassword), 60s);
      const Samples quiet = drive(clients, 1, 1, menu_steps(kQuietLines), 60s);
      const Samples busy = menu_while_listing(clients, state);
      state.SetIterationTime(busy.seconds);
      report(state, "quiet_menu", quiet.us.at("menu"));
      report(state, "busy_menu", busy.us.at("menu"));
      state.counters["vacations"] = kListVacations;
      clients.clear();
      server.stop();
      fs::remove_all(dir);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
    }
  }
}

BENCHMARK(BM_MenuWhileListing)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bbs_bench
