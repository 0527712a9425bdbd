// One input line with 256 users on line, over 100,000 vacation records: the main menu, a date
// answer, the end-date answer that charges and inserts (with and without the commit's disk
// wait), and the sysop's list of every vacation.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/fixture.h"
#include "data/dates.h"
#include "data/records.h"
#include "host/bbshost.h"
#include "host/internal.h"
#include "host/runtime.h"
#include "host/store.h"
#include "module/module.h"

namespace bbs_bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kRecords = 100000;

std::string date_text(PackedDate d) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d/%02d/%02d", (d >> 5) & 15, d & 31,
                ((d >> 9) + 1980) % 100);
  return text;
}

// A host over 100,000 vacations with 256 users on line, all in the module.
struct Board {
  Board() : clock(kDay0), host(host_config(build_fixture("input", kRecords), &clock)) {
    load_module(host);
    // Every channel in use: 255 users and the sysop.
    for (int i = 0; i < kOnline - 1; ++i) {
      int ch = host.logon(online_userid(i));
      host.enter_module(ch, 0);
      users.push_back(ch);
    }
    sysop = host.logon(kSysop);
    host.enter_module(sysop, 0);
    const PackedDate today = vacat::pack_date(2024, 5, 10);
    start = date_text(vacat::date_add_days(3, today));
    end = date_text(vacat::date_add_days(20, today));
  }

  // Sets the synchronous mode of every attached file and of the host's own database.
  void set_synchronous(bool full) {
    sqlite3* db = bbs::host_store()->db();
    sqlite3_stmt* list = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA database_list", -1, &list, nullptr);
    std::vector<std::string> schemas;
    while (sqlite3_step(list) == SQLITE_ROW) {
      schemas.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(list, 1)));
    }
    sqlite3_finalize(list);
    for (const auto& schema : schemas) {
      if (schema == "temp") continue;
      const std::string sql = "PRAGMA " + schema + ".synchronous=" + (full ? "FULL" : "OFF");
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
  }

  bbs::ManualClock clock;
  bbs::Host host;
  std::vector<int> users;
  int sysop = -1;
  std::string start, end;
};

std::unique_ptr<Board>& board_slot() {
  static std::unique_ptr<Board> b;
  return b;
}

Board& board() {
  if (!board_slot()) board_slot() = std::make_unique<Board>();
  return *board_slot();
}

// Times each call and reports the median and the 99th percentile in microseconds.
class Latencies {
 public:
  template <class Fn>
  void time(benchmark::State& state, Fn fn) {
    const auto t0 = Clock::now();
    fn();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    samples_.push_back(s * 1e6);
  }
  void report(benchmark::State& state) {
    if (samples_.empty()) return;
    std::sort(samples_.begin(), samples_.end());
    auto at = [&](double q) {
      return samples_[std::min(samples_.size() - 1, static_cast<std::size_t>(q * samples_.size()))];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = samples_.back();
  }

 private:
  std::vector<double> samples_;
};

void BM_MainMenuLine(benchmark::State& state) {
  Board& b = board();
  Latencies lat;
  std::size_t i = 0;
  for (auto _ : state) {
    const int ch = b.users[i++ % b.users.size()];
    lat.time(state, [&] { b.host.input(ch, "V"); });
  }
  lat.report(state);
}

void BM_DateAnswerLine(benchmark::State& state) {
  Board& b = board();
  for (int ch : b.users) b.host.input(ch, "P");
  Latencies lat;
  std::size_t i = 0;
  for (auto _ : state) {
    const int ch = b.users[i++ % b.users.size()];
    lat.time(state, [&] { b.host.input(ch, b.start); });
    state.PauseTiming();
    b.host.set_substate(ch, 2);
    state.ResumeTiming();
  }
  for (int ch : b.users) b.host.set_substate(ch, 1);
  lat.report(state);
}

// The end date accepted: the user is charged and the vacation inserted, then committed.
void BM_EndDateCommitLine(benchmark::State& state) {
  Board& b = board();
  const bool full = state.range(0) != 0;
  b.set_synchronous(full);
  Latencies lat;
  std::size_t i = 0;
  for (auto _ : state) {
    const int ch = b.users[i++ % b.users.size()];
    state.PauseTiming();
    b.host.set_substate(ch, 1);
    b.host.input(ch, "P");
    b.host.input(ch, b.start);
    state.ResumeTiming();
    lat.time(state, [&] { b.host.input(ch, b.end); });
    state.PauseTiming();
    const std::string userid = online_userid(static_cast<int>((i - 1) % b.users.size()));
    b.host.run_call(-1, [&] {
      select_data_file(vacat::vacation_file);
      if (query_data_file(nullptr, userid.c_str(), 0, kGetEqual, 0)) delete_record();
      restore_data_file();
    });
    state.ResumeTiming();
  }
  b.set_synchronous(true);
  for (int ch : b.users) b.host.set_substate(ch, 1);
  lat.report(state);
}

void BM_SysopListLine(benchmark::State& state) {
  Board& b = board();
  Latencies lat;
  for (auto _ : state) lat.time(state, [&] { b.host.input(b.sysop, "D"); });
  lat.report(state);
  state.counters["records"] = kRecords;
}

void line_args(benchmark::internal::Benchmark* b) {
  b->UseManualTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_MainMenuLine)->Iterations(5000)->Apply(line_args);
BENCHMARK(BM_DateAnswerLine)->Iterations(5000)->Apply(line_args);
BENCHMARK(BM_EndDateCommitLine)->Arg(1)->Iterations(300)->Apply(line_args);
BENCHMARK(BM_EndDateCommitLine)->Arg(0)->Iterations(300)->Apply(line_args);
BENCHMARK(BM_SysopListLine)->Iterations(10)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

void release_board() {
  board_slot().reset();
}

}  // namespace bbs_bench
