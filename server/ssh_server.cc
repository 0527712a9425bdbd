/*
 * Takes SSH callers from the listening socket to a running session on the board's event loop. Each
 * accepted socket goes through the door, which hands it back with the caller's address. The board
 * then either turns that address away with a plain-text disconnect or lets a libssh session take
 * over the descriptor. The accept loop renews itself and ends when the board is stopping or the
 * acceptor is closed. Sessions are tracked by weak pointers, so that the destructor can abort
 * those still open without keeping ended ones alive.
 */
#include "server/ssh_server.h"

#include <libssh/ssh2.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "host/runtime.h"
#include "server/board.h"
#include "server/listening.h"
#include "server/ssh_connection.h"

namespace bbs {

namespace {

constexpr std::string_view kNoRoom =
    "The board cannot take your call just now. Please call again later.";

// Most significant byte first, as SSH has its integers: 300 goes out as 00 00 01 2c. Bits above
// the low 32 are lost.
void append_u32(std::string& out, std::size_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += static_cast<char>((value >> shift) & 0xff);
  }
}

}  // namespace

std::string ssh_refusal(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::string payload(1, static_cast<char>(SSH2_MSG_DISCONNECT));
  append_u32(payload, SSH2_DISCONNECT_TOO_MANY_CONNECTIONS);
  append_u32(payload, text.size());
  payload += text;
  append_u32(payload, 0);  // no language tag
  // Length, padding length, payload and padding make whole blocks of 8, the padding 4 or more.
  std::size_t padding = 8 - (5 + payload.size()) % 8;
  // A text of 3 bytes makes a payload of 16. 5 + 16 is 21, which needs 3 more to reach 24; that is
  // under the minimum of 4, so the padding becomes 11 and the packet 32 bytes.
  if (padding < 4) padding += 8;
  std::string wire = "SSH-2.0-bbshost\r\n";
  // The length leaves out its own 4 bytes: 1 + 16 + 11 = 28 for that same text.
  append_u32(wire, 1 + payload.size() + padding);
  wire += static_cast<char>(padding);
  wire += payload;
  wire.append(padding, '\0');
  return wire;
}

SshServer::SshServer(asio::io_context& io, Board& board, const SshHostKey& key)
    : io_(io),
      board_(board),
      acceptor_(io),
      accept_pause_(io),
      door_(io.get_executor(), board.config().trusted_proxies, board.config().ssh_proxy_protocol,
            std::chrono::seconds(board.config().logon_time_limit_seconds)) {
  ssh_init();
  bind_ = ssh_bind_new();
  if (bind_ == nullptr) throw std::runtime_error("cannot set up the SSH server");
  if (ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_HOSTKEY, key.path.c_str()) != SSH_OK) {
    throw std::runtime_error("the SSH host key " + key.path.string() + " cannot be used");
  }
  const int quiet = SSH_LOG_NOLOG;
  ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_LOG_VERBOSITY, &quiet);
}

SshServer::~SshServer() {
  close();
  // Moved out first because a connection's finished callback erases from live_; should abort()
  // lead to it, the map walked here stays unchanged.
  const auto live = std::move(live_);
  for (const auto& [raw, weak] : live) {
    if (const std::shared_ptr<SshConnection> c = weak.lock()) c->abort();
  }
  if (bind_ != nullptr) ssh_bind_free(bind_);
}

asio::ip::tcp::endpoint SshServer::listen(const asio::ip::tcp::endpoint& at) {
  asio::ip::tcp::endpoint bound = open_listening(acceptor_, at);
  accept_next();
  return bound;
}

void SshServer::close() {
  boost::system::error_code ec;
  // A pending accept completes with operation_aborted, which ends the loop in accept_next(). The
  // error is dropped, so closing a second time, as the destructor may, does no harm.
  acceptor_.close(ec);
  door_.close();
}

void SshServer::accept_next() {
  acceptor_.async_accept([this](const boost::system::error_code& ec, asio::ip::tcp::socket socket) {
    if (board_.stopping() || ec == asio::error::operation_aborted) return;
    if (ec) {
      // The loop goes on only through the callback given here; accept_next() is not called again
      // on this path.
      retry_accept(acceptor_, ec, &board_.descriptors(), "SSH", accept_pause_, [this] {
        if (!board_.stopping()) accept_next();
      });
      return;
    }
    door_.enter(
        std::move(socket), [this](asio::ip::tcp::socket caller, const std::string& address) {
          // Asked again, since the board may have begun to stop between the accept and this
          // callback.
          if (board_.stopping()) return;
          try {
            on_socket(std::move(caller), address);
          } catch (const std::exception& e) {
            // What could not be had for one caller is that caller's refusal, never the board's end.
            std::fprintf(stderr, "bbshost: an SSH connection could not be served: %s\n", e.what());
          }
        });
    accept_next();
  });
}

void SshServer::on_socket(asio::ip::tcp::socket socket, const std::string& address) {
  // Admission, before the connection costs anything but its socket.
  const std::string why = board_.refusal(address);
  if (!why.empty()) {
    refuse(std::move(socket), why);
    return;
  }
  boost::system::error_code ec;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  socket.non_blocking(true, ec);  // libssh writes only what the socket takes at once
  ssh_session session = ssh_new();
  // Both failures are handled while the asio socket still owns the descriptor, so the caller can
  // yet be sent a reason.
  if (ec || session == nullptr) {
    if (session != nullptr) ssh_free(session);
    refuse(std::move(socket), kNoRoom);
    return;
  }
  // From here on asio no longer closes the descriptor: each later failure must end it through the
  // session or by hand, and no refusal text can be sent.
  const int fd = socket.release(ec);
  if (ec) {
    ssh_free(session);
    return;
  }
  if (ssh_bind_accept_fd(bind_, session, fd) != SSH_OK) {
    std::fprintf(stderr, "bbshost: an SSH connection from %s could not be set up: %s\n",
                 address.c_str(), ssh_get_error(bind_));
    // libssh owns the socket once it has taken it, and closes it with the session.
    if (ssh_get_fd(session) != fd) ::close(fd);
    ssh_free(session);
    return;
  }
  std::shared_ptr<SshConnection> c;
  try {
    const OutputLimits limits = board_.output_limits();
    c = std::make_shared<SshConnection>(io_, board_, address, session, fd, kMaxLineLength, limits);
  } catch (const std::exception&) {
    ssh_free(session);  // and with it the socket
    throw;
  }
  // Entered before the callback is set and the connection started, so that an early finish finds
  // its entry to erase.
  live_.emplace(c.get(), c);
  // Captures the raw pointer as a map key only; a shared pointer held by the connection's own
  // callback would keep it alive for good.
  c->set_finished([this, raw = c.get()] { live_.erase(raw); });
  board_.admit(c, false);
  c->start();
}

void SshServer::refuse(asio::ip::tcp::socket socket, std::string_view text) {
  board_.refuse_with(std::move(socket), ssh_refusal(text), false);
}

}  // namespace bbs
