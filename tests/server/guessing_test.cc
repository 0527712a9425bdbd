// Guessing over each transport, end to end: a board in this process (its loop on a thread of
// its own) serving telnet, SSH, the dashboard and the terminal page, and callers from addresses
// of their own on 127.0.0.0/8. Ten addresses guess at Sysop while a member logs on; then the owner
// does. What is asserted comes from the check queue's own events, not from how long anything took.
#include <arpa/inet.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host/runtime.h"
#include "server/board.h"
#include "server/setup.h"
#include "server/ssh_host_key.h"
#include "server/ssh_server.h"
#include "server/web_server.h"
#include "tests/support/telnet_client.h"

namespace bbs {
namespace {

using namespace std::chrono_literals;
using Kind = CheckQueue::Event::Kind;

constexpr const char* kSysopPassword = "sysop password";
constexpr const char* kMaryPassword = "mary password";

enum class Transport { kTelnet, kSsh, kDashboard, kTerminalPage };

// A socket to 127.0.0.1:port from the loopback address `from`; -1 when it cannot be had.
int connect_from(const std::string& from, std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The dashboard's log-on from `from`: the status of the answer, 0 for none.
int web_log_on(const std::string& from, std::uint16_t port, const std::string& userid,
               const std::string& password) {
  const int fd = connect_from(from, port);
  if (fd < 0) return 0;
  const std::string body = fmt::format(R"({{"userid":"{}","password":"{}"}})", userid, password);
  const std::string request = fmt::format(
      "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\nOrigin: http://127.0.0.1:{0}\r\n"
      "Content-Type: application/json\r\nContent-Length: {1}\r\nConnection: close\r\n\r\n{2}",
      port, body.size(), body);
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return 0;
  }
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
    answer.append(buf, static_cast<std::size_t>(n));
  close(fd);
  if (answer.rfind("HTTP/1.1 ", 0) != 0) return 0;
  return std::atoi(answer.c_str() + 9);
}

// A password offered on `s`, connected: whether it was taken. Asked without blocking, for a
// client blocked in its answer would wait out its whole time-out once the board, answering busy,
// disconnects it; here the board's disconnect ends the wait.
bool ssh_password(ssh_session s, const std::string& password) {
  ssh_set_blocking(s, 0);
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    const int rc = ssh_userauth_password(s, nullptr, password.c_str());
    if (rc != SSH_AUTH_AGAIN) return rc == SSH_AUTH_SUCCESS;
    if ((ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{ssh_get_fd(s), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) < 0) return false;
  }
}

std::string transport_name(const ::testing::TestParamInfo<Transport>& info) {
  switch (info.param) {
    case Transport::kTelnet:
      return "Telnet";
    case Transport::kSsh:
      return "Ssh";
    case Transport::kDashboard:
      return "Dashboard";
    case Transport::kTerminalPage:
      return "TerminalPage";
  }
  return "";
}

// The terminal page's WebSocket from `from`, spoken by hand: what the page sends (typed keys as
// JSON) and what it shows.
class TerminalPage {
 public:
  TerminalPage(const std::string& from, std::uint16_t port) : fd_(connect_from(from, port)) {
    if (fd_ < 0) return;
    const std::string upgrade = fmt::format(
        "GET /ws/terminal HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\nOrigin: http://127.0.0.1:{0}\r\n"
        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
        port);
    send_bytes(upgrade);
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos && read(fd_, &c, 1) == 1) head += c;
    if (head.rfind("HTTP/1.1 101", 0) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~TerminalPage() {
    if (fd_ >= 0) close(fd_);
  }
  TerminalPage(const TerminalPage&) = delete;
  TerminalPage& operator=(const TerminalPage&) = delete;

  void type_line(const std::string& line) {
    const std::string payload = nlohmann::json{{"type", "input"}, {"data", line + "\r"}}.dump();
    std::string frame = {static_cast<char>(0x81)};
    if (payload.size() < 126) {
      frame += static_cast<char>(0x80 | payload.size());
    } else {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(payload.size() >> 8);
      frame += static_cast<char>(payload.size() & 0xff);
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
      frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    send_bytes(frame);
  }
  // Waits for one of `markers` after the previous match; its index, or -1 on time-out.
  int expect(const std::vector<std::string>& markers, std::chrono::seconds timeout = 60s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::size_t best = std::string::npos;
      int which = -1;
      for (std::size_t i = 0; i < markers.size(); ++i) {
        const std::size_t at = text_.find(markers[i], mark_);
        if (at < best) {
          best = at;
          which = static_cast<int>(i);
        }
      }
      if (which >= 0) {
        mark_ = best + markers[static_cast<std::size_t>(which)].size();
        return which;
      }
      if (!read_frame(until)) return -1;
    }
  }

 private:
  void send_bytes(const std::string& bytes) {
    if (fd_ >= 0 && write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      close(fd_);
      fd_ = -1;
    }
  }
  bool read_exactly(char* out, std::size_t n, std::chrono::steady_clock::time_point until) {
    for (std::size_t got = 0; got < n;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      const ssize_t r = read(fd_, out + got, n - got);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  // One frame from the server (never masked); its text kept.
  bool read_frame(std::chrono::steady_clock::time_point until) {
    if (fd_ < 0) return false;
    unsigned char head[2];
    if (!read_exactly(reinterpret_cast<char*>(head), 2, until)) return false;
    std::uint64_t size = head[1] & 0x7f;
    if (size >= 126) {
      unsigned char ext[8];
      const std::size_t n = size == 126 ? 2 : 8;
      if (!read_exactly(reinterpret_cast<char*>(ext), n, until)) return false;
      size = 0;
      for (std::size_t i = 0; i < n; ++i) size = size << 8 | ext[i];
    }
    std::string payload(size, '\0');
    if (!read_exactly(payload.data(), payload.size(), until)) return false;
    if ((head[0] & 0x0f) == 0x8) return false;  // closed
    text_ += payload;
    return true;
  }

  int fd_ = -1;
  std::string text_;
  std::size_t mark_ = 0;
};

// The board and its three transports, for a transport given by the test.
class GuessingBoard : public ::testing::Test {
 protected:
  explicit GuessingBoard(BoardTimings timings) : timings_(timings) {}

  void SetUp() override {
    board_ = std::make_unique<Board>(io_, timings_);
    std::string pattern = std::string(BBS_BINARY_DIR) + "/guessing-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    HostConfig config;
    config.data_dir = dir_;
    config.module_dir = BBS_MODULE_DIR;
    config.clock = &clock_;
    config.events = board_.get();
    host_.emplace(config);
    server_.max_unlogged_per_address = 16;
    set_up_data_dir(*host_, server_, std::string(kSysopPassword));
    AccountRecord mary{};
    std::strcpy(mary.userid, "Mary");
    std::strcpy(mary.class_name, "Member");
    mary.days = 30;
    // Holding the sysop key too, so that the dashboard lets her on.
    host_->create_account(mary, hash_password(kMaryPassword), {"USER", server_.sysop_key});
    board_->attach(*host_, server_);
    const asio::ip::tcp::endpoint any{asio::ip::address_v4::loopback(), 0};
    telnet_port_ = board_->listen(any).port();
    ssh_.emplace(io_, *board_, load_or_make_host_key(dir_));
    ssh_port_ = ssh_->listen(any).port();
    WebSettings web;
    web.root = dir_;
    web_.emplace(io_, *board_, web, [](const ControlRequest&, BoardControl&) {
      return ControlAnswer{1, "", ""};
    });
    web_port_ = web_->listen(any).port();
    board_->watch_checks([this](const CheckQueue::Event& e) {
      if (e.kind == Kind::kStarted && account_key(e.account) == "sysop") ++sysop_checks_;
      const std::lock_guard lock(mutex_);
      events_.push_back({e, std::chrono::steady_clock::now()});
    });
    board_->start();
    loop_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    // Once every caller's connection has ended on the loop, nothing of theirs is left behind.
    for (auto until = std::chrono::steady_clock::now() + 20s;
         loop_.joinable() && std::chrono::steady_clock::now() < until;) {
      std::promise<std::size_t> lines;
      asio::post(io_, [&] { lines.set_value(board_->lines().size()); });
      if (lines.get_future().get() == 0) break;
      std::this_thread::yield();
    }
    if (loop_.joinable()) {
      asio::post(io_, [this] {
        web_->close();
        ssh_->close();
        io_.stop();
      });
      loop_.join();
    }
    web_.reset();
    ssh_.reset();
    board_.reset();
    host_.reset();
    std::filesystem::remove_all(dir_);
  }

  // `tries` logons of `userid` from `from` over the transport under test, on one connection
  // where the transport has them; whether the last got in.
  bool log_on(const std::string& from, const std::string& userid,
              const std::vector<std::string>& tries) {
    bool in = false;
    switch (transport_) {
      case Transport::kTelnet: {
        testing::TelnetClient c(telnet_port_, 0, false, from.c_str());
        for (const std::string& password : tries) {
          if (!c.expect("User-ID: ")) return false;
          c.send_line(userid);
          if (!c.expect("Password: ")) return false;
          c.send_line(password);
          const std::optional<std::string> reply = c.next_line(60s);
          in = reply && reply->find("Welcome") != std::string::npos;
        }
        break;
      }
      case Transport::kSsh: {
        ssh_session s = ssh_new();
        const unsigned int port = ssh_port_;
        const int quiet = SSH_LOG_NOLOG;
        const long timeout = 60;
        ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
        ssh_options_set(s, SSH_OPTIONS_BINDADDR, from.c_str());
        ssh_options_set(s, SSH_OPTIONS_PORT, &port);
        ssh_options_set(s, SSH_OPTIONS_USER, userid.c_str());
        ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &quiet);
        ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
        if (ssh_connect(s) == SSH_OK) {
          for (const std::string& password : tries) in = ssh_password(s, password);
        }
        ssh_disconnect(s);
        ssh_free(s);
        break;
      }
      case Transport::kDashboard:
        for (const std::string& password : tries) {
          in = web_log_on(from, web_port_, userid, password) == 200;
        }
        break;
      case Transport::kTerminalPage: {
        TerminalPage page(from, web_port_);
        for (const std::string& password : tries) {
          if (page.expect({"User-ID: "}) != 0) return false;
          page.type_line(userid);
          if (page.expect({"Password: "}) != 0) return false;
          page.type_line(password);
          in = page.expect({"Welcome", "Wrong user-ID", "busy", "Too many"}) == 0;
        }
        break;
      }
    }
    return in;
  }

  struct Seen {
    CheckQueue::Event event;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Seen> events() {
    const std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t count(Kind kind, const std::string& account) {
    const std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const Seen& s : events_) {
      if (s.event.kind == kind && account_key(s.event.account) == account) ++n;
    }
    return n;
  }

  BoardTimings timings_;
  Transport transport_ = Transport::kTelnet;
  std::filesystem::path dir_;
  ManualClock clock_{static_cast<std::int64_t>(std::time(nullptr))};
  ServerConfig server_;
  asio::io_context io_;
  std::unique_ptr<Board> board_;
  std::optional<Host> host_;
  std::optional<SshServer> ssh_;
  std::optional<WebServer> web_;
  std::uint16_t telnet_port_ = 0;
  std::uint16_t ssh_port_ = 0;
  std::uint16_t web_port_ = 0;
  std::thread loop_;
  std::atomic<std::size_t> sysop_checks_{0};  // started
  std::mutex mutex_;
  std::vector<Seen> events_;
};

constexpr AccountDelayPolicy kDelay{.free = 1, .first = 50ms, .most = 200ms};

class GuessingTest : public GuessingBoard, public ::testing::WithParamInterface<Transport> {
 protected:
  GuessingTest()
      : GuessingBoard(
            {.lobby = {.failed_logon_pause = 100ms, .account_delay = kDelay, .check_workers = 2}}) {
    transport_ = GetParam();
  }
};

// Ten addresses, two guesses each, at Sysop: the account's checks come no faster than its
// delay allows; a member logging on meanwhile is the next check started; the owner gets in.
TEST_P(GuessingTest, TenAddressesAgainstOneAccount) {
  std::vector<std::future<bool>> guessers;
  for (int i = 0; i < 10; ++i) {
    guessers.push_back(std::async(std::launch::async, [this, i] {
      return log_on(fmt::format("127.0.1.{}", i + 1), "Sysop", {"guess one", "guess two"});
    }));
  }
  // Once the account is being slowed, and guesses wait for it:
  for (auto until = std::chrono::steady_clock::now() + 60s;
       count(Kind::kAnswered, "sysop") < 3 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::yield();
  }
  const std::size_t before = events().size();
  EXPECT_TRUE(log_on("127.0.2.1", "Mary", {kMaryPassword}));
  for (auto& g : guessers) g.get();

  const std::vector<Seen> seen = events();
  // The member's check was the first started after it was queued.
  const auto queued = std::find_if(
      seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end(),
      [](const Seen& s) { return s.event.kind == Kind::kQueued && s.event.account == "Mary"; });
  ASSERT_NE(queued, seen.end());
  const auto next_start = std::find_if(
      queued, seen.end(), [](const Seen& s) { return s.event.kind == Kind::kStarted; });
  ASSERT_NE(next_start, seen.end());
  EXPECT_EQ(next_start->event.account, "Mary") << next_start->event.address;

  // Sysop's checks, however many addresses: no more in their span than the delay allows.
  std::vector<std::chrono::steady_clock::time_point> starts;
  for (const Seen& s : seen) {
    if (s.event.kind == Kind::kStarted && s.event.account == "Sysop") starts.push_back(s.at);
  }
  ASSERT_GE(starts.size(), 2u);
  std::size_t allowed = 0;
  {
    AccountDelay d(kDelay);
    AccountDelay::Clock::time_point t{};
    const auto span = starts.back() - starts.front();
    for (; t - AccountDelay::Clock::time_point{} <= span; t = d.ready_at("a", t)) {
      ++allowed;
      d.failed("a", t);
    }
  }
  EXPECT_LE(starts.size(), allowed);
  // Every guess was checked or, beyond the share of the queue those addresses may fill once
  // they failed, answered busy at once; none got in.
  std::size_t busy = 0;
  for (const Seen& s : seen) {
    if (s.event.kind == Kind::kAnswered && s.event.account == "Sysop") {
      EXPECT_NE(s.event.answer, CheckQueue::Answer::kRight);
      busy += s.event.answer == CheckQueue::Answer::kBusy;
    }
  }
  EXPECT_EQ(starts.size() + busy, 20u);

  // The guessing is over: the owner, from an address of its own, gets in.
  EXPECT_TRUE(log_on("127.0.3.1", "Sysop", {kSysopPassword}));
}

INSTANTIATE_TEST_SUITE_P(Transports, GuessingTest,
                         ::testing::Values(Transport::kTelnet, Transport::kSsh,
                                           Transport::kDashboard, Transport::kTerminalPage),
                         transport_name);

// Not a test: figures for the record, measured on demand (best in a build without sanitizers)
// with
//   unit_tests --gtest_also_run_disabled_tests --gtest_filter='*DISABLED_Figures*'
// A member's telnet logon (from the password to the menu) alone, then while 200 addresses keep
// guessing at Sysop over the dashboard's log-on, on the board's own timings and workers.
class GuessingFigures : public GuessingBoard {
 protected:
  GuessingFigures() : GuessingBoard(BoardTimings{}) {}

  double member_logon_ms() {
    testing::TelnetClient c(telnet_port_, 0, true, "127.0.2.1");
    c.expect("User-ID: ");
    c.send_line("Mary");
    c.expect("Password: ");
    const auto t0 = std::chrono::steady_clock::now();
    c.send_line(kMaryPassword);
    if (!c.expect("Main menu", 60s)) return -1;
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    c.send_line("X");
    c.expect_closed();
    return ms;
  }
  static std::string summary(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return fmt::format("median {:.1f} ms, max {:.1f} ms", v[v.size() / 2], v.back());
  }
};

TEST_F(GuessingFigures, DISABLED_FiguresForAMembersLogonDuringAFlood) {
  constexpr int kAddresses = 200;
  constexpr int kLogons = 20;
  std::vector<double> alone;
  for (int i = 0; i < kLogons; ++i) alone.push_back(member_logon_ms());

  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::vector<std::thread> guessers;
  const auto flood_began = std::chrono::steady_clock::now();
  for (int i = 0; i < kAddresses; ++i) {
    guessers.emplace_back([&, i] {
      const std::string from = fmt::format("127.0.{}.{}", 10 + i / 250, 1 + i % 250);
      for (int k = 0; !stop; ++k) {
        web_log_on(from, web_port_, "Sysop", fmt::format("guess {}", k));
        ++sent;
      }
    });
  }
  // Once the account is slowed and its share of the queue is full:
  while (sysop_checks_ < 5) std::this_thread::yield();
  std::vector<double> during;
  for (int i = 0; i < kLogons; ++i) during.push_back(member_logon_ms());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_began).count();
  const std::size_t checks = sysop_checks_;
  const int attempts = sent;
  stop = true;
  for (std::thread& t : guessers) t.join();  // those waiting for Sysop's delay take a while
  std::printf("check workers: %zu\n", check_workers_here());
  std::printf("member's telnet logon alone: %s\n", summary(alone).c_str());
  std::printf("member's telnet logon during the flood of %d addresses: %s\n", kAddresses,
              summary(during).c_str());
  std::printf("flood: %d attempts answered and %zu checks of Sysop in its first %.1f s\n", attempts,
              checks, seconds);
}

}  // namespace
}  // namespace bbs
