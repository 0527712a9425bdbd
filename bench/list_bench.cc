// The sysop's list of every vacation ("D" at the vacation planner's menu), beside a floor: minimal
// C that opens the same database read-only, walks the vacation table in key order with one
// prepared statement and formats the same lines into one buffer. The board's list is one host
// call whose output pieces are handed on to what holds them for the network, as the server's
// are. Board and floor take turns in one run; in every turn the floor's bytes must be the board's
// list, and its walk must have met each vacation once.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench/fixture.h"
#include "bench/write_trace.h"
#include "data/records.h"
#include "host/internal.h"
#include "host/runtime.h"
#include "host/store.h"

namespace bbs_bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The texts of the list in the shipped message file: its heading and one line.
constexpr char kHeading[] = "\nUser-ID                        Start     End\n";
constexpr std::size_t kUseridWidth = 29;  // "%-29s  %s  %s\n"

// What the network holds of a call's output until the client reads it: the pieces as the host
// hands them on, each copied, as the server's own owner of the host's events copies them.
class HeldOutput : public bbs::HostEvents {
 public:
  void on_output(int /*channel*/, std::string_view text) override { pieces.emplace_back(text); }
  void on_warning(std::string_view text) override { warnings.emplace_back(text); }

  std::size_t bytes() const {
    std::size_t n = 0;
    for (const std::string& p : pieces) n += p.size();
    return n;
  }
  void clear() { std::vector<std::string>().swap(pieces); }

  std::vector<std::string> pieces;
  std::vector<std::string> warnings;
};

// The floor, in plain C: one read-only connection, one prepared statement, one output buffer.
struct ListFloor {
  sqlite3* db;
  sqlite3_stmt* walk;
  char* out;
  std::size_t size;
  std::size_t capacity;
  long visits;  // rows the walk returned in the last run
};

void floor_open(ListFloor* f, const char* path) {
  std::memset(f, 0, sizeof *f);
  if (sqlite3_open_v2(path, &f->db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v3(f->db, "SELECT data FROM \"hbkvacat.dat\" ORDER BY key", -1,
                         SQLITE_PREPARE_PERSISTENT, &f->walk, nullptr) != SQLITE_OK) {
    throw std::runtime_error(std::string("the floor cannot read its database: ") +
                             sqlite3_errmsg(f->db));
  }
}

void floor_close(ListFloor* f) {
  sqlite3_finalize(f->walk);
  sqlite3_close(f->db);
  std::free(f->out);
}

char* floor_room(ListFloor* f, std::size_t n) {
  if (f->size + n > f->capacity) {
    f->capacity = std::max<std::size_t>(2 * f->capacity, 64 * 1024);
    f->out = static_cast<char*>(std::realloc(f->out, f->capacity));
    if (f->out == nullptr) std::abort();
  }
  return f->out + f->size;
}

char* put_date(char* at, PackedDate d) {
  const unsigned month = (d >> 5) & 15u;
  const unsigned day = d & 31u;
  const unsigned year = (1980u + (d >> 9u)) % 100u;
  at[0] = static_cast<char>('0' + month / 10);
  at[1] = static_cast<char>('0' + month % 10);
  at[2] = '/';
  at[3] = static_cast<char>('0' + day / 10);
  at[4] = static_cast<char>('0' + day % 10);
  at[5] = '/';
  at[6] = static_cast<char>('0' + year / 10);
  at[7] = static_cast<char>('0' + year % 10);
  return at + 8;
}

// The list into f->out: the heading, then a line a vacation, in key order. With `printf_lines`,
// each line is one snprintf of the whole line instead, as much C writes it.
void floor_list(ListFloor* f, bool printf_lines = false) {
  f->size = 0;
  f->visits = 0;
  std::memcpy(floor_room(f, sizeof kHeading - 1), kHeading, sizeof kHeading - 1);
  f->size += sizeof kHeading - 1;
  vacat::VacationRecord v;
  while (sqlite3_step(f->walk) == SQLITE_ROW) {
    ++f->visits;
    const int bytes = sqlite3_column_bytes(f->walk, 0);
    std::memset(&v, 0, sizeof v);
    std::memcpy(&v, sqlite3_column_blob(f->walk, 0),
                std::min<std::size_t>(sizeof v, static_cast<std::size_t>(bytes)));
    const std::size_t id = strnlen(v.userid, sizeof v.userid - 1);
    char* at = floor_room(f, kUseridWidth + id + 24);
    if (printf_lines) {
      const auto field = [](PackedDate d, int i) {
        const unsigned fields[] = {(d >> 5) & 15u, d & 31u, (1980u + (d >> 9u)) % 100u};
        return fields[i];
      };
      const int n = std::snprintf(
          at, kUseridWidth + id + 24, "%-29.*s  %02u/%02u/%02u  %02u/%02u/%02u\n",
          static_cast<int>(id), v.userid, field(v.start_date, 0), field(v.start_date, 1),
          field(v.start_date, 2), field(v.end_date, 0), field(v.end_date, 1), field(v.end_date, 2));
      f->size += static_cast<std::size_t>(n);
      continue;
    }
    std::memcpy(at, v.userid, id);
    at += id;
    if (id < kUseridWidth) {
      std::memset(at, ' ', kUseridWidth - id);
      at += kUseridWidth - id;
    }
    *at++ = ' ';
    *at++ = ' ';
    at = put_date(at, v.start_date);
    *at++ = ' ';
    *at++ = ' ';
    at = put_date(at, v.end_date);
    *at++ = '\n';
    f->size = static_cast<std::size_t>(at - f->out);
  }
  sqlite3_reset(f->walk);
}

// The growth of the resident set at its peak while `fn` runs, in KiB, from what it was after
// the allocator gave back what it held free.
template <class Fn>
long rss_growth_kib(Fn fn) {
  malloc_trim(0);
  const long before = current_rss_kib();
  reset_peak_rss();
  fn();
  return peak_rss_kib() - before;
}

// Whether the pieces are `list` followed by `after`, byte for byte.
bool pieces_are(const std::vector<std::string>& pieces, std::string_view list,
                std::string_view after) {
  std::size_t at = 0;
  const std::size_t total = list.size() + after.size();
  for (const std::string& p : pieces) {
    for (std::size_t i = 0; i < p.size();) {
      if (at >= total) return false;
      const std::string_view part =
          at < list.size() ? list.substr(at) : after.substr(at - list.size());
      const std::size_t n = std::min(part.size(), p.size() - i);
      if (std::memcmp(p.data() + i, part.data(), n) != 0) return false;
      i += n;
      at += n;
    }
  }
  return at == total;
}

struct Turns {
  std::vector<double> ms;
  long rss_growth_kib = 0;

  void report(benchmark::State& state, const std::string& prefix) const {
    if (ms.empty()) return;
    std::vector<double> v = ms;
    std::sort(v.begin(), v.end());
    state.counters[prefix + "_ms"] = v[v.size() / 2];
    state.counters[prefix + "_min_ms"] = v.front();
    state.counters[prefix + "_rss_growth_kib"] = static_cast<double>(rss_growth_kib);
  }
};

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

long reads_of(const Traced& t, const char* what) {
  const auto it = t.reads.find(what);
  return it == t.reads.end() ? 0 : it->second.rows;
}

// The board's list and the floor's take turns over the same database. The first turn is not
// timed: both are traced, and the floor must write nothing and read no more vacation rows than
// the board.
void BM_SysopFullList(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  release_board();
  try {
    const fs::path dir = working_copy(input_fixture(records), "list");
    HeldOutput held;
    ListFloor floor{};
    bool floor_opened = false;
    Turns board_turns;
    Turns floor_turns;
    Turns printf_turns;
    std::vector<double> ratios;
    {
      bbs::ManualClock clock(kDay0);
      bbs::HostConfig config = host_config(dir, &clock);
      config.events = &held;
      bbs::Host host(config);
      load_module(host);
      const int sysop = host.logon(kSysop);
      host.enter_module(sysop, 0);
      // What follows the list in the same output: the menu, as any line the menu does not know
      // shows it.
      held.clear();
      host.input(sysop, "Z");
      std::string menu;
      for (const std::string& p : held.pieces) menu += p;
      held.clear();
      floor_open(&floor, (dir / "bbshost.db").c_str());
      floor_opened = true;
      bool first = true;
      for (auto _ : state) {
        std::size_t output = 0;
        if (first) {
          Traced board_traced;
          Traced floor_traced;
          {
            WriteTrace trace(bbs::host_store()->db());
            host.input(sysop, "D");
            board_traced = trace.take();
          }
          {
            WriteTrace trace(floor.db);
            floor_list(&floor);
            floor_traced = trace.take();
          }
          const long board_rows = reads_of(board_traced, "SELECT hbkvacat.dat");
          const long floor_rows = reads_of(floor_traced, "SELECT hbkvacat.dat");
          state.counters["board_vacation_reads"] = static_cast<double>(board_rows);
          state.counters["floor_vacation_reads"] = static_cast<double>(floor_rows);
          if (!floor_traced.writes.empty()) {
            state.SkipWithError(("the floor writes: " + describe(floor_traced.writes)).c_str());
            break;
          }
          if (floor_rows > board_rows) {
            state.SkipWithError("the floor reads more vacation rows than the board");
            break;
          }
          state.SetIterationTime(0);
        } else {
          double board_ms = 0;
          const long board_growth = rss_growth_kib([&] {
            const auto t0 = Clock::now();
            host.input(sysop, "D");
            board_ms = ms_since(t0);
          });
          double floor_ms = 0;
          const long floor_growth = rss_growth_kib([&] {
            const auto t0 = Clock::now();
            floor_list(&floor);
            floor_ms = ms_since(t0);
          });
          // The same lines with a printf each: not the floor, a figure beside it.
          ListFloor printf_floor = floor;
          printf_floor.out = nullptr;
          printf_floor.size = printf_floor.capacity = 0;
          const auto t0 = Clock::now();
          floor_list(&printf_floor, true);
          printf_turns.ms.push_back(ms_since(t0));
          const bool printf_same = printf_floor.size == floor.size &&
                                   std::memcmp(printf_floor.out, floor.out, floor.size) == 0;
          std::free(printf_floor.out);
          if (!printf_same) {
            state.SkipWithError("the floor's lines made by printf differ from its own");
            break;
          }
          // Each turn's board beside the floor just after it: the machine's load moves both.
          ratios.push_back(board_ms / floor_ms);
          board_turns.ms.push_back(board_ms);
          floor_turns.ms.push_back(floor_ms);
          board_turns.rss_growth_kib = std::max(board_turns.rss_growth_kib, board_growth);
          floor_turns.rss_growth_kib = std::max(floor_turns.rss_growth_kib, floor_growth);
          state.SetIterationTime(board_ms / 1e3);
        }
        first = false;
        output = held.bytes();
        const std::string_view list(floor.out, floor.size);
        const bool same = pieces_are(held.pieces, list, menu);
        held.clear();
        // The floor's output is let go too: each turn's memory is its own.
        std::free(floor.out);
        floor.out = nullptr;
        floor.size = floor.capacity = 0;
        if (!held.warnings.empty()) {
          state.SkipWithError(("the board warned: " + held.warnings.front()).c_str());
          break;
        }
        if (floor.visits != records) {
          state.SkipWithError("the floor's walk did not meet each vacation once");
          break;
        }
        if (!same) {
          state.SkipWithError("the floor's list differs from the board's");
          break;
        }
        state.counters["output_bytes"] = static_cast<double>(output - menu.size());
      }
    }
    if (floor_opened) floor_close(&floor);
    fs::remove_all(dir);
    board_turns.report(state, "board");
    floor_turns.report(state, "floor");
    printf_turns.report(state, "printf_floor");
    if (!ratios.empty()) {
      std::sort(ratios.begin(), ratios.end());
      state.counters["ratio"] = ratios[ratios.size() / 2];
    }
    state.counters["floor_visits"] = static_cast<double>(floor.visits);
    state.counters["records"] = records;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void list_args(benchmark::internal::Benchmark* b) {
  b->UseManualTime()->Unit(benchmark::kMillisecond);
}

// The first turn of each is traced, not timed.
BENCHMARK(BM_SysopFullList)->Arg(100000)->Iterations(21)->Apply(list_args);
BENCHMARK(BM_SysopFullList)->Arg(1000000)->Iterations(8)->Apply(list_args);

}  // namespace
}  // namespace bbs_bench
