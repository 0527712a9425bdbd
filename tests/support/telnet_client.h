// telnet_client.h: a telnet client (libtelnet on a loopback socket) for tests and benchmarks
// that talk to a running server.
#ifndef BBSHOST_TESTS_SUPPORT_TELNET_CLIENT_H_
#define BBSHOST_TESTS_SUPPORT_TELNET_CLIENT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// libtelnet.h uses size_t without including its header.
#include <libtelnet.h>

#include "tests/support/screen_text.h"

namespace bbs::testing {

// A telnet client. It agrees to the server's echo and go-ahead suppression and refuses the rest.
class TelnetClient {
 public:
  // `no_delay`: each line leaves at once, for timing round trips. `source`: the loopback address
  // to call from (127.0.0.x), for tests of what the board counts per address.
  explicit TelnetClient(std::uint16_t port, int receive_buffer = 0, bool no_delay = false,
                        const char* source = nullptr) {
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
    if (no_delay) {
      const int one = 1;
      setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    if (source != nullptr) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      inet_pton(AF_INET, source, &from.sin_addr);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        close(fd_);
        fd_ = -1;
        return;
      }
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
  int fd() const { return fd_; }
  bool server_echoes() const { return server_will_echo_; }
  bool peer_closed() const { return eof_; }
  // Everything received so far, options taken out.
  const std::string& text() const { return screen_.text(); }
  // Starts the text afresh, as if nothing had been received.
  void clear_text() { screen_.clear(); }

  void send_line(std::string_view line) {
    std::string s(line);
    s += "\r\n";
    telnet_send(telnet_, s.data(), s.size());
  }
  // Bytes as they stand, no telnet escaping.
  void send_raw(std::string_view bytes) { write_all(bytes.data(), bytes.size()); }

  // Waits for `what` in the text after the previous match; true once it came.
  bool expect(std::string_view what, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    return screen_.expect(what, until, [&] { return !eof_ && read_some(until); });
  }

  // True when `what` has arrived already, after the previous match; never waits.
  bool arrived(std::string_view what) {
    for (pollfd p{fd_, POLLIN, 0}; fd_ >= 0 && !eof_ && poll(&p, 1, 0) > 0;) {
      if (!read_some(std::chrono::steady_clock::now() + std::chrono::seconds(1))) break;
    }
    return expect(what, std::chrono::milliseconds(0));
  }

  // Waits for `what` and returns the text between the previous match and it.
  std::optional<std::string> capture_until(
      std::string_view what, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const std::size_t from = screen_.mark();
    if (!expect(what, timeout)) return std::nullopt;
    return screen_.text().substr(from, screen_.mark() - what.size() - from);
  }

  // The next line received that holds anything (the echo of a line end does not), without its
  // end; nothing on time-out.
  std::optional<std::string> next_line(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      std::optional<std::string> line = capture_until("\n", left);
      if (!line) return std::nullopt;
      while (!line->empty() && (line->back() == '\r' || line->back() == ' ')) line->pop_back();
      if (!line->empty()) return line;
    }
  }

  // Reads until the server closes the connection; false on time-out.
  bool expect_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!eof_) {
      if (!read_some(until)) return false;
    }
    return true;
  }

  // One read of what has arrived, for a caller that polls the socket itself; false once the
  // server has closed the connection.
  bool receive() {
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    telnet_recv(telnet_, buf, static_cast<std::size_t>(n));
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
        c->screen_.append({ev->data.buffer, ev->data.size});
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
  ScreenText screen_;
  bool server_will_echo_ = false;
  bool eof_ = false;
};

}  // namespace bbs::testing

#endif  // BBSHOST_TESTS_SUPPORT_TELNET_CLIENT_H_
