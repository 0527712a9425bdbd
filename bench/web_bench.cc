// The dashboard's calendar against a real `bbshost serve` with 100,000 vacations, timed at the
// client over a kept-alive loopback connection (whose own cost, a bare page of the same server,
// is the floor beside it): the first request, which reads every vacation, then a month's page, a
// later page and a search by user-ID, each from the index kept since. (The terminal page's round
// trip is in round_trip_bench.cc.)
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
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

namespace bbs_bench {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;

constexpr int kVacations = kWebVacations;

void BM_WebCalendar(benchmark::State& state) {
  release_board();
  for (auto _ : state) {
    try {
      const fs::path dir = working_copy(web_fixture(), "web");
      set_stamp(dir, std::time(nullptr));
      ServerProcess server(dir, {.web = true});
      if (server.web_port() == 0) throw std::runtime_error("no start: " + server.console());
      HttpClient client(server.web_port());
      client.send(http::verb::post, "/api/login", nullptr, "",
                  nlohmann::json{{"userid", "Sysop"}, {"password", kPassword}}.dump());
      const std::string cookie = client.cookie();
      double first = 0;
      const std::string month =
          client.send(http::verb::get, "/api/calendar?year=2024&month=8", &first, cookie);
      const nlohmann::json page = nlohmann::json::parse(month);
      std::map<std::string, std::vector<double>> us;
      constexpr int kRounds = 200;
      // Pages are asked for by the last key shown, so each round walks on from the one before
      // and starts again after the month's last page.
      std::string next;
      for (int r = 0; r < kRounds; ++r) {
        double t = 0;
        client.send(http::verb::get, "/api/calendar?year=2024&month=" + std::to_string(1 + r % 12),
                    &t, cookie);
        us["month"].push_back(t);
        std::string after = next;
        for (char& c : after) c = c == ' ' ? '+' : c;
        const nlohmann::json shown = nlohmann::json::parse(client.send(
            http::verb::get, "/api/calendar?year=2024&month=8&after=" + after, &t, cookie));
        next = shown.value("next", "");
        us["page"].push_back(t);
        std::string user = vacation_userid(r * 397 % kVacations);
        for (char& c : user) c = c == ' ' ? '+' : c;
        client.send(http::verb::get, "/api/calendar?user=" + user, &t, cookie);
        us["search"].push_back(t);
        client.send(http::verb::get, "/favicon.svg", &t);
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

}  // namespace

BENCHMARK(BM_WebCalendar)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace bbs_bench
