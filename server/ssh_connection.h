// ssh_connection.h: one SSH caller. A thread of its own runs libssh for the session (key
// exchange, authentication, the channel) and only moves bytes: it posts what arrives to the
// event loop and sends what the loop queued. Every decision, and every call into the host,
// is made on the loop, where this is a Connection like any other.
#ifndef BBSHOST_SERVER_SSH_CONNECTION_H_
#define BBSHOST_SERVER_SSH_CONNECTION_H_

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "server/connection.h"
#include "server/ssh_input.h"

namespace bbs {

class Board;

class SshConnection final : public Connection {
 public:
  // `ssh` is accepted on its socket already and is owned from here on. A non-empty `refusal`
  // (all lines busy, the address blocked) is shown on the client's terminal, unauthenticated,
  // and the session ends.
  SshConnection(const asio::any_io_executor& executor, Board& board, std::string address,
                ssh_session ssh, std::size_t max_line, OutputLimits limits, std::string refusal);
  ~SshConnection() override;

  // Starts the session's thread; `finished` runs on the loop once it has ended.
  void start() override;
  void set_finished(std::function<void()> finished) { finished_ = std::move(finished); }
  // Joins the thread once it has ended.
  void join();

  void write_text(std::string_view text) override;
  void set_masked(bool masked) override { input_.masked = masked; }
  void set_ignoring(bool ignoring) override { input_.ignoring = ignoring; }
  void close_after_flush() override;
  void drop(std::string_view why) override;
  bool closing() const override { return state_ != State::kOpen; }
  std::size_t queued() const override { return queued_.load(); }
  // Ends the session at once, from any thread, even in the middle of the key exchange.
  void abort();

 private:
  enum class State { kOpen, kFlushing, kDropping, kClosed };

  // ---- On the session's thread ----
  void run();
  void serve_session();
  void pump_output();
  // Posts `fn` to the loop and waits for the int it answers; `fallback` when the session ends
  // first.
  int ask_loop(std::function<void(std::function<void(int)>)> fn, int fallback);
  // True when `user` breaks the rule of a user-ID: the caller is let through only to read it.
  bool refuse_user_name(const char* user);
  static int on_auth_password(ssh_session, const char* user, const char* password, void* self);
  static int on_auth_none(ssh_session, const char* user, void* self);
  static int on_auth_pubkey(ssh_session, const char* user, ssh_key key, char state, void* self);
  static ssh_channel on_channel_open(ssh_session, void* self);
  static int on_pty(ssh_session, ssh_channel, const char*, int w, int h, int, int, void* self);
  static int on_shell(ssh_session, ssh_channel, void* self);
  static int on_window_change(ssh_session, ssh_channel, int w, int h, int, int, void* self);
  static int on_exec(ssh_session, ssh_channel, const char*, void*) { return 1; }
  static int on_subsystem(ssh_session, ssh_channel, const char*, void*) { return 1; }
  static int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int, void* self);
  void wake();

  // ---- On the loop ----
  void typed(const std::string& bytes);
  void shell_opened();
  bool accept_output();
  void arm_stall();

  Board& board_;
  ssh_session session_;
  ssh_channel channel_ = nullptr;
  ssh_server_callbacks_struct server_callbacks_{};
  ssh_channel_callbacks_struct channel_callbacks_{};
  // Set: the caller is turned away (lines busy, the address blocked): let through unchecked only
  // to read this on its terminal, then disconnected.
  std::string refusal_;
  std::thread thread_;
  std::function<void()> finished_;
  int wake_fd_ = -1;

  // Shared between the loop and the thread.
  std::mutex mutex_;
  std::string outbox_;  // output the thread has not sent yet
  std::atomic<std::size_t> queued_{0};
  std::atomic<bool> flush_and_close_{false};
  std::atomic<bool> abort_{false};
  // The session's socket while libssh has it open, so that abort() can shut it down.
  std::mutex fd_mutex_;
  int fd_ = -1;
  // When the client last took output, or output began to wait for it (steady clock ticks).
  std::atomic<std::chrono::steady_clock::rep> last_progress_{0};

  // The thread's own.
  std::string userid_;  // as authenticated
  bool signing_up_ = false;
  bool shell_ = false;

  // The loop's own.
  SshInput input_;
  OutputLimits limits_;
  State state_ = State::kOpen;
  bool in_batch_ = false;
  asio::steady_timer linger_timer_;
  asio::steady_timer stall_timer_;
  bool stall_armed_ = false;
};

}  // namespace bbs

#endif  // BBSHOST_SERVER_SSH_CONNECTION_H_
