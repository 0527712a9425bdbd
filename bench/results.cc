/*
 * Turns the figures of one benchmark run into a Markdown report: a summary of ratios against
 * targets on top, then a section for each group of benchmarks. write_results() passes the run, a
 * shared list of verdicts and a text buffer through the section writers, which look their figures
 * up by benchmark name, print tables and, except for two that only report, add verdicts. The
 * lookups take a missing figure or counter as a value of its own, so a run of a few benchmarks
 * still gives a whole report. Benchmark and counter names here must match those the benchmarks
 * register, or the cells read as not measured.
 */
#include "bench/results.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

namespace bbs_bench {

namespace {

// Matches a whole benchmark name or one that goes on with a slash, since the library appends parts
// such as "/iterations:1". The slash keeps sizes apart: "BM_Sweep/10000" finds
// "BM_Sweep/10000/iterations:1" but not "BM_Sweep/100000". The first match in the container's
// order wins. The pointer goes into run.figures and is null when nothing matches; the helpers
// below accept that null.
const Figure* find(const Run& run, const std::string& prefix) {
  for (const auto& [name, f] : run.figures) {
    if (name == prefix || name.rfind(prefix + "/", 0) == 0) return &f;
  }
  return nullptr;
}

// Rounds to a set number of decimals for a table cell, so fixed(12.34, 1) gives "12.3". Values are
// formatted only here, at the moment of printing; comparisons and ratios use the unrounded
// doubles.
std::string fixed(double v, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, v);
  return text;
}

// The null test comes first, so a section can pass the result of find() straight in: a benchmark
// that did not run and a counter that it did not set look the same.
bool has(const Figure* f, const std::string& name) {
  return f != nullptr && f->counters.count(name) != 0;
}

// Gives 0 both for a missing counter and for a measured zero. Where the difference matters, above
// all before a division or a verdict, the caller has to ask has() first.
double value(const Figure* f, const std::string& name) {
  return has(f, name) ? f->counters.at(name) : 0;
}

// The table form of a counter: a missing one becomes "-", so a row keeps its number of cells, and
// a measured zero still shows as "0".
std::string counter(const Figure* f, const std::string& name, int digits = 0) {
  return has(f, name) ? fixed(f->counters.at(name), digits) : "-";
}

// For counters kept in microseconds, the ones named with "_us", shown in milliseconds with one
// decimal: 2500 becomes "2.5". A counter already in milliseconds must go through counter() or
// fixed() instead, or it would come out a thousand times too small.
std::string ms(const Figure* f, const std::string& name) {
  return has(f, name) ? fixed(f->counters.at(name) / 1000, 1) : "-";
}

// One figure against its target, for the summary.
struct Verdict {
  // The three texts are ready for printing, units included, and are not read again as numbers.
  // Judging rests on the two numbers below alone.
  std::string what;
  std::string figure;
  std::string baseline;
  // Measured value divided by its baseline or limit, so lower is better. A figure judged against
  // an absolute limit is divided by that limit and given a target of 1.0, which lets times, memory
  // and limits share one table.
  double ratio = 0;
  double target = 0;
};

// Gathers the verdicts while the sections are written and prints them afterwards. Rows come out in
// the order they were added, so the order of the section writers in write_results() is also the
// order of the summary.
class Verdicts {
 public:
  // Takes the strings by value and moves them on, as callers pass texts they have just built. The
  // ratio has to be finite and the target above zero for the row to make sense, because write()
  // divides by the target.
  void add(std::string what, std::string figure, std::string baseline, double ratio,
           double target) {
    list_.push_back({std::move(what), std::move(figure), std::move(baseline), ratio, target});
  }
  void write(std::ostringstream& out) const {
    out << "## Against the targets\n\n"
        << "| Figure | Board | Baseline | Ratio | Target | |\n|---|---:|---:|---:|---:|---|\n";
    for (const Verdict& v : list_) {
      // Meeting the target exactly counts as met. The test uses the unrounded ratio: 1.104 against
      // 1.1 prints as "1.10x" beside "1.10x" and is still a miss. The percentage is the excess
      // over the target, not over the baseline: 1.32 against 1.2 is "missed by 10%".
      const bool met = v.ratio <= v.target;
      out << "| " << v.what << " | " << v.figure << " | " << v.baseline << " | "
          << fixed(v.ratio, 2) << "x | " << fixed(v.target, 2) << "x | "
          << (met ? std::string("met")
                  : "missed by " + fixed((v.ratio / v.target - 1) * 100, 0) + "%")
          << " |\n";
    }
    // Keeps the table from being a bare header when no section had the figures for a verdict, for
    // example when a filter chose benchmarks that are only reported.
    if (list_.empty()) out << "| (nothing measured) | | | | | |\n";
    out << "\n";
  }

 private:
  std::vector<Verdict> list_;
};

// The largest ratio of board to floor that still counts as met. The constant goes both into the
// section's text and into the verdict, so one change here alters both. The text prints it with one
// decimal; a target with two would need more digits there.
constexpr double kSweepTarget = 1.1;
constexpr double kCommitTarget = 1.2;
constexpr double kRoundTripTarget = 1.3;
// The sysop's full list against the floor's walk and format, and its peak memory against its
// output.
constexpr double kListTarget = 1.5;
constexpr double kListMemoryTarget = 1.2;
// During the midnight sweep: the echo of a typed key (p99) and a dashboard view, in ms.
constexpr double kEchoLimitMs = 10;
constexpr double kViewLimitMs = 50;
// Each dashboard view at a million members and vacations: its p50, and its growth of memory.
constexpr double kViewPageLimitMs = 5;
constexpr double kViewGrowthLimitMib = 16;
// Start-up and sign-up are to stay flat in the number of accounts; a few milliseconds vary by
// this much between runs on the shared machine, so within it counts as flat.
constexpr double kFlatTarget = 1.25;

// Prints one row for each fixture size, then the trace of the middle size, then a paragraph on
// memory that compares the smallest size with the largest. The three parts test for their figures
// separately, so any of them can be absent.
void write_sweep(const Run& run, Verdicts& verdicts, std::ostringstream& out) {
  out << "## Daily sweep\n\n"
      << "Every account of the fixture has a vacation: a tenth begin on the swept day (the "
         "account is marked, the vacation marked begun, an audit line staged), a tenth end on it "
         "(the vacation deleted, the account released, an audit line), and the rest run on (the "
         "account rewritten, with the days credited for the half in a class that counts days). "
         "The host's figure is `Host::tick()` at the midnight: the module's sweep as one host "
         "call, its commit, and the audit lines appended to `audit.log` (write, fsync, and the "
         "transaction that forgets them). The floor is minimal C against the same database "
         "(WAL, synchronous FULL), one transaction: one prepared statement walks the vacation "
         "table in key order a piece of 256 rows at a time (`WHERE key > ? ORDER BY key LIMIT "
         "256`), and the piece's writes go through other statements once it is read, so that no "
         "write lands under an open walk (SQLite would seek the walk's row again after each); "
         "the same account updates, vacation updates and deletes, and the audit rows staged as "
         "the host stages them (line, brief and detail); it writes no audit file. Each sweep "
         "runs on a fresh copy of the same fixture, synced to disk first; the host's sweeps and "
         "the floor's take turns. How the floor is held to no more than the host, in every run: "
         "its files must come out equal to the host's, record for record and audit line for "
         "audit line; its walk must meet each vacation once (the rows it returned are counted); "
         "and in a first turn, not timed, both are traced with SQLite's own trace "
         "(`sqlite3_trace_v2`, each statement that ends and each row returned), and the floor "
         "must run no write statement the host does not run, on no more rows. The figures are "
         "medians of the timed turns. Target: the host within "
      << fixed(kSweepTarget, 1) << " times the floor, memory flat.\n\n"
      << "| Records | Host (ms) | Floor (ms) | Ratio | Host per record (us) | Floor per record "
         "(us) | Host RSS growth (KiB) | Floor RSS growth (KiB) | Vacation rows read, host / "
         "floor (statements) |\n"
      << "|---:|---:|---:|---:|---:|---:|---:|---:|---|\n";
  // These sizes are part of the benchmark names looked up below. A size registered with the
  // benchmark but not listed here would not show in the report.
  for (int n : {10000, 100000, 1000000}) {
    const Figure* f = find(run, "BM_Sweep/" + std::to_string(n));
    // Both times are needed, as the ratio divides one by the other. A null figure fails the same
    // test, so f is not used unguarded after it. The row then carries empty cells to fill the
    // table's width, and no verdict is added.
    if (!has(f, "host_ms") || !has(f, "floor_ms")) {
      out << "| " << n << " | (not measured) | | | | | | | |\n";
      continue;
    }
    const double host = value(f, "host_ms");
    const double floor = value(f, "floor_ms");
    // Milliseconds times 1e3 are microseconds, so dividing by n gives the cost of one record: 1500
    // ms over 100,000 records is 15.00 us. In the last column the number in brackets is statements
    // run, the one before it rows read.
    out << "| " << n << " | " << fixed(host, 1) << " | " << fixed(floor, 1) << " | "
        << fixed(host / floor, 2) << " | " << fixed(host * 1e3 / n, 2) << " | "
        << fixed(floor * 1e3 / n, 2) << " | " << counter(f, "host_rss_growth_kib") << " | "
        << counter(f, "floor_rss_growth_kib") << " | " << counter(f, "host_vacation_reads") << " ("
        << counter(f, "host_vacation_walks") << ") / " << counter(f, "floor_vacation_reads") << " ("
        << counter(f, "floor_vacation_walks") << ") |\n";
    verdicts.add("Sweep of " + std::to_string(n) + " vacations", fixed(host, 0) + " ms",
                 fixed(floor, 0) + " ms", host / floor, kSweepTarget);
  }
  // The label is the text the benchmark reported with its run, here the statement trace. One size
  // is enough for it, and a run that left the label empty prints no sentence.
  if (const Figure* f = find(run, "BM_Sweep/100000"); f != nullptr && !f->label.empty()) {
    out << "\nThe trace of the sweep of 100,000, statements and rows by verb and table: "
        << f->label << ".\n";
  }
  // The smallest and the largest size, a hundredfold apart, so that growth with the number of
  // records stands out from what a sweep takes at any size. Both must have been measured for the
  // paragraph to appear.
  const Figure* small = find(run, "BM_Sweep/10000");
  const Figure* large = find(run, "BM_Sweep/1000000");
  if (has(small, "host_rss_growth_kib") && has(large, "host_rss_growth_kib")) {
    const double g_small = value(small, "host_rss_growth_kib");
    const double g_large = value(large, "host_rss_growth_kib");
    out << "\nMemory: the host's resident set grew by " << fixed(g_small, 0)
        << " KiB during the sweep of 10,000 records and by " << fixed(g_large, 0)
        << " KiB during that of 1,000,000; the floor's by "
        << counter(large, "floor_rss_growth_kib") << " KiB. ";
    // What SQLite itself takes (its page cache, the WAL index) grows the floor's memory too: the
    // host's growth is judged beside the floor's in the same sweep.
    const double floor_large = value(large, "floor_rss_growth_kib");
    // Judged with the tolerance for flat figures. The test for a positive floor avoids a division
    // by zero; without floor growth the ratio is set to 0, which the summary shows as met.
    verdicts.add("Host RSS growth in the sweep of 1,000,000 records, beside the floor's",
                 fixed(g_large, 0) + " KiB", fixed(floor_large, 0) + " KiB",
                 floor_large > 0 ? g_large / floor_large : 0, kFlatTarget);
    // The wording below is chosen by this test, apart from the verdict above. For a hundred times
    // the records the growth may be four times as large plus 8192 KiB: with 1,000 KiB at the small
    // size, up to 12,192 KiB at the large one is still called flat.
    if (g_large > 4 * g_small + 8192) {
      out << "The host's memory is not flat: it grows by about "
          << fixed((g_large - g_small) * 1024 / 990000, 0) << " bytes per record, or about "
          << fixed((g_large - g_small) * 1024 / (990000 / 5.0), 0)
          << " bytes per audit line (one record in five makes one): the audit entries of a call "
             "are kept in memory until it ends, and their text again when they are appended to "
             "the audit file.";
    } else {
      out << "Memory is flat in the number of records.";
    }
    out << "\n";
  }
  out << "\n";
}

// Shows the latency of single input lines, one row for each kind, and judges the one that commits.
// Its floor was measured in the same benchmark, so board and floor figures are counters of one
// Figure, told apart by a prefix.
void write_lines(const Run& run, Verdicts& verdicts, std::ostringstream& out) {
  // May be null when this benchmark did not run. The text then shows "-" for the trace, and the
  // comparison at the end is left out.
  const Figure* commit = find(run, "BM_EndDateCommitLine");
  out << "## One input line, 256 users on line, 100,000 vacation records\n\n"
      << "Each line is one host call (one transaction), timed in the process. The end-date "
         "answer charges the user and inserts the vacation, with the host's synchronous FULL; "
         "after each one, the floor commits the same rows with bare SQLite on a copy of the same "
         "database beside the host's (one transaction: read the account, write it as the board "
         "charged it, insert the vacation record; WAL, synchronous FULL). How the floor is held "
         "to the board's rows: before the timed lines, one end-date answer of the board and one "
         "commit of the floor are traced with SQLite's own trace (`sqlite3_trace_v2`), and their "
         "write statements and the rows they change must be the same ("
      << (commit != nullptr && !commit->label.empty() ? commit->label : std::string("-"))
      << "). Target: the end-date answer within " << fixed(kCommitTarget, 1)
      << " times the floor.\n\n"
      << "| Line | p50 (us) | p99 (us) | max (us) |\n|---|---:|---:|---:|\n";
  // BM_EndDateCommitLine stands here twice: with an empty prefix its row reads "p50_us", the
  // board's figure, and with "floor_" it reads "floor_p50_us", the floor's. A new floor row needs
  // only a prefix, no code.
  const struct {
    const char* name;
    const char* label;
    const char* prefix;
  } lines[] = {
      {"BM_MainMenuLine", "Main menu \"V\"", ""},
      {"BM_DateAnswerLine", "Start-date answer", ""},
      {"BM_EndDateCommitLine", "End-date answer: charge, insert, commit", ""},
      {"BM_EndDateCommitLine", "Floor: the same rows in one bare SQLite commit", "floor_"},
      {"BM_SysopListLine", "Sysop's list \"D\" of all 100,000 vacations", ""},
  };
  // There is no test for a missing benchmark here: counter() turns each cell of its row into "-",
  // and the other rows are unaffected.
  for (const auto& l : lines) {
    const Figure* f = find(run, l.name);
    const std::string p = l.prefix;
    out << "| " << l.label << " | " << counter(f, p + "p50_us", 1) << " | "
        << counter(f, p + "p99_us", 1) << " | " << counter(f, p + "max_us", 1) << " |\n";
  }
  // Only the median becomes a verdict; the 99th percentile is printed beside it for the reader. A
  // p50 of 300 us against a floor of 200 us gives 1.50x, which misses a target of 1.2 by 25%.
  if (has(commit, "p50_us") && has(commit, "floor_p50_us")) {
    const double ratio = value(commit, "p50_us") / value(commit, "floor_p50_us");
    out << "\nThe end-date answer against the floor: " << fixed(ratio, 2) << "x at the median, "
        << fixed(value(commit, "p99_us") / value(commit, "floor_p99_us"), 2)
        << "x at the 99th percentile.\n";
    verdicts.add("End-date answer, synchronous FULL (p50)",
                 fixed(value(commit, "p50_us"), 0) + " us",
                 fixed(value(commit, "floor_p50_us"), 0) + " us", ratio, kCommitTarget);
  }
  out << "\n";
}

// Compares the board's full list with the floor's in time and in memory, a row for each size. A
// measured size adds two verdicts: time against the floor's time, and memory against the size of
// the list itself.
void write_full_list(const Run& run, Verdicts& verdicts, std::ostringstream& out) {
  out << "## The sysop's list of every vacation beside a C walk and format\n\n"
      << "The sysop types \"D\" at the vacation planner's menu on a host over N vacations (the "
         "fixture of the input lines, no other user on line): one host call that walks the "
         "vacation file and formats a line a vacation, its output handed on piece by piece, "
         "after the call, to what holds it for the network (copied, as the server's owner of "
         "the host's events copies it). The floor is minimal C: a connection of its own that "
         "opens the same database read-only, one prepared statement that walks the vacation "
         "table in key order (`SELECT data FROM \"hbkvacat.dat\" ORDER BY key`), each line "
         "written by hand (the user-ID padded to 29, the two dates digit by digit) into one "
         "buffer grown by doubling. The board's list and the floor's take turns in one run. How "
         "the floor is held to the board's work, in every turn: its bytes must be the board's "
         "list exactly (the board's output is the list and then its menu), and its walk must "
         "have returned each vacation once (its rows are counted); in a first turn, not timed, "
         "both are traced with SQLite's own trace, and the floor must write nothing and read "
         "no more vacation rows than the board. Memory is the growth of the resident set at its "
         "peak during the turn, after the allocator gave back what it held free, beside the "
         "size of the list: the board's includes the pieces held for the network, the floor's "
         "its buffer. Beside the floor, for scale and not judged: the same walk with the lines "
         "made by one `snprintf` each, as much C writes them, checked to the same bytes. Times "
         "are medians of the timed turns; the ratio is the median of each turn's board against "
         "the floor run just after it. Targets: the board within "
      << fixed(kListTarget, 1) << " times the floor, its peak memory within "
      << fixed(kListMemoryTarget, 1) << " times its output.\n\n"
      << "| Vacations | Board (ms) | Floor (ms) | Ratio | With snprintf (ms) | Ratio to it | List "
         "(KiB) | Board RSS growth (KiB) | Ratio to the list | Floor RSS growth (KiB) | Ratio to "
         "the list | Vacation rows read, board / floor |\n"
      << "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n";
  for (int n : {100000, 1000000}) {
    const Figure* f = find(run, "BM_SysopFullList/" + std::to_string(n));
    // The output size is required as well as the two times, because it is the divisor of both
    // memory ratios below.
    if (!has(f, "board_ms") || !has(f, "floor_ms") || !has(f, "output_bytes")) {
      out << "| " << n << " | (not measured) | | | | | | | | | | |\n";
      continue;
    }
    const double board = value(f, "board_ms");
    // Reads as 0 when this extra comparison was not recorded. The row tests for that and prints
    // "-" for the ratio instead of dividing by it.
    const double with_printf = value(f, "printf_floor_ms");
    // Without a "ratio" counter the quotient of the two medians stands in for it, and the two can
    // differ: turns of 10, 20 and 30 ms against floors of 10, 10 and 30 ms have medians 20 / 10 =
    // 2.00, while the median of the turns' ratios is 1.00.
    const double floor = value(f, "floor_ms");
    // The median of the turns' own ratios, each board beside the floor that ran just after it.
    const double ratio = has(f, "ratio") ? value(f, "ratio") : board / floor;
    // Brought to KiB, the unit of the resident set counters, so that the quotients are plain
    // ratios. A list of 4,096,000 bytes is 4,000 KiB; a growth of 4,800 KiB is then 1.20 times the
    // list.
    const double list_kib = value(f, "output_bytes") / 1024;
    const double board_kib = value(f, "board_rss_growth_kib");
    const double floor_kib = value(f, "floor_rss_growth_kib");
    out << "| " << n << " | " << fixed(board, 1) << " | " << fixed(floor, 1) << " | "
        << fixed(ratio, 2) << " | " << fixed(with_printf, 1) << " | "
        << (with_printf > 0 ? fixed(board / with_printf, 2) : std::string("-")) << " | "
        << fixed(list_kib, 0) << " | " << fixed(board_kib, 0) << " | "
        << fixed(board_kib / list_kib, 2) << " | " << fixed(floor_kib, 0) << " | "
        << fixed(floor_kib / list_kib, 2) << " | " << counter(f, "board_vacation_reads") << " / "
        << counter(f, "floor_vacation_reads") << " |\n";
    const std::string what = "Sysop's list of " + std::to_string(n) + " vacations";
    verdicts.add(what, fixed(board, 0) + " ms", fixed(floor, 0) + " ms (floor)", ratio,
                 kListTarget);
    // The baseline here is the list's own size, not the floor's memory, which the table shows
    // without judging it. The suffix keeps this row apart from the time verdict of the same size.
    verdicts.add(what + ", peak RSS growth against the list", fixed(board_kib, 0) + " KiB",
                 fixed(list_kib, 0) + " KiB (list)", board_kib / list_kib, kListMemoryTarget);
  }
  out << "\n";
}

// Has no separate floor: the board with 0 further accounts is the baseline for the larger sizes,
// and what is judged is whether start-up, memory and sign-up stay flat.
void write_startup(const Run& run, Verdicts& verdicts, std::ostringstream& out) {
  out << "## Start-up and sign-up by the number of accounts\n\n"
      << "The real `bbshost serve` on a copy of a set-up board holding the sysop, one member and "
         "0, 100,000 or 1,000,000 further accounts (each with its key and password hash). "
         "Start-up is the time from the fork to \"serving\" on the server's console, warm (a "
         "start before the timed ones brings the files into the page cache); the resident set "
         "is read from /proc just after. The sign-up is typed over telnet: NEW, a user-ID, the "
         "password twice, timed until \"Your account is ready\"; most of it is the argon2id "
         "hash. Medians of "
      << counter(find(run, "BM_StartupSignup/0"), "starts")
      << " starts. Target: flat in the number of accounts (the ratios to the figure with "
      << "0 accounts; within " << fixed(kFlatTarget, 2) << " counts as flat).\n\n"
      << "| Accounts | Start-up (ms) | Ratio | RSS after start-up (KiB) | Ratio | Sign-up (ms) | "
         "Ratio | RSS after sign-up (KiB) |\n|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  // Looked up once before the loop, as the rows below divide by it. If it is null the other sizes
  // still get their rows, with ratios of 0.00 and without verdicts.
  const Figure* zero = find(run, "BM_StartupSignup/0");
  for (int n : {0, 100000, 1000000}) {
    const Figure* f = find(run, "BM_StartupSignup/" + std::to_string(n));
    if (f == nullptr) {
      out << "| " << n << " | (not measured) | | | | | | |\n";
      continue;
    }
    // Divides a counter of the current row by the same counter at 0 accounts; a baseline that is
    // missing or zero gives 0 instead of a division. The first row therefore shows 1.00 where it
    // was measured. A start of 52 ms against 40 ms is 1.30, which misses 1.25 by 4%.
    auto ratio = [&](const char* name) {
      return has(zero, name) && value(zero, name) > 0 ? value(f, name) / value(zero, name) : 0;
    };
    out << "| " << n << " | " << counter(f, "startup_ms", 1) << " | "
        << fixed(ratio("startup_ms"), 2) << " | " << counter(f, "rss_kib") << " | "
        << fixed(ratio("rss_kib"), 2) << " | " << counter(f, "signup_ms", 1) << " | "
        << fixed(ratio("signup_ms"), 2) << " | " << counter(f, "rss_after_signup_kib") << " |\n";
    // The row for 0 accounts would be judged against itself, and without that row there is nothing
    // to judge against. The table row is already written at this point, so leaving early costs no
    // output.
    if (n == 0 || zero == nullptr) continue;
    const std::string at = std::to_string(n) + " accounts";
    verdicts.add("Start-up with " + at, counter(f, "startup_ms", 1) + " ms",
                 counter(zero, "startup_ms", 1) + " ms", ratio("startup_ms"), kFlatTarget);
    verdicts.add("RSS after start-up with " + at, counter(f, "rss_kib") + " KiB",
                 counter(zero, "rss_kib") + " KiB", ratio("rss_kib"), kFlatTarget);
    verdicts.add("Sign-up with " + at, counter(f, "signup_ms", 1) + " ms",
                 counter(zero, "signup_ms", 1) + " ms", ratio("signup_ms"), kFlatTarget);
  }
  out << "\n";
}

// Takes no Verdicts: this section reports what the member sees and sets no target. The quiet and
// the busy figures come from the same benchmark, told apart by the start of the counter's name.
void write_listing(const Run& run, std::ostringstream& out) {
  const Figure* f = find(run, "BM_MenuWhileListing");
  out << "## A main-menu line while the sysop's list flows\n\n"
      << "The real `bbshost serve` over 100,000 vacations. A member types \"V\" at the vacation "
         "planner's main menu, one line after another, and times each answer. First with "
         "nothing else going on; then while the sysop asks for the list of every vacation (\"D\" "
         "at the planner's menu) and another client reads it, "
      << counter(f, "list_n") << " times, the member typing until each list is through.\n\n"
      << "| Member's \"V\" | Lines | p50 (us) | p99 (us) | max (us) |\n|---|---:|---:|---:|---:|\n"
      << "| No list flowing | " << counter(f, "quiet_menu_n") << " | "
      << counter(f, "quiet_menu_p50_us") << " | " << counter(f, "quiet_menu_p99_us") << " | "
      << counter(f, "quiet_menu_max_us") << " |\n"
      << "| While the list flows | " << counter(f, "busy_menu_n") << " | "
      << counter(f, "busy_menu_p50_us") << " | " << counter(f, "busy_menu_p99_us") << " | "
      << counter(f, "busy_menu_max_us") << " |\n";
  // The ratio row has to follow the table's last row with no blank line between, so it is written
  // first and ends the table itself. The medians of both phases must be there; otherwise the table
  // stands alone with "-" in its cells. The list's size is in decimal megabytes: 4,500,000 bytes
  // are 4.5 MB.
  if (has(f, "quiet_menu_p50_us") && has(f, "busy_menu_p50_us")) {
    out << "| Ratio | | " << fixed(value(f, "busy_menu_p50_us") / value(f, "quiet_menu_p50_us"), 2)
        << " | " << fixed(value(f, "busy_menu_p99_us") / value(f, "quiet_menu_p99_us"), 1)
        << " | |\n\n"
        << "One list is " << fixed(value(f, "list_bytes") / 1e6, 1) << " MB and takes "
        << ms(f, "list_p50_us")
        << " ms (median) from the sysop's \"D\" to its last byte. The list is made in one host "
           "call, during which the loop answers nobody: the member's line typed just after "
           "\"D\" waits for the whole call, which is the p99 and the maximum above. While the "
           "list's bytes are then written out, the member's lines are answered between the "
           "writes.";
  }
  out << "\n\n";
}

// Prints a row for each transport, with the board and its floor from the same benchmark, and
// judges p50 and p99 separately against one target, so a transport can meet one and miss the
// other.
void write_round_trip(const Run& run, Verdicts& verdicts, std::ostringstream& out) {
  out << "## Main-menu round trip beside a bare floor of the same transport\n\n"
      << "The real `bbshost serve` with all 256 callers logged on and in the vacation planner "
         "(255 members and the sysop), over telnet, SSH or the terminal page's WebSocket; the "
         "callers type \"V\" one line at a time, every caller in turn, each timed from its "
         "send to the prompt that ends the answer. One driver (one thread polling only the "
         "callers awaiting an answer, TCP_NODELAY) and the same callers' code serve the board "
         "and the floor. The floor is a process of its own, started for the transport: a bare "
         "epoll loop for telnet (each line end answered) and for the WebSocket (the upgrade's "
         "101, then each masked frame unmasked and answered), a bare libssh server for SSH "
         "(an epoll loop that steps libssh's event loop of the one session whose socket is "
         "readable, any password taken, pty and shell granted, the board's own host "
         "key, each line end answered on the channel). 256 callers are connected to it as to the "
         "board. It answers every line with the bytes the board answered the same line with, as "
         "they came over the link (telnet's text, the SSH channel's data, the WebSocket frames "
         "whole); the floor's answer is checked to be those bytes exactly after every round, so "
         "it sends nothing the board does not, and it does nothing else; it writes the answer "
         "at once, where the board writes it as it makes it (the reads per answer below show "
         "how many times a caller woke for one). A round of 256 lines at "
         "the board and a round at the floor take turns, so that both see the same machine. "
         "Target: the board within "
      << fixed(kRoundTripTarget, 1) << " times the floor at p50 and at p99.\n\n"
      << "| Transport | Answer (bytes) | Reads per answer, board / floor | Board lines | Board p50 "
         "(us) | Board p99 (us) | Board max "
         "(us) | Floor lines | Floor p50 (us) | Floor p99 (us) | Floor max (us) | p50 ratio | "
         "p99 ratio |\n|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  // The number is the benchmark's argument as it stands in its registered name, "transport:1" for
  // SSH. It must keep the numbering the benchmark uses, or a row would carry another transport's
  // figures under its label.
  const struct {
    const char* arg;
    const char* name;
  } transports[] = {{"0", "Telnet"}, {"1", "SSH"}, {"2", "Terminal page (WebSocket)"}};
  for (const auto& t : transports) {
    const Figure* f = find(run, std::string("BM_RoundTrip/transport:") + t.arg);
    if (!has(f, "board_p50_us") || !has(f, "floor_p50_us")) {
      out << "| " << t.name << " | (not measured) | | | | | | | | | | | |\n";
      continue;
    }
    // Percentile against the same percentile: the board's p99 over the floor's p99, not the p99 of
    // the ratios of single rounds. Medians of 90 and 60 us give 1.50 whatever the slow lines did.
    const double p50 = value(f, "board_p50_us") / value(f, "floor_p50_us");
    const double p99 = value(f, "board_p99_us") / value(f, "floor_p99_us");
    out << "| " << t.name << " | " << counter(f, "answer_bytes") << " | "
        << counter(f, "board_wakes_per_line", 2) << " / " << counter(f, "floor_wakes_per_line", 2)
        << " | " << counter(f, "board_n") << " | " << counter(f, "board_p50_us") << " | "
        << counter(f, "board_p99_us") << " | " << counter(f, "board_max_us") << " | "
        << counter(f, "floor_n") << " | " << counter(f, "floor_p50_us") << " | "
        << counter(f, "floor_p99_us") << " | " << counter(f, "floor_max_us") << " | "
        << fixed(p50, 2) << " | " << fixed(p99, 2) << " |\n";
    verdicts.add(std::string(t.name) + " round trip, main menu (p50)",
                 counter(f, "board_p50_us") + " us", counter(f, "floor_p50_us") + " us", p50,
                 kRoundTripTarget);
    verdicts.add(std::string(t.name) + " round trip, main menu (p99)",
                 counter(f, "board_p99_us") + " us", counter(f, "floor_p99_us") + " us", p99,
                 kRoundTripTarget);
  }
  out << "\n";
}

// The board while its midnight sweep runs, at each size measured.
void write_during_sweep(const Run& run, Verdicts& verdicts, std::ostringstream& out) {
  // The text takes both limits from the constants that the verdicts below divide by, so the two
  // cannot drift apart.
  out << "## While the midnight sweep runs\n\n"
      << "The real `bbshost serve` over N members, each with a vacation that runs on, so that "
         "the sweep rewrites every account; telnet and the web pages on loopback. The server's "
         "time zone is set so that its midnight falls ten seconds after it starts (a second more "
         "for every 100,000 members); the member and the sysop log on first. From two seconds "
         "before the midnight until the sweep is through, three callers keep at it, each "
         "on a thread of its own: a member at the planner's main menu types a key (\"V\", then "
         "Backspace, and so on) and times its echo; the sysop asks the dashboard for this "
         "month's calendar (`/api/calendar`) and times the whole answer; a newcomer connects, "
         "times the greeting (\"User-ID: \"), hangs up and calls again. The sweep's end is "
         "when the console says \"midnight run: ... in M ms\", and its start M ms before. "
         "Each caller waits for its answer before it asks again; \"during the sweep\" are the "
         "requests that were waiting at some moment while the sweep ran, \"before\" those "
         "answered before it began. "
         "Targets: the echo's p99 within "
      << fixed(kEchoLimitMs, 0) << " ms and a dashboard view within " << fixed(kViewLimitMs, 0)
      << " ms during the sweep, and every newcomer admitted and greeted.\n\n"
      << "| Members | Sweep (ms) | What | When | Samples | p50 (ms) | p99 (ms) | max (ms) |\n"
      << "|---:|---:|---|---|---:|---:|---:|---:|\n";
  // Set by the first figure of this benchmark; if it stays false, a filler row takes the place of
  // the table's body.
  bool any = false;
  // Goes through all the figures instead of asking for known sizes, since the sizes come from
  // --during-sweep on the command line. The rows follow the container's order, which need not be
  // the order of size.
  for (const auto& [name, f] : run.figures) {
    // With a start position of 0, rfind() can match only at the beginning, so this asks whether
    // the name starts with the prefix and does not search the rest of it.
    if (name.rfind("BM_DuringSweep/", 0) != 0) continue;
    any = true;
    // The size shown is what the benchmark reported as a counter, not a number parsed from its
    // name.
    const std::string members = counter(&f, "members");
    const struct {
      const char* kind;
      const char* what;
    } kinds[] = {{"echo", "Echo of a typed key"},
                 {"view", "Dashboard view (calendar)"},
                 {"greeting", "New connection greeted"}};
    for (const auto& k : kinds) {
      for (const char* when : {"quiet", "sweep"}) {
        // Builds the first part of the counter's name from phase and kind, "sweep_echo" for
        // instance; the row then adds "_n", "_p50_us", "_p99_us" and "_max_us". The order of the
        // loops puts "before" directly above "during the sweep" for each kind.
        const std::string n = std::string(when) + "_" + k.kind;
        out << "| " << members << " | " << counter(&f, "sweep_ms") << " | " << k.what << " | "
            << (when == std::string("quiet") ? "before" : "during the sweep") << " | "
            << counter(&f, n + "_n") << " | " << ms(&f, n + "_p50_us") << " | "
            << ms(&f, n + "_p99_us") << " | " << ms(&f, n + "_max_us") << " |\n";
      }
    }
    // Makes an absolute limit fit the summary: the counter in microseconds becomes milliseconds
    // and is divided by the limit, with 1.0 as the target. An echo p99 of 12,500 us against 10 ms
    // is 1.25, "missed by 25%". A counter that was not recorded adds nothing, as its 0 would pass
    // for a met limit.
    const auto limit = [&](const char* what, const std::string& n, double limit_ms) {
      if (!has(&f, n)) return;
      verdicts.add(std::string(what) + " during the sweep of " + members + " members",
                   fixed(value(&f, n) / 1000, 1) + " ms", fixed(limit_ms, 0) + " ms (limit)",
                   value(&f, n) / 1000 / limit_ms, 1.0);
    };
    limit("Echo of a typed key (p99)", "sweep_echo_p99_us", kEchoLimitMs);
    // The view is judged by its slowest answer, not by its p99 as the echo is, so a single slow
    // request during the sweep is enough to miss the limit.
    limit("Dashboard view (max)", "sweep_view_max_us", kViewLimitMs);
  }
  if (!any) out << "| (not measured) | | | | | | | |\n";
  out << "\n";
  // A second pass over the same figures, because a sentence between the rows would break the
  // table. It gives one line for each size whose longest echo was recorded.
  for (const auto& [name, f] : run.figures) {
    if (name.rfind("BM_DuringSweep/", 0) != 0 || !has(&f, "sweep_echo_max_us")) continue;
    const double sweep_ms = value(&f, "sweep_ms");
    out << "With " << counter(&f, "members") << " members the sweep took "
        << counter(&f, "sweep_ms") << " ms. The longest wait of what was waiting during it:";
    // Collects the names of the waits that lasted for a large part of the sweep, for one closing
    // sentence; it stays empty, and the sentence is left out, when there were none.
    std::string kept;
    const char* between = " ";
    // The first text of a pair is the part of the counter's name, the second the words for the
    // reader. Both are pointers to string literals, so they can be kept in the list and compared
    // with nothing else in mind.
    for (const auto& [kind, what] :
         {std::pair{"echo", "the echo of a key"}, std::pair{"view", "the dashboard's view"},
          std::pair{"greeting", "a newcomer's greeting"}}) {
      const double longest = value(&f, std::string("sweep_") + kind + "_max_us") / 1000;
      out << between << what << " " << fixed(longest, 1) << " ms";
      between = "; ";
      // Half of the sweep's length is the mark for having waited it out, since a request can
      // arrive well after the start: in a sweep of 800 ms a wait of 450 ms is named and one of 390
      // ms is not.
      if (longest >= 0.5 * sweep_ms) kept += kept.empty() ? what : std::string(", ") + what;
    }
    out << ".";
    if (!kept.empty()) {
      out << " Waited until the sweep was through: " << kept << ".";
    }
    out << "\n";
  }
  out << "\n";
}

// The real server with every channel in use, on disk and on tmpfs.
void write_telnet(const Run& run, std::ostringstream& out) {
  // The benchmark's argument chooses the data directory: 1 is the disk, 0 is tmpfs. Either pointer
  // may be null.
  const Figure* disk = find(run, "BM_TelnetRoundTrip/1");
  const Figure* shm = find(run, "BM_TelnetRoundTrip/0");
  out << "## Telnet round trip, 256 clients\n\n";
  // Gives up only if neither run is there. With one of them the tables are printed in full, the
  // other's cells as "-".
  if (disk == nullptr && shm == nullptr) {
    out << "Not measured in this run.\n\n";
    return;
  }
  out << "The real `bbshost serve` (one process, one thread) with all 256 channels in use: 255 "
         "members and the sysop logged on and in the vacation planner. Each client sends a line "
         "and times it until the prompt that ends the answer (\"Your choice: \" or \"... X to go "
         "back: \") has come. Logons happen first and are not timed. The server runs twice on "
         "copies of the same data: once with its data directory on disk under the build tree "
         "and once on tmpfs (/dev/shm), where a sync returns at once; the difference between the "
         "two for the lines that commit is the commit's own disk wait.\n\n";

  // Shared by both tables below: "one_" before the kind names the counters of single lines,
  // "all256_" those of all clients typing at once. A kind added here gets a row in each.
  const struct {
    const char* kind;
    const char* label;
  } kinds[] = {{"menu", "Main menu \"V\" (changes nothing)"},
               {"plan", "\"P\", asks for the start date"},
               {"start", "Start-date answer"},
               {"insert", "End-date answer: charge, insert, commit"},
               {"change", "\"C\", the change menu"},
               {"delete", "\"D\": delete the vacation, commit"}};

  out << "### One line at a time\n\n"
      << "| Line | Disk p50 (us) | Disk p99 (us) | Disk max (us) | tmpfs p50 (us) | "
         "tmpfs p99 (us) | tmpfs max (us) |\n|---|---:|---:|---:|---:|---:|---:|\n";
  for (const auto& k : kinds) {
    const std::string n = std::string("one_") + k.kind;
    out << "| " << k.label << " | " << counter(disk, n + "_p50_us") << " | "
        << counter(disk, n + "_p99_us") << " | " << counter(disk, n + "_max_us") << " | "
        << counter(shm, n + "_p50_us") << " | " << counter(shm, n + "_p99_us") << " | "
        << counter(shm, n + "_max_us") << " |\n";
  }
  // The two lines that commit. The server does the same work in both runs, so the difference of
  // the medians is taken as the wait for the disk: 2,300 us on disk less 300 us on tmpfs leaves
  // 2000 us. Both runs are needed for it.
  for (const char* kind : {"insert", "delete"}) {
    const std::string p50 = std::string("one_") + kind + "_p50_us";
    if (has(disk, p50) && has(shm, p50)) {
      out << "\nThe commit's disk wait of the "
          << (kind == std::string("insert") ? "end-date answer" : "cancel")
          << " (median, disk less tmpfs): " << fixed(value(disk, p50) - value(shm, p50), 0)
          << " us.";
    }
  }
  out << "\n\n";

  out << "### All at once\n\n"
      << "Every client types its next line as soon as the answer to its previous one is "
         "complete, all starting together, so each line waits behind those typed before it. The "
         "last column is the phase's wall time divided by the lines answered: the server's own "
         "time per line while it never waits for input.\n\n"
      << "| Line | Clients typing | Disk p50 (ms) | Disk p99 (ms) | Disk max (ms) | "
         "tmpfs p50 (ms) | tmpfs p99 (ms) | tmpfs max (ms) | Server time per line, disk / "
         "tmpfs (us) |\n|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  // The menu line is the one measured with different numbers of clients, so the number is part of
  // the counter's name, as in "all64_menu_p50_us". Times are in milliseconds here because lines
  // queue behind each other; the time per line stays in microseconds.
  for (const char* clients : {"16", "64", "256"}) {
    const std::string n = std::string("all") + clients + "_menu";
    out << "| Main menu \"V\" | " << clients << " | " << ms(disk, n + "_p50_us") << " | "
        << ms(disk, n + "_p99_us") << " | " << ms(disk, n + "_max_us") << " | "
        << ms(shm, n + "_p50_us") << " | " << ms(shm, n + "_p99_us") << " | "
        << ms(shm, n + "_max_us") << " | " << counter(disk, n + "_us_per_line") << " / "
        << counter(shm, n + "_us_per_line") << " |\n";
  }
  for (const auto& k : kinds) {
    // The menu already has its row for 256 clients from the loop above, so it is passed over to
    // avoid printing it twice.
    if (k.kind == std::string("menu")) continue;
    const std::string n = std::string("all256_") + k.kind;
    // The last cell is filled only in the "plan" row: its counter holds one time per line for all
    // five lines of the dialogue together, and the other four rows leave the cell empty instead of
    // repeating it.
    out << "| " << k.label << " | 256 | " << ms(disk, n + "_p50_us") << " | "
        << ms(disk, n + "_p99_us") << " | " << ms(disk, n + "_max_us") << " | "
        << ms(shm, n + "_p50_us") << " | " << ms(shm, n + "_p99_us") << " | "
        << ms(shm, n + "_max_us") << " | "
        << (k.kind == std::string("plan")
                ? counter(disk, "all256_plan_us_per_line") + " / " +
                      counter(shm, "all256_plan_us_per_line") + " (all five lines)"
                : "")
        << " |\n";
  }
  if (has(disk, "logon_s")) {
    out << "\nLogging on all 256 clients took " << fixed(value(disk, "logon_s"), 1)
        << " s (disk run; password checks run beside the loop).";
  }
  out << "\n\n";
}

// Covers two benchmarks: the calendar alone, which is reported, and the dashboard's views, which
// are judged. Some kinds, such as "month", occur in both, so which Figure a counter is read from
// matters as much as its name.
void write_web(const Run& run, Verdicts& verdicts, std::ostringstream& out) {
  const Figure* cal = find(run, "BM_WebCalendar");
  const Figure* views = find(run, "BM_WebViews");
  // Writes one row of the calendar table; the kind is the start of its counters' names, so "page"
  // reads "page_n", "page_p50_us" and so on. The views' table has a column more and is written by
  // its own loop.
  auto row = [&](const Figure* f, const std::string& name, const std::string& kind) {
    out << "| " << name << " | " << counter(f, kind + "_n") << " | " << counter(f, kind + "_p50_us")
        << " | " << counter(f, kind + "_p99_us") << " | " << counter(f, kind + "_max_us") << " |\n";
  };
  out << "## The web pages\n\n"
      << "The real `bbshost serve` over " << counter(cal, "vacations")
      << " vacations, its web pages on loopback. The dashboard's calendar, timed from the request "
         "to the last byte of its answer: a month, a later page of a month, and a search by "
         "user-ID; the floor is a static file of the same server. The first request of all took "
      << counter(cal, "first_us") << " us.\n\n"
      << "| Calendar request | Requests | p50 (us) | p99 (us) | max (us) |\n"
      << "|---|---:|---:|---:|---:|\n";
  row(cal, "A month", "month");
  row(cal, "A later page of a month", "page");
  row(cal, "Search by user-ID", "search");
  row(cal, "Floor: a static file", "floor");
  out << "\n";

  // Used by the table and again by the verdicts, so a view added here is shown, judged for time
  // and counted in the largest memory growth.
  static const struct {
    const char* kind;
    const char* name;
  } kViews[] = {
      {"month", "Calendar: a month"},
      {"page", "Calendar: a later page of the month"},
      {"empty", "Calendar: a month nobody is away"},
      {"search", "Calendar: search by user-ID"},
      {"accounts", "Accounts: a search"},
      {"accounts_page", "Accounts: a later page"},
      {"audit", "Audit trail: the newest page"},
      {"audit_page", "Audit trail: an older page"},
  };
  out << "Every view of the dashboard over " << counter(views, "members") << " members, "
      << counter(views, "vacations") << " vacations (3 to 30 days each, starting within a year) "
      << "and an audit trail of " << counter(views, "audit_entries")
      << " entries, timed as above. The views take turns with each other and with the floor, "
         "a static file of the same server; each later page goes on from the cursor the page "
         "before gave, so the rounds walk deeper into the month, the accounts and the history. "
         "The month nobody is away comes after every vacation, so that its page meets each day "
         "a vacation began on (vacations of the month are found through the index of the "
         "vacation file's dates, by start date: those over before the month began are passed "
         "over by a seek for each day they began on). The growth is that of the server's peak "
         "resident set while one view is asked for 50 times, from its resident set before (the "
         "peak reset through `/proc/PID/clear_refs`); the server's resident set after all was "
      << counter(views, "server_rss_kib") << " KiB. Targets: each view within "
      << fixed(kViewPageLimitMs, 0) << " ms at p50 and " << fixed(kViewGrowthLimitMib, 0)
      << " MiB of growth.\n\n"
      << "| View | Requests | p50 (us) | p99 (us) | max (us) | Growth (KiB) |\n"
      << "|---|---:|---:|---:|---:|---:|\n";
  for (const auto& v : kViews) {
    out << "| " << v.name << " | " << counter(views, std::string(v.kind) + "_n") << " | "
        << counter(views, std::string(v.kind) + "_p50_us") << " | "
        << counter(views, std::string(v.kind) + "_p99_us") << " | "
        << counter(views, std::string(v.kind) + "_max_us") << " | "
        << counter(views, std::string(v.kind) + "_growth_kib") << " |\n";
  }
  // The floor's last cell is left empty, as growth is given for the views alone. It is a row for
  // scale: the views are judged against fixed limits, not against this file.
  out << "| Floor: a static file | " << counter(views, "floor_n") << " | "
      << counter(views, "floor_p50_us") << " | " << counter(views, "floor_p99_us") << " | "
      << counter(views, "floor_max_us") << " | |\n\n";
  // The table above is written in any case, with "-" where nothing was measured. Without this
  // return value() would give 0 for each view, and the summary would count them all as met.
  // Whatever is added below runs only when the views were measured.
  if (!has(views, "month_p50_us")) return;
  double most_kib = 0;
  for (const auto& v : kViews) {
    // The p50 in milliseconds over the limit is the ratio, with 1.0 as the target: 6,000 us
    // against 5 ms is 1.20, "missed by 20%".
    const double p50_ms = value(views, std::string(v.kind) + "_p50_us") / 1000;
    verdicts.add(std::string(v.name) + " at 10^6 (p50)", fixed(p50_ms, 2) + " ms",
                 fixed(kViewPageLimitMs, 0) + " ms (limit)", p50_ms / kViewPageLimitMs, 1.0);
    // Keeps the largest growth, so a single verdict stands for all the views: if the largest is
    // within the limit, the others are too. A view without the counter counts as 0 and does not
    // change the result.
    most_kib = std::max(most_kib, value(views, std::string(v.kind) + "_growth_kib"));
  }
  // The counter is in KiB and the limit in MiB, hence the division by 1024 in both text and ratio:
  // 12,288 KiB is 12.0 MiB, or 0.75 of a limit of 16.
  verdicts.add("Dashboard views at 10^6, the most memory growth of any",
               fixed(most_kib / 1024, 1) + " MiB", fixed(kViewGrowthLimitMib, 0) + " MiB (limit)",
               most_kib / 1024 / kViewGrowthLimitMib, 1.0);
}

}  // namespace

void write_results(const Run& run, const std::string& path) {
  Verdicts verdicts;
  // The sections go into a buffer of their own, because the summary stands above them in the
  // report but is complete only once all of them have run and added their verdicts.
  std::ostringstream sections;
  write_sweep(run, verdicts, sections);
  write_lines(run, verdicts, sections);
  write_full_list(run, verdicts, sections);
  write_startup(run, verdicts, sections);
  write_listing(run, sections);
  write_round_trip(run, verdicts, sections);
  write_during_sweep(run, verdicts, sections);
  write_telnet(run, sections);
  write_web(run, verdicts, sections);

  std::ostringstream out;
  char when[64];
  const std::time_t now = std::time(nullptr);
  // gmtime() does not depend on the time zone of the process, so the "UTC" in the format holds for
  // any caller.
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  out << "# Benchmark results\n\n"
      << "Written by `make bench` on " << when
      << " (Release build, no sanitizers). Every figure is measured in the same run as its "
         "baseline, on the same disk. The machine is shared, so absolute times vary between "
         "runs; the ratios are the figures to watch.\n\n";
  // Must come after the last section writer and before the sections' text is copied, or the
  // summary would lack rows or stand in the wrong place.
  verdicts.write(out);
  out << sections.str();
  // A run that ended in an error is recorded with its message and leaves no figure, so its section
  // shows it as not measured; the reason is found here. The heading is printed only when there is
  // something under it.
  if (!run.errors.empty()) {
    out << "## Errors\n\n";
    for (const auto& [name, message] : run.errors) out << "- " << name << ": " << message << "\n";
  }
  // The report is built whole in memory and written in one go, replacing what the file held
  // before. The stream is a temporary, so it is flushed and closed at the end of this statement.
  std::ofstream(path) << out.str();
}

}  // namespace bbs_bench
