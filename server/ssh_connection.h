// ssh_connection.h: one SSH caller, served on the board's event loop like every other. libssh
// runs without blocking: the loop watches the session's socket and steps libssh (the key
// exchange, authentication, the channel) as bytes arrive or room to send opens, so a connection
// costs its socket and its session, never a thread. Above the channel's bytes it is the transport
// core of transport_connection.h, as telnet and the terminal page are. Everything here runs on
// the loop.
#ifndef BBSHOST_SERVER_SSH_CONNECTION_H_
#define BBSHOST_SERVER_SSH_CONNECTION_H_

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "server/transport_connection.h"

namespace bbs {

class Board;

class SshConnection final : public TransportConnection {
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

  // Ends the session at once and frees it (the board is stopping).
  void abort();

 private:
  // TransportConnection
  void transport_write(std::span<const std::string_view> pieces) override;
  void transport_close(bool orderly) override;
  std::string_view kind() const override { return "SSH connection"; }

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
  // The key offered in the waiting request belongs to `stored` (empty: to nobody).
  void key_checked(int state, const std::string& stored);
  void password_checked(int answer, const std::string& userid);
  void authenticated(ssh_message message);
  // Hands libssh what the running write holds, as far as the client's window goes, and tells
  // the core once libssh has sent it all on.
  void pump_output();
  // What the running write holds, as one line of text: the reason given to a caller closed
  // before a shell was opened.
  std::string pending_text() const;
  // Everything was sent: tells the client and ends.
  void finish_channel();
  // Frees the session and tells the core; `disconnect_text` goes to the client when set.
  void end(const char* disconnect_text = nullptr);
  // Called by libssh: fenced, nothing unwinds into C.
  static int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int, void* self) noexcept;
  static void on_channel_close(ssh_session, ssh_channel, void* self) noexcept;

  // Hands what was typed to the core a piece at a time (kTypedPerTurn), each on a turn of its own.
  void post_typed();
  void typed();
  void shell_opened();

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
  bool by_key_ = false;    // with a public key rather than a password
  // Arrived on the channel; from `typed_from_` on not yet handed to the line editor.
  std::string typed_;
  std::size_t typed_from_ = 0;
  bool typed_posted_ = false;

  // The running write (TransportConnection::transport_write): its pieces, which stay as they are
  // until it is reported, and how much of them libssh has taken.
  std::array<std::string_view, 16> writing_pieces_{};
  std::size_t writing_count_ = 0;
  std::size_t handed_ = 0;
  bool write_running_ = false;
  bool report_posted_ = false;
  BoardTimer goodbye_timer_;
};

}  // namespace bbs

#endif  // BBSHOST_SERVER_SSH_CONNECTION_H_
