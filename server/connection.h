// connection.h: one caller's connection, whatever the transport: typed lines in, text out, and
// the timers of the dialogue. Each transport (telnet, SSH, the terminal page) ends where a typed
// line and written text begin; nothing above knows which one a caller used.
#ifndef BBSHOST_SERVER_CONNECTION_H_
#define BBSHOST_SERVER_CONNECTION_H_

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "server/asio_include.h"
#include "server/board_clock.h"
#include "server/caller_session.h"

namespace bbs {

class Connection;

// What a connection tells its owner. Each call comes from a handler of the event loop, never
// from inside one of the connection's own methods, so the owner may call into the host.
class ConnectionOwner {
 public:
  virtual ~ConnectionOwner() = default;
  virtual void on_line(Connection& c, std::string line) = 0;
  // No input for the idle limit, or the deadline passed.
  virtual void on_idle(Connection& c) = 0;
  // The connection is closed; it is never heard of again.
  virtual void on_closed(Connection& c) = 0;
  // More output waits for `c`: echo, a refusal or the host's text alike, so that a limit of all
  // the output waiting sees every byte. May come from inside the connection's methods: the
  // owner only takes note.
  virtual void on_output_queued(Connection& /*c*/) {}
};

// When a client is taken to have stopped reading. Output comes in batches: everything written to
// the connection within one handler of the event loop, such as the output of one host call,
// which is always accepted whole, however large. A client that keeps taking some of it gets it
// all; one that takes nothing for `stall` is dropped, and so is one that still has more than
// `max_queued` waiting from earlier batches when a new batch begins (to bound memory).
struct OutputLimits {
  std::chrono::milliseconds stall{60000};  // zero: never
  std::size_t max_queued = std::size_t{64} << 20;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(const asio::any_io_executor& executor, ConnectionOwner& owner, std::string address);
  virtual ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts reading.
  virtual void start() = 0;

  // Sends text ("\n" ends a line). Queued; never blocks. The first write in a handler of the
  // loop begins a batch (see OutputLimits).
  virtual void write_text(std::string_view text) = 0;

  // While masked nothing typed is echoed (passwords).
  virtual void set_masked(bool masked) = 0;
  // Typed lines are thrown away while ignoring (a failed logon's pause).
  virtual void set_ignoring(bool ignoring) = 0;
  // While held (the owner waits for the host's answer to a line), what is typed waits: no line
  // is handed to the owner, and the transport's line editor neither edits nor echoes it, so that
  // it is taken after that answer as a single loop would take it (the answer may mask the next
  // line, a password). Holds nest: once each is released, the lines are taken in order, from a
  // handler of their own.
  void hold_input(bool held);
  bool input_held() const { return holds_ > 0; }

  // The size of the caller's screen, as its terminal reports it (telnet's window size, the SSH
  // terminal's, the page's); zero where unknown. Output longer than the screen waits for the
  // caller where the transport pages it.
  virtual void set_screen_size(unsigned columns, unsigned rows) {
    columns_ = columns;
    rows_ = rows;
  }
  unsigned columns() const { return columns_; }
  unsigned rows() const { return rows_; }

  // Without input for `limit` the owner hears on_idle; zero: never.
  void set_idle_limit(std::chrono::milliseconds limit);
  // At `limit` from now the owner hears on_idle, whatever is typed meanwhile; zero: never.
  void set_deadline(std::chrono::milliseconds limit);

  // Stops reading, sends what is queued (waiting for a stalled client only so long), closes.
  virtual void close_after_flush() = 0;
  // Closes at once; `why` goes to the console.
  virtual void drop(std::string_view why) = 0;

  virtual bool closing() const = 0;
  const std::string& address() const { return address_; }
  // Output the client has not taken yet.
  virtual std::size_t queued() const = 0;
  // Whether the line last handed to the owner lost something that was typed (see
  // LineInput::altered): the owner refuses it where it would name something to be kept.
  bool last_line_altered() const { return last_line_altered_; }

  // The owner's dialogue state.
  CallerSession session;

 protected:
  // Hands a typed line to the owner, or keeps it while input is held.
  void deliver_line(std::string line, bool altered);
  // The hold ended and the lines kept were taken: the transport takes what it kept back.
  virtual void input_released() {}
  // Input came: the idle limit starts again.
  void input_arrived() { arm_idle(); }
  // More output waits: the owner takes note (see ConnectionOwner::on_output_queued).
  void output_queued() { owner_.on_output_queued(*this); }
  void cancel_timers();
  ConnectionOwner& owner() { return owner_; }

 private:
  void arm_idle();

  ConnectionOwner& owner_;
  std::string address_;
  bool last_line_altered_ = false;
  int holds_ = 0;
  std::deque<std::pair<std::string, bool>> held_lines_;  // typed whole while held
  BoardTimer idle_timer_;
  BoardTimer deadline_timer_;
  std::chrono::milliseconds idle_limit_{0};
  bool timers_cancelled_ = false;
  unsigned columns_ = 0;
  unsigned rows_ = 0;
};

// The address of the peer of `socket`, or "unknown".
std::string peer_address(const asio::ip::tcp::socket& socket);

}  // namespace bbs

#endif  // BBSHOST_SERVER_CONNECTION_H_
