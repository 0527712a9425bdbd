// The daily sweep, beside a floor: the same reads and writes done by minimal C against the same
// schema (one walk of the vacation table, data-only updates, the same deletes and audit staging,
// one transaction, WAL, synchronous FULL). A tenth of the vacations begin on the swept day and a
// tenth end on it; the rest run on. Each sweep works on a fresh copy of the same fixture, and the
// floor's result must equal the host's.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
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

namespace bbs_bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kSweepTime = kDay0 + 86400;  // the swept day, 2024-05-11

// What a vacation of the fixture does on the swept day, by its number.
enum class Kind { kBegins, kEnds, kRuns };
Kind kind_of(int i) {
  switch ((i / 2) % 10) {  // by pairs, so that both classes have every kind
    case 0:
      return Kind::kBegins;
    case 1:
      return Kind::kEnds;
    default:
      return Kind::kRuns;
  }
}

fs::path sweep_fixture(int records) {
  return cached_fixture("sweep-" + std::to_string(records), [records](const fs::path& dir) {
    {
      bbs::ManualClock clock(kDay0);
      bbs::Host host(host_config(dir, &clock));
      host.atomically([&] {
        ClassRecord paid{};
        copy_bounded(paid.name, "Paid", sizeof paid.name);
        paid.flags = kClassCountsDays;
        host.put_class(paid);
        ClassRecord guest{};
        copy_bounded(guest.name, "Guest", sizeof guest.name);
        host.put_class(guest);
      });
      load_module(host);  // makes the module's files and the stamp of kDay0
    }
    const PackedDate day0 = bbs::packed_date_of(kDay0);
    const PackedDate day1 = bbs::packed_date_of(kSweepTime);
    BulkWriter bulk(dir);
    for (int i = 0; i < records; ++i) {
      const std::string key = vacation_userid(i);
      const Kind kind = kind_of(i);
      AccountRecord a{};
      copy_bounded(a.userid, key.c_str(), sizeof a.userid);
      copy_bounded(a.class_name, i % 2 ? "Paid" : "Guest", sizeof a.class_name);
      a.flags = kind == Kind::kBegins ? 0 : kFlagVacation;
      a.days = 100;
      a.credits = 10;
      bulk.record("accounts.dat", key, &a, sizeof a);
      vacat::VacationRecord v{};
      copy_bounded(v.userid, key.c_str(), sizeof v.userid);
      if (kind == Kind::kBegins) {
        v.start_date = day1;
        v.end_date = vacat::date_add_days(30, day1);
      } else {
        v.start_date = vacat::date_sub_days(kind == Kind::kEnds ? 20 : 5, day0);
        v.end_date = kind == Kind::kEnds ? day1 : vacat::date_add_days(900, day0);
        v.begun = 1;
      }
      bulk.record("hbkvacat.dat", key, &v, sizeof v);
    }
    bulk.commit();
  });
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::int64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  return ec ? 0 : static_cast<std::int64_t>(size);
}

// FNV-1a over every record of the module's files and the accounts, in key order, and over the
// audit lines the sweep made: equal digests mean the same sweep.
class Digest {
 public:
  void add(const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) h_ = (h_ ^ p[i]) * 1099511628211ULL;
  }
  void add_table(sqlite3* db, const char* table) {
    sqlite3_stmt* s = nullptr;
    const std::string sql = std::string("SELECT key, data FROM \"") + table + "\" ORDER BY key";
    sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) {
      add(sqlite3_column_text(s, 0), static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
      add(sqlite3_column_blob(s, 1), static_cast<std::size_t>(sqlite3_column_bytes(s, 1)));
      ++rows_;
    }
    sqlite3_finalize(s);
  }
  std::uint64_t value() const { return h_; }
  long rows() const { return rows_; }

 private:
  std::uint64_t h_ = 14695981039346656037ULL;
  long rows_ = 0;
};

struct Outcome {
  std::uint64_t digest = 0;
  long audit_lines = 0;
  long vacations = 0;
  long visits = 0;  // the vacation rows the floor's walk met
};

Outcome tables_outcome(const fs::path& dir, const std::string& audit_text) {
  sqlite3* db = nullptr;
  sqlite3_open_v2((dir / "bbshost.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  Digest d;
  d.add_table(db, "accounts.dat");
  Digest v;
  v.add_table(db, "hbkvacat.dat");
  const std::uint64_t vacations = v.value();
  d.add(&vacations, sizeof vacations);
  d.add_table(db, "hbkvdate.dat");
  sqlite3_close(db);
  d.add(audit_text.data(), audit_text.size());
  return {d.value(), static_cast<long>(std::count(audit_text.begin(), audit_text.end(), '\n')),
          v.rows()};
}

// The floor: the sweep's reads and writes with plain prepared statements, one transaction.
class FloorSweep {
 public:
  explicit FloorSweep(const fs::path& dir) : audit_path_(dir / "audit.log") {
    if (sqlite3_open((dir / "bbshost.db").c_str(), &db_) != SQLITE_OK)
      throw std::runtime_error("cannot open the floor's database");
    exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL");
    walk_ = prepare("SELECT key, data FROM \"hbkvacat.dat\" WHERE key > ?1 ORDER BY key LIMIT " +
                    std::to_string(kPiece));
    vacation_put_ = prepare("UPDATE \"hbkvacat.dat\" SET data = ?1 WHERE key = ?2");
    vacation_delete_ = prepare("DELETE FROM \"hbkvacat.dat\" WHERE key = ?1");
    account_get_ = prepare("SELECT data FROM \"accounts.dat\" WHERE key = ?1");
    account_put_ = prepare("UPDATE \"accounts.dat\" SET data = ?1 WHERE key = ?2");
    classes_ = prepare("SELECT name, record FROM host_classes");
    stamp_put_ = prepare("UPDATE \"hbkvdate.dat\" SET data = ?1 WHERE key = ''");
    audit_base_ = prepare("INSERT OR IGNORE INTO host_audit_base(id, file_size) VALUES(0, ?1)");
    audit_line_ = prepare("INSERT INTO host_audit_staged(line, brief, detail) VALUES(?1, ?2, ?3)");
  }
  ~FloorSweep() {
    for (sqlite3_stmt* s : {walk_, vacation_put_, vacation_delete_, account_get_, account_put_,
                            classes_, stamp_put_, audit_base_, audit_line_}) {
      sqlite3_finalize(s);
    }
    sqlite3_close(db_);
  }

  void sweep(PackedDate today, PackedDate last, const std::string& time_text) {
    time_text_ = time_text;
    exec("BEGIN IMMEDIATE");
    std::map<std::string, std::uint8_t> class_flags;
    while (sqlite3_step(classes_) == SQLITE_ROW) {
      ClassRecord c{};
      copy_blob(classes_, 1, &c, sizeof c);
      class_flags[reinterpret_cast<const char*>(sqlite3_column_text(classes_, 0))] = c.flags;
    }
    sqlite3_reset(classes_);
    based_ = false;
    visits_ = 0;
    // The walk takes the table a piece at a time, by key, and each piece's writes follow it:
    // a write under an open walk would make SQLite seek the walk's row again.
    std::vector<std::pair<std::string, vacat::VacationRecord>> piece;
    std::string after;
    AccountRecord a{};
    for (;;) {
      piece.clear();
      bind_key(walk_, 1, after);
      while (sqlite3_step(walk_) == SQLITE_ROW) {
        vacat::VacationRecord v{};
        copy_blob(walk_, 1, &v, sizeof v);
        piece.emplace_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(walk_, 0)),
                                       static_cast<std::size_t>(sqlite3_column_bytes(walk_, 0))),
                           v);
      }
      sqlite3_reset(walk_);
      if (piece.empty()) break;
      visits_ += static_cast<long>(piece.size());
      after = piece.back().first;
      for (auto& [userid, v] : piece) visit(userid, v, today, last, class_flags, a);
    }
    vacat::SweepStamp stamp{0, today};
    sqlite3_bind_blob(stamp_put_, 1, &stamp, sizeof stamp, SQLITE_TRANSIENT);
    done(stamp_put_);
    exec("COMMIT");
  }

  sqlite3* db() const { return db_; }
  // The rows the last sweep's walk met: each vacation once.
  long visits() const { return visits_; }

  // The audit lines staged by the last sweep, in order.
  std::string staged() {
    std::string lines;
    sqlite3_stmt* s = prepare("SELECT line FROM host_audit_staged ORDER BY sequence");
    while (sqlite3_step(s) == SQLITE_ROW) {
      lines += reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    }
    sqlite3_finalize(s);
    return lines;
  }

 private:
  static constexpr int kPiece = 256;  // rows of the walk between writes

  // What the day does to one vacation.
  void visit(const std::string& userid, vacat::VacationRecord& v, PackedDate today, PackedDate last,
             const std::map<std::string, std::uint8_t>& class_flags, AccountRecord& a) {
    if (today >= v.end_date) {
      bind_key(vacation_delete_, 1, userid);
      done(vacation_delete_);
      audit("USER VACATION ENDED", userid);
      if (v.keep_flag == 0 && get_account(userid, &a) && (a.flags & kFlagVacation) != 0) {
        a.flags = static_cast<std::uint16_t>(a.flags & ~kFlagVacation);
        put(account_put_, userid, &a, sizeof a);
      }
    } else if (today >= v.start_date && get_account(userid, &a)) {
      const std::string class_name(a.class_name, strnlen(a.class_name, kClassNameSize));
      const auto c = class_flags.find(class_name);
      if (c == class_flags.end()) return;  // the module audits it; the fixture has none
      if (c->second & kClassCountsDays) {
        const PackedDate first = std::max(v.start_date, last);
        const std::int32_t credit = first >= today ? 0 : vacat::date_days_between(first, today);
        a.days = static_cast<std::uint16_t>(std::clamp(a.days + credit, 0, 65535));
      }
      a.flags = static_cast<std::uint16_t>(a.flags | kFlagVacation);
      put(account_put_, userid, &a, sizeof a);
      if (v.begun == 0) {
        v.begun = 1;
        put(vacation_put_, userid, &v, sizeof v);
        audit("USER VACATION STARTED", userid);
      }
    }
  }
  void exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      std::string reason = message ? message : "?";
      sqlite3_free(message);
      throw std::runtime_error(reason);
    }
  }
  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) !=
        SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
    return s;
  }
  static void copy_blob(sqlite3_stmt* s, int column, void* out, std::size_t size) {
    const std::size_t n = static_cast<std::size_t>(sqlite3_column_bytes(s, column));
    std::memcpy(out, sqlite3_column_blob(s, column), std::min(n, size));
  }
  static void bind_key(sqlite3_stmt* s, int i, const std::string& key) {
    sqlite3_bind_text(s, i, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  }
  void done(sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
    sqlite3_reset(s);
  }
  bool get_account(const std::string& userid, AccountRecord* a) {
    bind_key(account_get_, 1, userid);
    const bool found = sqlite3_step(account_get_) == SQLITE_ROW;
    if (found) copy_blob(account_get_, 0, a, sizeof *a);
    sqlite3_reset(account_get_);
    return found;
  }
  void put(sqlite3_stmt* s, const std::string& key, const void* data, int size) {
    sqlite3_bind_blob(s, 1, data, size, SQLITE_STATIC);
    bind_key(s, 2, key);
    done(s);
  }
  void audit(const char* brief, const std::string& userid) {
    if (!based_) {
      sqlite3_bind_int64(audit_base_, 1, file_size_or_zero(audit_path_));
      done(audit_base_);
      based_ = true;
    }
    // The staged row as the host stages it: the line, and its brief and detail apart.
    detail_ = "User-ID: " + userid;
    line_ = time_text_ + " | " + brief + " | " + detail_ + "\n";
    sqlite3_bind_text(audit_line_, 1, line_.data(), static_cast<int>(line_.size()), SQLITE_STATIC);
    sqlite3_bind_text(audit_line_, 2, brief, -1, SQLITE_STATIC);
    sqlite3_bind_text(audit_line_, 3, detail_.data(), static_cast<int>(detail_.size()),
                      SQLITE_STATIC);
    done(audit_line_);
  }

  sqlite3* db_ = nullptr;
  fs::path audit_path_;
  std::string time_text_;
  std::string line_;
  std::string detail_;
  bool based_ = false;
  long visits_ = 0;
  sqlite3_stmt *walk_, *vacation_put_, *vacation_delete_, *account_get_, *account_put_, *classes_,
      *stamp_put_, *audit_base_, *audit_line_;
};

// A tenth of the vacations end and go; a tenth begin and a tenth end, with an audit line each.
bool plausible(const Outcome& o, int records) {
  return o.vacations == records - records / 10 && o.audit_lines == records / 5;
}

// The resident set's growth while `fn` runs, in KiB. Freed memory goes back to the system first,
// so that what the sweep needs shows even where earlier benchmarks left a larger heap behind.
template <class Fn>
long rss_growth_kib(Fn fn) {
  malloc_trim(0);
  const long before = current_rss_kib();
  reset_peak_rss();
  fn();
  return peak_rss_kib() - before;
}

struct Sweeps {
  std::vector<double> seconds;
  long rss_growth_kib = 0;

  void report(benchmark::State& state, const std::string& prefix) const {
    if (seconds.empty()) return;
    std::vector<double> v = seconds;
    std::sort(v.begin(), v.end());
    state.counters[prefix + "_ms"] = v[v.size() / 2] * 1e3;  // the median
    state.counters[prefix + "_min_ms"] = v.front() * 1e3;
    state.counters[prefix + "_rss_growth_kib"] = static_cast<double>(rss_growth_kib);
  }
};

// The host's sweep: Host::tick() at the midnight, on a fresh copy of the fixture. With `traced`,
// what it reads and writes is traced instead of timing it.
Outcome host_sweep(const fs::path& pristine, Sweeps& sweeps, Traced* traced) {
  const fs::path dir = working_copy(pristine, "sweep-host");
  std::int64_t audit_before = 0;
  bool failed = false;
  {
    bbs::ManualClock clock(kDay0);
    bbs::Host host(host_config(dir, &clock));
    load_module(host);
    audit_before = file_size_or_zero(dir / "audit.log");
    clock.set(kSweepTime);
    if (traced != nullptr) {
      WriteTrace trace(bbs::host_store()->db());
      host.tick();
      *traced = trace.take();
    } else {
      const long growth = rss_growth_kib([&] {
        const auto t0 = Clock::now();
        host.tick();
        sweeps.seconds.push_back(seconds_since(t0));
      });
      sweeps.rss_growth_kib = std::max(sweeps.rss_growth_kib, growth);
    }
    failed = host.failed();
  }
  std::ifstream in(dir / "audit.log", std::ios::binary);
  in.seekg(audit_before);
  const std::string audit((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Outcome o = tables_outcome(dir, audit);
  if (failed) o.vacations = -1;
  fs::remove_all(dir);
  return o;
}

// The floor's sweep, on a fresh copy of the fixture; `traced` as for the host's.
Outcome floor_sweep(const fs::path& pristine, Sweeps& sweeps, Traced* traced) {
  const fs::path dir = working_copy(pristine, "sweep-floor");
  Outcome o;
  {
    FloorSweep floor(dir);
    const auto sweep = [&] {
      floor.sweep(bbs::packed_date_of(kSweepTime), bbs::packed_date_of(kDay0),
                  bbs::local_time_text(kSweepTime));
    };
    if (traced != nullptr) {
      WriteTrace trace(floor.db());
      sweep();
      *traced = trace.take();
    } else {
      const long growth = rss_growth_kib([&] {
        const auto t0 = Clock::now();
        sweep();
        sweeps.seconds.push_back(seconds_since(t0));
      });
      sweeps.rss_growth_kib = std::max(sweeps.rss_growth_kib, growth);
    }
    o = tables_outcome(dir, floor.staged());
    o.visits = floor.visits();
  }
  fs::remove_all(dir);
  return o;
}

// The host's sweep and the floor's take turns, each on its own fresh copy, so that both see the
// same machine; their files must come out the same. The first turn is not timed: both are traced,
// and the floor must write nothing the host does not and meet each vacation once in its walk.
void BM_Sweep(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  release_board();
  try {
    const fs::path pristine = sweep_fixture(records);
    Sweeps host;
    Sweeps floor;
    bool first = true;
    for (auto _ : state) {
      Traced host_traced;
      Traced floor_traced;
      const Outcome h = host_sweep(pristine, host, first ? &host_traced : nullptr);
      const Outcome f = floor_sweep(pristine, floor, first ? &floor_traced : nullptr);
      state.SetIterationTime(first ? 0 : host.seconds.back());
      if (!plausible(h, records)) {
        state.SkipWithError("the host's sweep did not end and begin the vacations it should have");
      } else if (!plausible(f, records)) {
        state.SkipWithError("the floor did not end and begin the vacations it should have");
      } else if (h.digest != f.digest) {
        state.SkipWithError("the floor's files differ from the host's after the sweep");
      } else if (f.visits != records) {
        state.SkipWithError("the floor's walk did not meet each vacation once");
      } else if (first && !within(floor_traced.writes, host_traced.writes)) {
        state.SkipWithError(
            ("the floor writes more than the host: " + describe(floor_traced.writes) + " against " +
             describe(host_traced.writes))
                .c_str());
      }
      if (first) {
        const auto rows = [](const Traced& t, const char* what) {
          const auto it = t.reads.find(what);
          return it == t.reads.end() ? Tally{} : it->second;
        };
        state.counters["floor_visits"] = static_cast<double>(f.visits);
        state.counters["floor_vacation_reads"] =
            static_cast<double>(rows(floor_traced, "SELECT hbkvacat.dat").rows);
        state.counters["host_vacation_reads"] =
            static_cast<double>(rows(host_traced, "SELECT hbkvacat.dat").rows);
        state.counters["floor_vacation_walks"] =
            static_cast<double>(rows(floor_traced, "SELECT hbkvacat.dat").statements);
        state.counters["host_vacation_walks"] =
            static_cast<double>(rows(host_traced, "SELECT hbkvacat.dat").statements);
        state.SetLabel("host writes " + describe(host_traced.writes) + " | floor writes " +
                       describe(floor_traced.writes));
      }
      first = false;
    }
    host.report(state, "host");
    floor.report(state, "floor");
    state.counters["records"] = records;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void sweep_args(benchmark::internal::Benchmark* b) {
  b->UseManualTime()->Unit(benchmark::kMillisecond);
}

// The first turn of each is traced, not timed.
BENCHMARK(BM_Sweep)->Arg(10000)->Iterations(10)->Apply(sweep_args);
BENCHMARK(BM_Sweep)->Arg(100000)->Iterations(6)->Apply(sweep_args);
BENCHMARK(BM_Sweep)->Arg(1000000)->Iterations(4)->Apply(sweep_args);

}  // namespace
}  // namespace bbs_bench
