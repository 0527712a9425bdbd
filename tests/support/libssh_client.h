// libssh_client.h: a libssh client in the test process, for tests of the board over SSH.
#ifndef BBSHOST_TESTS_SUPPORT_LIBSSH_CLIENT_H_
#define BBSHOST_TESTS_SUPPORT_LIBSSH_CLIENT_H_

#include <arpa/inet.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/support/screen_text.h"

namespace bbs::testing {

// A libssh client in the test process, for what the OpenSSH client cannot be made to do on cue.
class LibsshClient {
 public:
  // `from`: the local address to call from, when not the default one. `relay_header`: sent
  // first, as a relay in front of the board sends its PROXY header.
  explicit LibsshClient(std::uint16_t port, const std::string& user, const std::string& from = "",
                        const std::string& relay_header = "")
      : session_(ssh_new()) {
    const unsigned int p = port;
    const int quiet = SSH_LOG_NOLOG;
    ssh_options_set(session_, SSH_OPTIONS_HOST, "127.0.0.1");
    if (!from.empty()) ssh_options_set(session_, SSH_OPTIONS_BINDADDR, from.c_str());
    ssh_options_set(session_, SSH_OPTIONS_PORT, &p);
    if (!relay_header.empty()) {
      socket_t fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          write(fd, relay_header.data(), relay_header.size()) !=
              static_cast<ssize_t>(relay_header.size())) {
        close(fd);
        return;
      }
      ssh_options_set(session_, SSH_OPTIONS_FD, &fd);  // the session closes it
    }
    ssh_options_set(session_, SSH_OPTIONS_USER, user.c_str());
    ssh_options_set(session_, SSH_OPTIONS_LOG_VERBOSITY, &quiet);
    connected_ = ssh_connect(session_) == SSH_OK;
  }
  ~LibsshClient() {
    if (channel_ != nullptr) ssh_channel_free(channel_);
    ssh_disconnect(session_);
    ssh_free(session_);
  }
  LibsshClient(const LibsshClient&) = delete;
  LibsshClient& operator=(const LibsshClient&) = delete;

  bool connected() const { return connected_; }
  std::string error() { return ssh_get_error(session_); }
  // libssh's client, told to go while it waits for an answer, waits on until its time-out.
  void set_timeout(long seconds) { ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &seconds); }
  ssh_session session() { return session_; }
  bool none() { return ssh_userauth_none(session_, nullptr) == SSH_AUTH_SUCCESS; }
  bool password(const std::string& password) {
    return ssh_userauth_password(session_, nullptr, password.c_str()) == SSH_AUTH_SUCCESS;
  }
  // A session channel; nullptr when refused.
  ssh_channel open_channel() {
    ssh_channel c = ssh_channel_new(session_);
    if (ssh_channel_open_session(c) != SSH_OK) {
      ssh_channel_free(c);
      return nullptr;
    }
    return c;
  }
  // A shell on a terminal of `columns` by `rows`.
  bool shell(int columns = 80, int rows = 24) {
    channel_ = open_channel();
    return channel_ != nullptr &&
           ssh_channel_request_pty_size(channel_, "xterm", columns, rows) == SSH_OK &&
           ssh_channel_request_shell(channel_) == SSH_OK;
  }
  void type(std::string_view text) {
    ssh_channel_write(channel_, text.data(), static_cast<uint32_t>(text.size()));
  }
  bool expect(std::string_view what, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    return screen_.expect(what, until, [this] {
      char buffer[4096];
      const int n = ssh_channel_read_timeout(channel_, buffer, sizeof buffer, 0, 200);
      if (n < 0 || (n == 0 && ssh_channel_is_eof(channel_))) return false;
      screen_.append({buffer, static_cast<std::size_t>(n)});
      return true;
    });
  }
  ssh_channel channel() { return channel_; }
  const std::string& text() const { return screen_.text(); }

 private:
  ssh_session session_;
  ssh_channel channel_ = nullptr;
  bool connected_ = false;
  ScreenText screen_;
};

}  // namespace bbs::testing

#endif  // BBSHOST_TESTS_SUPPORT_LIBSSH_CLIENT_H_
