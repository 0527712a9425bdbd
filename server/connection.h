// connection.h: one telnet connection: the socket, the telnet state, typed lines and a queue
// of output written without blocking the event loop.
#ifndef BBSHOST_SERVER_CONNECTION_H_
#define BBSHOST_SERVER_CONNECTION_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "server/asio_include.h"
// libtelnet.h uses size_t without including its header.
#include <libtelnet.h>

#include "server/line_input.h"
#include "server/session.h"

namespace bbs {

class Connection;

// What a connection tells its owner. Each call comes from a handler of the event loop, never
// from inside one of the connection's own methods, so the owner may call into the host.
class ConnectionOwner {
 public:
  virtual ~ConnectionOwner() = default;
  virtual void on_line(Connection& c, std::string line) = 0;
  virtual void on_idle(Connection& c) = 0;
  // The connection is closed; it is never heard of again.
  virtual void on_closed(Connection& c) = 0;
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
  Connection(asio::ip::tcp::socket socket, ConnectionOwner& owner, std::size_t max_line,
             OutputLimits limits = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Offers the telnet options and starts reading.
  void start();

  // Sends text: "\n" as CR LF, IAC escaped. Queued; never blocks. The first write in a handler
  // of the loop begins a batch (see OutputLimits).
  void write_text(std::string_view text);

  // While masked nothing typed is echoed (passwords).
  void set_masked(bool masked);
  // Typed lines are thrown away while ignoring (a failed logon's pause).
  void set_ignoring(bool ignoring) { ignoring_ = ignoring; }

  // Without input for `limit` the owner hears on_idle; zero: never.
  void set_idle_limit(std::chrono::milliseconds limit);

  // Stops reading, sends what is queued (waiting for a stalled client only so long), closes.
  void close_after_flush();
  // Closes at once; `why` goes to the console.
  void drop(std::string_view why);

  bool closing() const { return state_ != State::kOpen; }
  const std::string& address() const { return address_; }
  // Output the client has not taken yet.
  std::size_t queued() const { return queued_; }

  // The owner's dialogue state.
  Session session;

 private:
  enum class State { kOpen, kFlushing, kDropping, kClosed };

  static void telnet_event(telnet_t* t, telnet_event_t* ev, void* self);
  void on_telnet_event(telnet_event_t& ev);
  void read_more();
  void on_data(const char* data, std::size_t size);
  // Whether output may be queued now: open, and within the limit when a batch begins.
  bool accept_output();
  void queue_raw(const char* data, std::size_t size);
  void queue_piece(std::string piece);
  void write_more();
  void consume(std::size_t taken);
  void arm_idle();
  void arm_stall();
  void finish();

  asio::ip::tcp::socket socket_;
  ConnectionOwner& owner_;
  telnet_t* telnet_ = nullptr;
  LineInput input_;
  std::string address_;
  std::array<char, 4096> read_buffer_{};
  // Queued output in pieces as it came (small ones joined), so that a write never copies the
  // queue. The first `in_flight_` pieces are in the running write and must not change.
  std::deque<std::string> pieces_;
  std::size_t front_taken_ = 0;  // of pieces_.front(), taken by the socket
  std::size_t in_flight_ = 0;
  std::size_t queued_ = 0;  // bytes the client has not taken
  bool write_in_flight_ = false;
  bool in_batch_ = false;  // a batch began in the running handler
  bool masked_ = false;
  bool ignoring_ = false;
  bool server_echoes_ = false;  // the client agreed to WILL ECHO
  OutputLimits limits_;
  // When the client last took output, or output began to wait for it.
  std::chrono::steady_clock::time_point last_progress_{};
  bool stall_armed_ = false;
  State state_ = State::kOpen;
  asio::steady_timer idle_timer_;
  asio::steady_timer linger_timer_;
  asio::steady_timer stall_timer_;
  std::chrono::milliseconds idle_limit_{0};
};

}  // namespace bbs

#endif  // BBSHOST_SERVER_CONNECTION_H_
