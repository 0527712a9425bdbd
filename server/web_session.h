// web_session.h: HTTP/1.1 and WebSocket sessions over any of Beast's streams: a TCP stream or
// TLS over one on the board's loop (web_http.cc), or the in-memory stream the protocol's fuzz
// target drives. `Timer` is the waitable timer of the session's time limits, made on the
// stream's executor; the fuzz target's runs on a clock of its own.
#ifndef BBSHOST_SERVER_WEB_SESSION_H_
#define BBSHOST_SERVER_WEB_SESSION_H_

#include "server/asio_include.h"

#include <algorithm>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "server/admission.h"
#include "server/web_http.h"

namespace bbs::web_session {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

using Request = http::request<http::string_body>;

WebRequest to_web_request(const Request& r, const HttpPeer& peer);

// One time limit at a time: arming it again or cancelling it drops what was armed before.
template <class Timer>
class Deadline {
 public:
  template <class Executor>
  explicit Deadline(const Executor& executor) : timer_(executor) {}

  // `fn` holds no more than a weak pointer to its session: the timer's wait must not keep it.
  template <class Fn>
  void arm(std::chrono::milliseconds delay, Fn fn) {
    const unsigned generation = ++*generation_;
    timer_.expires_after(delay);
    timer_.async_wait(
        [now = generation_, generation, fn = std::move(fn)](const boost::system::error_code& ec) {
          if (!ec && generation == *now) fn();
        });
  }
  void cancel() {
    ++*generation_;
    timer_.cancel();
  }

 private:
  Timer timer_;
  // Shared with the waits, which may complete after the session is gone.
  std::shared_ptr<unsigned> generation_ = std::make_shared<unsigned>(0);
};

template <class Stream, class Timer>
class WebSocketSession;

template <class Stream, class Timer>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream, Timer>> {
 public:
  HttpSession(Stream stream, HttpPeer peer, WebHandler& handler, HttpLimits limits,
              Admission::Place place)
      : stream_(std::move(stream)),
        peer_(std::move(peer)),
        handler_(handler),
        limits_(limits),
        place_(std::move(place)),
        deadline_(stream_.get_executor()) {}

  void start() {
    place_.on_evicted([weak = this->weak_from_this()] {
      if (auto self = weak.lock()) self->close();
    });
    wait_for_request();
  }

 private:
  // Closes at once; what is under way ends with operation_aborted.
  void close() {
    if (handed_over_) return;
    deadline_.cancel();
    beast::get_lowest_layer(stream_).close();
  }

  // Before a request begins the connection may idle so long; once its first byte came, the whole
  // of it must follow within request_time.
  void wait_for_request() {
    if (buffer_.size() > 0) {
      read_request();
      return;
    }
    arm(limits_.idle);
    auto into = buffer_.prepare(4096);
    stream_.async_read_some(
        into, [self = this->shared_from_this()](boost::system::error_code ec, std::size_t n) {
          if (ec) return self->close();
          self->buffer_.commit(n);
          self->read_request();
        });
  }

  void arm(std::chrono::milliseconds limit) {
    deadline_.arm(limit, [weak = this->weak_from_this()] {
      if (auto self = weak.lock()) self->close();
    });
  }

  void read_request() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits_.max_header_bytes));
    parser_->body_limit(limits_.max_body_bytes);
    arm(limits_.request_time);
    // The header first: the handler may refuse the request before its body is read.
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
          if (!ec && self->screen()) return;
          if (ec || self->parser_->is_done()) return self->on_request(ec);
          http::async_read(
              self->stream_, self->buffer_, *self->parser_,
              [self](boost::system::error_code e, std::size_t) { self->on_request(e); });
        });
  }

  // True when the handler refused the request on its header alone (answered, then closed).
  bool screen() {
    const WebRequest head = to_web_request(parser_->get(), peer_);
    std::optional<WebResponse> refusal = handler_.screen(head);
    if (!refusal) return false;
    deadline_.cancel();
    write(std::move(*refusal), false);
    return true;
  }

  void on_request(boost::system::error_code ec) {
    deadline_.cancel();
    if (ec == http::error::header_limit) return refuse(431, "The request's header is too large.");
    if (ec == http::error::body_limit) return refuse(413, "The request's body is too large.");
    if (ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
        ec == asio::error::bad_descriptor) {
      return close();
    }
    if (ec) return refuse(400, "The request is not one this server understands.");
    const Request& r = parser_->get();
    const WebRequest request = to_web_request(r, peer_);
    if (websocket::is_upgrade(r)) return upgrade(r, request);
    const bool keep_alive = r.keep_alive();
    // Held until answered: a password being checked answers later.
    handler_.handle(request, [self = this->shared_from_this(), keep_alive](WebResponse response) {
      self->write(std::move(response), keep_alive);
    });
  }

  void upgrade(const Request& r, const WebRequest& request) {
    auto link = std::make_shared<WebSocketSession<Stream, Timer>>(stream_.get_executor(), limits_);
    WebResponse refusal;
    std::shared_ptr<WebSocketPeer> peer = handler_.upgrade(request, link, refusal);
    if (!peer) {
      write(std::move(refusal), false);
      return;
    }
    // A caller's terminal is counted as the line it holds; every other WebSocket keeps its place
    // among the HTTP connections. What the client sent after the request is the WebSocket's; a
    // client waits for the handshake's answer before it sends any, so nothing is lost here.
    if (peer->holds_a_line()) place_.reset();
    handed_over_ = true;
    link->accept(std::move(stream_), r, std::move(peer), std::move(place_));
  }

  void refuse(int status, std::string text) {
    WebResponse response;
    response.status = status;
    response.body = std::move(text) + "\n";
    write(std::move(response), false);
  }

  void write(WebResponse response, bool keep_alive) {
    if (handed_over_) return;
    auto message = std::make_shared<http::response<http::string_body>>();
    message->version(11);
    message->result(static_cast<unsigned>(response.status));
    message->set(http::field::content_type, response.content_type);
    for (const auto& [name, value] : response.headers) message->insert(name, value);
    // Under TLS the browser is told to come back only that way.
    if (peer_.tls) message->set(http::field::strict_transport_security, "max-age=31536000");
    message->body() = std::move(response.body);
    message->keep_alive(keep_alive);
    message->prepare_payload();
    // A client that takes nothing of the answer is not waited for longer than a request.
    arm(limits_.request_time);
    http::async_write(stream_, *message,
                      [self = this->shared_from_this(), message, keep_alive](
                          boost::system::error_code ec, std::size_t) {
                        self->deadline_.cancel();
                        if (ec || !keep_alive) return self->close();
                        self->wait_for_request();
                      });
  }

  Stream stream_;
  HttpPeer peer_;
  WebHandler& handler_;
  HttpLimits limits_;
  Admission::Place place_;
  Deadline<Timer> deadline_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool handed_over_ = false;  // the stream is the WebSocket's
};

template <class Stream, class Timer>
class WebSocketSession final
    : public WebSocketLink,
      public std::enable_shared_from_this<WebSocketSession<Stream, Timer>> {
 public:
  template <class Executor>
  WebSocketSession(const Executor& executor, HttpLimits limits)
      : executor_(executor), limits_(limits), deadline_(executor) {}

  // `place`: among the HTTP connections, given up when the socket ends; a newcomer that takes
  // it closes the socket.
  void accept(Stream stream, const Request& request, std::shared_ptr<WebSocketPeer> peer,
              Admission::Place place) {
    peer_ = std::move(peer);
    place_ = std::move(place);
    place_.on_evicted([weak = this->weak_from_this()] {
      if (auto self = weak.lock()) self->abort();
    });
    ws_.emplace(std::move(stream));
    if (aborting_) {
      close_socket();
      return post_finish();
    }
    ws_->read_message_max(limits_.max_message_bytes);
    ws_->text(true);
    arm_close(limits_.request_time);
    ws_->async_accept(request, [self = this->shared_from_this()](boost::system::error_code ec) {
      if (ec || self->done_ || self->aborting_) return self->finish();
      self->open_ = true;
      // A board that closed during the handshake keeps its grace period, and its close.
      if (self->closing_) return self->write_next();
      self->deadline_.cancel();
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
    deadline_.arm(std::chrono::seconds(10), [weak = this->weak_from_this()] {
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
    if (ws_) {
      close_socket();
      post_finish();
    }
  }
  std::size_t queued() const override { return queued_; }
  std::chrono::steady_clock::time_point last_progress() const override { return last_progress_; }

 private:
  void close_socket() {
    if (ws_) beast::get_lowest_layer(*ws_).close();
  }
  void post_finish() {
    asio::post(executor_, [self = this->shared_from_this()] { self->finish(); });
  }
  void arm_close(std::chrono::milliseconds limit) {
    deadline_.arm(limit, [weak = this->weak_from_this()] {
      if (auto self = weak.lock()) self->close_socket();
    });
  }

  void read_next() {
    ws_->async_read(in_,
                    [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
                      if (ec) return self->finish();
                      std::string text = beast::buffers_to_string(self->in_.data());
                      self->in_.consume(self->in_.size());
                      if (self->peer_ && !self->done_) self->peer_->on_message(std::move(text));
                      // Once the board closes, the closing handshake reads what the client still
                      // sends (up to its close frame) and no read of ours may run beside it: a read
                      // failing the connection while the close frame is being written would wait on
                      // the close, and the close on it.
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
                         [self = this->shared_from_this()](boost::system::error_code) {
                           self->writing_ = false;
                           self->close_socket();
                           self->finish();
                         });
      }
      return;
    }
    writing_ = true;
    ws_->async_write(asio::buffer(out_.front()),
                     [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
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
  // the close frame is being written, and neither is on the wire any longer). The socket is
  // closed; the peer hears on_closed now, and dropping the stream lets go of the operations it
  // holds.
  void give_up() {
    close_socket();
    finish();
    ws_.reset();
  }

  void finish() {
    if (done_) return;
    done_ = true;
    deadline_.cancel();
    close_socket();
    place_.reset();
    // The peer holds this link; letting go of it here ends the cycle.
    std::shared_ptr<WebSocketPeer> peer = std::move(peer_);
    if (peer) peer->on_closed();
  }

  asio::any_io_executor executor_;
  HttpLimits limits_;
  Deadline<Timer> deadline_;
  std::optional<websocket::stream<Stream>> ws_;
  beast::flat_buffer in_;
  std::shared_ptr<WebSocketPeer> peer_;
  Admission::Place place_;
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

// Serves HTTP/1.1 and WebSocket on `stream` until either side closes.
template <class Stream, class Timer>
void serve(Stream stream, HttpPeer peer, WebHandler& handler, const HttpLimits& limits,
           Admission::Place place) {
  std::make_shared<HttpSession<Stream, Timer>>(std::move(stream), std::move(peer), handler, limits,
                                               std::move(place))
      ->start();
}

}  // namespace bbs::web_session

#endif  // BBSHOST_SERVER_WEB_SESSION_H_
