// One input line with 256 users on line, over 100,000 vacation records: the main menu, a date
// answer, the end-date answer that charges and inserts, beside a bare SQLite commit of the same
// rows on the same disk, and the sysop's list of every vacation.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/fixture.h"
#include "bench/write_trace.h"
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
  Board()
      : clock(kDay0), host(host_config(working_copy(input_fixture(kRecords), "input"), &clock)) {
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

  // The host's own setting: 2 is FULL.
  int synchronous() {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(bbs::host_store()->db(), "PRAGMA synchronous", -1, &s, nullptr);
    const int mode = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
    sqlite3_finalize(s);
    return mode;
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

// The board, or nothing when it cannot be made: the benchmark is then skipped with the reason.
Board* board_or_skip(benchmark::State& state) {
  try {
    return &board();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return nullptr;
  }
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
  // Times `fn` outside the benchmark's own clock.
  template <class Fn>
  void measure(Fn fn) {
    const auto t0 = Clock::now();
    fn();
    samples_.push_back(std::chrono::duration<double>(Clock::now() - t0).count() * 1e6);
  }
  void report(benchmark::State& state, const std::string& prefix = "") {
    if (samples_.empty()) return;
    std::sort(samples_.begin(), samples_.end());
    auto at = [&](double q) {
      return samples_[std::min(samples_.size() - 1, static_cast<std::size_t>(q * samples_.size()))];
    };
    state.counters[prefix + "p50_us"] = at(0.50);
    state.counters[prefix + "p99_us"] = at(0.99);
    state.counters[prefix + "max_us"] = samples_.back();
  }

 private:
  std::vector<double> samples_;
};

void BM_MainMenuLine(benchmark::State& state) {
  Board* board = board_or_skip(state);
  if (board == nullptr) return;
  Board& b = *board;
  Latencies lat;
  std::size_t i = 0;
  for (auto _ : state) {
    const int ch = b.users[i++ % b.users.size()];
    lat.time(state, [&] { b.host.input(ch, "V"); });
  }
  lat.report(state);
}

void BM_DateAnswerLine(benchmark::State& state) {
  Board* board = board_or_skip(state);
  if (board == nullptr) return;
  Board& b = *board;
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

// The floor of the end-date answer: the rows the board's answer writes, in one bare SQLite
// transaction (WAL, synchronous FULL) on a copy of the same database beside the host's: the
// account read and charged, the vacation inserted. The board's writes and the floor's are both
// traced once, before the timed lines, and must be the same statements changing as many rows.
class EndDateFloor {
 public:
  explicit EndDateFloor(const fs::path& dir) {
    if (sqlite3_open((dir / "bbshost.db").c_str(), &db_) != SQLITE_OK)
      throw std::runtime_error("cannot open the floor's database");
    exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL");
    get_ = prepare("SELECT data FROM \"accounts.dat\" WHERE key = ?1");
    put_ = prepare("UPDATE \"accounts.dat\" SET data = ?1 WHERE key = ?2");
    insert_ = prepare("INSERT INTO \"hbkvacat.dat\"(key, data) VALUES(?1, ?2)");
    undo_ = prepare("DELETE FROM \"hbkvacat.dat\" WHERE key = ?1");
  }
  ~EndDateFloor() {
    for (sqlite3_stmt* s : {get_, put_, insert_, undo_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  sqlite3* db() const { return db_; }

  void commit(const std::string& userid, const AccountRecord& charged,
              const vacat::VacationRecord& v) {
    exec("BEGIN IMMEDIATE");
    bind_key(get_, 1, userid);
    AccountRecord a{};
    if (sqlite3_step(get_) == SQLITE_ROW) {
      std::memcpy(&a, sqlite3_column_blob(get_, 0),
                  std::min<std::size_t>(sizeof a, sqlite3_column_bytes(get_, 0)));
    }
    sqlite3_reset(get_);
    // The charge as the board made it: the board's record, read first as the board reads it.
    a = charged;
    sqlite3_bind_blob(put_, 1, &a, sizeof a, SQLITE_STATIC);
    bind_key(put_, 2, userid);
    done(put_);
    bind_key(insert_, 1, userid);
    sqlite3_bind_blob(insert_, 2, &v, sizeof v, SQLITE_STATIC);
    done(insert_);
    exec("COMMIT");
  }

  // Takes the vacation away again, in a transaction that is not timed.
  void undo(const std::string& userid) {
    exec("BEGIN IMMEDIATE");
    bind_key(undo_, 1, userid);
    done(undo_);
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
  static void bind_key(sqlite3_stmt* s, int i, const std::string& key) {
    sqlite3_bind_text(s, i, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  }
  void done(sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
    sqlite3_reset(s);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt *get_, *put_, *insert_, *undo_;
};

// The end date accepted: the user is charged and the vacation inserted, then committed; each
// line is followed by the floor's commit of the same rows, so both see the same disk.
void BM_EndDateCommitLine(benchmark::State& state) {
  Board* board = board_or_skip(state);
  if (board == nullptr) return;
  Board& b = *board;
  if (b.synchronous() != 2) {
    state.SkipWithError("the host's database is not synchronous=FULL");
    return;
  }
  std::unique_ptr<EndDateFloor> made;
  try {
    made = std::make_unique<EndDateFloor>(working_copy(input_fixture(kRecords), "input-floor"));
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  EndDateFloor& floor = *made;
  // Brings caller i to the end-date question.
  const auto ask = [&](std::size_t i) {
    const int ch = b.users[i % b.users.size()];
    b.host.set_substate(ch, 1);
    b.host.input(ch, "P");
    b.host.input(ch, b.start);
    return ch;
  };
  // Takes caller i's new vacation out again (not timed), with what the answer wrote.
  const auto take_back = [&](std::size_t i, AccountRecord* charged, vacat::VacationRecord* v) {
    const std::string userid = online_userid(static_cast<int>(i % b.users.size()));
    bool inserted = false;
    b.host.run_call(bbs::CallKind::kHostWrite, -1, [&] {
      select_data_file(vacat::vacation_file);
      inserted = query_data_file(v, userid.c_str(), 0, kGetEqual, 0) != 0;
      if (inserted) delete_record();
      restore_data_file();
    });
    if (const auto a = b.host.find_account(userid)) *charged = *a;
    if (!inserted) state.SkipWithError("the end-date answer inserted no vacation");
    return userid;
  };
  Tallies board_writes;
  Tallies floor_writes;
  {
    const std::size_t i = b.users.size() - 1;
    const int ch = ask(i);
    {
      WriteTrace trace(bbs::host_store()->db());
      b.host.input(ch, b.end);
      board_writes = trace.take().writes;
    }
    AccountRecord charged{};
    vacat::VacationRecord v{};
    const std::string userid = take_back(i, &charged, &v);
    WriteTrace trace(floor.db());
    floor.commit(userid, charged, v);
    floor_writes = trace.take().writes;
    floor.undo(userid);
  }
  if (board_writes != floor_writes) {
    state.SkipWithError(
        ("the floor writes " + describe(floor_writes) + ", the board " + describe(board_writes))
            .c_str());
    return;
  }
  Latencies lat;
  Latencies floor_lat;
  std::size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const int ch = ask(i);
    state.ResumeTiming();
    lat.time(state, [&] { b.host.input(ch, b.end); });
    state.PauseTiming();
    AccountRecord charged{};
    vacat::VacationRecord v{};
    const std::string userid = take_back(i++, &charged, &v);
    floor_lat.measure([&] { floor.commit(userid, charged, v); });
    floor.undo(userid);
    state.ResumeTiming();
  }
  for (int ch : b.users) b.host.set_substate(ch, 1);
  lat.report(state);
  floor_lat.report(state, "floor_");
  state.SetLabel(describe(board_writes));
}

void BM_SysopListLine(benchmark::State& state) {
  Board* board = board_or_skip(state);
  if (board == nullptr) return;
  Board& b = *board;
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
BENCHMARK(BM_EndDateCommitLine)->Iterations(1000)->Apply(line_args);
BENCHMARK(BM_SysopListLine)->Iterations(10)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

void release_board() {
  board_slot().reset();
}

}  // namespace bbs_bench
