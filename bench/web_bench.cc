// The dashboard's views against a real `bbshost serve`, timed at the client over a kept-alive
// loopback connection (whose own cost, a bare page of the same server, is the floor beside it).
// BM_WebCalendar: the calendar over 100,000 vacations: a month's page, a later page and a search
// by user-ID. BM_WebViews: every paged view over a million members and a million vacations and
// an audit trail of a million entries: the calendar's month, a later page of it, a month nobody
// is away, a search by user-ID, the accounts and a later page of them, the audit trail's newest
// page and an older one; each with the growth of the server's memory while it is asked for.
// (The terminal page's round trip is in round_trip_bench.cc.)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/driver.h"
#include "bench/fixture.h"
#include "bench/http_client.h"
#include "bench/server_process.h"
#include "data/dates.h"
#include "data/records.h"
#include "host/runtime.h"
#include "server/config.h"
#include "server/setup.h"
#include "views/views.h"

namespace bbs_bench {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;

constexpr int kVacations = kWebVacations;
constexpr int kMillion = 1000000;

// A query string's value.
std::string encoded(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '-' || c == '_' || c == '.') {
      out += c;
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", byte);
      out += hex;
    }
  }
  return out;
}

// A logged-on sysop's connection to the dashboard.
struct Dashboard {
  explicit Dashboard(std::uint16_t port) : client(port) {
    client.send(http::verb::post, "/api/login", nullptr, "",
                nlohmann::json{{"userid", "Sysop"}, {"password", kPassword}}.dump());
    cookie = client.cookie();
  }
  nlohmann::json get(const std::string& target, double* us) {
    return nlohmann::json::parse(client.send(http::verb::get, target, us, cookie));
  }
  HttpClient client;
  std::string cookie;
};

void BM_WebCalendar(benchmark::State& state) {
  release_board();
  for (auto _ : state) {
    try {
      const fs::path dir = working_copy(web_fixture(), "web");
      set_stamp(dir, std::time(nullptr));
      ServerProcess server(dir, {.web = true});
      if (server.web_port() == 0) throw std::runtime_error("no start: " + server.console());
      Dashboard board(server.web_port());
      double first = 0;
      const nlohmann::json page = board.get("/api/calendar?year=2024&month=8", &first);
      std::map<std::string, std::vector<double>> us;
      constexpr int kRounds = 200;
      // Pages are asked for by the cursor of the page before, so each round walks on from the
      // one before and starts again after the month's last page.
      std::string next;
      for (int r = 0; r < kRounds; ++r) {
        double t = 0;
        board.get("/api/calendar?year=2024&month=" + std::to_string(1 + r % 12), &t);
        us["month"].push_back(t);
        const nlohmann::json shown =
            board.get("/api/calendar?year=2024&month=8&after=" + encoded(next), &t);
        next = shown.value("next", "");
        us["page"].push_back(t);
        board.get("/api/calendar?user=" + encoded(vacation_userid(r * 397 % kVacations)), &t);
        us["search"].push_back(t);
        board.client.send(http::verb::get, "/favicon.svg", &t);
        us["floor"].push_back(t);
      }
      state.SetIterationTime(first / 1e6);
      state.counters["first_us"] = first;
      state.counters["page_rows"] =
          static_cast<double>(page.value("rows", nlohmann::json::array()).size());
      for (const auto& [kind, v] : us) report(state, kind, v);
      state.counters["vacations"] = kVacations;
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
    }
  }
}

// A board as the server sets it up with a million members "User NNNNNNN" (no password, no
// key: the views do not read them), each with a vacation of 3 to 30 days starting within the
// year from 2024-05-10, and an audit trail of a million entries; the views' indexes made.
fs::path views_fixture() {
  return cached_fixture("views-" + std::to_string(kMillion), [](const fs::path& dir) {
    const bbs::ServerConfig config;
    {
      bbs::SystemClock clock;
      bbs::Host host(host_config(dir, &clock));
      bbs::set_up_data_dir(host, config, std::string(kPassword));
      load_module(host);  // makes the vacation file
    }
    {
      BulkWriter bulk(dir);
      for (int i = 0; i < kMillion; ++i) {
        const std::string key = vacation_userid(i);
        AccountRecord a{};
        copy_bounded(a.userid, key.c_str(), sizeof a.userid);
        copy_bounded(a.class_name, config.signup_class.c_str(), sizeof a.class_name);
        a.days = 30;
        a.flags = kFlagVacation;
        bulk.record("accounts.dat", key, &a, sizeof a);
        const vacat::VacationRecord v = spread_vacation(i);
        bulk.record("hbkvacat.dat", key, &v, sizeof v);
      }
      bulk.commit();
    }
    {
      // As the board's first start makes them.
      bbs::SystemClock clock;
      bbs::Host host(host_config(dir, &clock));
      bbs::keep_view_indexes(host);
    }
    std::ofstream audit(dir / "audit.log", std::ios::app);
    for (int i = 0; i < kMillion; ++i) {
      char line[128];
      std::snprintf(line, sizeof line,
                    "2024-05-%02d %02d:%02d:%02d | USER VACATION %s | User-ID: %s\n",
                    10 + i / 86400, i / 3600 % 24, i / 60 % 60, i % 60,
                    i % 2 == 0 ? "STARTED" : "ENDED", vacation_userid(i).c_str());
      audit << line;
    }
  });
}

// What each view asks for: the first request of a round, and the target of the next given the
// answer to the one before (a later page follows the cursor it was given).
struct View {
  std::string kind;
  std::string first;
  std::string (*next)(const nlohmann::json& answer, const std::string& first);
};

std::string same(const nlohmann::json&, const std::string& first) {
  return first;
}

std::string after_cursor(const nlohmann::json& answer, const std::string& first) {
  return answer.value("more", false) ? first + "&page=1&after=" + encoded(answer.value("next", ""))
                                     : first;
}

std::string audit_before(const nlohmann::json& answer, const std::string& first) {
  return answer.value("more", false)
             ? first + "&page=1&before=" + std::to_string(answer.value("next", std::int64_t{-1}))
             : first;
}

void BM_WebViews(benchmark::State& state) {
  release_board();
  for (auto _ : state) {
    try {
      const fs::path dir = working_copy(views_fixture(), "views");
      set_stamp(dir, std::time(nullptr));
      ServerProcess server(dir, {.web = true});
      if (server.web_port() == 0) throw std::runtime_error("no start: " + server.console());
      Dashboard board(server.web_port());
      const std::vector<View> views = {
          {"month", "/api/calendar?year=2024&month=8", same},
          {"page", "/api/calendar?year=2024&month=8", after_cursor},
          {"empty", "/api/calendar?year=2026&month=1", same},
          {"search", "/api/calendar?user=User+04", same},
          {"accounts", "/api/accounts?q=User+07", same},
          {"accounts_page", "/api/accounts?q=User+07", after_cursor},
          {"audit", "/api/audit?", same},
          {"audit_page", "/api/audit?", audit_before},
      };
      // Warms what every view shares (the reader's connection, the schema) before any is timed.
      for (const View& v : views) board.get(v.first, nullptr);
      std::map<std::string, std::vector<double>> us;
      std::map<std::string, std::string> target;
      for (const View& v : views) target[v.kind] = v.first;
      // The views and the floor take turns, so that each sees the same machine. A later page
      // walks on from the one before: the rounds go deeper into the month, the accounts and the
      // history.
      constexpr int kRounds = 200;
      for (int r = 0; r < kRounds; ++r) {
        for (const View& v : views) {
          double t = 0;
          const nlohmann::json answer = board.get(target[v.kind], &t);
          target[v.kind] = v.next(answer, v.first);
          us[v.kind].push_back(t);
        }
        double t = 0;
        board.client.send(http::verb::get, "/favicon.svg", &t);
        us["floor"].push_back(t);
      }
      for (const auto& [kind, v] : us) report(state, kind, v);
      // The server's growth of memory while one view is asked for again and again: its peak
      // resident set, reset before, against its resident set then.
      for (const View& v : views) {
        std::ofstream("/proc/" + std::to_string(server.pid()) + "/clear_refs") << "5";
        const long before = process_rss_kib(server.pid());
        std::string next = v.first;
        for (int r = 0; r < 50; ++r) next = v.next(board.get(next, nullptr), v.first);
        const long peak = process_rss_kib(server.pid(), "VmHWM:");
        state.counters[v.kind + "_growth_kib"] = static_cast<double>(std::max(0L, peak - before));
      }
      state.counters["server_rss_kib"] = static_cast<double>(process_rss_kib(server.pid()));
      state.counters["members"] = kMillion;
      state.counters["vacations"] = kMillion;
      state.counters["audit_entries"] = kMillion;
      state.SetIterationTime(1);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
    }
  }
}

}  // namespace

BENCHMARK(BM_WebCalendar)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebViews)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace bbs_bench
