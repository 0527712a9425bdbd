// ssh_connection.h: one SSH caller, served on the board's event loop like every other. libssh
// runs without blocking: the loop watches the session's socket and steps libssh (the key
// exchange, authentication, the channel) as bytes arrive or room to send opens, so a connection
// costs its socket and its session, never a thread. Everything here runs on the loop.
#ifndef BBSHOST_SERVER_SSH_CONNECTION_H_
#define BBSHOST_SERVER_SSH_CONNECTION_H_

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "server/connection.h"
#include "server/ssh_input.h"

namespace bbs {

class Board;

class SshConnection final : public Connection {
 public:
  // `ssh` is accepted on the socket `fd` already; both are owned from here on (libssh closes
  // the socket, the loop only watches it).
  SshConnection(asio::io_context& io, Board& board, std::string address, ssh_session ssh, int fd,
                std::size_t max_line, OutputLimits limits);
  ~SshConnection() override;

  // Begins the key exchange.
  void start() override;
  // `finished` runs once the session has ended (after the owner heard on_closed).
  void set_finished(std::function<void()> finished) { finished_ = std::move(finished); }

  void write_text(std::string_view text) override;
  void set_masked(bool masked) override { input_.masked = masked; }
  void set_ignoring(bool ignoring) override { input_.ignoring = ignoring; }
  void close_after_flush() override;
  void drop(std::string_view why) override;
  bool closing() const override { return state_ != State::kOpen; }
  std::size_t queued() const override { return queued_; }
  // Ends the session at once and frees it (the board is stopping).
  void abort();

 private:
  enum class State { kOpen, kFlushing, kDropping, kClosed };

  std::shared_ptr<SshConnection> self() {
    return std::static_pointer_cast<SshConnection>(shared_from_this());
  }
  // Lets libssh take what arrived and send what waits, handles what it made of it, and waits
  // for the socket again. Every libssh call but the answers to password checks is made here.
  void step();
  // Posts a step, once, for output or an answer given outside a step.
  void post_step();
  void wait_for_socket();
  // Whether libssh closed the socket (a failed write): the loop lets go of it at once, before
  // its number can be given to another connection.
  bool socket_lost();
  void handle(ssh_message message);
  void handle_auth(ssh_message message);
  void handle_channel_request(ssh_message message);
  // The board's answer to a password check; `message` is the request waiting for it.
  void password_checked(int answer, const std::string& userid);
  void authenticated(ssh_message message);
  void pump_output();
  // The channel is done with (flushed, or the client left): tells the client and ends.
  void finish_channel();
  // Frees the session and tells the owner; `disconnect_text` goes to the client when set.
  void end(const char* disconnect_text = nullptr);
  // Called by libssh: fenced, nothing unwinds into C.
  static int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int, void* self) noexcept;
  static void on_channel_close(ssh_session, ssh_channel, void* self) noexcept;

  void typed();
  void shell_opened();
  bool accept_output();
  void arm_stall();

  Board& board_;
  ssh_session session_;
  int fd_;
  // The session's socket, watched for the loop; released, never closed, here.
  asio::posix::stream_descriptor socket_;
  ssh_channel channel_ = nullptr;
  ssh_channel_callbacks_struct channel_callbacks_{};
  std::function<void()> finished_;

  bool key_exchanged_ = false;
  bool authenticated_ = false;
  bool signing_up_ = false;
  bool shell_ = false;
  bool remote_closed_ = false;
  bool channel_finished_ = false;
  bool reading_ = false;
  bool writing_ = false;
  bool step_posted_ = false;
  bool in_step_ = false;
  // An authentication request waiting for the board's password check; nothing else is read
  // from the client meanwhile, so that the answers keep the order of the requests.
  ssh_message waiting_auth_ = nullptr;
  int auth_attempts_ = 0;  // passwords and keys offered
  std::string userid_;     // as authenticated
  std::string typed_;      // arrived on the channel, not yet handed to the line editor
  bool typed_posted_ = false;

  SshInput input_;
  std::string outbox_;  // output; the first `sent_` bytes are with libssh already
  std::size_t sent_ = 0;
  std::size_t queued_ = 0;  // the rest, which the client has not taken
  OutputLimits limits_;
  State state_ = State::kOpen;
  bool in_batch_ = false;
  // When the client last took output, or output began to wait for it.
  std::chrono::steady_clock::time_point last_progress_{};
  asio::steady_timer linger_timer_;
  asio::steady_timer stall_timer_;
  bool stall_armed_ = false;
};

}  // namespace bbs

#endif  // BBSHOST_SERVER_SSH_CONNECTION_H_
