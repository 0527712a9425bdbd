// The daily sweep over running vacations, beside the same reads and writes done with plain
// prepared SQLite statements in one transaction; and the host's start-up.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

#include "bench/fixture.h"
#include "data/dates.h"
#include "data/records.h"
#include "host/bbshost.h"
#include "host/runtime.h"

namespace bbs_bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Fixture {
  fs::path dir;
  int days = 0;  // days swept since kDay0; the host and the baseline share the files
};

Fixture& fixture(int records) {
  static std::map<int, Fixture> fixtures;
  release_board();
  auto it = fixtures.find(records);
  if (it == fixtures.end()) {
    it = fixtures
             .emplace(records,
                      Fixture{build_fixture("sweep-" + std::to_string(records), records), 0})
             .first;
  }
  return it->second;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_Sweep(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  Fixture& f = fixture(records);
  bbs::ManualClock clock(kDay0 + f.days * 86400);
  bbs::Host host(host_config(f.dir, &clock));
  load_module(host);
  const long rss_before = current_rss_kib();
  reset_peak_rss();
  for (auto _ : state) {
    clock.set(clock.now() + 86400);
    ++f.days;
    const auto t0 = Clock::now();
    host.tick();
    state.SetIterationTime(seconds_since(t0));
  }
  state.counters["peak_rss_kib"] = static_cast<double>(peak_rss_kib());
  state.counters["rss_growth_kib"] = static_cast<double>(peak_rss_kib() - rss_before);
  state.counters["records"] = records;
  // The sweep must really have credited every day to an account of the day-counting class.
  auto account = host.find_account(vacation_userid(1));
  if (!account || account->days != 100 + f.days) {
    state.SkipWithError("the sweep did not credit the days");
  }
}

// The sweep's reads and writes, with plain prepared statements on the same files.
class Baseline {
 public:
  explicit Baseline(const fs::path& dir) {
    if (sqlite3_open((dir / "bbshost.db").c_str(), &db_) != SQLITE_OK)
      throw std::runtime_error("open");
    const std::string attach = "ATTACH '" + (dir / "accounts.dat").string() + "' AS a; ATTACH '" +
                               (dir / "hbkvacat.dat").string() + "' AS v; ATTACH '" +
                               (dir / "hbkvdate.dat").string() + "' AS s;";
    exec(attach.c_str());
    exec(
        "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL; PRAGMA a.journal_mode=DELETE;"
        "PRAGMA a.synchronous=FULL; PRAGMA v.journal_mode=DELETE; PRAGMA v.synchronous=FULL;"
        "PRAGMA s.journal_mode=DELETE; PRAGMA s.synchronous=FULL;");
    v_first_ = prepare("SELECT key, data FROM v.records ORDER BY key LIMIT 1");
    v_next_ = prepare("SELECT key, data FROM v.records WHERE key > ?1 ORDER BY key LIMIT 1");
    v_update_ = prepare("UPDATE v.records SET key = ?2, data = ?3 WHERE key = ?1");
    a_get_ = prepare("SELECT key, data FROM a.records WHERE key = ?1");
    a_update_ = prepare("UPDATE a.records SET key = ?2, data = ?3 WHERE key = ?1");
    class_ = prepare("SELECT record FROM host_classes WHERE name = ?1");
    s_first_ = prepare("SELECT key, data FROM s.records ORDER BY key LIMIT 1");
    s_update_ = prepare("UPDATE s.records SET key = ?2, data = ?3 WHERE key = ?1");
  }
  ~Baseline() {
    for (sqlite3_stmt* s :
         {v_first_, v_next_, v_update_, a_get_, a_update_, class_, s_first_, s_update_})
      sqlite3_finalize(s);
    sqlite3_close(db_);
  }

  void sweep(PackedDate today, PackedDate last) {
    exec("BEGIN IMMEDIATE");
    vacat::VacationRecord v{};
    for (bool found = read(v_first_, &v, sizeof v); found;) {
      if (today >= v.end_date) {
        throw std::runtime_error("the fixture has no vacation that ends");
      } else if (today >= v.start_date) {
        AccountRecord a{};
        bind(a_get_, 1, v.userid);
        if (read(a_get_, &a, sizeof a)) {
          bind(class_, 1, a.class_name);
          ClassRecord c{};
          if (read(class_, &c, sizeof c, 0)) {
            if (c.flags & kClassCountsDays) {
              PackedDate first = v.start_date > last ? v.start_date : last;
              std::int32_t sum = a.days + vacat::date_days_between(first, today);
              a.days = static_cast<std::uint16_t>(sum > 65535 ? 65535 : sum);
            }
            a.flags |= kFlagVacation;
            write(a_update_, a.userid, &a, sizeof a);
            if (!v.begun) {
              v.begun = 1;
              write(v_update_, v.userid, &v, sizeof v);
            }
          }
        }
      }
      bind(v_next_, 1, v.userid);
      found = read(v_next_, &v, sizeof v);
    }
    vacat::SweepStamp stamp{};
    if (read(s_first_, &stamp, sizeof stamp)) {
      stamp.sweep_date = today;
      write(s_update_, "", &stamp, sizeof stamp);
    }
    exec("COMMIT");
  }

 private:
  void exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      std::string reason = message ? message : "?";
      sqlite3_free(message);
      throw std::runtime_error(reason);
    }
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
    return s;
  }
  static void bind(sqlite3_stmt* s, int i, const char* text) {
    sqlite3_bind_text(s, i, text, static_cast<int>(strnlen(text, kUseridSize - 1)),
                      SQLITE_TRANSIENT);
  }
  static bool read(sqlite3_stmt* s, void* out, std::size_t size, int column = 1) {
    bool found = sqlite3_step(s) == SQLITE_ROW;
    if (found) {
      std::size_t n = static_cast<std::size_t>(sqlite3_column_bytes(s, column));
      std::memcpy(out, sqlite3_column_blob(s, column), n < size ? n : size);
    }
    sqlite3_reset(s);
    return found;
  }
  void write(sqlite3_stmt* s, const char* key, const void* data, int size) {
    bind(s, 1, key);
    bind(s, 2, key);
    sqlite3_bind_blob(s, 3, data, size, SQLITE_TRANSIENT);
    if (sqlite3_step(s) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
    sqlite3_reset(s);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt *v_first_, *v_next_, *v_update_, *a_get_, *a_update_, *class_, *s_first_, *s_update_;
};

PackedDate day_date(int days) {
  return bbs::packed_date_of(kDay0 + days * 86400LL);
}

void BM_SweepBaseline(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  Fixture& f = fixture(records);
  Baseline baseline(f.dir);
  const long rss_before = current_rss_kib();
  reset_peak_rss();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    baseline.sweep(day_date(f.days + 1), day_date(f.days));
    state.SetIterationTime(seconds_since(t0));
    ++f.days;
  }
  state.counters["peak_rss_kib"] = static_cast<double>(peak_rss_kib());
  state.counters["rss_growth_kib"] = static_cast<double>(peak_rss_kib() - rss_before);
  state.counters["records"] = records;
}

void sweep_args(benchmark::internal::Benchmark* b) {
  b->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Sweep)->Arg(10000)->Iterations(5)->Apply(sweep_args);
BENCHMARK(BM_SweepBaseline)->Arg(10000)->Iterations(5)->Apply(sweep_args);
BENCHMARK(BM_Sweep)->Arg(100000)->Iterations(3)->Apply(sweep_args);
BENCHMARK(BM_SweepBaseline)->Arg(100000)->Iterations(3)->Apply(sweep_args);
BENCHMARK(BM_Sweep)->Arg(1000000)->Iterations(1)->Apply(sweep_args);
BENCHMARK(BM_SweepBaseline)->Arg(1000000)->Iterations(1)->Apply(sweep_args);

// Start-up: the host opens its files and the module starts (no sweep is due).
void BM_Startup(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    bbs::ManualClock clock(kDay0 + f.days * 86400);
    const auto t0 = Clock::now();
    {
      bbs::Host host(host_config(f.dir, &clock));
      load_module(host);
      state.SetIterationTime(seconds_since(t0));
    }
  }
  state.counters["records"] = static_cast<double>(state.range(0));
}

// The same files opened and attached with plain SQLite, and the stamp read.
void BM_StartupBaseline(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const auto t0 = Clock::now();
    sqlite3* db = nullptr;
    sqlite3_open((f.dir / "bbshost.db").c_str(), &db);
    const std::string sql = "ATTACH '" + (f.dir / "accounts.dat").string() + "' AS a; ATTACH '" +
                            (f.dir / "hbkvacat.dat").string() + "' AS v; ATTACH '" +
                            (f.dir / "hbkvdate.dat").string() +
                            "' AS s; SELECT * FROM s.records ORDER BY key LIMIT 1;"
                            "SELECT value FROM a.meta; SELECT value FROM v.meta;";
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
    state.SetIterationTime(seconds_since(t0));
  }
  state.counters["records"] = static_cast<double>(state.range(0));
}

BENCHMARK(BM_Startup)->Arg(1000000)->Iterations(5)->Apply(sweep_args);
BENCHMARK(BM_StartupBaseline)->Arg(1000000)->Iterations(5)->Apply(sweep_args);

}  // namespace
}  // namespace bbs_bench
