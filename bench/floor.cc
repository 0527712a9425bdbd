/*
 * Serves one fixed text over telnet, WebSocket or SSH from a child process. FloorProcess writes
 * the text to a file, opens a loopback listener, forks and executes the same program again with
 * --floor arguments, which its main has to pass to run_floor. That reads the text back and enters
 * one of two epoll loops. The listener crosses the exec as descriptor 3, and as it is already
 * listening, clients can connect before the child is ready. Each loop is single-threaded, so its
 * connection state needs no lock.
 */
#include "bench/floor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <stdexcept>
#include <string_view>

#include "bench/ws_frame.h"

namespace bbs_bench {

namespace fs = std::filesystem;

namespace {

constexpr int kListenFd = 3;  // where the floor's process finds its listening socket

// A non-blocking socket may take only part of the bytes; poll then waits up to a second for room
// before the next try. MSG_NOSIGNAL makes a closed peer show up as an error and not as a SIGPIPE
// that would end the process.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 1000);
    } else {
      return;
    }
  }
}

// Otherwise Nagle's algorithm could hold back a small answer until earlier bytes are acknowledged,
// and that wait would be part of the round trip.
void no_delay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A connection of the epoll floor: telnet lines, or the page's upgrade and then its frames.
struct Link {
  bool upgraded = false;
  // Bytes received but not used yet: an unfinished line, request head or frame stays here until
  // more arrives.
  std::string in;
};

// The answer owed for what came: the board's bytes once for each whole line (telnet) or each
// typed message (the page), the upgrade's 101 first. False when the link is to be closed.
bool answer(Transport transport, Link& link, const std::string& answer, int fd) {
  if (transport == Transport::kTelnet) {
    // With "ab\ncd\ne" in the buffer, the answer goes out twice and "e" stays for the next call.
    for (std::size_t at; (at = link.in.find('\n')) != std::string::npos;) {
      link.in.erase(0, at + 1);
      send_all(fd, answer);
    }
    return true;
  }
  if (!link.upgraded) {
    const std::size_t end = link.in.find("\r\n\r\n");
    // The head is still incomplete, so the link stays open and the search starts again with the
    // next bytes.
    if (end == std::string::npos) return true;
    constexpr std::string_view kKey = "Sec-WebSocket-Key: ";
    const std::size_t key_at = link.in.find(kKey);
    // A key found beyond the blank line is not part of the head, so it counts as missing.
    if (key_at == std::string::npos || key_at > end) return false;
    const std::size_t from = key_at + kKey.size();
    boost::beast::websocket::detail::sec_ws_accept_type accept;
    const std::string key = link.in.substr(from, link.in.find("\r\n", from) - from);
    // The client checks this value, which is derived from its key, before it accepts the upgrade.
    boost::beast::websocket::detail::make_sec_ws_accept(accept, {key.data(), key.size()});
    send_all(fd,
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
             "Upgrade\r\nSec-WebSocket-Accept: " +
                 std::string(accept.data(), accept.size()) + "\r\n\r\n");
    // Only the head and its four-byte end are removed. Frames that came in the same read remain
    // and are handled by the loop below.
    link.in.erase(0, end + 4);
    link.upgraded = true;
  }
  int opcode = 0;
  std::string payload;
  // Opcodes other than close, ping and text are taken from the buffer and get no reply.
  while (take_ws_frame(link.in, &opcode, &payload)) {
    if (opcode == kWsClose) return false;
    if (opcode == kWsPing) {
      send_all(fd, ws_frame(payload, false, kWsPong));
    } else if (opcode == kWsText) {
      send_all(fd, answer);
    }
  }
  return true;
}

// The events are level-triggered, so one accept or one recv per event is enough: whatever is left
// is reported again by the next epoll_wait. An interrupted wait returns -1, which skips the inner
// loop and waits anew.
int epoll_floor(Transport transport, const std::string& reply) {
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = kListenFd;
  epoll_ctl(ep, EPOLL_CTL_ADD, kListenFd, &ev);
  std::map<int, Link> links;
  epoll_event events[64];
  char buf[65536];
  for (;;) {
    const int n = epoll_wait(ep, events, 64, -1);
    if (n < 0 && errno != EINTR) return 1;
    for (int k = 0; k < n; ++k) {
      const int fd = events[k].data.fd;
      if (fd == kListenFd) {
        const int c = accept4(kListenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) continue;
        no_delay(c);
        // Descriptor numbers are reused, so a new connection must start with an empty buffer and
        // no upgrade.
        links[c] = {};
        epoll_event add{};
        add.events = EPOLLIN;
        add.data.fd = c;
        epoll_ctl(ep, EPOLL_CTL_ADD, c, &add);
        continue;
      }
      const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got < 0 && errno == EAGAIN) continue;
      Link& link = links[fd];
      if (got > 0) link.in.append(buf, static_cast<std::size_t>(got));
      // Zero means that the peer has closed. The test on `got` comes first, so answer() runs only
      // after new bytes.
      if (got <= 0 || !answer(transport, link, reply, fd)) {
        links.erase(fd);
        // Closing the descriptor also takes it out of the epoll set, so no EPOLL_CTL_DEL is
        // needed.
        close(fd);
      }
    }
  }
}

// The SSH floor: an epoll loop over every session, each stepped by libssh's own event loop of
// that session alone when its socket is readable; any password is taken, a pty and a shell are
// granted, and every line end typed is answered with the board's bytes.
struct SshFloor {
  ssh_bind bind = nullptr;
  std::string reply;
  // libssh keeps pointers to the two callback structs, so they live here and must last as long as
  // the session.
  struct Session {
    SshFloor* floor = nullptr;
    ssh_session session = nullptr;
    ssh_event event = nullptr;
    ssh_channel channel = nullptr;
    ssh_server_callbacks_struct server{};
    ssh_channel_callbacks_struct channel_callbacks{};
  };
  // A list, because epoll data and callback userdata hold Session addresses, which must not move
  // when others are added or removed.
  std::list<Session> sessions;
};

// Counts carriage returns, the byte a terminal sends for Enter, unlike the telnet floor, which
// counts newlines. Returning `len` tells libssh that all bytes are used up; it would offer the
// rest again.
int ssh_data(ssh_session, ssh_channel channel, void* data, uint32_t len, int, void* self) {
  auto* s = static_cast<SshFloor::Session*>(self);
  const auto* p = static_cast<const char*>(data);
  for (uint32_t i = 0; i < len; ++i) {
    if (p[i] == '\r') {
      ssh_channel_write(channel, s->floor->reply.data(),
                        static_cast<uint32_t>(s->floor->reply.size()));
    }
  }
  return static_cast<int>(len);
}

// Zero grants the request, here and in ssh_shell.
int ssh_pty(ssh_session, ssh_channel, const char*, int, int, int, int, void*) {
  return 0;
}

int ssh_shell(ssh_session, ssh_channel, void*) {
  return 0;
}

int ssh_password(ssh_session, const char*, const char*, void*) {
  return SSH_AUTH_SUCCESS;
}

ssh_channel ssh_open_channel(ssh_session session, void* self) {
  auto* s = static_cast<SshFloor::Session*>(self);
  s->channel = ssh_channel_new(session);
  s->channel_callbacks.userdata = s;
  s->channel_callbacks.channel_data_function = ssh_data;
  s->channel_callbacks.channel_pty_request_function = ssh_pty;
  s->channel_callbacks.channel_shell_request_function = ssh_shell;
  // Records the struct's size, by which libssh tells which callbacks it holds. The callbacks are
  // attached before the channel is returned, so its first data already finds ssh_data.
  ssh_callbacks_init(&s->channel_callbacks);
  ssh_set_channel_callbacks(s->channel, &s->channel_callbacks);
  return s->channel;
}

// A new session, its keys exchanged (the benchmark's callers connect one at a time, before any
// line is timed); nullptr when it failed.
SshFloor::Session* ssh_accept(SshFloor& floor) {
  const int fd = accept4(kListenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return nullptr;
  no_delay(fd);
  SshFloor::Session& s = floor.sessions.emplace_back();
  s.floor = &floor;
  s.session = ssh_new();
  if (ssh_bind_accept_fd(floor.bind, s.session, fd) != SSH_OK ||
      ssh_handle_key_exchange(s.session) != SSH_OK) {
    ssh_free(s.session);
    floor.sessions.pop_back();
    return nullptr;
  }
  ssh_set_auth_methods(s.session, SSH_AUTH_METHOD_PASSWORD);
  s.server.userdata = &s;
  s.server.auth_password_function = ssh_password;
  s.server.channel_open_request_session_function = ssh_open_channel;
  ssh_callbacks_init(&s.server);
  ssh_set_server_callbacks(s.session, &s.server);
  s.event = ssh_event_new();
  ssh_event_add_session(s.event, s.session);
  return &s;
}

int ssh_floor(const std::string& reply, const std::string& host_key) {
  ssh_init();
  SshFloor floor;
  floor.reply = reply;
  floor.bind = ssh_bind_new();
  const int quiet = SSH_LOG_NOLOG;
  ssh_bind_options_set(floor.bind, SSH_BIND_OPTIONS_LOG_VERBOSITY, &quiet);
  if (ssh_bind_options_set(floor.bind, SSH_BIND_OPTIONS_HOSTKEY, host_key.c_str()) != SSH_OK) {
    std::fprintf(stderr, "floor: the host key %s cannot be used\n", host_key.c_str());
    return 1;
  }
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the listening socket
  epoll_ctl(ep, EPOLL_CTL_ADD, kListenFd, &ev);
  epoll_event events[64];
  for (;;) {
    const int n = epoll_wait(ep, events, 64, -1);
    if (n < 0 && errno != EINTR) return 1;
    for (int k = 0; k < n; ++k) {
      auto* s = static_cast<SshFloor::Session*>(events[k].data.ptr);
      if (s == nullptr) {
        if (SshFloor::Session* added = ssh_accept(floor)) {
          epoll_event add{};
          add.events = EPOLLIN;
          add.data.ptr = added;
          epoll_ctl(ep, EPOLL_CTL_ADD, ssh_get_fd(added->session), &add);
        }
        continue;
      }
      // A timeout of 0 handles what is ready and returns, so an idle session cannot hold up the
      // others.
      if (ssh_event_dopoll(s->event, 0) == SSH_ERROR || ssh_is_connected(s->session) == 0) {
        // The order matters: the descriptor leaves epoll while the session can still name it, the
        // session leaves its event before either is freed, and the list entry with the callback
        // structs goes last.
        epoll_ctl(ep, EPOLL_CTL_DEL, ssh_get_fd(s->session), nullptr);
        ssh_event_remove_session(s->event, s->session);
        ssh_event_free(s->event);
        ssh_free(s->session);
        floor.sessions.remove_if([s](const SshFloor::Session& x) { return &x == s; });
      }
    }
  }
}

// Returns what follows the prefix in the first argument that starts with it, so "--floor=ssh"
// gives "ssh" for "--floor=".
std::string argument(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.substr(0, name.size()) == name) return std::string(a.substr(name.size()));
  }
  return "";
}

}  // namespace

// The names also form the --floor= argument and the answer file's name, so they must match the
// strings that run_floor compares.
const char* transport_name(Transport t) {
  switch (t) {
    case Transport::kTelnet:
      return "telnet";
    case Transport::kSsh:
      return "ssh";
    case Transport::kPage:
      return "page";
  }
  return "?";
}

FloorProcess::FloorProcess(Transport transport, const std::string& answer,
                           const fs::path& host_key) {
  const fs::path answer_file =
      fs::path(BBS_BINARY_DIR) / "bench-data" / (std::string("floor-") + transport_name(transport));
  fs::create_directories(answer_file.parent_path());
  // The stream closes at the end of this statement, so the text is in the file before the child
  // looks for it.
  std::ofstream(answer_file, std::ios::binary | std::ios::trunc) << answer;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  // The port in `a` is zero, so the kernel picks a free one, and getsockname reads it back for
  // port_.
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listener, 512) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
    close(listener);
    throw std::runtime_error("the floor cannot listen");
  }
  port_ = ntohs(a.sin_port);
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // dup2 leaves close-on-exec off, but does nothing when the socket is there already.
    if (listener == kListenFd) {
      fcntl(kListenFd, F_SETFD, 0);
    } else {
      dup2(listener, kListenFd);
    }
    const std::string kind = std::string("--floor=") + transport_name(transport);
    const std::string answer_arg = "--answer=" + answer_file.string();
    const std::string key_arg = "--host-key=" + host_key.string();
    execl("/proc/self/exe", "bbs_bench", kind.c_str(), answer_arg.c_str(), key_arg.c_str(),
          static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit leaves out the exit handlers and stream buffers inherited
    // from the parent.
    _exit(127);
  }
  // The child keeps its own copy, so the port is released when the child ends.
  close(listener);
  if (pid_ < 0) throw std::runtime_error("cannot start the floor");
}

FloorProcess::~FloorProcess() {
  if (pid_ > 0) {
    // The floor's loops have no way to be asked to stop. waitpid then collects the child so that
    // no zombie remains.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

int run_floor(int argc, char** argv) {
  const std::string kind = argument(argc, argv, "--floor=");
  std::ifstream in(argument(argc, argv, "--answer="), std::ios::binary);
  const std::string reply((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // If a waiting connection vanishes before accept4, a blocking listener would stall the whole
  // loop; this way the call just fails.
  fcntl(kListenFd, F_SETFL, O_NONBLOCK);
  if (kind == "telnet") return epoll_floor(Transport::kTelnet, reply);
  if (kind == "page") return epoll_floor(Transport::kPage, reply);
  if (kind == "ssh") return ssh_floor(reply, argument(argc, argv, "--host-key="));
  std::fprintf(stderr, "floor: no floor named %s\n", kind.c_str());
  return 2;
}

}  // namespace bbs_bench
