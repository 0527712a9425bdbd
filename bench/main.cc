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

  const Figure* telnet = find(c, "BM_TelnetRoundTrip");
  out << "## Telnet round trip, 256 clients typing at once\n\n";
  if (telnet) {
    out << "| p50 (us) | p99 (us) | max (us) |\n|---:|---:|---:|\n| "
        << counter(telnet, "p50_us", 1) << " | " << counter(telnet, "p99_us", 1) << " | "
        << counter(telnet, "max_us", 1) << " |\n\n";
  } else {
    out << "Not measured yet: there is no benchmark of the server's round trip so far.\n\n";
  }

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
