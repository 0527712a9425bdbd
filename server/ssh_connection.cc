#include "server/ssh_connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>

#include <fmt/format.h>

#include "server/board.h"

namespace bbs {

namespace {

// How long a closing connection may take to accept its last output.
constexpr auto kLinger = std::chrono::seconds(10);
// Key exchange and every blocking step of libssh give up after this.
constexpr long kSessionTimeoutSeconds = 30;

bool is_new(const char* user) {
  const std::string_view u(user);
  return u.size() == 3 && (u[0] | 0x20) == 'n' && (u[1] | 0x20) == 'e' && (u[2] | 0x20) == 'w';
}

}  // namespace

bool SshConnection::refuse_user_name(const char* user) {
  // One rule for a user-ID wherever it comes from; a name that breaks it is never looked up,
  // and the caller is let through only to read the rule.
  const std::string why = userid_problem(user);
  if (why.empty()) return false;
  refusal_ = why + "\n";
  return true;
}

SshConnection::SshConnection(const asio::any_io_executor& executor, Board& board,
                             std::string address, ssh_session ssh, std::size_t max_line,
                             OutputLimits limits, std::string refusal)
    : Connection(executor, board, std::move(address)),
      board_(board),
      session_(ssh),
      refusal_(std::move(refusal)),
      input_(max_line),
      limits_(limits),
      linger_timer_(executor),
      stall_timer_(executor) {
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  fd_ = ssh_get_fd(session_);
}

void SshConnection::abort() {
  abort_ = true;
  wake();
  // A thread blocked in libssh (the key exchange, a slow client) returns at once.
  std::lock_guard lock(fd_mutex_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

SshConnection::~SshConnection() {
  join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void SshConnection::join() {
  if (thread_.joinable()) thread_.join();
}

void SshConnection::start() {
  if (!refusal_.empty()) {
    // Only long enough to be told why.
    linger_timer_.expires_after(kLinger);
    linger_timer_.async_wait(
        [self = shared_from_this(), this](const boost::system::error_code& ec) {
          if (!ec) drop("");
        });
  }
  thread_ = std::thread([this] { run(); });
}

// ---- On the loop ----

bool SshConnection::accept_output() {
  if (state_ == State::kDropping || state_ == State::kClosed) return false;
  if (!in_batch_) {
    if (queued_.load() > limits_.max_queued) {
      drop(fmt::format("more than {} MiB of output waiting", limits_.max_queued >> 20));
      return false;
    }
    in_batch_ = true;
    asio::post(linger_timer_.get_executor(),
               [self = shared_from_this(), this] { in_batch_ = false; });
  }
  return true;
}

void SshConnection::write_text(std::string_view text) {
  if (text.empty() || !accept_output()) return;
  const std::string wire = to_network_text(text);
  {
    std::lock_guard lock(mutex_);
    outbox_ += wire;
  }
  if (queued_.fetch_add(wire.size()) == 0) {
    last_progress_ = std::chrono::steady_clock::now().time_since_epoch().count();
    arm_stall();
  }
  wake();
  output_queued();
}

void SshConnection::arm_stall() {
  if (stall_armed_ || limits_.stall.count() <= 0) return;
  stall_armed_ = true;
  const std::chrono::steady_clock::time_point since{
      std::chrono::steady_clock::duration(last_progress_.load())};
  stall_timer_.expires_at(since + limits_.stall);
  stall_timer_.async_wait([self = shared_from_this(), this](const boost::system::error_code& ec) {
    stall_armed_ = false;
    if (ec || state_ == State::kDropping || state_ == State::kClosed || queued_.load() == 0) {
      return;
    }
    const std::chrono::steady_clock::time_point last{
        std::chrono::steady_clock::duration(last_progress_.load())};
    if (std::chrono::steady_clock::now() - last >= limits_.stall) {
      drop(fmt::format("took no output for {} s",
                       std::chrono::duration_cast<std::chrono::seconds>(limits_.stall).count()));
      return;
    }
    arm_stall();
  });
}

void SshConnection::close_after_flush() {
  if (state_ != State::kOpen) return;
  state_ = State::kFlushing;
  cancel_timers();
  flush_and_close_ = true;
  wake();
  linger_timer_.expires_after(kLinger);
  linger_timer_.async_wait([self = shared_from_this(), this](const boost::system::error_code& ec) {
    if (!ec) drop("closing client does not read");
  });
}

void SshConnection::drop(std::string_view why) {
  if (state_ == State::kDropping || state_ == State::kClosed) return;
  if (!why.empty()) {
    std::fprintf(stderr, "bbshost: connection from %s dropped: %.*s\n", address().c_str(),
                 static_cast<int>(why.size()), why.data());
  }
  state_ = State::kDropping;
  cancel_timers();
  linger_timer_.cancel();
  stall_timer_.cancel();
  abort();
}

void SshConnection::typed(const std::string& bytes) {
  if (state_ != State::kOpen) return;
  input_arrived();
  std::string echo;
  input_.feed(
      bytes, echo,
      [this, &echo](std::string line, bool altered) {
        write_text(echo);  // the line's echo before whatever answers it
        echo.clear();
        deliver_line(std::move(line), altered);
      },
      [this] { return state_ != State::kOpen; });
  write_text(echo);
}

void SshConnection::shell_opened() {
  if (state_ != State::kOpen) return;
  if (!refusal_.empty()) {
    write_text(refusal_);
    close_after_flush();
  } else if (signing_up_) {
    board_.start_signup(*this);
  } else {
    board_.let_on_checked(*this, userid_);
  }
}

// ---- On the session's thread ----

void SshConnection::wake() {
  if (wake_fd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

int SshConnection::ask_loop(std::function<void(std::function<void(int)>)> fn, int fallback) {
  auto answer = std::make_shared<std::promise<int>>();
  std::future<int> future = answer->get_future();
  asio::post(linger_timer_.get_executor(), [self = shared_from_this(), fn = std::move(fn), answer] {
    fn([answer](int value) { answer->set_value(value); });
  });
  while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (abort_) return fallback;
  }
  return future.get();
}

int SshConnection::on_auth_password(ssh_session, const char* user, const char* password,
                                    void* self_pointer) {
  auto* self = static_cast<SshConnection*>(self_pointer);
  // A caller turned away is let through, unchecked, only to read why on its terminal.
  if (!self->refusal_.empty()) return SSH_AUTH_SUCCESS;
  if (is_new(user) && self->board_.config().allow_signup) {
    self->signing_up_ = true;
    return SSH_AUTH_SUCCESS;
  }
  if (self->refuse_user_name(user)) return SSH_AUTH_SUCCESS;
  const std::string userid(user);
  // Wiped once the board has its own copy, however long this thread waits.
  auto secret = std::make_shared<std::string>(password);
  std::string* checked_userid = &self->userid_;
  const int result = self->ask_loop(
      [self, userid, secret, checked_userid](const std::function<void(int)>& answer) {
        const std::string& password_text = *secret;
        self->board_.check_logon(
            self->address(), userid, password_text,
            [self, answer, checked_userid](Board::LogonCheck check, const std::string& id) {
              if (check == Board::LogonCheck::kRight) {
                *checked_userid = id;
                answer(SSH_AUTH_SUCCESS);
              } else if (check == Board::LogonCheck::kBlocked) {
                answer(SSH_AUTH_DENIED - 100);  // blocked: told so as the session ends
              } else if (check == Board::LogonCheck::kBusy) {
                answer(SSH_AUTH_DENIED - 101);  // unchecked, at once: told so likewise
              } else {
                self->board_.after_failure_pause([answer] { answer(SSH_AUTH_DENIED); });
              }
            });
        std::fill(secret->begin(), secret->end(), '\0');
      },
      SSH_AUTH_DENIED);
  if (result == SSH_AUTH_DENIED - 100) {
    // The same answer whatever the password: through, only to read it.
    self->refusal_ = "Too many failed logons from your address. Try again later.\n";
    return SSH_AUTH_SUCCESS;
  }
  if (result == SSH_AUTH_DENIED - 101) {
    self->refusal_ = "The board is busy checking other logons. Please try again in a moment.\n";
    return SSH_AUTH_SUCCESS;
  }
  return result;
}

int SshConnection::on_auth_none(ssh_session, const char* user, void* self_pointer) {
  auto* self = static_cast<SshConnection*>(self_pointer);
  if (!self->refusal_.empty()) return SSH_AUTH_SUCCESS;
  if (is_new(user) && self->board_.config().allow_signup) {
    self->signing_up_ = true;
    return SSH_AUTH_SUCCESS;
  }
  return SSH_AUTH_DENIED;
}

int SshConnection::on_auth_pubkey(ssh_session, const char* user, ssh_key key, char state,
                                  void* self_pointer) {
  auto* self = static_cast<SshConnection*>(self_pointer);
  // NONE: the client asks whether the key would do; VALID: it signed with it. libssh has
  // checked the signature by then.
  if (state != SSH_PUBLICKEY_STATE_NONE && state != SSH_PUBLICKEY_STATE_VALID) {
    return SSH_AUTH_DENIED;
  }
  if (!self->refusal_.empty()) return SSH_AUTH_SUCCESS;
  char* blob = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &blob) != SSH_OK) return SSH_AUTH_DENIED;
  const Host::PublicKey offered{ssh_key_type_to_char(ssh_key_type(key)), blob, {}};
  ssh_string_free_char(blob);
  if (self->refuse_user_name(user)) return SSH_AUTH_SUCCESS;
  const std::string userid(user);
  std::string* checked_userid = &self->userid_;
  const bool signed_ = state == SSH_PUBLICKEY_STATE_VALID;
  return self->ask_loop(
      [self, userid, offered, checked_userid, signed_](const std::function<void(int)>& answer) {
        const std::string stored = self->board_.userid_for_key(self->address(), userid, offered);
        if (stored.empty()) {
          answer(SSH_AUTH_DENIED);
          return;
        }
        if (signed_) *checked_userid = stored;
        answer(SSH_AUTH_SUCCESS);
      },
      SSH_AUTH_DENIED);
}

ssh_channel SshConnection::on_channel_open(ssh_session ssh, void* self_pointer) {
  auto* self = static_cast<SshConnection*>(self_pointer);
  if (self->channel_ != nullptr) return nullptr;  // one line a caller
  self->channel_ = ssh_channel_new(ssh);
  if (self->channel_ == nullptr) return nullptr;
  ssh_callbacks_init(&self->channel_callbacks_);
  self->channel_callbacks_.userdata = self;
  self->channel_callbacks_.channel_data_function = &SshConnection::on_data;
  self->channel_callbacks_.channel_pty_request_function = &SshConnection::on_pty;
  self->channel_callbacks_.channel_shell_request_function = &SshConnection::on_shell;
  self->channel_callbacks_.channel_pty_window_change_function = &SshConnection::on_window_change;
  self->channel_callbacks_.channel_exec_request_function = &SshConnection::on_exec;
  self->channel_callbacks_.channel_subsystem_request_function = &SshConnection::on_subsystem;
  ssh_set_channel_callbacks(self->channel_, &self->channel_callbacks_);
  return self->channel_;
}

int SshConnection::on_pty(ssh_session, ssh_channel, const char*, int, int, int, int, void*) {
  return 0;  // the line editor works on any terminal; its size matters to nothing above
}

int SshConnection::on_window_change(ssh_session, ssh_channel, int, int, int, int, void*) {
  return 0;
}

int SshConnection::on_shell(ssh_session, ssh_channel, void* self_pointer) {
  auto* self = static_cast<SshConnection*>(self_pointer);
  if (self->shell_) return 1;
  self->shell_ = true;
  asio::post(self->linger_timer_.get_executor(),
             [self = self->shared_from_this(), raw = self] { raw->shell_opened(); });
  return 0;
}

int SshConnection::on_data(ssh_session, ssh_channel, void* data, uint32_t len, int,
                           void* self_pointer) {
  auto* self = static_cast<SshConnection*>(self_pointer);
  if (!self->shell_) return static_cast<int>(len);  // typed before the shell: nobody to hear
  std::string bytes(static_cast<const char*>(data), len);
  asio::post(self->linger_timer_.get_executor(), [self = self->shared_from_this(), raw = self,
                                                  bytes = std::move(bytes)] { raw->typed(bytes); });
  return static_cast<int>(len);
}

void SshConnection::pump_output() {
  if (channel_ == nullptr || !shell_) return;
  std::string chunk;
  {
    std::lock_guard lock(mutex_);
    if (outbox_.empty()) return;
    // No more than the client's window: a client that stops reading never blocks this thread.
    const std::size_t window = ssh_channel_window_size(channel_);
    const std::size_t n = std::min<std::size_t>({outbox_.size(), window, 64 * 1024});
    if (n == 0) return;
    chunk = outbox_.substr(0, n);
    outbox_.erase(0, n);
  }
  const int written =
      ssh_channel_write(channel_, chunk.data(), static_cast<uint32_t>(chunk.size()));
  last_progress_ = std::chrono::steady_clock::now().time_since_epoch().count();
  queued_ -= chunk.size();
  if (written == SSH_ERROR) abort_ = true;
}

void SshConnection::run() {
  serve_session();
  if (channel_ != nullptr) {
    ssh_channel_free(channel_);
    channel_ = nullptr;
  }
  {
    std::lock_guard lock(fd_mutex_);
    fd_ = -1;  // closed below; the number may be reused at once
  }
  ssh_disconnect(session_);
  ssh_free(session_);
  session_ = nullptr;
  asio::post(linger_timer_.get_executor(), [self = shared_from_this(), this] {
    state_ = State::kClosed;
    cancel_timers();
    linger_timer_.cancel();
    stall_timer_.cancel();
    if (finished_) finished_();
  });
}

void SshConnection::serve_session() {
  ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &kSessionTimeoutSeconds);
  ssh_callbacks_init(&server_callbacks_);
  server_callbacks_.userdata = this;
  server_callbacks_.auth_password_function = &SshConnection::on_auth_password;
  server_callbacks_.auth_none_function = &SshConnection::on_auth_none;
  server_callbacks_.auth_pubkey_function = &SshConnection::on_auth_pubkey;
  server_callbacks_.channel_open_request_session_function = &SshConnection::on_channel_open;
  ssh_set_server_callbacks(session_, &server_callbacks_);
  ssh_set_auth_methods(session_, SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_PUBLICKEY);
  if (ssh_handle_key_exchange(session_) != SSH_OK) return;
  ssh_event event = ssh_event_new();
  if (event == nullptr) return;
  ssh_event_add_session(event, session_);
  ssh_event_add_fd(
      event, wake_fd_, POLLIN,
      [](socket_t fd, int, void*) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
        return 0;
      },
      this);
  for (;;) {
    if (abort_) break;
    pump_output();
    if (flush_and_close_ && queued_.load() == 0) break;
    if (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) break;
    if (channel_ != nullptr && shell_ &&
        (ssh_channel_is_closed(channel_) || ssh_channel_is_eof(channel_))) {
      break;
    }
    if (ssh_event_dopoll(event, 1000) == SSH_ERROR) break;
  }
  if (channel_ != nullptr && !ssh_channel_is_closed(channel_) && !abort_) {
    ssh_channel_request_send_exit_status(channel_, refusal_.empty() ? 0 : 1);
    ssh_channel_send_eof(channel_);
    ssh_channel_close(channel_);
    // A moment for the client to close its end first, so that it sees an orderly finish.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (!abort_ && std::chrono::steady_clock::now() < until &&
           !(ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR))) {
      if (ssh_event_dopoll(event, 50) == SSH_ERROR) break;
    }
  }
  ssh_event_remove_fd(event, wake_fd_);
  ssh_event_remove_session(event, session_);
  ssh_event_free(event);
}

}  // namespace bbs
