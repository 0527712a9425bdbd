#include "bench/callers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include "bench/ws_frame.h"

namespace bbs_bench {

namespace {

// The socket stays blocking, and TCP_NODELAY keeps a short typed line from waiting for earlier
// data to be acknowledged. On failure the descriptor is closed before -1 is returned.
int connect_loopback(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

PageCaller::PageCaller(std::uint16_t port) : fd_(connect_loopback(port)) {
  if (fd_ < 0) return;
  const std::string host = "127.0.0.1:" + std::to_string(port);
  send_all("GET /ws/terminal HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  // The upgrade's answer, read whole before any frame.
  char buf[4096];
  for (std::size_t end; (end = in_.find("\r\n\r\n")) == std::string::npos;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return;
    }
    in_.append(buf, static_cast<std::size_t>(n));
  }
  if (in_.compare(0, 12, "HTTP/1.1 101") != 0) closed_ = true;
  // Only the header goes: frames that arrived behind it stay in in_, where pending() finds them.
  in_.erase(0, in_.find("\r\n\r\n") + 4);
}

PageCaller::~PageCaller() {
  if (fd_ >= 0) close(fd_);
}

void PageCaller::send_all(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail here instead of raising SIGPIPE. One send
    // may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      closed_ = true;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void PageCaller::send_line(std::string_view line) {
  // The page's own message; the lines typed here need no escape in JSON.
  send_all(ws_frame("{\"type\":\"input\",\"data\":\"" + std::string(line) + "\\r\"}", true));
}

bool PageCaller::pending() {
  // A partial frame does not count, or drive() would poll without a timeout until the rest came.
  return whole_ws_frame(in_) != 0;
}

bool PageCaller::receive() {
  // A recv could block here, so it is skipped when a whole frame is held. The loop below drains
  // whole frames, so these are bytes the constructor read, not yet in wire_.
  if (pending()) {
    wire_ += in_;
  } else {
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    in_.append(buf, static_cast<std::size_t>(n));
    wire_.append(buf, static_cast<std::size_t>(n));
  }
  int opcode = 0;
  std::string payload;
  while (take_ws_frame(in_, &opcode, &payload)) {
    if (opcode == kWsClose) {
      closed_ = true;
    } else if (opcode == kWsPing) {
      send_all(ws_frame(payload, true, kWsPong));
    } else if (opcode != kWsPong) {
      text_ += payload;
    }
  }
  return true;
}

void PageCaller::clear() {
  // in_ is kept, since it may hold the start of a split frame.
  Caller::clear();
  wire_.clear();
}

SshCaller::SshCaller(std::uint16_t port, const std::string& user) : session_(ssh_new()) {
  const unsigned int p = port;
  const int quiet = SSH_LOG_NOLOG;
  ssh_options_set(session_, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(session_, SSH_OPTIONS_PORT, &p);
  ssh_options_set(session_, SSH_OPTIONS_USER, user.c_str());
  ssh_options_set(session_, SSH_OPTIONS_LOG_VERBOSITY, &quiet);
  // The board's host key is new to the caller, and taken on trust.
  const int no = 0;
  ssh_options_set(session_, SSH_OPTIONS_STRICTHOSTKEYCHECK, &no);
  ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  const int one = 1;
  ssh_options_set(session_, SSH_OPTIONS_NODELAY, &one);
  connected_ = ssh_connect(session_) == SSH_OK;
  // The connect above waits; from here calls return at once, so log_on_ssh can step several
  // sessions in turn.
  if (connected_) ssh_set_blocking(session_, 0);
}

SshCaller::~SshCaller() {
  // The channel goes first: ssh_free also frees the session's channels, so freeing it afterwards
  // would touch released memory.
  if (channel_ != nullptr) ssh_channel_free(channel_);
  ssh_disconnect(session_);
  ssh_free(session_);
}

bool SshCaller::failed() const {
  return !connected_ ||
         (channel_ != nullptr && (ssh_channel_is_eof(channel_) || !ssh_channel_is_open(channel_)));
}

int SshCaller::authenticate(const std::string& password) {
  return ssh_userauth_password(session_, nullptr, password.c_str());
}

bool SshCaller::open_shell() {
  // Each request waits for the server's answer, so the session blocks until the shell is open or
  // refused, then goes back to non-blocking either way.
  ssh_set_blocking(session_, 1);
  channel_ = ssh_channel_new(session_);
  const bool open = channel_ != nullptr && ssh_channel_open_session(channel_) == SSH_OK &&
                    ssh_channel_request_pty_size(channel_, "xterm", 80, 24) == SSH_OK &&
                    ssh_channel_request_shell(channel_) == SSH_OK;
  ssh_set_blocking(session_, 0);
  return open;
}

void SshCaller::send_line(std::string_view line) {
  std::string data(line);
  data += '\r';
  ssh_channel_write(channel_, data.data(), static_cast<std::uint32_t>(data.size()));
}

// Drains the channel, because data libssh has already taken off the socket would not wake poll
// again. True can come with no new text, as when only protocol traffic arrived.
bool SshCaller::receive() {
  char buf[65536];
  bool any = false;
  for (;;) {
    const int n = ssh_channel_read_nonblocking(channel_, buf, sizeof buf, 0);
    if (n == SSH_ERROR) return any;
    if (n <= 0) return true;
    text_.append(buf, static_cast<std::size_t>(n));
    any = true;
  }
}

void log_on_ssh(Callers& callers, const std::string& password) {
  std::vector<SshCaller*> waiting;
  std::size_t next = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (next < callers.size() || !waiting.empty()) {
    if (std::chrono::steady_clock::now() > until) {
      throw std::runtime_error("SSH password checks did not end in time");
    }
    // Refills as checks end: of six callers four start, and once two pass, the last two join those
    // still waiting. The cast requires each caller to be an SshCaller.
    while (waiting.size() < kLogonsAtOnce && next < callers.size()) {
      waiting.push_back(static_cast<SshCaller*>(callers[next++].get()));
    }
    std::vector<SshCaller*> still;
    std::vector<pollfd> fds;
    for (SshCaller* c : waiting) {
      const int rc = c->authenticate(password);
      if (rc == SSH_AUTH_AGAIN) {
        still.push_back(c);
        fds.push_back({c->fd(), POLLIN, 0});
      } else if (rc != SSH_AUTH_SUCCESS) {
        throw std::runtime_error(std::string("an SSH logon was refused: ") +
                                 ssh_get_error(c->session()));
      }
    }
    waiting.swap(still);
    if (!fds.empty()) poll(fds.data(), fds.size(), 100);
  }
  for (auto& c : callers) {
    if (!static_cast<SshCaller*>(c.get())->open_shell()) {
      throw std::runtime_error("an SSH caller got no shell");
    }
  }
}

}  // namespace bbs_bench
