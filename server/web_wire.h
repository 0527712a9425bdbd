// web_wire.h: the web server's HTTP and WebSocket protocol (Boost.Beast, web_http.cc) and the
// rest of the board meet here, in plain C++.
//
// Beast is written against Boost.Asio and the board runs on standalone Asio; the two cannot be
// compiled into one file. So the protocol side sees the board's loop only through WebWire (the
// bytes of one accepted connection, plain or TLS, and the loop's posting and timers), and the
// board sees HTTP only through WebRequest, WebResponse and the WebSocket ends below. Every call
// in either direction is made on the loop's thread, from one of its handlers.
#ifndef BBSHOST_SERVER_WEB_WIRE_H_
#define BBSHOST_SERVER_WEB_WIRE_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bbs {

// How a read or write of a WebWire ended.
enum class WireStatus { kOk, kEnd, kAborted, kFailed };

struct WireBuffer {
  const void* data;
  std::size_t size;
};

class WebWire {
 public:
  using Done = std::function<void(WireStatus, std::size_t)>;
  virtual ~WebWire() = default;
  // As a socket's read_some and write_some (which gathers the buffers, so that a header and its
  // body leave in one segment); `done` runs later on the loop, never inside.
  virtual void read_some(void* data, std::size_t size, Done done) = 0;
  virtual void write_some(const std::vector<WireBuffer>& buffers, Done done) = 0;
  // Closes at once; what is under way ends with kAborted.
  virtual void close() = 0;
  // Runs `fn` on the loop, on a turn of its own.
  virtual void post(std::function<void()> fn) = 0;
  // Runs `fn` after `delay` unless set again or cancelled first; one timer a wire.
  virtual void set_timer(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  virtual void cancel_timer() = 0;
  virtual bool tls() const = 0;
  virtual const std::string& address() const = 0;
};

struct WebRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query
  // The target's path, percent-decoded, beginning with '/'; empty when it cannot be decoded or
  // the target is not of that form.
  std::string path;
  std::map<std::string, std::string> query;    // decoded parameters of the target
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string address;  // of the client
  bool tls = false;

  const std::string& header(const std::string& lower_name) const;
};

struct WebResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The protocol's end of an open WebSocket, for the board.
class WebSocketLink {
 public:
  virtual ~WebSocketLink() = default;
  // Queues a text message; never blocks.
  virtual void send(std::string text) = 0;
  // Sends what is queued (for no longer than a grace period), then closes.
  virtual void close() = 0;
  // Closes at once, dropping what is queued.
  virtual void abort() = 0;
  // Bytes queued that the client has not taken.
  virtual std::size_t queued() const = 0;
  // When the client last took a message, or the first message began to wait for it.
  virtual std::chrono::steady_clock::time_point last_progress() const = 0;
};

// The board's end of an open WebSocket.
class WebSocketPeer {
 public:
  virtual ~WebSocketPeer() = default;
  virtual void on_message(std::string text) = 0;
  // The client took a message the board sent.
  virtual void on_sent() {}
  // The socket is closed, by either side; nothing more comes.
  virtual void on_closed() = 0;
};

class WebHandler {
 public:
  virtual ~WebHandler() = default;
  using Respond = std::function<void(WebResponse)>;
  // Looks at a request's header before anything else of it is read: the answer that refuses it
  // at once (the connection then closes, its body unread), or nullopt to go on.
  virtual std::optional<WebResponse> screen(const WebRequest& /*head*/) { return std::nullopt; }
  // Answers a request; `respond` may run later, on the loop (a password being checked).
  virtual void handle(const WebRequest& request, Respond respond) = 0;
  // A request to open a WebSocket: the peer to join to `link`, or null after setting `refusal`
  // to the answer that refuses it.
  virtual std::shared_ptr<WebSocketPeer> upgrade(const WebRequest& request,
                                                 const std::shared_ptr<WebSocketLink>& link,
                                                 WebResponse& refusal) = 0;
};

struct HttpLimits {
  std::size_t max_header_bytes = 16 * 1024;  // beyond it: 431
  std::size_t max_body_bytes = 64 * 1024;    // beyond it: 413
  // The whole of a request must arrive within this, from its first byte on.
  std::chrono::milliseconds request_time{10000};
  // A kept-alive connection with no request begun is closed after this.
  std::chrono::milliseconds keep_alive{30000};
  std::size_t max_message_bytes = 64 * 1024;        // of a WebSocket message from the client
  std::size_t max_queued_bytes = 64 * 1024 * 1024;  // to the client; beyond it: dropped
};

// Serves HTTP/1.1 and WebSocket on `wire` until either side closes (web_http.cc).
void serve_http(const std::shared_ptr<WebWire>& wire, WebHandler& handler,
                const HttpLimits& limits);

// Decodes %XX and (in queries) '+'; nullopt-like empty result with ok false for a malformed
// escape or a NUL.
bool percent_decode(std::string_view text, bool plus_is_space, std::string& out);

}  // namespace bbs

#endif  // BBSHOST_SERVER_WEB_WIRE_H_
