// Runs the benchmarks and, given --results=FILE, writes each figure beside its baseline.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Figure {
  double seconds = 0;  // per iteration
  std::map<std::string, double> counters;
};

// Prints as usual and keeps every run's figures.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) {
        errors_[run.benchmark_name()] = run.error_message;
        continue;
      }
      Figure f;
      f.seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      for (const auto& [name, counter] : run.counters) f.counters[name] = counter.value;
      figures_[run.benchmark_name()] = f;
    }
  }
  const std::map<std::string, Figure>& figures() const { return figures_; }
  const std::map<std::string, std::string>& errors() const { return errors_; }

 private:
  std::map<std::string, Figure> figures_;
  std::map<std::string, std::string> errors_;
};

const Figure* find(const Collector& c, const std::string& prefix) {
  for (const auto& [name, f] : c.figures()) {
    if (name == prefix || name.rfind(prefix + "/", 0) == 0) return &f;
  }
  return nullptr;
}

std::string fixed(double v, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, v);
  return text;
}

std::string counter(const Figure* f, const char* name, int digits = 0) {
  if (f == nullptr || !f->counters.count(name)) return "-";
  return fixed(f->counters.at(name), digits);
}

std::string ms(const Figure* f, const std::string& name) {
  if (f == nullptr || !f->counters.count(name)) return "-";
  return fixed(f->counters.at(name) / 1000, 1);
}

bool has(const Figure* f, const std::string& name) {
  return f != nullptr && f->counters.count(name) != 0;
}

// The real server with every channel in use, on disk and on tmpfs.
void write_telnet(const Collector& c, std::ostringstream& out) {
  const Figure* disk = find(c, "BM_TelnetRoundTrip/1");
  const Figure* shm = find(c, "BM_TelnetRoundTrip/0");
  out << "## Telnet round trip, 256 clients typing at once\n\n";
  if (disk == nullptr && shm == nullptr) {
    out << "Not measured in this run.\n\n";
    return;
  }
  out << "The real `bbshost serve` (one process, one thread) with all 256 channels in use: 255 "
         "members and the sysop logged on and in the vacation planner. Each client sends a line "
         "and times it until the prompt that ends the answer (\"Your choice: \" or \"... X to go "
         "back: \") has come; one thread polls all 256 sockets. Logons happen first and are not "
         "timed. The server runs twice on copies of the same data: once with its data directory "
         "on disk under the build tree and once on tmpfs (/dev/shm), where a sync returns at "
         "once; the difference between the two for the lines that commit is the commit's own "
         "disk wait. Target: the 99th percentile of a line's handling under 1 ms apart from that "
         "wait.\n\n";

  const struct {
    const char* kind;
    const char* label;
  } kinds[] = {{"menu", "Main menu \"V\" (changes nothing)"},
               {"plan", "\"P\", asks for the start date"},
               {"start", "Start-date answer"},
               {"insert", "End-date answer: charge, insert, commit"},
               {"change", "\"C\", the change menu"},
               {"delete", "\"D\": delete the vacation, commit"}};

  out << "### One line at a time: a line's handling\n\n"
      << "The clients type in turn, one line in flight, so the round trip is one line's handling "
         "(with 256 users on line) plus the loopback.\n\n"
      << "| Line | Disk p50 (us) | Disk p99 (us) | Disk max (us) | tmpfs p50 (us) | "
         "tmpfs p99 (us) | tmpfs max (us) |\n|---|---:|---:|---:|---:|---:|---:|\n";
  for (const auto& k : kinds) {
    const std::string n = std::string("one_") + k.kind;
    out << "| " << k.label << " | " << counter(disk, (n + "_p50_us").c_str(), 0) << " | "
        << counter(disk, (n + "_p99_us").c_str(), 0) << " | "
        << counter(disk, (n + "_max_us").c_str(), 0) << " | "
        << counter(shm, (n + "_p50_us").c_str(), 0) << " | "
        << counter(shm, (n + "_p99_us").c_str(), 0) << " | "
        << counter(shm, (n + "_max_us").c_str(), 0) << " |\n";
  }
  for (const char* kind : {"insert", "delete"}) {
    const std::string p50 = std::string("one_") + kind + "_p50_us";
    if (has(disk, p50) && has(shm, p50)) {
      out << "\nThe commit's disk wait of the "
          << (kind == std::string("insert") ? "end-date "
                                              "answer"
                                            : "cancel")
          << " (median, disk less tmpfs): "
          << fixed(disk->counters.at(p50) - shm->counters.at(p50), 0) << " us.";
    }
  }
  std::string over;
  for (const auto& k : kinds) {
    const std::string p99 = std::string("one_") + k.kind + "_p99_us";
    if (has(shm, p99) && shm->counters.at(p99) >= 1000) {
      over += std::string(over.empty() ? "" : "; ") + k.label + " (" +
              fixed(shm->counters.at(p99), 0) + " us)";
    }
  }
  if (has(shm, "one_menu_p99_us")) {
    out << "\nAgainst the target, taking the tmpfs figures as the handling without the disk "
           "wait: "
        << (over.empty() ? std::string("every line's p99 is under 1 ms.")
                         : "p99 at 1 ms or more: " + over + "; every other line is under 1 ms.");
  }
  out << "\n\n";

  out << "### All at once\n\n"
      << "Every client types its next line as soon as the answer to its previous one is "
         "complete, all starting together, so every client always has a line waiting and each "
         "line waits behind those typed before it. The last column is the phase's wall time "
         "divided by the lines answered: the server's own time per line while it never waits "
         "for input.\n\n"
      << "| Line | Clients typing | Disk p50 (ms) | Disk p99 (ms) | Disk max (ms) | "
         "tmpfs p50 (ms) | tmpfs p99 (ms) | tmpfs max (ms) | Server time per line, disk / "
         "tmpfs (us) |\n|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const char* clients : {"16", "64", "256"}) {
    const std::string n = std::string("all") + clients + "_menu";
    out << "| Main menu \"V\" | " << clients << " | " << ms(disk, n + "_p50_us") << " | "
        << ms(disk, n + "_p99_us") << " | " << ms(disk, n + "_max_us") << " | "
        << ms(shm, n + "_p50_us") << " | " << ms(shm, n + "_p99_us") << " | "
        << ms(shm, n + "_max_us") << " | " << counter(disk, (n + "_us_per_line").c_str(), 0)
        << " / " << counter(shm, (n + "_us_per_line").c_str(), 0) << " |\n";
  }
  for (const auto& k : kinds) {
    if (k.kind == std::string("menu")) continue;
    const std::string n = std::string("all256_") + k.kind;
    out << "| " << k.label << " | 256 | " << ms(disk, n + "_p50_us") << " | "
        << ms(disk, n + "_p99_us") << " | " << ms(disk, n + "_max_us") << " | "
        << ms(shm, n + "_p50_us") << " | " << ms(shm, n + "_p99_us") << " | "
        << ms(shm, n + "_max_us") << " | "
        << (k.kind == std::string("plan")
                ? counter(disk, "all256_plan_us_per_line", 0) + " / " +
                      counter(shm, "all256_plan_us_per_line", 0) + " (all five lines)"
                : "")
        << " |\n";
  }
  out << "\nThe plan-and-cancel lines start in step: the 256 clients send the same kind of line "
         "at about the same time, so a line mostly waits behind up to 255 of its own kind, and "
         "some wait behind the slower commits of clients that fell behind.";
  if (has(disk, "logon_s")) {
    out << " Logging on all 256 clients took " << fixed(disk->counters.at("logon_s"), 1)
        << " s (disk run; password checks run on the server's two hashing threads, off the loop).";
  }
  out << "\n\n";

  out << "How it grows: the server handles one line after another on its one thread, so a line "
         "typed at once by n clients waits behind up to n - 1 others, and the round trip grows "
         "linearly with the number of clients typing";
  const Figure* f = disk != nullptr ? disk : shm;
  if (has(f, "all16_menu_p50_us") && has(f, "all256_menu_p50_us") &&
      has(f, "all256_menu_us_per_line")) {
    out << " (main menu, median: " << ms(f, "all16_menu_p50_us") << " ms with 16, "
        << ms(f, "all64_menu_p50_us") << " ms with 64, " << ms(f, "all256_menu_p50_us")
        << " ms with 256; 256 times the server's " << counter(f, "all256_menu_us_per_line", 0)
        << " us per line is " << fixed(256 * f->counters.at("all256_menu_us_per_line") / 1000, 1)
        << " ms)";
  }
  out << ". A line's own handling grows with the number of users on line, through what the host "
         "does for each of them in every call, and not with the number of records: these lines "
         "make a fixed number of keyed reads and writes.\n\n";
}

void write_results(const Collector& c, const std::string& path) {
  std::ostringstream out;
  char when[64];
  std::time_t now = std::time(nullptr);
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  out << "# Benchmark results\n\n"
      << "Written by `make bench` on " << when
      << " (Release build, no sanitizers). Every figure is measured in the same run as its "
         "baseline, on the same files. The machine is shared, so absolute times vary between "
         "runs; the ratios are the figures to watch.\n\n";

  out << "## Daily sweep over running vacations\n\n"
      << "Every record is a running vacation whose account is read and rewritten; half of the "
         "accounts are in a class that counts days. The baseline does the same reads and writes "
         "with plain prepared SQLite statements in one transaction on the same files (rollback "
         "journal, synchronous FULL). Target: the host within 1.5 times the baseline, memory "
         "flat in the number of records.\n\n"
      << "| Records | Host sweep (ms) | Baseline (ms) | Ratio | Host per record (us) | "
         "Host peak RSS (KiB) | Host RSS growth in sweep (KiB) | Baseline RSS growth (KiB) |\n"
      << "|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  std::vector<std::pair<int, double>> per_record;
  for (int n : {10000, 100000, 1000000}) {
    const Figure* host = find(c, "BM_Sweep/" + std::to_string(n));
    const Figure* base = find(c, "BM_SweepBaseline/" + std::to_string(n));
    if (host == nullptr || base == nullptr) {
      out << "| " << n << " | (not measured) | | | | | | |\n";
      continue;
    }
    per_record.emplace_back(n, host->seconds * 1e6 / n);
    out << "| " << n << " | " << fixed(host->seconds * 1e3, 1) << " | "
        << fixed(base->seconds * 1e3, 1) << " | " << fixed(host->seconds / base->seconds, 2)
        << " | " << fixed(host->seconds * 1e6 / n, 2) << " | " << counter(host, "peak_rss_kib")
        << " | " << counter(host, "rss_growth_kib") << " | " << counter(base, "rss_growth_kib")
        << " |\n";
  }
  out << "\n";

  out << "## One input line, 256 users on line, 100,000 vacation records\n\n"
      << "Each line is handled as one host call (one transaction). The main menu and the date "
         "answer change nothing, so their time holds no disk wait. The end-date answer charges "
         "the user and inserts the vacation; it is measured with synchronous FULL and with "
         "synchronous OFF, and the difference is the commit's own disk wait. Target: p99 under "
         "1 ms apart from that wait.\n\n"
      << "| Line | p50 (us) | p99 (us) | max (us) |\n|---|---:|---:|---:|\n";
  const struct {
    const char* name;
    const char* label;
  } lines[] = {{"BM_MainMenuLine", "Main menu \"V\""},
               {"BM_DateAnswerLine", "Start-date answer"},
               {"BM_EndDateCommitLine/1", "End-date answer, charge and insert (synchronous FULL)"},
               {"BM_EndDateCommitLine/0", "End-date answer, charge and insert (synchronous OFF)"},
               {"BM_SysopListLine", "Sysop's list \"D\" of all 100,000 vacations"}};
  for (const auto& l : lines) {
    const Figure* f = find(c, l.name);
    out << "| " << l.label << " | " << counter(f, "p50_us", 1) << " | " << counter(f, "p99_us", 1)
        << " | " << counter(f, "max_us", 1) << " |\n";
  }
  const Figure* full = find(c, "BM_EndDateCommitLine/1");
  const Figure* off = find(c, "BM_EndDateCommitLine/0");
  if (full && off && full->counters.count("p50_us") && off->counters.count("p50_us")) {
    out << "\nThe commit's disk wait (median, FULL less OFF): "
        << fixed(full->counters.at("p50_us") - off->counters.at("p50_us"), 1) << " us.\n";
  }
  out << "\n";

  out << "## Start-up with 1,000,000 records\n\n| | Time (ms) |\n|---|---:|\n";
  const Figure* up = find(c, "BM_Startup/1000000");
  const Figure* up_base = find(c, "BM_StartupBaseline/1000000");
  out << "| Host start-up and module start (no sweep due) | "
      << (up ? fixed(up->seconds * 1e3, 2) : "-") << " |\n"
      << "| Baseline: open and attach the same files, read the stamp | "
      << (up_base ? fixed(up_base->seconds * 1e3, 2) : "-") << " |\n\n";

  write_telnet(c, out);

  out << "## How the figures grow with the number of records\n\n";
  if (per_record.size() >= 2) {
    out << "The sweep costs " << fixed(per_record.front().second, 2) << " us per record at "
        << per_record.front().first << " records and " << fixed(per_record.back().second, 2)
        << " us per record at " << per_record.back().first << ". ";
  }
  out << "It is one pass over the vacation file; each step is a keyed seek (\"key > ? ORDER BY "
         "key LIMIT 1\") and a keyed read and rewrite of the account, each logarithmic in the "
         "file, so the sweep grows as n log n, close to linear, with the commit adding a share "
         "proportional to the pages rewritten.";
  const Figure* small = find(c, "BM_Sweep/10000");
  const Figure* large = find(c, "BM_Sweep/1000000");
  const Figure* large_base = find(c, "BM_SweepBaseline/1000000");
  if (small && large && large_base && small->counters.count("rss_growth_kib") &&
      large->counters.count("rss_growth_kib")) {
    const double g_small = small->counters.at("rss_growth_kib");
    const double g_large = large->counters.at("rss_growth_kib");
    const double g_base = large_base->counters.at("rss_growth_kib");
    out << " The resident set grew by " << fixed(g_small, 0) << " KiB during the host's sweep of "
        << "10,000 records and by " << fixed(g_large, 0) << " KiB during that of 1,000,000 (the "
        << "baseline: " << fixed(g_base, 0) << " KiB). ";
    if (g_large > 4 * g_small + 8192) {
      out << "The host's memory therefore grows with the number of records, by about "
          << fixed((g_large - g_small) * 1024 / 990000, 0)
          << " bytes per record: something is kept for every record until the call ends.";
    } else {
      out << "Memory does not grow with the number of records: the walk holds one record at a "
             "time and the page cache has a fixed size.";
    }
  }
  out << "\n\nA main-menu line and a date answer make a fixed number of keyed reads of the "
         "module's files, so they grow only with the depth of the B-trees (logarithmically in "
         "the records); their cost is dominated by what the host does for every on-line user in "
         "each call, which grows with the number of users on line, not with the records. The "
         "end-date answer adds one insert, one account rewrite and the commit's syncs, none of "
         "which depends on the number of records. The sysop's list walks every record in one "
         "call and grows linearly. Start-up opens and attaches the files and reads the one "
         "stamp record; it reads none of the other records and stays flat.\n";
  if (!c.errors().empty()) {
    out << "\n## Errors\n\n";
    for (const auto& [name, message] : c.errors()) out << "- " << name << ": " << message << "\n";
  }
  std::ofstream(path) << out.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::string results;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--results=", 10) == 0) {
      results = argv[i] + 10;
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  if (!results.empty()) write_results(collector, results);
  return 0;
}
