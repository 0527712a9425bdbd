// web_http.h: the web server's HTTP and WebSocket protocol (Boost.Beast on the board's sockets,
// web_http.cc and web_session.h) and the rest of the board meet here: the board sees HTTP only
// through WebRequest, WebResponse and the WebSocket ends below. Every call in either direction
// is made on the loop's thread, from one of its handlers.
#ifndef BBSHOST_SERVER_WEB_HTTP_H_
#define BBSHOST_SERVER_WEB_HTTP_H_

#include "server/asio_include.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/admission.h"

namespace bbs {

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
  // Whether the socket is counted as one of the board's lines (a caller's terminal); every
  // other stays counted among the HTTP connections for its whole life.
  virtual bool holds_a_line() const { return false; }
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
  // The whole of a request must arrive within this, from its first byte on (and the TLS
  // handshake before the first).
  std::chrono::milliseconds request_time{10000};
  // A connection with no request begun, the first or the next, is closed after this.
  std::chrono::milliseconds idle{5000};
  std::size_t max_message_bytes = 64 * 1024;        // of a WebSocket message from the client
  std::size_t max_queued_bytes = 64 * 1024 * 1024;  // to the client; beyond it: dropped
};

// Who is at the other end of a connection.
struct HttpPeer {
  std::string address;
  bool tls = false;
};

// Serves HTTP/1.1 and WebSocket on an accepted socket, over TLS when `tls` is given, until either
// side closes. `place` is the connection's with the board's admission: given back when it ends
// or becomes a WebSocket, and when a newcomer takes it the connection is closed.
void serve_http(asio::ip::tcp::socket socket, asio::ssl::context* tls, WebHandler& handler,
                const HttpLimits& limits, Admission::Place place);

// Decodes %XX and (in queries) '+'; nullopt-like empty result with ok false for a malformed
// escape or a NUL.
bool percent_decode(std::string_view text, bool plus_is_space, std::string& out);

}  // namespace bbs

#endif  // BBSHOST_SERVER_WEB_HTTP_H_
