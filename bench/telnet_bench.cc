// A telnet round trip with every channel in use: a real `bbshost serve` with 255 members and the
// sysop logged on and in the vacation planner, all typing at once, then one line at a time. Each
// client times a line from its send to the end of its answer, which is the next prompt. The
// server runs once with its data on disk and once on tmpfs, where a sync costs nothing: the
// difference between the two is the commits' own disk wait.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/fixture.h"
#include "host/runtime.h"
#include "server/config.h"
#include "server/setup.h"
#include "tests/support/telnet_client.h"

namespace bbs_bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kClients = 256;  // every channel the host has
constexpr char kPassword[] = "bench password";
constexpr std::string_view kChoice = "Your choice: ";
constexpr std::string_view kGoBack = "X to go back: ";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string member_userid(int i) {
  return i == kClients - 1 ? std::string(bbs::kSysopUserid) : online_userid(i);
}

// The sysop as the server makes it, and 255 members who hold the user key and enough credits
// for every vacation the run plans.
void prepare_data_dir(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  bbs::SystemClock clock;
  bbs::HostConfig c;
  c.data_dir = dir;
  c.module_dir = BBS_MODULE_DIR;
  c.clock = &clock;
  bbs::Host host(c);
  const bbs::ServerConfig config;
  bbs::set_up_data_dir(host, config, std::string(kPassword));
  for (int i = 0; i < kClients - 1; ++i) {
    AccountRecord a{};
    const std::string userid = member_userid(i);
    copy_bounded(a.userid, userid.c_str(), sizeof a.userid);
    copy_bounded(a.class_name, config.signup_class.c_str(), sizeof a.class_name);
    a.days = 30;
    a.credits = 1000000;
    host.put_account(a);
    host.set_password(userid, kPassword);
    host.set_account_keys(userid, {config.user_key});
  }
  bbs::write_default_config(dir / bbs::kConfigFileName);
}

// `bbshost serve` on a free loopback port.
class ServerProcess {
 public:
  explicit ServerProcess(const fs::path& data) : log_(data / "console.log") {
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      setenv("TZ", "UTC", 1);
      const std::string bin = std::string(BBS_BINARY_DIR) + "/bin/bbshost";
      execl(bin.c_str(), "bbshost", "--modules", BBS_MODULE_DIR, "serve", "--data", data.c_str(),
            "--listen", "127.0.0.1:0", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (auto until = Clock::now() + 30s; Clock::now() < until;) {
      const std::string text = read_file(log_);
      const std::size_t at = text.find(" on 127.0.0.1:");
      if (at != std::string::npos) {
        port_ = static_cast<std::uint16_t>(std::atoi(text.c_str() + at + 14));
        return;
      }
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  ~ServerProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (auto until = Clock::now() + 10s; Clock::now() < until;) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(10ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::uint16_t port() const { return port_; }
  std::string console() const { return read_file(log_); }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// One line to type and the prompt its answer ends with; `kind` names its figures (empty: not
// timed). Without `send`, nothing is typed and the prompt is only awaited.
struct Step {
  std::string line;
  std::string_view until;
  std::string kind;
  bool send = true;
};

// A telnet client that works through its steps one line at a time; the driver polls every
// client in one thread.
class Client {
 public:
  explicit Client(std::uint16_t port) : telnet_(port, 0, true) {}

  int fd() const { return telnet_.fd(); }
  bool failed() const { return !telnet_.connected() || telnet_.peer_closed(); }
  bool idle() const { return !waiting_; }
  const std::string& text() const { return telnet_.text(); }

  void type(const Step& step) {
    telnet_.clear_text();
    until_ = step.until;
    kind_ = step.kind;
    waiting_ = true;
    sent_ = Clock::now();
    if (step.send) telnet_.send_line(step.line);
  }

  // Reads what is there; true when it completed the answer awaited, with its round trip.
  bool on_readable(double* us, std::string* kind) {
    if (!telnet_.receive()) return false;
    const std::string& text = telnet_.text();
    if (!waiting_ || text.size() < until_.size() ||
        std::string_view(text).substr(text.size() - until_.size()) != until_) {
      return false;
    }
    waiting_ = false;
    *us = std::chrono::duration<double, std::micro>(Clock::now() - sent_).count();
    *kind = kind_;
    return true;
  }

 private:
  bbs::testing::TelnetClient telnet_;
  bool waiting_ = false;
  std::string_view until_;
  std::string kind_;
  Clock::time_point sent_{};
};

struct Samples {
  std::map<std::string, std::vector<double>> us;  // round trips by kind of line
  double seconds = 0;                             // wall time of the phase
  long lines = 0;
};

// The first `count` clients type their steps, each as soon as the answer to its previous line is
// complete, with at most `in_flight` lines waiting at the server; the clients take turns in
// order. `steps(i, n, &step)`: client i's n-th line, false when it has no more.
template <class Steps>
Samples drive(std::vector<std::unique_ptr<Client>>& clients, std::size_t count,
              std::size_t in_flight, Steps steps, std::chrono::seconds limit) {
  Samples s;
  std::vector<int> next(count, 0);
  std::vector<pollfd> fds(count);
  std::deque<std::size_t> turns;
  for (std::size_t i = 0; i < count; ++i) turns.push_back(i);
  std::size_t busy = 0;
  Step step;
  const auto t0 = Clock::now();
  const auto until = t0 + limit;
  for (;;) {
    while (busy < in_flight && !turns.empty()) {
      const std::size_t i = turns.front();
      turns.pop_front();
      if (steps(static_cast<int>(i), next[i]++, &step)) {
        clients[i]->type(step);
        ++busy;
      }
    }
    if (busy == 0) break;
    for (std::size_t i = 0; i < count; ++i) {
      fds[i] = {clients[i]->fd(), static_cast<short>(clients[i]->idle() ? 0 : POLLIN), 0};
    }
    if (Clock::now() > until) throw std::runtime_error("the server stopped answering in time");
    if (poll(fds.data(), fds.size(), 1000) < 0) throw std::runtime_error("poll failed");
    for (std::size_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      Client& c = *clients[i];
      double us = 0;
      std::string kind;
      const bool done = c.on_readable(&us, &kind);
      if (c.failed()) {
        throw std::runtime_error("a client lost its connection; it had: " +
                                 c.text().substr(0, 400));
      }
      if (!done) continue;
      --busy;
      ++s.lines;
      if (!kind.empty()) s.us[kind].push_back(us);
      turns.push_back(i);
    }
  }
  s.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return s;
}

// MM/DD/YY of today plus `days`, in UTC as the server sees it.
std::string date_from_today(int days) {
  const std::time_t t = std::time(nullptr) + static_cast<std::time_t>(days) * 86400;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[40];
  std::snprintf(text, sizeof text, "%02d/%02d/%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100);
  return text;
}

void report(benchmark::State& state, const std::string& prefix, std::vector<double> v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
  };
  state.counters[prefix + "_p50_us"] = at(0.50);
  state.counters[prefix + "_p99_us"] = at(0.99);
  state.counters[prefix + "_max_us"] = v.back();
  state.counters[prefix + "_n"] = static_cast<double>(v.size());
}

constexpr int kMenuRounds = 12;  // "V" lines per client typing all at once
constexpr int kPlanRounds = 2;   // plan-and-cancel cycles per client

// Logs on with the password and enters the planner.
bool logon_steps(int i, int n, Step* s) {
  switch (n) {
    case 0:  // the greeting
      *s = {"", "User-ID: ", "", false};
      return true;
    case 1:
      *s = {member_userid(i), "Password: ", ""};
      return true;
    case 2:  // the host's menu
      *s = {kPassword, kChoice, ""};
      return true;
    case 3:  // the planner's main menu
      *s = {"1", kChoice, ""};
      return true;
    default:
      return false;
  }
}

auto menu_steps(int rounds) {
  return [rounds](int, int n, Step* s) {
    if (n >= rounds) return false;
    *s = {"V", kChoice, "menu"};
    return true;
  };
}

// Plans a vacation (the end date charges the user and inserts it, a commit) and cancels it (the
// delete, another commit), `rounds` times.
auto plan_steps(int rounds) {
  return [rounds, start = date_from_today(3), end = date_from_today(20)](int, int n, Step* s) {
    if (n >= rounds * 5) return false;
    switch (n % 5) {
      case 0:
        *s = {"P", kGoBack, "plan"};
        break;
      case 1:
        *s = {start, kGoBack, "start"};
        break;
      case 2:
        *s = {end, kChoice, "insert"};
        break;
      case 3:
        *s = {"C", kChoice, "change"};
        break;
      default:
        *s = {"D", kChoice, "delete"};
        break;
    }
    return true;
  };
}

// Round trips as PHASE_KIND_p50_us and so on; `per_line`: the name of the phase's wall time
// divided by the lines answered, the server's time per line while it never waits for input.
void report_phase(benchmark::State& state, const std::string& phase, const Samples& s,
                  const std::string& per_line) {
  for (const auto& [kind, v] : s.us) report(state, phase + "_" + kind, v);
  state.counters[per_line] = s.seconds * 1e6 / static_cast<double>(s.lines);
}

// The data directory with its accounts and password hashes, made once and copied for each run.
const fs::path& prepared_template(double* seconds) {
  static const fs::path dir = fs::path(BBS_BINARY_DIR) / "bench-data" / "telnet-template";
  static bool made = false;
  if (!made) {
    const auto t0 = Clock::now();
    prepare_data_dir(dir);
    *seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    made = true;
  }
  return dir;
}

// Arg 1: the data directory on disk, under the build tree; 0: on tmpfs (/dev/shm), where a sync
// waits for nothing.
void BM_TelnetRoundTrip(benchmark::State& state) {
  const bool on_disk = state.range(0) != 0;
  release_board();  // one host per process at a time, and this one prepares the data
  fs::path dir = fs::path(BBS_BINARY_DIR) / "bench-data" / "telnet";
  std::string shm;
  if (!on_disk) {
    shm = "/dev/shm/bbs-bench-XXXXXX";
    if (mkdtemp(shm.data()) == nullptr) {
      state.SkipWithError("no tmpfs at /dev/shm");
      return;
    }
    dir = fs::path(shm) / "data";
  }
  for (auto _ : state) {
    try {
      double prepare = 0;
      const fs::path& from = prepared_template(&prepare);
      fs::remove_all(dir);
      fs::copy(from, dir, fs::copy_options::recursive);
      ServerProcess server(dir);
      if (server.port() == 0) {
        throw std::runtime_error("the server did not start: " + server.console());
      }
      std::vector<std::unique_ptr<Client>> clients;
      for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<Client>(server.port()));
        if (clients.back()->fd() < 0) throw std::runtime_error("cannot connect");
      }
      // Logons verify a password hash each on the server's one thread; they are not timed.
      const Samples logon = drive(clients, kClients, kClients, logon_steps, 300s);

      // Everybody types at once: each line waits behind those the others typed before it.
      Samples all[3];
      const int counts[] = {16, 64, kClients};
      for (int k = 0; k < 3; ++k) {
        all[k] = drive(clients, counts[k], counts[k], menu_steps(kMenuRounds), 120s);
      }
      const Samples all_plan = drive(clients, kClients, kClients, plan_steps(kPlanRounds), 120s);
      // One line at a time, every client in turn: the round trip is one line's handling.
      const Samples one_menu = drive(clients, kClients, 1, menu_steps(2), 120s);
      const Samples one_plan = drive(clients, kClients, 1, plan_steps(1), 120s);

      state.SetIterationTime(all[2].seconds + all_plan.seconds);
      for (int k = 0; k < 3; ++k) {
        const std::string phase = "all" + std::to_string(counts[k]);
        report_phase(state, phase, all[k], phase + "_menu_us_per_line");
      }
      report_phase(state, "all256", all_plan, "all256_plan_us_per_line");
      report_phase(state, "one", one_menu, "one_menu_us_per_line");
      report_phase(state, "one", one_plan, "one_plan_us_per_line");
      state.counters["logon_s"] = logon.seconds;
      if (prepare > 0) state.counters["prepare_s"] = prepare;
      state.counters["clients"] = kClients;
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
    }
  }
  std::error_code ec;
  if (!shm.empty()) fs::remove_all(shm, ec);
}

BENCHMARK(BM_TelnetRoundTrip)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bbs_bench
