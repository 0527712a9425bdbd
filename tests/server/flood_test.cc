// Floods of idle connections against a board that runs under the 1,024 open files a service gets
// by default: the board's descriptors and threads stay within bounds, a caller on line is
// answered, a new caller from another address gets in, and the sysop's `bbshost who` answers.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "server/check_workers.h"
#include "server/view_threads.h"
#include "tests/server/server_harness.h"

namespace bbs::testing {
namespace {

constexpr rlim_t kServerDescriptors = 1024;

std::size_t entries(const std::filesystem::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Idle connections to `port`, `per_source` from each of `sources`, opened again as soon as the
// board closes one, from a thread of their own until destroyed.
class Flood {
 public:
  Flood(std::uint16_t port, std::vector<std::string> sources, int per_source)
      : port_(port), sources_(std::move(sources)) {
    for (const std::string& source : sources_) {
      for (int i = 0; i < per_source; ++i) slots_.push_back({source, -1});
    }
    for (Slot& s : slots_) s.fd = open_one(s.source);
    thread_ = std::thread([this] { keep_up(); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
    for (Slot& s : slots_) {
      if (s.fd >= 0) close(s.fd);
    }
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // Waits, within `limit`, until the board has closed `n` of the connections (each opened
  // again); whether it has.
  bool reopened(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return closed_.wait_for(lock, limit, [&] { return reopened_ >= n; });
  }

 private:
  struct Slot {
    std::string source;
    int fd;
  };

  int open_one(const std::string& source) const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // In progress or done; one that fails is seen by poll and opened again.
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
      close(fd);
      return -1;
    }
    return fd;
  }

  void keep_up() {
    std::vector<pollfd> fds(slots_.size());
    char scratch[4096];
    while (!stop_) {
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].fd < 0) slots_[i].fd = open_one(slots_[i].source);
        fds[i] = {slots_[i].fd, POLLIN, 0};
      }
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (fds[i].revents == 0) continue;
        // What the board says is read and dropped; an end or an error is a connection to open
        // again.
        const ssize_t n = read(slots_[i].fd, scratch, sizeof scratch);
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;
        close(slots_[i].fd);
        slots_[i].fd = open_one(slots_[i].source);
        {
          const std::lock_guard lock(mutex_);
          ++reopened_;
        }
        closed_.notify_all();
      }
    }
  }

  std::uint16_t port_;
  std::vector<std::string> sources_;
  std::vector<Slot> slots_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable closed_;
  int reopened_ = 0;  // under mutex_
  std::thread thread_;
};

// `bbshost serve` in a fresh data directory under a limit of `descriptors` open files (soft and
// hard, set in the child before exec), with the web pages or without.
class FloodBoard {
 public:
  explicit FloodBoard(bool web, rlim_t descriptors = kServerDescriptors) {
    std::string tmpl = std::string(BBS_BINARY_DIR) + "/flood-test-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ / "data");
    std::ofstream(dir_ / "data" / "bbshost.toml")
        << kOptionalTwoFactor
        << "modules = []\ntelnet_listen = \"127.0.0.1:0\"\nssh_listen = \"\"\nweb_listen = \""
        << (web ? "127.0.0.1:0" : "") << "\"\n";
    const std::filesystem::path log = dir_ / "console.log";
    std::ofstream(log).flush();  // watched from the start
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(log.c_str(), O_WRONLY | O_APPEND);
      dup2(fd, 1);
      dup2(fd, 2);
      setenv("BBSHOST_SYSOP_PASSWORD", kSysopPassword, 1);
      const rlimit limit{descriptors, descriptors};
      setrlimit(RLIMIT_NOFILE, &limit);
      const std::string command = std::string(BBS_BINARY_DIR) + "/bin/bbshost";
      const std::string data = (dir_ / "data").string();
      execl(command.c_str(), command.c_str(), "--modules", BBS_MODULE_DIR, "serve", "--data",
            data.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    wait_for_file(
        log, pid_,
        [&] {
          const std::string text = read_all(log);
          const std::size_t pages = text.find("web pages at http");
          const std::uint16_t telnet = port_after(text, " module(s) on 127.0.0.1:");
          if (telnet == 0 || (web && pages == std::string::npos)) return false;
          if (web) web_port_ = port_after(text, "127.0.0.1:", pages);
          port_ = telnet;
          return true;
        },
        20s);
  }
  ~FloodBoard() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  // SIGTERM, then the exit status (-1 when it had to be killed).
  int stop() {
    kill(pid_, SIGTERM);
    const std::optional<int> status = wait_for_exit(pid_, 10s);
    if (!status) return -1;
    pid_ = -1;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }
  std::uint16_t port() const { return port_; }
  std::uint16_t web_port() const { return web_port_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::string console() const { return read_all(dir_ / "console.log"); }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t web_port_ = 0;
};

class FloodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's own end of the floods needs more than the board may hold.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < 4096) GTEST_SKIP() << "the test needs 4,096 open files of its own";
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }

  void start(bool web, rlim_t descriptors = kServerDescriptors) {
    server_ = std::make_unique<FloodBoard>(web, descriptors);
    ASSERT_NE(server_->port(), 0) << server_->console();
    sysop_ = std::make_unique<TelnetClient>(server_->port());
    ASSERT_TRUE(sysop_->log_on("Sysop", kSysopPassword)) << sysop_->text();
  }
  void TearDown() override {
    sysop_.reset();
    if (server_ && server_->port() != 0) {
      EXPECT_EQ(server_->stop(), 0) << server_->console();
    }
  }

  std::size_t descriptors() const { return entries(fmt::format("/proc/{}/fd", server_->pid())); }
  std::size_t threads() const { return entries(fmt::format("/proc/{}/task", server_->pid())); }

  // Waits, within a deadline, until the board has closed `n` of the flood's connections.
  static bool churned(Flood& flood, int n) { return flood.reopened(n, 60s); }

  // What a caller, the sysop and a newcomer from elsewhere find while the flood goes on; and
  // the board's descriptors and threads, within `most_descriptors` and `most_threads`.
  void expect_served(const char* newcomer, std::size_t most_descriptors, std::size_t most_threads) {
    EXPECT_LE(descriptors(), most_descriptors);
    EXPECT_LE(threads(), most_threads);
    sysop_->send_line("?");
    EXPECT_TRUE(sysop_->expect("Your choice: ", 10s)) << sysop_->text();
    TelnetClient caller(server_->port(), 0, false, newcomer);
    EXPECT_TRUE(caller.expect("User-ID: ", 10s)) << caller.text();
    const std::string who = std::string(BBS_BINARY_DIR) + "/bin/bbshost who --data " +
                            (server_->dir() / "data").string() + " >" +
                            (server_->dir() / "who.txt").string() + " 2>&1";
    EXPECT_EQ(std::system(("timeout 20 " + who).c_str()), 0)
        << read_all(server_->dir() / "who.txt");
    EXPECT_NE(read_all(server_->dir() / "who.txt").find("Sysop"), std::string::npos)
        << read_all(server_->dir() / "who.txt");
    EXPECT_LE(descriptors(), most_descriptors);
    EXPECT_LE(threads(), most_threads);
  }

  std::unique_ptr<FloodBoard> server_;
  std::unique_ptr<TelnetClient> sysop_;
};

// 2,000 idle HTTP connections from one address used to fill the board's descriptors: the log
// filled with "Too many open files" and telnet and `bbshost who` timed out. Now the HTTP
// connections are capped (512), the oldest making way, and an idle one goes after seconds.
TEST_F(FloodTest, TwoThousandIdleHttpConnections) {
  start(true);
  ASSERT_NE(server_->web_port(), 0) << server_->console();
  Flood flood(server_->web_port(), {"127.0.0.1"}, 2000);
  ASSERT_TRUE(churned(flood, 2000)) << server_->console();
  // 512 HTTP connections, two callers, the listeners, the files and the reserve (533 measured);
  // the network's loop, the host thread, the dashboard's view threads and the password workers,
  // as many as the machine holds.
  expect_served("127.0.0.2", 600, 3 + kViewThreads + check_workers_here());
  // An HTTP caller from elsewhere is answered too.
  {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.3", &from.sin_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server_->web_port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const std::string request =
        fmt::format("GET /terminal HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n",
                    server_->web_port());
    ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string answer;
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 10000) > 0) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
  }
  const std::string console = server_->console();
  EXPECT_EQ(console.find("Too many open files"), std::string::npos) << console.substr(0, 2000);
}

// 256 idle telnet connections from 64 addresses, four each (within the cap per address), used to
// make every transport say "All lines are busy". Now they wait in a pool of 64 at most: the early
// drop turns most of them away, a newcomer takes the place of the oldest, and the callers on
// line keep their lines.
TEST_F(FloodTest, TwoHundredFiftySixIdleTelnetConnectionsFromSixtyFourAddresses) {
  start(false);
  std::vector<std::string> sources;
  for (int i = 0; i < 64; ++i) sources.push_back(fmt::format("127.0.0.{}", 10 + i));
  Flood flood(server_->port(), sources, 4);
  ASSERT_TRUE(churned(flood, 512)) << server_->console();
  // 64 waiting, the callers, the listeners, the files and the reserve (85 measured), and the 32
  // refusals at most kept open for their clients to hang up; the network's loop, the host thread
  // and the password workers, as many as the machine holds.
  expect_served("127.0.0.200", 152, 3 + check_workers_here());
  EXPECT_EQ(sysop_->text().find("All lines are busy"), std::string::npos);
}

// A board out of descriptors used to log the failed accept five times a second for as long as it
// lasted, and left the callers waiting in the listener's queue. Now the one descriptor kept in
// reserve takes each waiting caller and closes it, and the console hears of it once.
TEST_F(FloodTest, ABoardOutOfDescriptorsRefusesCallersAndSaysSoOnce) {
#ifdef __SANITIZE_ADDRESS__
  // The undefined-behaviour sanitizer of this build checks an object's type through a pipe,
  // which a process out of descriptors cannot open: it reports errors that are none. The
  // ThreadSanitizer build (make tsan) and a plain build run it; accepting_test.cc checks the
  // listener's steps everywhere.
  GTEST_SKIP() << "runs in the tsan and plain builds";
#endif
  start(false, 48);
  std::vector<std::string> sources;
  for (int i = 0; i < 48; ++i) sources.push_back(fmt::format("127.0.1.{}", 10 + i));
  Flood flood(server_->port(), sources, 1);
  constexpr std::string_view kOut = "accepting a telnet connection failed: Too many open files";
  ASSERT_TRUE(wait_for_file(
      server_->dir() / "console.log", -1,
      [&] { return server_->console().find(kOut) != std::string::npos; }, 30s))
      << server_->console();
  // The callers beyond what the board can hold are refused, again and again, not left waiting.
  ASSERT_TRUE(churned(flood, 100)) << server_->console();
  sysop_->send_line("?");
  EXPECT_TRUE(sysop_->expect("Your choice: ", 10s)) << sysop_->text();
  const std::string console = server_->console();
  EXPECT_EQ(console.find(kOut), console.rfind(kOut)) << console;
}

}  // namespace
}  // namespace bbs::testing
