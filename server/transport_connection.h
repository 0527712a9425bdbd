// transport_connection.h: everything of a caller's connection above the bytes, the same for
// every transport: the line editor and its echo, the text's form on the wire, the output queue
// with its batches and limits, the stall timer, paging and flush-and-close. A transport (telnet,
// the terminal page) supplies only the bytes: it hands over what was typed, writes what it is
// given and says what it took, and closes when asked.
#ifndef BBSHOST_SERVER_TRANSPORT_CONNECTION_H_
#define BBSHOST_SERVER_TRANSPORT_CONNECTION_H_

#include <chrono>
#include <cstddef>
#include <deque>
#include <span>
#include <string>
#include <string_view>

#include "server/asio_include.h"
#include "server/connection.h"
#include "server/line_input.h"
#include "server/pager.h"

namespace bbs {

class TransportConnection : public Connection {
 public:
  TransportConnection(const asio::any_io_executor& executor, ConnectionOwner& owner,
                      std::string address, std::size_t max_line, OutputLimits limits);

  void write_text(std::string_view text) final;
  void set_masked(bool masked) final;
  void set_ignoring(bool ignoring) final { input_.ignoring = ignoring; }
  void set_screen_size(unsigned columns, unsigned rows) final;
  void close_after_flush() final;
  void drop(std::string_view why) final;
  bool closing() const final { return state_ != State::kOpen; }
  // Queued for the wire and waiting behind a "More" prompt alike.
  std::size_t queued() const final { return queued_ + pager_.held(); }

 protected:
  // ---- For the transport ----
  // Bytes the caller typed, in their order.
  void received(std::string_view typed);
  // Bytes of the transport's own (telnet's negotiation) for the client, queued with the rest.
  void queue_protocol(std::string_view bytes);
  // The running transport_write took `n` bytes from the front of what it was given.
  void sent(std::size_t n);
  // The transport failed or the client went away: the connection ends at once.
  void transport_failed() { drop(""); }
  // The transport is closed (after transport_close, or by the client); the owner hears of it.
  void transport_closed();

  // ---- What the transport supplies ----
  // Writes from the front of `pieces`, as much as it will, and calls sent() later on the loop
  // (never inside); one write at a time. The pieces stay as they are until then. Called once
  // the handler that queued output is done, with all it queued.
  virtual void transport_write(std::span<const std::string_view> pieces) = 0;
  // Closes the transport, once: `orderly` after everything was sent, else at once. Calls
  // transport_closed() later on the loop (never inside).
  virtual void transport_close(bool orderly) = 0;
  // `text` as it goes on the wire: "\n" as CR LF, a lone CR as CR NUL.
  virtual std::string wire_form(std::string_view text) const { return to_terminal_text(text); }
  // Whether the client leaves the echo of what is typed to the server.
  virtual bool server_echoes() const { return true; }
  // The line is masked now (a password); telnet asks the client once more to leave echo to it.
  virtual void masking_began() {}
  // Names the connection in the console's line when it is dropped.
  virtual std::string_view kind() const { return "connection"; }

 private:
  enum class State { kOpen, kFlushing, kDropping, kClosed };

  std::shared_ptr<TransportConnection> self() {
    return std::static_pointer_cast<TransportConnection>(shared_from_this());
  }
  // Text through the pager to the wire.
  void show(std::string_view text);
  // Whether output may be queued now: open, and within the limit when a batch begins.
  bool accept_output();
  // At the end of the running handler: the batch ends and what it queued is written.
  void end_turn_later();
  void queue_wire(std::string piece);
  void write_more();
  void consume(std::size_t taken);
  void arm_stall();
  void input_released() final;

  TypedInput input_;
  Pager pager_;
  OutputLimits limits_;
  State state_ = State::kOpen;
  // Queued output in pieces as it came (small ones joined), so that a write never copies the
  // queue. The first `in_flight_` pieces are in the running write and must not change.
  std::deque<std::string> pieces_;
  std::size_t front_taken_ = 0;  // of pieces_.front(), taken by the transport
  std::size_t in_flight_ = 0;
  std::size_t queued_ = 0;  // bytes the client has not taken
  bool write_in_flight_ = false;
  bool in_batch_ = false;  // a batch began in the running handler
  bool turn_end_posted_ = false;
  // When the client last took output, or output began to wait for it.
  BoardClock::time_point last_progress_{};
  bool stall_armed_ = false;
  std::string echo_;  // of the bytes being read; kept for its room
  std::string kept_;  // typed while input is held, untouched
  BoardTimer linger_timer_;
  BoardTimer stall_timer_;
};

}  // namespace bbs

#endif  // BBSHOST_SERVER_TRANSPORT_CONNECTION_H_
