#include "server/ssh_connection.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "server/board.h"

namespace bbs {

namespace {

// After the channel is closed, how long the client has to hang up first, so that it sees an
// orderly finish and exits with the status sent.
constexpr auto kGoodbye = std::chrono::milliseconds(500);
// Output is handed to libssh in pieces of this size, one more only once it sent the last.
constexpr std::size_t kPiece = 32 * 1024;
// What is typed goes to the line editor so much at a time, each its own turn of the loop and so
// its own batch of echo, as telnet reads it; while more than kTypedHeld waits, nothing is read
// from the socket, so that a client typing faster than its echo is made is held back by TCP.
constexpr std::size_t kTypedPerTurn = 4096;
constexpr std::size_t kTypedHeld = 16 * 1024;

constexpr const char* kBlockedText = "Too many failed logons from your address. Try again later.";
// A password the board had no room to check: answered at once, unchecked (Lobby::kBusyText).
constexpr int kBusyAnswer = -2;
// Passwords and keys one connection may offer; then it is closed, as a client that keeps
// trying is guessing.
constexpr int kMaxAuthAttempts = 10;
constexpr const char* kTooManyAttemptsText = "Too many logon attempts on one connection.";

bool is_new(const char* user) {
  const std::string_view u(user != nullptr ? user : "");
  return u.size() == 3 && (u[0] | 0x20) == 'n' && (u[1] | 0x20) == 'e' && (u[2] | 0x20) == 'w';
}

// The fields of a request message that libssh has marked for its callback interface only: a
// password check answered later needs the message itself, which only the message interface
// keeps.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::string message_password(ssh_message m) {
  const char* p = ssh_message_auth_password(m);
  return p != nullptr ? std::string(p) : std::string();
}
ssh_key message_pubkey(ssh_message m) {
  return ssh_message_auth_pubkey(m);
}
int message_pubkey_state(ssh_message m) {
  return ssh_message_auth_publickey_state(m);
}
unsigned message_columns(ssh_message m) {
  return static_cast<unsigned>(std::max(0, ssh_message_channel_request_pty_width(m)));
}
unsigned message_rows(ssh_message m) {
  return static_cast<unsigned>(std::max(0, ssh_message_channel_request_pty_height(m)));
}
#pragma GCC diagnostic pop

void reply_default(ssh_message m) {
  ssh_message_reply_default(m);
  ssh_message_free(m);
}

}  // namespace

SshConnection::SshConnection(asio::io_context& io, Board& board, std::string address,
                             ssh_session ssh, int fd, std::size_t max_line, OutputLimits limits)
    : TransportConnection(io.get_executor(), board, std::move(address), max_line, limits),
      board_(board),
      session_(ssh),
      fd_(fd),
      socket_(io),
      goodbye_timer_(io) {
  // Last: once the loop watches the socket nothing may throw, or the watcher would close it
  // under libssh.
  socket_.assign(fd);
}

SshConnection::~SshConnection() {
  if (waiting_auth_ != nullptr) ssh_message_free(waiting_auth_);
  if (socket_.is_open()) socket_.release();
  if (session_ != nullptr) ssh_free(session_);  // closes the socket
}

void SshConnection::start() {
  ssh_set_blocking(session_, 0);
  ssh_set_auth_methods(session_, SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_PUBLICKEY);
  post_step();
}

void SshConnection::abort() {
  end();
}

// ---- Driving libssh ----

void SshConnection::post_step() {
  if (step_posted_ || session_ == nullptr) return;
  step_posted_ = true;
  asio::post(goodbye_timer_.get_executor(), [self = self()] {
    self->step_posted_ = false;
    self->step();
  });
}

void SshConnection::wait_for_socket() {
  // While a password is checked nothing is read, and nothing waits to be sent.
  if (session_ == nullptr || waiting_auth_ != nullptr || !socket_.is_open()) return;
  if (!reading_ && typed_.size() - typed_from_ < kTypedHeld) {
    reading_ = true;
    socket_.async_wait(asio::posix::descriptor_base::wait_read,
                       [self = self()](const boost::system::error_code& ec) {
                         self->reading_ = false;
                         if (!ec) self->step();
                       });
  }
  if (!writing_ && (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0) {
    writing_ = true;
    socket_.async_wait(asio::posix::descriptor_base::wait_write,
                       [self = self()](const boost::system::error_code& ec) {
                         self->writing_ = false;
                         if (!ec) self->step();
                       });
  }
}

bool SshConnection::socket_lost() {
  if (session_ != nullptr && ssh_get_fd(session_) == fd_) return false;
  if (socket_.is_open()) socket_.release();
  return true;
}

void SshConnection::step() {
  if (session_ == nullptr || in_step_) return;
  in_step_ = true;
  try {
    if (!key_exchanged_) {
      const int rc = ssh_handle_key_exchange(session_);
      if (rc == SSH_OK) {
        key_exchanged_ = true;
      } else if (rc != SSH_AGAIN || socket_lost()) {
        in_step_ = false;
        end();
        return;
      }
    }
    while (key_exchanged_ && session_ != nullptr && waiting_auth_ == nullptr &&
           typed_.size() - typed_from_ < kTypedHeld) {
      ssh_message m = ssh_message_get(session_);
      if (m == nullptr) break;
      handle(m);
    }
    if (session_ != nullptr) post_typed();
    if (session_ != nullptr) pump_output();
  } catch (const std::exception& e) {
    in_step_ = false;
    drop(fmt::format("SSH session failed: {}", e.what()));
    return;
  }
  in_step_ = false;
  if (session_ == nullptr) return;
  const bool gone = (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
  if (socket_lost() || gone || (channel_finished_ && remote_closed_)) {
    end();
    return;
  }
  if (shell_ && channel_ != nullptr && !channel_finished_ &&
      (remote_closed_ || ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_))) {
    // The caller left: nothing more can reach them.
    end();
    return;
  }
  if (closing() && !shell_) {
    // Closed before a shell, with nothing to show it on: what was said goes as the reason.
    end(pending_text().c_str());
    return;
  }
  wait_for_socket();
}

void SshConnection::handle(ssh_message m) {
  switch (ssh_message_type(m)) {
    case SSH_REQUEST_AUTH:
      handle_auth(m);
      return;
    case SSH_REQUEST_CHANNEL_OPEN:
      // One session channel a caller, once authenticated; no forwarding of any kind.
      if (authenticated_ && channel_ == nullptr && ssh_message_subtype(m) == SSH_CHANNEL_SESSION) {
        channel_ = ssh_message_channel_request_open_reply_accept(m);
        ssh_message_free(m);
        if (channel_ == nullptr) return;
        ssh_callbacks_init(&channel_callbacks_);
        channel_callbacks_.userdata = this;
        channel_callbacks_.channel_data_function = &SshConnection::on_data;
        channel_callbacks_.channel_close_function = &SshConnection::on_channel_close;
        ssh_set_channel_callbacks(channel_, &channel_callbacks_);
        return;
      }
      reply_default(m);
      return;
    case SSH_REQUEST_CHANNEL:
      handle_channel_request(m);
      return;
    default:  // the user-auth service (accepted), global requests (refused)
      reply_default(m);
      return;
  }
}

void SshConnection::handle_channel_request(ssh_message m) {
  if (channel_ == nullptr || ssh_message_channel_request_channel(m) != channel_) {
    reply_default(m);
    return;
  }
  switch (ssh_message_subtype(m)) {
    case SSH_CHANNEL_REQUEST_PTY:
    case SSH_CHANNEL_REQUEST_WINDOW_CHANGE:
      set_screen_size(message_columns(m), message_rows(m));
      ssh_message_channel_request_reply_success(m);
      ssh_message_free(m);
      return;
    case SSH_CHANNEL_REQUEST_SHELL:
      if (shell_) break;
      shell_ = true;
      ssh_message_channel_request_reply_success(m);
      ssh_message_free(m);
      asio::post(goodbye_timer_.get_executor(), [self = self()] { self->shell_opened(); });
      return;
    default:  // commands, subsystems, the agent, X11, the environment
      break;
  }
  reply_default(m);
}

void SshConnection::handle_auth(ssh_message m) {
  const int method = ssh_message_subtype(m);
  const char* user = ssh_message_auth_user(m);
  if (authenticated_ || user == nullptr) {
    reply_default(m);
    return;
  }
  if (method != SSH_AUTH_METHOD_NONE && ++auth_attempts_ > kMaxAuthAttempts) {
    ssh_message_free(m);
    end(kTooManyAttemptsText);
    return;
  }
  if ((method == SSH_AUTH_METHOD_NONE || method == SSH_AUTH_METHOD_PASSWORD) && is_new(user) &&
      board_.config().allow_signup) {
    signing_up_ = true;
    authenticated(m);
    return;
  }
  if (method == SSH_AUTH_METHOD_PASSWORD || method == SSH_AUTH_METHOD_PUBLICKEY) {
    // One rule for a user-ID wherever it comes from: a name that breaks it is never looked up,
    // and the caller reads the rule as the session ends.
    if (const std::string why = userid_problem(user); !why.empty()) {
      ssh_message_free(m);
      end(why.c_str());
      return;
    }
  }
  if (method == SSH_AUTH_METHOD_PASSWORD) {
    std::string password = message_password(m);
    waiting_auth_ = m;
    // The check outlives a connection dropped meanwhile, which its answer must not reach.
    std::weak_ptr<SshConnection> weak = self();
    board_.check_logon(
        address(), user, password, [weak](Board::LogonCheck check, const std::string& userid) {
          const std::shared_ptr<SshConnection> c = weak.lock();
          if (!c) return;
          if (check == Board::LogonCheck::kWrong) {
            c->board_.after_failure_pause([weak] {
              if (const auto still = weak.lock()) {
                still->password_checked(SSH_AUTH_DENIED, {});
              }
            });
            return;
          }
          if (check == Board::LogonCheck::kBusy) {
            c->password_checked(kBusyAnswer, {});
            return;
          }
          c->password_checked(check == Board::LogonCheck::kRight ? SSH_AUTH_SUCCESS : -1, userid);
        });
    std::fill(password.begin(), password.end(), '\0');
    return;
  }
  if (method == SSH_AUTH_METHOD_PUBLICKEY) {
    // NONE: the client asks whether the key would do; VALID: it signed with it, and libssh
    // has checked the signature.
    const int state = message_pubkey_state(m);
    ssh_key key = message_pubkey(m);
    char* blob = nullptr;
    if ((state != SSH_PUBLICKEY_STATE_NONE && state != SSH_PUBLICKEY_STATE_VALID) ||
        key == nullptr || ssh_pki_export_pubkey_base64(key, &blob) != SSH_OK) {
      reply_default(m);
      return;
    }
    const Host::PublicKey offered{ssh_key_type_to_char(ssh_key_type(key)), blob, {}};
    ssh_string_free_char(blob);
    // Looked up on the host thread; nothing is read meanwhile, as for a password.
    waiting_auth_ = m;
    board_.userid_for_key(
        address(), user, offered,
        [weak = std::weak_ptr<SshConnection>(self()), state](const std::string& stored) {
          if (const auto c = weak.lock()) c->key_checked(state, stored);
        });
    return;
  }
  reply_default(m);
}

void SshConnection::key_checked(int state, const std::string& stored) {
  if (session_ == nullptr || waiting_auth_ == nullptr) return;
  ssh_message m = waiting_auth_;
  waiting_auth_ = nullptr;
  if (stored.empty()) {
    reply_default(m);
  } else if (state == SSH_PUBLICKEY_STATE_NONE) {
    ssh_message_auth_reply_pk_ok_simple(m);
    ssh_message_free(m);
  } else {
    userid_ = stored;
    by_key_ = true;
    authenticated(m);
  }
  post_step();
}

void SshConnection::password_checked(int answer, const std::string& userid) {
  if (session_ == nullptr || waiting_auth_ == nullptr) return;
  ssh_message m = waiting_auth_;
  waiting_auth_ = nullptr;
  if (answer == SSH_AUTH_SUCCESS) {
    userid_ = userid;
    authenticated(m);
  } else if (answer == SSH_AUTH_DENIED) {
    reply_default(m);
  } else if (answer == kBusyAnswer) {
    // Unchecked, at once: the caller may try again in a moment, on a new connection.
    ssh_message_free(m);
    end(Lobby::kBusyText);
    return;
  } else {
    // Blocked: the same answer whatever the password, before anything is let through.
    ssh_message_free(m);
    end(kBlockedText);
    return;
  }
  post_step();
}

void SshConnection::authenticated(ssh_message m) {
  ssh_message_auth_reply_success(m, 0);
  ssh_message_free(m);
  authenticated_ = true;
}

// Called by libssh while it reads: nothing may unwind into it, and nothing is decided here.
int SshConnection::on_data(ssh_session, ssh_channel, void* data, uint32_t len, int,
                           void* self_pointer) noexcept {
  auto* self = static_cast<SshConnection*>(self_pointer);
  try {
    // Typed before the shell: nobody to hear it.
    if (self->shell_) self->typed_.append(static_cast<const char*>(data), len);
  } catch (...) {
    self->remote_closed_ = true;  // no room for what was typed: the session ends
  }
  return static_cast<int>(len);
}

void SshConnection::on_channel_close(ssh_session, ssh_channel, void* self_pointer) noexcept {
  static_cast<SshConnection*>(self_pointer)->remote_closed_ = true;
}

void SshConnection::transport_write(std::span<const std::string_view> pieces) {
  writing_count_ = std::min(pieces.size(), writing_pieces_.size());
  std::copy_n(pieces.begin(), writing_count_, writing_pieces_.begin());
  handed_ = 0;
  write_running_ = true;
  post_step();
}

void SshConnection::pump_output() {
  if (!write_running_ || report_posted_ || channel_ == nullptr || !shell_ || channel_finished_) {
    return;
  }
  std::size_t at = handed_;
  for (std::size_t i = 0; i < writing_count_; ++i) {
    std::string_view piece = writing_pieces_[i];
    if (at >= piece.size()) {
      at -= piece.size();
      continue;
    }
    piece.remove_prefix(at);
    at = 0;
    while (!piece.empty() && (ssh_get_status(session_) & SSH_WRITE_PENDING) == 0) {
      // No more than the client's window: a client that stops reading holds no more than this.
      const std::size_t n =
          std::min<std::size_t>({piece.size(), ssh_channel_window_size(channel_), kPiece});
      if (n == 0) break;  // the window opens again as a message read in a later step
      const int written = ssh_channel_write(channel_, piece.data(), static_cast<uint32_t>(n));
      if (written <= 0) break;  // an error shows in the session's status
      handed_ += static_cast<std::size_t>(written);
      piece.remove_prefix(static_cast<std::size_t>(written));
    }
    if (!piece.empty()) break;
  }
  // Taken once libssh has passed it all to the socket: what it still holds is the client's
  // to take, counted in the core's queue and under its stall timer.
  if (handed_ == 0 || (ssh_get_status(session_) & SSH_WRITE_PENDING) != 0) return;
  report_posted_ = true;
  asio::post(goodbye_timer_.get_executor(), [self = self()] {
    self->report_posted_ = false;
    self->write_running_ = false;
    const std::size_t n = std::exchange(self->handed_, 0);
    self->sent(n);
  });
}

std::string SshConnection::pending_text() const {
  std::string text;
  for (std::size_t i = 0; i < writing_count_ && write_running_; ++i) text += writing_pieces_[i];
  // One line of plain text, as a reason given on disconnecting is shown.
  std::string line;
  for (const char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') {
      if (!line.empty() && line.back() != ' ') line += ' ';
    } else {
      line += c;
    }
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

void SshConnection::finish_channel() {
  channel_finished_ = true;
  if (channel_ != nullptr && !ssh_channel_is_closed(channel_)) {
    ssh_channel_request_send_exit_status(channel_, 0);
    ssh_channel_send_eof(channel_);
    ssh_channel_close(channel_);
  }
  goodbye_timer_.expires_after(kGoodbye);
  goodbye_timer_.async_wait([self = self()](const boost::system::error_code& ec) {
    if (!ec) self->end();
  });
  post_step();
}

void SshConnection::transport_close(bool orderly) {
  if (session_ == nullptr) return;
  if (orderly && shell_ && channel_ != nullptr) {
    finish_channel();
  } else {
    end();
  }
}

void SshConnection::end(const char* disconnect_text) {
  if (session_ == nullptr) return;
  goodbye_timer_.cancel();
  // The loop lets go of the socket before libssh closes it.
  if (socket_.is_open()) socket_.release();
  if (waiting_auth_ != nullptr) {
    ssh_message_free(waiting_auth_);
    waiting_auth_ = nullptr;
  }
  if (disconnect_text != nullptr && *disconnect_text != '\0') {
    ssh_session_set_disconnect_message(session_, disconnect_text);
  }
  if (channel_ != nullptr) {
    ssh_channel_free(channel_);
    channel_ = nullptr;
  }
  ssh_disconnect(session_);
  ssh_free(session_);
  session_ = nullptr;
  write_running_ = false;
  writing_count_ = 0;
  asio::post(goodbye_timer_.get_executor(), [self = self()] {
    self->transport_closed();
    if (self->finished_) self->finished_();
  });
}

// ---- The caller's side ----

void SshConnection::post_typed() {
  if (typed_posted_ || typed_from_ == typed_.size()) return;
  typed_posted_ = true;
  asio::post(goodbye_timer_.get_executor(), [self = self()] {
    self->typed_posted_ = false;
    self->typed();
  });
}

void SshConnection::typed() {
  if (closing()) return;
  const bool held = typed_.size() - typed_from_ >= kTypedHeld;
  const std::string bytes = typed_.substr(typed_from_, kTypedPerTurn);
  typed_from_ += bytes.size();
  if (typed_from_ == typed_.size()) {
    if (typed_.capacity() > kTypedHeld) {
      typed_ = std::string();
    } else {
      typed_.clear();
    }
    typed_from_ = 0;
  }
  received(bytes);
  post_typed();
  if (held && typed_.size() - typed_from_ < kTypedHeld) post_step();  // read on
}

void SshConnection::shell_opened() {
  if (closing()) return;
  if (signing_up_) {
    board_.start_signup(*this);
  } else {
    board_.let_on_checked(*this, userid_, by_key_);
  }
}

}  // namespace bbs
