// The web pages against a real `bbshost serve`:
//
// BM_WebCalendar: the dashboard's calendar with 100,000 vacations, timed at the client over a
// kept-alive loopback connection (whose own cost, a bare page of the same server, is the floor
// beside it): the first request, which reads every vacation, then a month's page, a later page
// and a search by user-ID, each from the index kept since.
//
// BM_TerminalPageRoundTrip: 256 callers of the terminal page (WebSockets) log on and enter the
// vacation planner, then type its main-menu line one at a time, each timed from its send to the
// next prompt; then they leave and 256 telnet callers do the same on the same server in the same
// run, as the baseline.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/fixture.h"
#include "bench/telnet_driver.h"
#include "data/dates.h"
#include "data/records.h"
#include "host/runtime.h"
#include "server/config.h"
#include "server/setup.h"

namespace bbs_bench {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kVacations = 100000;
constexpr int kCallers = 256;

std::string caller_userid(int i) {
  return i == kCallers - 1 ? std::string(bbs::kSysopUserid) : online_userid(i);
}

// The sysop and 255 members with the shipped keys, as the telnet benchmark has them, and 100,000
// vacations over a year from kDay0, of 3 to 30 days, in every state.
fs::path web_fixture() {
  return cached_fixture("web", [](const fs::path& dir) {
    {
      bbs::SystemClock clock;
      bbs::Host host(host_config(dir, &clock));
      const bbs::ServerConfig config;
      bbs::set_up_data_dir(host, config, std::string(kPassword));
      const std::string hash = bbs::hash_password(kPassword);
      host.atomically([&] {
        for (int i = 0; i < kCallers - 1; ++i) {
          AccountRecord a{};
          copy_bounded(a.userid, caller_userid(i).c_str(), sizeof a.userid);
          copy_bounded(a.class_name, config.signup_class.c_str(), sizeof a.class_name);
          a.days = 30;
          a.credits = 1000000;
          host.create_account(a, hash, {config.user_key});
        }
      });
      load_module(host);  // makes the vacation file
    }
    const PackedDate day0 = vacat::pack_date(2024, 5, 10);
    BulkWriter bulk(dir);
    for (int i = 0; i < kVacations; ++i) {
      const std::string key = vacation_userid(i);
      vacat::VacationRecord v{};
      copy_bounded(v.userid, key.c_str(), sizeof v.userid);
      v.start_date = vacat::date_add_days(static_cast<std::int16_t>(i % 365), day0);
      v.end_date = vacat::date_add_days(static_cast<std::int16_t>(3 + i % 28), v.start_date);
      v.begun = i % 3 == 0 ? 1 : 0;
      bulk.record("hbkvacat.dat", key, &v, sizeof v);
    }
    bulk.commit();
  });
}

// `bbshost serve` on a fresh copy of the fixture, with telnet and the web pages on free ports.
class WebServerProcess {
 public:
  WebServerProcess() {
    const fs::path dir = working_copy(web_fixture(), "web");
    set_stamp(dir, std::time(nullptr));
    // Every caller connects before the first logs on.
    std::ofstream(dir / bbs::kConfigFileName) << "max_unlogged_per_address = 256\n";
    log_ = dir.parent_path() / "web-console.log";
    fs::remove(log_);  // not the ports of an earlier run
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      setenv("TZ", "UTC", 1);
      const std::string bin = std::string(BBS_BINARY_DIR) + "/bin/bbshost";
      execl(bin.c_str(), "bbshost", "--modules", BBS_MODULE_DIR, "serve", "--data", dir.c_str(),
            "--listen", "127.0.0.1:0", "--ssh-listen", "", "--web-listen", "127.0.0.1:0",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    for (const auto until = Clock::now() + 120s; Clock::now() < until;) {
      const std::string text = console();
      const std::size_t web = text.find("web pages at http://127.0.0.1:");
      const std::size_t telnet = text.find(" on 127.0.0.1:");
      if (web != std::string::npos && telnet != std::string::npos) {
        web_port_ = static_cast<std::uint16_t>(std::atoi(text.c_str() + web + 30));
        telnet_port_ = static_cast<std::uint16_t>(std::atoi(text.c_str() + telnet + 14));
        return;
      }
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;
      std::this_thread::sleep_for(10ms);
    }
    throw std::runtime_error("the server did not start: " + console());
  }
  ~WebServerProcess() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  WebServerProcess(const WebServerProcess&) = delete;
  WebServerProcess& operator=(const WebServerProcess&) = delete;

  std::string console() const {
    std::ifstream in(log_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::uint16_t web_port() const { return web_port_; }
  std::uint16_t telnet_port() const { return telnet_port_; }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  std::uint16_t web_port_ = 0;
  std::uint16_t telnet_port_ = 0;
};

// Requests on one kept-alive connection.
class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port)
      : socket_(io_), host_("127.0.0.1:" + std::to_string(port)) {
    socket_.connect({net::ip::make_address("127.0.0.1"), port});
    socket_.set_option(net::ip::tcp::no_delay(true));
  }
  // The answer's body; throws unless 200. `us`: the round trip.
  std::string send(http::verb verb, const std::string& target, double* us = nullptr,
                   const std::string& cookie = "", const std::string& body = "") {
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, host_);
    req.set(http::field::origin, "http://" + host_);
    if (!cookie.empty()) req.set(http::field::cookie, cookie);
    req.body() = body;
    req.prepare_payload();
    const auto sent = Clock::now();
    http::write(socket_, req);
    http::response<http::string_body> res;
    http::read(socket_, buffer_, res);
    if (us != nullptr) *us = std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
    if (res.result() != http::status::ok) {
      throw std::runtime_error(target + ": " + std::to_string(res.result_int()) + " " + res.body());
    }
    if (res.count(http::field::set_cookie) > 0) {
      const std::string c(res[http::field::set_cookie]);
      cookie_ = c.substr(0, c.find(';'));
    }
    return res.body();
  }
  const std::string& cookie() const { return cookie_; }

 private:
  net::io_context io_;
  net::ip::tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::string host_;
  std::string cookie_;
};

void BM_WebCalendar(benchmark::State& state) {
  release_board();
  for (auto _ : state) {
    try {
      WebServerProcess server;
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
      for (int r = 0; r < kRounds; ++r) {
        double t = 0;
        client.send(http::verb::get, "/api/calendar?year=2024&month=" + std::to_string(1 + r % 12),
                    &t, cookie);
        us["month"].push_back(t);
        client.send(http::verb::get, "/api/calendar?year=2024&month=8&page=" + std::to_string(r),
                    &t, cookie);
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
      state.counters["month_rows"] = page.value("total", 0);
      for (const auto& [kind, v] : us) report(state, kind, v);
      state.counters["vacations"] = kVacations;
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
    }
  }
}

// A caller of the terminal page: typed lines in, text until a prompt out.
class PageCaller {
 public:
  explicit PageCaller(std::uint16_t port) : ws_(io_) {
    ws_.next_layer().connect({net::ip::make_address("127.0.0.1"), port});
    ws_.next_layer().set_option(net::ip::tcp::no_delay(true));
    const std::string host = "127.0.0.1:" + std::to_string(port);
    ws_.set_option(websocket::stream_base::decorator(
        [host](websocket::request_type& req) { req.set(http::field::origin, "http://" + host); }));
    ws_.handshake(host, "/ws/terminal");
  }
  void type(const std::string& line) {
    ws_.write(net::buffer(nlohmann::json{{"type", "input"}, {"data", line + "\r"}}.dump()));
  }
  // Reads until `prompt` has come since the last call.
  void until(std::string_view prompt) {
    while (text_.find(prompt) == std::string::npos) {
      beast::flat_buffer buffer;
      ws_.read(buffer);
      text_ += beast::buffers_to_string(buffer.data());
    }
    text_.clear();
  }
  void close() { ws_.close(websocket::close_code::normal); }

 private:
  net::io_context io_;
  websocket::stream<net::ip::tcp::socket> ws_;
  std::string text_;
};

void BM_TerminalPageRoundTrip(benchmark::State& state) {
  release_board();
  for (auto _ : state) {
    try {
      WebServerProcess server;
      std::vector<std::unique_ptr<PageCaller>> page;
      for (int i = 0; i < kCallers; ++i)
        page.push_back(std::make_unique<PageCaller>(server.web_port()));
      // Each step typed by everybody before anybody's answer is read: the logons' hashing runs
      // side by side, as the telnet callers' does.
      for (auto& c : page) c->until("User-ID: ");
      for (int i = 0; i < kCallers; ++i) page[i]->type(caller_userid(i));
      for (auto& c : page) c->until("Password: ");
      for (auto& c : page) c->type(kPassword);
      for (auto& c : page) c->until(kChoice);
      for (auto& c : page) c->type("1");
      for (auto& c : page) c->until(kChoice);
      constexpr int kRounds = 4;
      std::vector<double> page_us;
      const auto began = Clock::now();
      for (int r = 0; r < kRounds; ++r) {
        for (auto& c : page) {
          const auto sent = Clock::now();
          c->type("V");
          c->until(kChoice);
          page_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
        }
      }
      const double page_seconds = std::chrono::duration<double>(Clock::now() - began).count();
      for (auto& c : page) c->close();
      page.clear();

      // The same lines from telnet callers, once the page's lines are free again.
      std::vector<std::unique_ptr<Client>> telnet;
      for (int i = 0; i < kCallers; ++i)
        telnet.push_back(std::make_unique<Client>(server.telnet_port()));
      drive(telnet, kCallers, kCallers, logon_steps(caller_userid, kPassword), 300s);
      Samples one;
      for (int r = 0; r < kRounds; ++r) {
        const Samples round = drive(telnet, kCallers, 1, menu_steps(1), 120s);
        one.us["menu"].insert(one.us["menu"].end(), round.us.at("menu").begin(),
                              round.us.at("menu").end());
      }
      state.SetIterationTime(page_seconds);
      report(state, "page_menu", page_us);
      report(state, "telnet_menu", one.us["menu"]);
      state.counters["callers"] = kCallers;
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
    }
  }
}

}  // namespace

BENCHMARK(BM_WebCalendar)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TerminalPageRoundTrip)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace bbs_bench
