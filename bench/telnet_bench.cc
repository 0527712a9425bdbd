// A telnet round trip with every channel in use: a real `bbshost serve` with 255 members and the
// sysop logged on and in the vacation planner, all typing at once, then one line at a time. Each
// client times a line from its send to the end of its answer, which is the next prompt. The
// server runs once with its data on disk and once on tmpfs, where a sync costs nothing: the
// difference between the two is the commits' own disk wait. (The main-menu line beside its bare
// floor is round_trip_bench.cc.)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/driver.h"
#include "bench/fixture.h"
#include "bench/server_process.h"
#include "host/runtime.h"
#include "server/config.h"

namespace bbs_bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kClients = kCallers;  // every channel the host has

// The board's callers (fixture.h), with the server's configuration file.
fs::path telnet_fixture() {
  return cached_fixture("telnet", [](const fs::path& dir) {
    bbs::SystemClock clock;
    bbs::Host host(host_config(dir, &clock));
    set_up_callers(host, bbs::ServerConfig{});
    bbs::write_default_config(dir / bbs::kConfigFileName);
  });
}

// MM/DD/YY of today plus `days`, in UTC as the server sees it.
std::string date_from_today(int days) {
  const std::time_t t = std::time(nullptr) + static_cast<std::time_t>(days) * 86400;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[40];
  std::snprintf(text, sizeof text, "%02d/%02d/%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100);
  return text;
}

constexpr int kMenuRounds = 12;  // "V" lines per client typing all at once
constexpr int kPlanRounds = 2;   // plan-and-cancel cycles per client
constexpr int kOneRounds = 4;    // "V" lines per client typing one at a time

// Plans a vacation (the end date charges the user and inserts it, a commit) and cancels it (the
// delete, another commit), `rounds` times.
Steps plan_steps(int rounds) {
  return [rounds, start = date_from_today(3), end = date_from_today(20)](int, int n, Step* s) {
    if (n >= rounds * 5) return false;
    switch (n % 5) {
      case 0:
        *s = {"P", kGoBack, "plan"};
        break;
      case 1:
        *s = {start, kGoBack, "start"};
        break;
      case 2:
        *s = {end, kChoice, "insert"};
        break;
      case 3:
        *s = {"C", kChoice, "change"};
        break;
      default:
        *s = {"D", kChoice, "delete"};
        break;
    }
    return true;
  };
}

// Round trips as PHASE_KIND_p50_us and so on; `per_line`: the name of the phase's wall time
// divided by the lines answered, the server's time per line while it never waits for input.
void report_phase(benchmark::State& state, const std::string& phase, const Samples& s,
                  const std::string& per_line) {
  for (const auto& [kind, v] : s.us) report(state, phase + "_" + kind, v);
  state.counters[per_line] = s.seconds * 1e6 / static_cast<double>(s.lines);
}

// Arg 1: the data directory on disk, under the build tree; 0: on tmpfs (/dev/shm), where a sync
// waits for nothing.
void BM_TelnetRoundTrip(benchmark::State& state) {
  const bool on_disk = state.range(0) != 0;
  release_board();  // one host per process at a time, and this one prepares the data
  fs::path dir = fs::path(BBS_BINARY_DIR) / "bench-data" / "telnet";
  std::string shm;
  if (!on_disk) {
    shm = "/dev/shm/bbs-bench-XXXXXX";
    if (mkdtemp(shm.data()) == nullptr) {
      state.SkipWithError("no tmpfs at /dev/shm");
      return;
    }
    dir = fs::path(shm) / "data";
  }
  for (auto _ : state) {
    try {
      const fs::path from = telnet_fixture();
      fs::remove_all(dir);
      fs::copy(from, dir, fs::copy_options::recursive);
      set_stamp(dir, std::time(nullptr));
      ServerProcess server(dir);
      if (server.port() == 0) {
        throw std::runtime_error("the server did not start: " + server.console());
      }
      Callers clients =
          connect_all(kClients, [&](int) { return std::make_unique<TelnetCaller>(server.port()); });
      // Logons verify a password hash each, beside the server's loop; they are not timed.
      const Samples logon =
          drive(clients, kClients, kLogonsAtOnce, logon_steps(caller_userid, kPassword), 300s);

      // Everybody types at once: each line waits behind those the others typed before it.
      Samples all[3];
      const int counts[] = {16, 64, kClients};
      for (int k = 0; k < 3; ++k) {
        all[k] = drive(clients, counts[k], counts[k], menu_steps(kMenuRounds), 120s);
      }
      const Samples all_plan = drive(clients, kClients, kClients, plan_steps(kPlanRounds), 120s);
      // One line at a time, every client in turn: the round trip is one line's handling.
      Samples one_menu;
      for (int r = 0; r < kOneRounds; ++r) {
        one_menu.add(drive(clients, kClients, 1, menu_steps(1), 120s));
      }
      const Samples one_plan = drive(clients, kClients, 1, plan_steps(1), 120s);

      state.SetIterationTime(all[2].seconds + all_plan.seconds);
      for (int k = 0; k < 3; ++k) {
        const std::string phase = "all" + std::to_string(counts[k]);
        report_phase(state, phase, all[k], phase + "_menu_us_per_line");
      }
      report_phase(state, "all256", all_plan, "all256_plan_us_per_line");
      report_phase(state, "one", one_menu, "one_menu_us_per_line");
      report_phase(state, "one", one_plan, "one_plan_us_per_line");
      state.counters["logon_s"] = logon.seconds;
      state.counters["clients"] = kClients;
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
    }
  }
  std::error_code ec;
  if (!shm.empty()) fs::remove_all(shm, ec);
}

BENCHMARK(BM_TelnetRoundTrip)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bbs_bench
