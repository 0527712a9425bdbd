// HTTP/1.1 and WebSocket over a WebWire, with Boost.Beast. This file sees no standalone Asio
// (web_wire.h says why): Beast's operations run on an executor that posts to the wire, that is
// to the board's loop.
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <optional>

#include "server/web_wire.h"

namespace bbs {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// Holds the services Beast makes for its executor's context (the timers of a WebSocket, which
// this server never arms); it is never run.
net::execution_context& unused_context() {
  static net::io_context context;
  return context;
}

// A Boost.Asio executor whose work runs on the board's loop, posted through a wire.
class WireExecutor {
 public:
  explicit WireExecutor(WebWire* wire) noexcept : wire_(wire) {}

  net::execution_context& query(net::execution::context_t) const noexcept {
    return unused_context();
  }
  static constexpr net::execution::blocking_t query(net::execution::blocking_t) noexcept {
    return net::execution::blocking.never;
  }
  WireExecutor require(net::execution::blocking_t::never_t) const noexcept { return *this; }
  // The loop runs while the board does; work need not be counted. Supported all the same, so
  // that Beast's work guards hold an executor, not a reference to one.
  WireExecutor require(net::execution::outstanding_work_t::tracked_t) const noexcept {
    return *this;
  }
  WireExecutor require(net::execution::outstanding_work_t::untracked_t) const noexcept {
    return *this;
  }
  template <class F>
  void execute(F f) const {
    // std::function needs a copyable target; Beast's handlers may only move.
    auto held = std::make_shared<F>(std::move(f));
    wire_->post([held] { (*held)(); });
  }
  bool operator==(const WireExecutor& other) const noexcept { return wire_ == other.wire_; }
  bool operator!=(const WireExecutor& other) const noexcept { return wire_ != other.wire_; }

 private:
  WebWire* wire_;
};

boost::system::error_code to_error(WireStatus status) {
  switch (status) {
    case WireStatus::kOk:
      return {};
    case WireStatus::kEnd:
      return net::error::eof;
    case WireStatus::kAborted:
      return net::error::operation_aborted;
    case WireStatus::kFailed:
      break;
  }
  return net::error::connection_reset;
}

// Buffers handed to one write, at most (as the system's writev takes them).
constexpr std::size_t kMaxGathered = 16;

// A wire as Beast's AsyncStream.
class WireStream {
 public:
  using executor_type = WireExecutor;
  explicit WireStream(std::shared_ptr<WebWire> wire) : wire_(std::move(wire)) {}
  executor_type get_executor() const noexcept { return WireExecutor(wire_.get()); }
  WebWire& wire() { return *wire_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          const net::mutable_buffer first = first_buffer<net::mutable_buffer>(b);
          auto held = std::make_shared<decltype(handler)>(std::move(handler));
          wire_->read_some(first.data(), first.size(),
                           [held](WireStatus s, std::size_t n) { (*held)(to_error(s), n); });
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          std::vector<WireBuffer> gathered;
          for (auto it = net::buffer_sequence_begin(b);
               it != net::buffer_sequence_end(b) && gathered.size() < kMaxGathered; ++it) {
            const net::const_buffer piece(*it);
            if (piece.size() > 0) gathered.push_back({piece.data(), piece.size()});
          }
          auto held = std::make_shared<decltype(handler)>(std::move(handler));
          wire_->write_some(gathered,
                            [held](WireStatus s, std::size_t n) { (*held)(to_error(s), n); });
        },
        token, buffers);
  }

 private:
  // A read of "some" may fill the first non-empty buffer alone.
  template <class Buffer, class Buffers>
  static Buffer first_buffer(const Buffers& buffers) {
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      const Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }

  std::shared_ptr<WebWire> wire_;
};

// How Beast's WebSocket closes the stream under it, and a timed-out operation's.
void beast_close_socket(WireStream& stream) {
  stream.wire().close();
}
[[maybe_unused]] void teardown(beast::role_type, WireStream& stream,
                               boost::system::error_code& ec) {
  stream.wire().close();
  ec = {};
}
template <class Handler>
void async_teardown(beast::role_type, WireStream& stream, Handler&& handler) {
  stream.wire().close();
  auto held = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
  stream.wire().post([held] { (*held)(boost::system::error_code()); });
}

WebRequest to_web_request(const http::request<http::string_body>& r, const WebWire& wire) {
  WebRequest out;
  out.method = std::string(r.method_string());
  out.target = std::string(r.target());
  for (const auto& field : r) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string& value = out.headers[name];
    // Repeated fields joined as HTTP allows (cookies with "; ").
    if (!value.empty()) value += name == "cookie" ? "; " : ", ";
    value += std::string(field.value());
  }
  out.body = r.body();
  out.address = wire.address();
  out.tls = wire.tls();
  const std::string_view target(r.target().data(), r.target().size());
  const std::size_t q = target.find('?');
  // Only an origin-form target names a path here ("/..."); anything else names none.
  if (!percent_decode(target.substr(0, q), false, out.path) || out.path.empty() ||
      out.path.front() != '/') {
    out.path.clear();
  }
  if (q != std::string_view::npos) {
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
      const std::size_t amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      const std::size_t eq = pair.find('=');
      std::string key;
      std::string value;
      if (percent_decode(pair.substr(0, eq), true, key) &&
          (eq == std::string_view::npos || percent_decode(pair.substr(eq + 1), true, value))) {
        out.query[key] = value;
      }
      if (amp == std::string_view::npos) break;
      rest = rest.substr(amp + 1);
    }
  }
  return out;
}

class WebSocketSession;

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(const std::shared_ptr<WebWire>& wire, WebHandler& handler, HttpLimits limits)
      : wire_(wire), stream_(wire), handler_(handler), limits_(limits) {}

  void start() { wait_for_request(); }

 private:
  friend class WebSocketSession;

  // Before a request begins the connection may idle for keep_alive; once its first byte came,
  // the whole of it must follow within request_time.
  void wait_for_request() {
    if (buffer_.size() > 0) {
      read_request();
      return;
    }
    wire_->set_timer(limits_.keep_alive, [wire = wire_] { wire->close(); });
    auto into = buffer_.prepare(4096);
    stream_.async_read_some(
        into, [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
          if (ec) {
            self->wire_->cancel_timer();
            self->wire_->close();
            return;
          }
          self->buffer_.commit(n);
          self->read_request();
        });
  }

  void read_request() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits_.max_header_bytes));
    parser_->body_limit(limits_.max_body_bytes);
    wire_->set_timer(limits_.request_time, [wire = wire_] { wire->close(); });
    // The header first: the handler may refuse the request before its body is read.
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                              if (!ec && self->screen()) return;
                              if (ec || self->parser_->is_done()) return self->on_request(ec);
                              http::async_read(self->stream_, self->buffer_, *self->parser_,
                                               [self](boost::system::error_code e, std::size_t) {
                                                 self->on_request(e);
                                               });
                            });
  }

  // True when the handler refused the request on its header alone (answered, then closed).
  bool screen() {
    const WebRequest head = to_web_request(parser_->get(), *wire_);
    std::optional<WebResponse> refusal = handler_.screen(head);
    if (!refusal) return false;
    wire_->cancel_timer();
    write(std::move(*refusal), false);
    return true;
  }

  void on_request(boost::system::error_code ec) {
    wire_->cancel_timer();
    if (ec == http::error::header_limit) return refuse(431, "The request's header is too large.");
    if (ec == http::error::body_limit) return refuse(413, "The request's body is too large.");
    if (ec == http::error::end_of_stream || ec == net::error::eof ||
        ec == net::error::operation_aborted || ec == net::error::connection_reset) {
      wire_->close();
      return;
    }
    if (ec) return refuse(400, "The request is not one this server understands.");
    const http::request<http::string_body>& r = parser_->get();
    const WebRequest request = to_web_request(r, *wire_);
    if (websocket::is_upgrade(r)) return upgrade(r, request);
    const bool keep_alive = r.keep_alive();
    handler_.handle(request, [self = shared_from_this(), keep_alive](WebResponse response) {
      self->write(std::move(response), keep_alive);
    });
  }

  void upgrade(const http::request<http::string_body>& r, const WebRequest& request);

  void refuse(int status, std::string text) {
    WebResponse response;
    response.status = status;
    response.body = std::move(text) + "\n";
    write(std::move(response), false);
  }

  void write(WebResponse response, bool keep_alive) {
    auto message = std::make_shared<http::response<http::string_body>>();
    message->version(11);
    message->result(static_cast<unsigned>(response.status));
    message->set(http::field::content_type, response.content_type);
    for (const auto& [name, value] : response.headers) message->insert(name, value);
    // Under TLS the browser is told to come back only that way.
    if (wire_->tls()) message->set(http::field::strict_transport_security, "max-age=31536000");
    message->body() = std::move(response.body);
    message->keep_alive(keep_alive);
    message->prepare_payload();
    // A client that takes nothing of the answer is not waited for longer than a request.
    wire_->set_timer(limits_.request_time, [wire = wire_] { wire->close(); });
    http::async_write(stream_, *message,
                      [self = shared_from_this(), message, keep_alive](boost::system::error_code ec,
                                                                       std::size_t) {
                        self->wire_->cancel_timer();
                        if (ec || !keep_alive) {
                          self->wire_->close();
                          return;
                        }
                        self->wait_for_request();
                      });
  }

  std::shared_ptr<WebWire> wire_;
  WireStream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  WebHandler& handler_;
  HttpLimits limits_;
};

class WebSocketSession final : public WebSocketLink,
                               public std::enable_shared_from_this<WebSocketSession> {
 public:
  WebSocketSession(std::shared_ptr<WebWire> wire, HttpLimits limits)
      : wire_(std::move(wire)), limits_(limits) {}

  void accept(WireStream stream, const http::request<http::string_body>& request,
              std::shared_ptr<WebSocketPeer> peer) {
    peer_ = std::move(peer);
    ws_.emplace(std::move(stream));
    ws_->read_message_max(limits_.max_message_bytes);
    ws_->text(true);
    wire_->set_timer(limits_.request_time, [wire = wire_] { wire->close(); });
    ws_->async_accept(request, [self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->done_ || self->aborting_) return self->finish();
      self->open_ = true;
      // A board that closed during the handshake keeps its grace period, and its close.
      if (self->closing_) return self->write_next();
      self->wire_->cancel_timer();
      self->read_next();
      if (!self->out_.empty()) self->write_next();
    });
  }

  // WebSocketLink
  void send(std::string text) override {
    if (done_ || closing_ || aborting_) return;
    if (out_.empty()) last_progress_ = std::chrono::steady_clock::now();
    queued_ += text.size();
    out_.push_back(std::move(text));
    if (queued_ > limits_.max_queued_bytes) {
      abort();
      return;
    }
    if (open_ && !writing_) write_next();
  }
  void close() override {
    if (done_ || closing_ || aborting_) return;
    closing_ = true;
    wire_->set_timer(std::chrono::seconds(10), [wire = wire_, weak = weak_from_this()] {
      wire->close();
      if (auto self = weak.lock()) self->give_up();
    });
    if (open_ && !writing_) write_next();
  }
  // The peer hears on_closed on a turn of its own, never inside its own call.
  void abort() override {
    if (done_ || aborting_) return;
    aborting_ = true;
    out_.clear();
    queued_ = 0;
    wire_->close();
    wire_->post([self = shared_from_this()] { self->finish(); });
  }
  std::size_t queued() const override { return queued_; }
  std::chrono::steady_clock::time_point last_progress() const override { return last_progress_; }

 private:
  void read_next() {
    ws_->async_read(in_, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
      if (ec) return self->finish();
      std::string text = beast::buffers_to_string(self->in_.data());
      self->in_.consume(self->in_.size());
      if (self->peer_ && !self->done_) self->peer_->on_message(std::move(text));
      // Once the board closes, the closing handshake reads what the client still sends (up to
      // its close frame) and no read of ours may run beside it: a read failing the connection
      // while the close frame is being written would wait on the close, and the close on it.
      if (!self->done_ && !self->closing_ && !self->aborting_) self->read_next();
    });
  }

  void write_next() {
    if (done_) return;
    if (out_.empty()) {
      if (closing_ && !close_sent_) {
        close_sent_ = true;
        writing_ = true;
        ws_->async_close(websocket::close_code::normal,
                         [self = shared_from_this()](boost::system::error_code) {
                           self->writing_ = false;
                           self->wire_->close();
                           self->finish();
                         });
      }
      return;
    }
    writing_ = true;
    ws_->async_write(net::buffer(out_.front()),
                     [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                       self->writing_ = false;
                       if (ec) return self->finish();
                       if (!self->out_.empty()) {
                         self->queued_ -= std::min(self->queued_, self->out_.front().size());
                         self->out_.pop_front();
                       }
                       self->last_progress_ = std::chrono::steady_clock::now();
                       self->write_next();
                       if (self->peer_ && !self->done_) self->peer_->on_sent();
                     });
  }

  // The grace period ran out: the client takes nothing, or the close is stuck (Beast's read and
  // close wait on each other when a read that began before the close fails the connection while
  // the close frame is being written, and neither is on the wire any longer). The wire is closed;
  // the peer hears on_closed now, and dropping the stream lets go of the operations it holds.
  void give_up() {
    finish();
    ws_.reset();
  }

  void finish() {
    if (done_) return;
    done_ = true;
    wire_->cancel_timer();
    wire_->close();
    // The peer holds this link; letting go of it here ends the cycle.
    std::shared_ptr<WebSocketPeer> peer = std::move(peer_);
    if (peer) peer->on_closed();
  }

  std::shared_ptr<WebWire> wire_;
  HttpLimits limits_;
  std::optional<websocket::stream<WireStream>> ws_;
  beast::flat_buffer in_;
  std::shared_ptr<WebSocketPeer> peer_;
  std::deque<std::string> out_;
  std::size_t queued_ = 0;
  std::chrono::steady_clock::time_point last_progress_{};
  bool open_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool close_sent_ = false;
  bool aborting_ = false;
  bool done_ = false;
};

void HttpSession::upgrade(const http::request<http::string_body>& r, const WebRequest& request) {
  auto link = std::make_shared<WebSocketSession>(wire_, limits_);
  WebResponse refusal;
  std::shared_ptr<WebSocketPeer> peer = handler_.upgrade(request, link, refusal);
  if (!peer) {
    write(std::move(refusal), false);
    return;
  }
  // What the client sent after the request is the WebSocket's; a client waits for the
  // handshake's answer before it sends any, so nothing is lost here.
  link->accept(std::move(stream_), r, std::move(peer));
}

}  // namespace

const std::string& WebRequest::header(const std::string& lower_name) const {
  static const std::string none;
  const auto it = headers.find(lower_name);
  return it == headers.end() ? none : it->second;
}

bool percent_decode(std::string_view text, bool plus_is_space, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return false;
      auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      const char decoded = static_cast<char>(hi * 16 + lo);
      if (decoded == '\0') return false;
      out += decoded;
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c == '\0') {
      return false;
    } else {
      out += c;
    }
  }
  return true;
}

void serve_http(const std::shared_ptr<WebWire>& wire, WebHandler& handler,
                const HttpLimits& limits) {
  std::make_shared<HttpSession>(wire, handler, limits)->start();
}

}  // namespace bbs
