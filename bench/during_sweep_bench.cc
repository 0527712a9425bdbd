// The real `bbshost serve` while it runs its midnight sweep over N members, each with a vacation
// that runs on (every account is rewritten). The server's time zone is chosen so that its
// midnight falls a few seconds after it starts; from two seconds before it until the sweep is
// through, three callers keep at it side by side: a member at the vacation planner's menu types
// a key and times its echo, again and again; the sysop asks the dashboard for a month of the
// calendar; and a newcomer connects and times the greeting ("User-ID: "), hangs up and calls
// again. Each waits for its answer before it asks again. What was waiting at any moment while
// the sweep ran (the console's "midnight run ... in M ms" gives its end and length) is beside
// what was answered before it began.
#include <benchmark/benchmark.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/driver.h"
#include "bench/during_sweep.h"
#include "bench/fixture.h"
#include "bench/http_client.h"
#include "bench/server_process.h"
#include "server/setup.h"

namespace bbs_bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kLeadSeconds = 10;  // from the server's start to its midnight, and more per 10^5

// A time zone whose midnight is at `t`: local time is UTC less the offset.
std::string zone_with_midnight_at(std::time_t t) {
  const long offset = static_cast<long>(t % 86400);
  char text[40];
  std::snprintf(text, sizeof text, "BNC+%02ld:%02ld:%02ld", offset / 3600, offset / 60 % 60,
                offset % 60);
  return text;
}

// The sweep stamp of the local day before `midnight`, in `zone`, so that the server finds no
// sweep to catch up on when it starts.
void stamp_day_before(const fs::path& dir, const std::string& zone, std::time_t midnight) {
  setenv("TZ", zone.c_str(), 1);
  tzset();
  set_stamp(dir, midnight - 3600);
  setenv("TZ", "UTC", 1);
  tzset();
}

// Samples of one kind, each with when it was sent and when its answer came.
class Timings {
 public:
  void add(Clock::time_point sent, Clock::time_point done) {
    std::lock_guard lock(mutex_);
    samples_.push_back({sent, done});
  }
  // The round trips in microseconds of those answered before `t`, sent from `from` on.
  std::vector<double> before(Clock::time_point from, Clock::time_point t) const {
    return pick([&](const Sample& s) { return s.sent >= from && s.done < t; });
  }
  // Those that were waiting at some moment in [from, to].
  std::vector<double> overlapping(Clock::time_point from, Clock::time_point to) const {
    return pick([&](const Sample& s) { return s.sent <= to && s.done >= from; });
  }

 private:
  struct Sample {
    Clock::time_point sent;
    Clock::time_point done;
  };
  template <class Keep>
  std::vector<double> pick(Keep keep) const {
    std::lock_guard lock(mutex_);
    std::vector<double> out;
    for (const Sample& s : samples_) {
      if (keep(s))
        out.push_back(std::chrono::duration<double, std::micro>(s.done - s.sent).count());
    }
    return out;
  }

  mutable std::mutex mutex_;
  std::vector<Sample> samples_;
};

// Waits for anything from `t`; false on its end or after `limit`.
bool any_text(bbs::testing::TelnetClient& t, std::chrono::milliseconds limit) {
  pollfd p{t.fd(), POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  return t.receive();
}

// The member, logged on and at the planner's main menu.
std::unique_ptr<bbs::testing::TelnetClient> member_at_menu(std::uint16_t port) {
  auto t = std::make_unique<bbs::testing::TelnetClient>(port, 0, true);
  if (!t->log_on(kMember, kPassword, false)) throw std::runtime_error("the member cannot log on");
  t->send_line("1");
  if (!t->expect(kChoice)) throw std::runtime_error("the member cannot enter the planner");
  return t;
}

// The member types a key and waits for its echo, then Backspace and its echo, until `stop`.
void type_keys(bbs::testing::TelnetClient& t, const std::atomic<bool>& stop, Timings& echo) {
  for (bool key = true; !stop; key = !key) {
    t.clear_text();
    const auto sent = Clock::now();
    t.send_raw(key ? "V" : "\b");
    if (!any_text(t, 60s)) throw std::runtime_error("no echo of a typed key");
    echo.add(sent, Clock::now());
  }
}

// The sysop, logged on to the dashboard; the cookie is the client's.
std::unique_ptr<HttpClient> sysop_on_dashboard(std::uint16_t port) {
  auto client = std::make_unique<HttpClient>(port);
  client->send(boost::beast::http::verb::post, "/api/login", nullptr, "",
               nlohmann::json{{"userid", bbs::kSysopUserid}, {"password", kPassword}}.dump());
  return client;
}

// The sysop asks for this month of the calendar, again and again.
void view_calendar(HttpClient& client, const std::atomic<bool>& stop, Timings& view) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  const std::string target = "/api/calendar?year=" + std::to_string(tm.tm_year + 1900) +
                             "&month=" + std::to_string(tm.tm_mon + 1);
  const std::string cookie = client.cookie();
  while (!stop) {
    const auto sent = Clock::now();
    client.send(boost::beast::http::verb::get, target, nullptr, cookie);
    view.add(sent, Clock::now());
  }
}

// A newcomer connects and waits to be greeted, hangs up and calls again.
void call_again(std::uint16_t port, const std::atomic<bool>& stop, Timings& greeting) {
  while (!stop) {
    const auto sent = Clock::now();
    bbs::testing::TelnetClient t(port, 0, true);
    if (!t.expect("User-ID: ", 60s)) throw std::runtime_error("a newcomer was not greeted");
    greeting.add(sent, Clock::now());
    t.hang_up();
  }
}

void BM_DuringSweep(benchmark::State& state) {
  const int members = static_cast<int>(state.range(0));
  release_board();
  for (auto _ : state) {
    try {
      const std::string name = "listing-" + std::to_string(members);
      const fs::path dir = working_copy(board_fixture(name, members, true), name);
      // Time to start and to log the callers on, more for a larger board.
      const std::time_t midnight = std::time(nullptr) + kLeadSeconds + members / 100000;
      const std::string zone = zone_with_midnight_at(midnight);
      stamp_day_before(dir, zone, midnight);
      ServerProcess server(dir, {.web = true, .tz = zone});
      if (server.web_port() == 0) throw std::runtime_error("no start: " + server.console());
      // The steady clock's moment of the server's midnight.
      const auto midnight_at = Clock::now() + std::chrono::seconds(midnight - std::time(nullptr));
      const auto member = member_at_menu(server.port());
      // The dashboard's connection is logged on last: a web connection idle for long is closed.
      std::this_thread::sleep_until(midnight_at - 3s);
      const auto sysop = sysop_on_dashboard(server.web_port());
      if (Clock::now() > midnight_at - 2s) {
        throw std::runtime_error("the server was not ready two seconds before its midnight");
      }

      Timings echo;
      Timings view;
      Timings greeting;
      std::atomic<bool> stop{false};
      std::string failure;
      std::mutex failure_mutex;
      const auto run = [&](auto fn, auto& on, Timings& timings) {
        return std::thread([&, fn, target = &on] {
          try {
            fn(*target, stop, timings);
          } catch (const std::exception& e) {
            std::lock_guard lock(failure_mutex);
            failure = e.what();
          }
        });
      };
      std::vector<std::thread> callers;
      const std::uint16_t telnet_port = server.port();
      callers.push_back(run(type_keys, *member, echo));
      callers.push_back(run(view_calendar, *sysop, view));
      callers.push_back(run(call_again, telnet_port, greeting));
      const auto told = server.await_console("midnight run: ", 300s);
      std::this_thread::sleep_for(300ms);  // what was sent just before the end comes back
      stop = true;
      for (std::thread& t : callers) t.join();
      if (!failure.empty()) throw std::runtime_error(failure);
      if (!told) throw std::runtime_error("no midnight run: " + server.console());
      const std::string console = server.console();
      const std::size_t at = console.find(" ms", console.find("midnight run: "));
      const std::size_t in = console.rfind(" in ", at);
      const double sweep_ms = std::atof(console.c_str() + in + 4);
      const auto began = *told - std::chrono::microseconds(static_cast<long>(sweep_ms * 1000));
      state.SetIterationTime(sweep_ms / 1000);
      state.counters["sweep_ms"] = sweep_ms;
      state.counters["members"] = members;
      const auto from = midnight_at - 2s;
      report(state, "quiet_echo", echo.before(from, began));
      report(state, "sweep_echo", echo.overlapping(began, *told));
      report(state, "quiet_view", view.before(from, began));
      report(state, "sweep_view", view.overlapping(began, *told));
      report(state, "quiet_greeting", greeting.before(from, began));
      report(state, "sweep_greeting", greeting.overlapping(began, *told));
      server.stop();
      fs::remove_all(dir);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
    }
  }
}

}  // namespace

void register_during_sweep(const std::vector<int>& sizes) {
  for (int n : sizes) {
    benchmark::RegisterBenchmark("BM_DuringSweep", BM_DuringSweep)
        ->Arg(n)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace bbs_bench
