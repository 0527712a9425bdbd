#include "bench/results.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

namespace bbs_bench {

namespace {

const Figure* find(const Run& run, const std::string& prefix) {
  for (const auto& [name, f] : run.figures) {
    if (name == prefix || name.rfind(prefix + "/", 0) == 0) return &f;
  }
  return nullptr;
}

std::string fixed(double v, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, v);
  return text;
}

bool has(const Figure* f, const std::string& name) {
  return f != nullptr && f->counters.count(name) != 0;
}

double value(const Figure* f, const std::string& name) {
  return has(f, name) ? f->counters.at(name) : 0;
}

std::string counter(const Figure* f, const std::string& name, int digits = 0) {
  return has(f, name) ? fixed(f->counters.at(name), digits) : "-";
}

std::string ms(const Figure* f, const std::string& name) {
  return has(f, name) ? fixed(f->counters.at(name) / 1000, 1) : "-";
}

// One figure against its target, for the summary.
struct Verdict {
  std::string what;
  std::string figure;
  std::string baseline;
  double ratio = 0;
  double target = 0;
};

class Verdicts {
 public:
  void add(std::string what, std::string figure, std::string baseline, double ratio,
           double target) {
    list_.push_back({std::move(what), std::move(figure), std::move(baseline), ratio, target});
  }
  void write(std::ostringstream& out) const {
    out << "## Against the targets\n\n"
        << "| Figure | Board | Baseline | Ratio | Target | |\n|---|---:|---:|---:|---:|---|\n";
    for (const Verdict& v : list_) {
      const bool met = v.ratio <= v.target;
      out << "| " << v.what << " | " << v.figure << " | " << v.baseline << " | "
          << fixed(v.ratio, 2) << "x | " << fixed(v.target, 2) << "x | "
          << (met ? std::string("met")
                  : "missed by " + fixed((v.ratio / v.target - 1) * 100, 0) + "%")
          << " |\n";
    }
    if (list_.empty()) out << "| (nothing measured) | | | | | |\n";
    out << "\n";
  }

 private:
  std::vector<Verdict> list_;
};

constexpr double kSweepTarget = 1.2;
constexpr double kCommitTarget = 1.5;
constexpr double kRoundTripTarget = 3.0;
// Start-up and sign-up are to stay flat in the number of accounts; a few milliseconds vary by
// this much between runs on the shared machine, so within it counts as flat.
constexpr double kFlatTarget = 1.25;

void write_sweep(const Run& run, Verdicts& verdicts, std::ostringstream& out) {
  out << "## Daily sweep\n\n"
      << "Every account of the fixture has a vacation: a tenth begin on the swept day (the "
         "account is marked, the vacation marked begun, an audit line staged), a tenth end on it "
         "(the vacation deleted, the account released, an audit line), and the rest run on (the "
         "account rewritten, with the days credited for the half in a class that counts days). "
         "The host's figure is `Host::tick()` at the midnight: the module's sweep as one host "
         "call, its commit, and the audit lines appended to `audit.log` (write, fsync, and the "
         "transaction that forgets them). The floor is minimal C against the same database "
         "(WAL, synchronous FULL): one prepared statement walking the vacation table in key "
         "order, data-only updates, the same account updates, deletes and audit-staging inserts, "
         "in one transaction; it writes no audit file. Each sweep runs on a fresh copy of the "
         "same fixture, synced to disk first; the host's sweeps and the floor's take turns, and "
         "the floor's files must come out equal to the host's, record for record and audit line "
         "for audit line. The figures are medians. Target: the host within "
      << fixed(kSweepTarget, 1) << " times the floor, memory flat.\n\n"
      << "| Records | Host (ms) | Floor (ms) | Ratio | Host per record (us) | Floor per record "
         "(us) | Host RSS growth (KiB) | Floor RSS growth (KiB) |\n"
      << "|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (int n : {10000, 100000, 1000000}) {
    const Figure* f = find(run, "BM_Sweep/" + std::to_string(n));
    if (!has(f, "host_ms") || !has(f, "floor_ms")) {
      out << "| " << n << " | (not measured) | | | | | | |\n";
      continue;
    }
    const double host = value(f, "host_ms");
    const double floor = value(f, "floor_ms");
    out << "| " << n << " | " << fixed(host, 1) << " | " << fixed(floor, 1) << " | "
        << fixed(host / floor, 2) << " | " << fixed(host * 1e3 / n, 2) << " | "
        << fixed(floor * 1e3 / n, 2) << " | " << counter(f, "host_rss_growth_kib") << " | "
        << counter(f, "floor_rss_growth_kib") << " |\n";
    verdicts.add("Sweep of " + std::to_string(n) + " vacations", fixed(host, 0) + " ms",
                 fixed(floor, 0) + " ms", host / floor, kSweepTarget);
  }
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
    verdicts.add("Host RSS growth in the sweep of 1,000,000 records, beside the floor's",
                 fixed(g_large, 0) + " KiB", fixed(floor_large, 0) + " KiB",
                 floor_large > 0 ? g_large / floor_large : 0, kFlatTarget);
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

void write_lines(const Run& run, Verdicts& verdicts, std::ostringstream& out) {
  out << "## One input line, 256 users on line, 100,000 vacation records\n\n"
      << "Each line is one host call (one transaction), timed in the process. The end-date "
         "answer charges the user and inserts the vacation, with the host's synchronous FULL; "
         "after each one, the floor commits the same rows with bare SQLite on a copy of the same "
         "database beside the host's (one transaction: read and update the account, insert the "
         "vacation record, stage one audit line; WAL, synchronous FULL). Target: the end-date "
         "answer within "
      << fixed(kCommitTarget, 1) << " times the floor.\n\n"
      << "| Line | p50 (us) | p99 (us) | max (us) |\n|---|---:|---:|---:|\n";
  const Figure* commit = find(run, "BM_EndDateCommitLine");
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
  for (const auto& l : lines) {
    const Figure* f = find(run, l.name);
    const std::string p = l.prefix;
    out << "| " << l.label << " | " << counter(f, p + "p50_us", 1) << " | "
        << counter(f, p + "p99_us", 1) << " | " << counter(f, p + "max_us", 1) << " |\n";
  }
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
  const Figure* zero = find(run, "BM_StartupSignup/0");
  for (int n : {0, 100000, 1000000}) {
    const Figure* f = find(run, "BM_StartupSignup/" + std::to_string(n));
    if (f == nullptr) {
      out << "| " << n << " | (not measured) | | | | | | |\n";
      continue;
    }
    auto ratio = [&](const char* name) {
      return has(zero, name) && value(zero, name) > 0 ? value(f, name) / value(zero, name) : 0;
    };
    out << "| " << n << " | " << counter(f, "startup_ms", 1) << " | "
        << fixed(ratio("startup_ms"), 2) << " | " << counter(f, "rss_kib") << " | "
        << fixed(ratio("rss_kib"), 2) << " | " << counter(f, "signup_ms", 1) << " | "
        << fixed(ratio("signup_ms"), 2) << " | " << counter(f, "rss_after_signup_kib") << " |\n";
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

void write_round_trip(const Run& run, Verdicts& verdicts, std::ostringstream& out) {
  const Figure* f = find(run, "BM_TelnetRoundTrip/1");
  out << "## Telnet round trip beside a bare loopback server\n\n"
      << "The same 256 telnet clients (libtelnet, TCP_NODELAY, one polling thread that polls "
         "only the clients awaiting an answer) type \"V\" one line at a time, every client in "
         "turn: first at the real `bbshost serve` with all 256 users on line and in the vacation "
         "planner, then at an echo server in the benchmark (Asio, one thread, TCP_NODELAY) that "
         "answers every line with the very text the board answered ("
      << counter(f, "menu_answer_bytes")
      << " bytes, the typed line's echo and the planner's main menu). The two take turns, a "
         "round of 256 lines each, "
      << "so both see the same machine. Target: the board within " << fixed(kRoundTripTarget, 0)
      << " times the echo server.\n\n"
      << "| | Lines | p50 (us) | p99 (us) | max (us) |\n|---|---:|---:|---:|---:|\n"
      << "| Board, main menu \"V\" | " << counter(f, "one_menu_n") << " | "
      << counter(f, "one_menu_p50_us") << " | " << counter(f, "one_menu_p99_us") << " | "
      << counter(f, "one_menu_max_us") << " |\n"
      << "| Echo server, same text | " << counter(f, "floor_menu_n") << " | "
      << counter(f, "floor_menu_p50_us") << " | " << counter(f, "floor_menu_p99_us") << " | "
      << counter(f, "floor_menu_max_us") << " |\n";
  if (has(f, "one_menu_p50_us") && has(f, "floor_menu_p50_us")) {
    const double p50 = value(f, "one_menu_p50_us") / value(f, "floor_menu_p50_us");
    const double p99 = value(f, "one_menu_p99_us") / value(f, "floor_menu_p99_us");
    out << "| Ratio | | " << fixed(p50, 2) << " | " << fixed(p99, 2) << " | |\n";
    verdicts.add("Telnet round trip, main menu (p50)", counter(f, "one_menu_p50_us") + " us",
                 counter(f, "floor_menu_p50_us") + " us", p50, kRoundTripTarget);
    verdicts.add("Telnet round trip, main menu (p99)", counter(f, "one_menu_p99_us") + " us",
                 counter(f, "floor_menu_p99_us") + " us", p99, kRoundTripTarget);
  }
  out << "\n";
}

// The real server with every channel in use, on disk and on tmpfs.
void write_telnet(const Run& run, std::ostringstream& out) {
  const Figure* disk = find(run, "BM_TelnetRoundTrip/1");
  const Figure* shm = find(run, "BM_TelnetRoundTrip/0");
  out << "## Telnet round trip, 256 clients\n\n";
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
  for (const char* clients : {"16", "64", "256"}) {
    const std::string n = std::string("all") + clients + "_menu";
    out << "| Main menu \"V\" | " << clients << " | " << ms(disk, n + "_p50_us") << " | "
        << ms(disk, n + "_p99_us") << " | " << ms(disk, n + "_max_us") << " | "
        << ms(shm, n + "_p50_us") << " | " << ms(shm, n + "_p99_us") << " | "
        << ms(shm, n + "_max_us") << " | " << counter(disk, n + "_us_per_line") << " / "
        << counter(shm, n + "_us_per_line") << " |\n";
  }
  for (const auto& k : kinds) {
    if (k.kind == std::string("menu")) continue;
    const std::string n = std::string("all256_") + k.kind;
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

}  // namespace

void write_web(const Run& run, std::ostringstream& out) {
  const Figure* cal = find(run, "BM_WebCalendar");
  const Figure* term = find(run, "BM_TerminalPageRoundTrip");
  auto row = [&](const Figure* f, const std::string& name, const std::string& kind) {
    out << "| " << name << " | " << counter(f, kind + "_n") << " | " << counter(f, kind + "_p50_us")
        << " | " << counter(f, kind + "_p99_us") << " | " << counter(f, kind + "_max_us") << " |\n";
  };
  out << "## The web pages\n\n"
      << "The real `bbshost serve` over " << counter(cal, "vacations")
      << " vacations, its web pages on loopback. The dashboard's calendar, timed from the request "
         "to the last byte of its answer: a month, a later page of a month, and a search by "
         "user-ID; the floor is a static file of the same server. The first request of all, "
         "which reads every vacation once into the calendar's index, took "
      << counter(cal, "first_us") << " us.\n\n"
      << "| Calendar request | Requests | p50 (us) | p99 (us) | max (us) |\n"
      << "|---|---:|---:|---:|---:|\n";
  row(cal, "A month", "month");
  row(cal, "A later page of a month", "page");
  row(cal, "Search by user-ID", "search");
  row(cal, "Floor: a static file", "floor");
  out << "\nThe main-menu line of " << counter(term, "callers")
      << " callers of the terminal page (WebSocket), one line at a time, beside the same lines "
         "from as many telnet callers in the same run.\n\n"
      << "| Main menu \"V\" | Lines | p50 (us) | p99 (us) | max (us) |\n"
      << "|---|---:|---:|---:|---:|\n";
  row(term, "Terminal page", "page_menu");
  row(term, "Telnet", "telnet_menu");
  out << "\n";
}

void write_results(const Run& run, const std::string& path) {
  Verdicts verdicts;
  std::ostringstream sections;
  write_sweep(run, verdicts, sections);
  write_lines(run, verdicts, sections);
  write_startup(run, verdicts, sections);
  write_listing(run, sections);
  write_round_trip(run, verdicts, sections);
  write_telnet(run, sections);
  write_web(run, sections);

  std::ostringstream out;
  char when[64];
  const std::time_t now = std::time(nullptr);
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  out << "# Benchmark results\n\n"
      << "Written by `make bench` on " << when
      << " (Release build, no sanitizers). Every figure is measured in the same run as its "
         "baseline, on the same disk. The machine is shared, so absolute times vary between "
         "runs; the ratios are the figures to watch.\n\n";
  verdicts.write(out);
  out << sections.str();
  if (!run.errors.empty()) {
    out << "## Errors\n\n";
    for (const auto& [name, message] : run.errors) out << "- " << name << ": " << message << "\n";
  }
  std::ofstream(path) << out.str();
}

}  // namespace bbs_bench
