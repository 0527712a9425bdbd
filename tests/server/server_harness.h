// server_harness.h: a board served by a child process on a free loopback port, for the telnet
// clients of tests/support/telnet_client.h to talk to.
#ifndef BBSHOST_TESTS_SERVER_SERVER_HARNESS_H_
#define BBSHOST_TESTS_SERVER_SERVER_HARNESS_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "server/control.h"
#include "server/serve.h"
#include "tests/support/telnet_client.h"
#include "tools/commands.h"

namespace bbs::testing {

using namespace std::chrono_literals;

inline constexpr const char* kSysopPassword = "test sysop password";

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A child's end as something poll() waits for (a pidfd); -1 when the kernel has none.
inline int process_fd(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Waits until `ready()` holds, asking again each time `file` (which must exist) is written,
// until the process `pid` ends or `limit` passes; whether it holds at the end.
inline bool wait_for_file(const std::filesystem::path& file, pid_t pid,
                          const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const int changes = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  inotify_add_watch(changes, file.c_str(), IN_MODIFY | IN_CLOSE_WRITE);
  const int ended = pid > 0 ? process_fd(pid) : -1;
  const auto until = std::chrono::steady_clock::now() + limit;
  bool done = ready();
  while (!done) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2] = {{changes, POLLIN, 0}, {ended, POLLIN, 0}};
    if (poll(fds, ended >= 0 ? 2 : 1, static_cast<int>(left.count())) <= 0) break;
    char events[4096];
    while (read(changes, events, sizeof events) > 0) {
    }
    done = ready();
    if ((fds[1].revents & POLLIN) != 0) break;  // it ended: what it wrote is all there is
  }
  close(changes);
  if (ended >= 0) close(ended);
  return done;
}

// Waits for the child `pid` to end and reaps it: its waitpid status, or nullopt when `limit`
// passed first.
inline std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
  const int ended = process_fd(pid);
  pollfd fd{ended, POLLIN, 0};
  poll(&fd, 1, static_cast<int>(limit.count()));
  close(ended);
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
  return status;
}

// The port a server's console names right after `marker` (" module(s) on 127.0.0.1:" for
// telnet), searched from `from`; 0 while it has not said so.
inline std::uint16_t port_after(const std::string& console, std::string_view marker,
                                std::size_t from = 0) {
  const std::size_t at = console.find(marker, from);
  if (at == std::string::npos) return 0;
  return static_cast<std::uint16_t>(
      std::strtoul(console.c_str() + at + marker.size(), nullptr, 10));
}

// The line of bbshost.toml that lets a test board's sysop log on with the password alone.
inline constexpr const char* kOptionalTwoFactor = "two_factor = \"optional\"\n";

// Writes `config` as bbshost.toml into `data_dir` (made if missing), both the owner's alone as
// the board makes them; kOptionalTwoFactor first unless `config` names two_factor.
inline void write_test_config(const std::filesystem::path& data_dir, const std::string& config) {
  namespace fs = std::filesystem;
  fs::create_directories(data_dir);
  fs::permissions(data_dir, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path file = data_dir / "bbshost.toml";
  std::ofstream(file) << (config.find("two_factor =") == std::string::npos ? kOptionalTwoFactor
                                                                           : "")
                      << config;
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

// `bbshost serve` in a fresh data directory, forked from the test so that the server has its
// own single thread and event loop.
class ServerProcess {
 public:
  // `config`: the text of bbshost.toml to start with; empty for the defaults (but for
  // kOptionalTwoFactor, unless `config` names two_factor). `ssh`: serve
  // SSH as well, on a free port of its own.
  explicit ServerProcess(const std::string& config = "", bool ssh = false)
      : ServerProcess(config, Serving{.ssh = ssh}) {}

  // What a server serves beyond telnet, and its limits that tests make small.
  struct Serving {
    bool ssh = false;
    bool web = false;  // the web pages and the terminal page's WebSocket, on a free port
    std::size_t max_queued_output = ServeOptions{}.max_queued_output;
    rlim_t open_files = 0;  // the server's soft limit of open descriptors, when not 0
  };
  ServerProcess(const std::string& config, const Serving& serving) : serving_(serving) {
    std::string tmpl = std::string(BBS_BINARY_DIR) + "/server-test-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    // The board asks its sysop to turn two-factor log-on on at the first logon; a test about
    // something else logs on with the password alone, and one about it says so.
    write_test_config(dir_ / "data", config);
    log_ = dir_ / "console.log";
    launch();
  }

  // Starts the server again on the same data directory, after stop(); with `vfs`, the database
  // is opened through that SQLite VFS (the fault VFS: a plan armed before is the child's too).
  void restart(const std::string& vfs = "") {
    port_ = 0;
    ssh_port_ = 0;
    web_port_ = 0;
    start_status_.reset();
    vfs_ = vfs;
    launch();
  }
  // The exit status of a start that ended before serving; nullopt while it serves.
  std::optional<int> start_status() const { return start_status_; }

 private:
  void launch() {
    // Not the console of an earlier start: its ports are gone. Made here, so that its changes
    // can be watched from the start.
    std::ofstream(log_, std::ios::trunc).flush();
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      if (serving_.open_files > 0) {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = serving_.open_files;
        setrlimit(RLIMIT_NOFILE, &limit);
      }
      const int fd = open(log_.c_str(), O_WRONLY | O_APPEND);
      dup2(fd, 1);
      dup2(fd, 2);
      setenv("BBSHOST_SYSOP_PASSWORD", kSysopPassword, 1);
      ServeOptions o;
      o.data_dir = dir_ / "data";
      o.listen = "127.0.0.1:0";
      o.ssh_listen = serving_.ssh ? "127.0.0.1:0" : "";
      // Tests of the web pages start their own.
      o.web_listen = serving_.web ? "127.0.0.1:0" : "";
      o.web_root = std::filesystem::path(BBS_BINARY_DIR) / "web";
      o.max_queued_output = serving_.max_queued_output;
      o.module_dir = BBS_MODULE_DIR;
      o.vfs = vfs_;
      // The sysop's commands reach the board as from the bbshost command.
      o.control = [data = o.data_dir](const ControlRequest& request, BoardControl& board) {
        return run_control_request(request, board, data, BBS_MODULE_DIR);
      };
      o.test_clock = true;
      _exit(serve(o));
    }
    // The server prints where it listens once it is ready.
    wait_for_file(
        log_, pid_,
        [&] {
          const std::string text = read_all(log_);
          const std::uint16_t telnet = port_after(text, " module(s) on 127.0.0.1:");
          const std::uint16_t ssh = port_after(text, "SSH on 127.0.0.1:");
          const std::size_t pages = text.find("web pages at http");
          const std::uint16_t web =
              pages == std::string::npos ? 0 : port_after(text, "127.0.0.1:", pages);
          if (telnet == 0 || (serving_.ssh && ssh == 0) || (serving_.web && web == 0)) {
            return false;
          }
          port_ = telnet;
          if (serving_.ssh) ssh_port_ = ssh;
          if (serving_.web) web_port_ = web;
          return true;
        },
        20s);
    if (port_ == 0) {
      if (const std::optional<int> status = wait_for_exit(pid_, 0ms)) {
        pid_ = -1;
        start_status_ = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
      }
    }
  }

 public:
  ~ServerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  std::uint16_t port() const { return port_; }
  std::uint16_t ssh_port() const { return ssh_port_; }
  std::uint16_t web_port() const { return web_port_; }
  pid_t pid() const { return pid_; }
  std::string console() const { return read_all(log_); }
  const std::filesystem::path& dir() const { return dir_; }

  // What `bbshost ARGS --data DIR` prints on standard output, beside the running board.
  std::string command_output(const std::string& args) const {
    const std::filesystem::path out = dir_ / "command.out";
    const std::string line = std::string(BBS_BINARY_DIR) + "/bin/bbshost " + args + " --data " +
                             (dir_ / "data").string() + " >" + out.string() + " 2>&1";
    [[maybe_unused]] const int status = std::system(line.c_str());
    return read_all(out);
  }

  // Moves the board's clock on (ServeOptions::test_clock): its time limits run out as if `by`
  // had passed. Returns once the board has done so.
  bool advance(std::chrono::milliseconds by) const {
    ControlRequest request;
    request.args = {"advance-clock", std::to_string(by.count())};
    const std::optional<ControlAnswer> answer =
        ask_board(dir_ / "data" / kControlSocketName, request);
    return answer && answer->status == 0;
  }

  // Returns once the board's loop has handled what reached it before (a round trip through its
  // control socket).
  bool settle() const { return advance(std::chrono::milliseconds(0)); }

  // SIGTERM, then the exit status (-1 when the server had to be killed).
  int stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    const std::optional<int> status = wait_for_exit(pid_, 10s);
    if (!status) return -1;
    pid_ = -1;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

 private:
  std::filesystem::path dir_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  Serving serving_;
  std::string vfs_;
  std::optional<int> start_status_;
  std::uint16_t port_ = 0;
  std::uint16_t ssh_port_ = 0;
  std::uint16_t web_port_ = 0;
};

// A test of a real server process: start() starts it; it is stopped, and must stop cleanly,
// when the test ends.
// The header a relay in front of the board sends first (the PROXY protocol) naming `caller`
// (IPv4 or IPv6): version 1 in text, version 2 in binary, with `extensions` bytes of the
// extensions a relay may add after the addresses.
inline std::string proxy_v1(const std::string& caller) {
  const bool v6 = caller.find(':') != std::string::npos;
  return std::string("PROXY ") + (v6 ? "TCP6 " : "TCP4 ") + caller + (v6 ? " ::1" : " 127.0.0.1") +
         " 40000 2323\r\n";
}
inline std::string proxy_v2(const std::string& caller, std::size_t extensions = 0) {
  const bool v6 = caller.find(':') != std::string::npos;
  std::string h("\r\n\r\n\0\r\nQUIT\n\x21", 13);
  h += v6 ? '\x21' : '\x11';
  const std::size_t block = (v6 ? 36 : 12) + extensions;
  h += static_cast<char>(block >> 8);
  h += static_cast<char>(block & 0xFF);
  unsigned char address[16] = {};
  inet_pton(v6 ? AF_INET6 : AF_INET, caller.c_str(), address);
  const std::size_t width = v6 ? 16 : 4;
  h.append(reinterpret_cast<const char*>(address), width);
  h.append(width, '\0');  // the relay's own address, which nobody reads
  h += "\x9c\x40\x09\x13";
  h.append(extensions, '\x04');  // no-op extensions, which nobody reads either
  return h;
}

class ServerTest : public ::testing::Test {
 protected:
  void start(const std::string& config = "") {
    server_ = std::make_unique<ServerProcess>(config);
    ASSERT_NE(server_->port(), 0) << server_->console();
  }
  void TearDown() override {
    if (server_ && server_->port() != 0) {
      EXPECT_EQ(server_->stop(), 0) << server_->console();
    }
  }
  std::unique_ptr<TelnetClient> client(int receive_buffer = 0) {
    return std::make_unique<TelnetClient>(server_->port(), receive_buffer);
  }
  std::unique_ptr<ServerProcess> server_;
};

}  // namespace bbs::testing

#endif  // BBSHOST_TESTS_SERVER_SERVER_HARNESS_H_
