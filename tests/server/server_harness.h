// server_harness.h: a board served by a child process on a free loopback port, and telnet
// clients (libtelnet on blocking sockets) that talk to it.
#ifndef BBSHOST_TESTS_SERVER_SERVER_HARNESS_H_
#define BBSHOST_TESTS_SERVER_SERVER_HARNESS_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

// libtelnet.h uses size_t without including its header.
#include <libtelnet.h>

#include "server/serve.h"

namespace bbs::testing {

using namespace std::chrono_literals;

inline constexpr const char* kSysopPassword = "test sysop password";

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// `bbshost serve` in a fresh data directory, forked from the test so that the server has its
// own single thread and event loop.
class ServerProcess {
 public:
  // `config`: the text of bbshost.toml to start with; empty for the default one.
  explicit ServerProcess(const std::string& config = "") {
    std::string tmpl = std::string(BBS_BINARY_DIR) + "/server-test-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    if (!config.empty()) {
      std::filesystem::create_directories(dir_ / "data");
      std::ofstream(dir_ / "data" / "bbshost.toml") << config;
    }
    log_ = dir_ / "console.log";
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      setenv("BBSHOST_SYSOP_PASSWORD", kSysopPassword, 1);
      ServeOptions o;
      o.data_dir = dir_ / "data";
      o.listen = "127.0.0.1:0";
      o.module_dir = BBS_MODULE_DIR;
      _exit(serve(o));
    }
    // The server prints where it listens once it is ready.
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until;) {
      const std::string text = read_all(log_);
      const std::size_t at = text.find(" on 127.0.0.1:");
      if (at != std::string::npos) {
        port_ = static_cast<std::uint16_t>(std::atoi(text.c_str() + at + 14));
        break;
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  ~ServerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  std::uint16_t port() const { return port_; }
  std::string console() const { return read_all(log_); }
  const std::filesystem::path& dir() const { return dir_; }

  // SIGTERM, then the exit status (-1 when the server had to be killed).
  int stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  std::filesystem::path dir_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// A telnet client. It agrees to the server's echo and go-ahead suppression and refuses the rest.
class TelnetClient {
 public:
  explicit TelnetClient(std::uint16_t port, int receive_buffer = 0) {
    static const telnet_telopt_t kOptions[] = {
        {TELNET_TELOPT_ECHO, TELNET_WONT, TELNET_DO},
        {TELNET_TELOPT_SGA, TELNET_WONT, TELNET_DO},
        {-1, 0, 0},
    };
    telnet_ = telnet_init(kOptions, &TelnetClient::event, 0, this);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~TelnetClient() {
    if (fd_ >= 0) close(fd_);
    telnet_free(telnet_);
  }
  TelnetClient(const TelnetClient&) = delete;
  TelnetClient& operator=(const TelnetClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool server_echoes() const { return server_will_echo_; }
  bool peer_closed() const { return eof_; }
  // Everything received so far, options taken out.
  const std::string& text() const { return text_; }

  void send_line(std::string_view line) {
    std::string s(line);
    s += "\r\n";
    telnet_send(telnet_, s.data(), s.size());
  }
  // Bytes as they stand, no telnet escaping.
  void send_raw(std::string_view bytes) { write_all(bytes.data(), bytes.size()); }

  // Waits for `what` in the text after the previous match; true once it came.
  bool expect(std::string_view what, std::chrono::milliseconds timeout = 10s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const std::size_t at = text_.find(what, mark_);
      if (at != std::string::npos) {
        mark_ = at + what.size();
        return true;
      }
      if (eof_ || !read_some(until)) return false;
    }
  }

  // True when `what` has arrived already, after the previous match; never waits.
  bool arrived(std::string_view what) {
    for (pollfd p{fd_, POLLIN, 0}; fd_ >= 0 && !eof_ && poll(&p, 1, 0) > 0;) {
      if (!read_some(std::chrono::steady_clock::now() + 1s)) break;
    }
    return expect(what, 0ms);
  }

  // Waits for `what` and returns the text between the previous match and it.
  std::optional<std::string> capture_until(std::string_view what,
                                           std::chrono::milliseconds timeout = 10s) {
    const std::size_t from = mark_;
    if (!expect(what, timeout)) return std::nullopt;
    return text_.substr(from, mark_ - what.size() - from);
  }

  // Reads until the server closes the connection; false on time-out.
  bool expect_closed(std::chrono::milliseconds timeout = 10s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!eof_) {
      if (!read_some(until)) return false;
    }
    return true;
  }

  // Closes with a reset instead of an orderly end.
  void hang_up() {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd_);
    fd_ = -1;
  }

  // Logs on and waits for the host menu; `prompted`: the user-ID prompt was already seen.
  bool log_on(std::string_view userid, std::string_view password, bool prompted = false) {
    return (prompted || expect("User-ID: ")) && (send_line(userid), expect("Password: ")) &&
           (send_line(password), expect("Main menu")) && expect("Your choice: ");
  }

 private:
  static void event(telnet_t*, telnet_event_t* ev, void* self) {
    auto* c = static_cast<TelnetClient*>(self);
    switch (ev->type) {
      case TELNET_EV_DATA:
        c->text_.append(ev->data.buffer, ev->data.size);
        break;
      case TELNET_EV_SEND:
        c->write_all(ev->data.buffer, ev->data.size);
        break;
      case TELNET_EV_WILL:
        if (ev->neg.telopt == TELNET_TELOPT_ECHO) c->server_will_echo_ = true;
        break;
      case TELNET_EV_WONT:
        if (ev->neg.telopt == TELNET_TELOPT_ECHO) c->server_will_echo_ = false;
        break;
      default:
        break;
    }
  }

  void write_all(const char* p, std::size_t n) {
    while (fd_ >= 0 && n > 0) {
      const ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (w <= 0) return;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }

  bool read_some(std::chrono::steady_clock::time_point until) {
    if (fd_ < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return true;
    }
    telnet_recv(telnet_, buf, static_cast<std::size_t>(n));
    return true;
  }

  telnet_t* telnet_ = nullptr;
  int fd_ = -1;
  std::string text_;
  std::size_t mark_ = 0;
  bool server_will_echo_ = false;
  bool eof_ = false;
};

}  // namespace bbs::testing

#endif  // BBSHOST_TESTS_SERVER_SERVER_HARNESS_H_
