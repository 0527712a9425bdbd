#include "server/connection.h"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

namespace bbs {

namespace {

// The server echoes what is typed (so that it can echo nothing for a password) and sends no
// go-ahead; every other option is refused.
const telnet_telopt_t kTelnetOptions[] = {
    {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {-1, 0, 0},
};

// How long a closing connection may take to accept its last output.
constexpr auto kLinger = std::chrono::seconds(10);

// Pieces smaller than this are joined to the one before; a write gathers this many pieces.
constexpr std::size_t kJoinBelow = 16 * 1024;
constexpr std::size_t kPiecesPerWrite = 16;

}  // namespace

Connection::Connection(asio::ip::tcp::socket socket, ConnectionOwner& owner, std::size_t max_line,
                       OutputLimits limits)
    : socket_(std::move(socket)),
      owner_(owner),
      input_(max_line),
      limits_(limits),
      idle_timer_(socket_.get_executor()),
      linger_timer_(socket_.get_executor()),
      stall_timer_(socket_.get_executor()) {
  telnet_ = telnet_init(kTelnetOptions, &Connection::telnet_event, 0, this);
  asio::error_code ec;
  const auto peer = socket_.remote_endpoint(ec);
  address_ = ec ? std::string("unknown") : peer.address().to_string();
  asio::ip::tcp::no_delay nodelay(true);
  socket_.set_option(nodelay, ec);
}

Connection::~Connection() {
  if (telnet_ != nullptr) telnet_free(telnet_);
}

void Connection::start() {
  if (telnet_ == nullptr) {
    drop("out of memory");
    return;
  }
  telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_SGA);
  telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_ECHO);
  arm_idle();
  read_more();
}

void Connection::write_text(std::string_view text) {
  if (state_ == State::kDropping || state_ == State::kClosed || telnet_ == nullptr) return;
  if (text.empty()) return;
  std::string wire = to_network_text(text);
  // All telnet_send does to data is double IAC bytes (no compression is agreed), so text without
  // one joins the queue as it is, not copied again.
  if (wire.find('\xff') == std::string::npos) {
    queue_piece(std::move(wire));
  } else {
    telnet_send(telnet_, wire.data(), wire.size());
  }
}

void Connection::set_masked(bool masked) {
  masked_ = masked;
  // A client that turned our echo down echoes the password itself; ask once more.
  if (masked && !server_echoes_ && telnet_ != nullptr) {
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_ECHO);
  }
}

void Connection::set_idle_limit(std::chrono::milliseconds limit) {
  idle_limit_ = limit;
  arm_idle();
}

void Connection::close_after_flush() {
  if (state_ != State::kOpen) return;
  state_ = State::kFlushing;
  idle_timer_.cancel();
  linger_timer_.expires_after(kLinger);
  linger_timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
    if (!ec) self->drop("closing client does not read");
  });
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->write_more(); });
}

void Connection::drop(std::string_view why) {
  if (state_ == State::kDropping || state_ == State::kClosed) return;
  if (!why.empty()) {
    std::fprintf(stderr, "bbshost: connection from %s dropped: %.*s\n", address_.c_str(),
                 static_cast<int>(why.size()), why.data());
  }
  state_ = State::kDropping;
  // None of it will be sent; what the running write holds goes with the connection.
  pieces_.resize(in_flight_);
  if (pieces_.empty()) front_taken_ = 0;
  queued_ = 0;
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->finish(); });
}

void Connection::telnet_event(telnet_t*, telnet_event_t* ev, void* self) {
  static_cast<Connection*>(self)->on_telnet_event(*ev);
}

void Connection::on_telnet_event(telnet_event_t& ev) {
  switch (ev.type) {
    case TELNET_EV_DATA:
      on_data(ev.data.buffer, ev.data.size);
      break;
    case TELNET_EV_SEND:
      queue_raw(ev.data.buffer, ev.data.size);
      break;
    case TELNET_EV_DO:
      if (ev.neg.telopt == TELNET_TELOPT_ECHO) server_echoes_ = true;
      break;
    case TELNET_EV_DONT:
      if (ev.neg.telopt == TELNET_TELOPT_ECHO) server_echoes_ = false;
      break;
    case TELNET_EV_ERROR:
      drop("telnet protocol error");
      break;
    default:  // warnings (an overlong subnegotiation and the like) and unused options
      break;
  }
}

void Connection::read_more() {
  socket_.async_read_some(asio::buffer(read_buffer_),
                          [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                            if (self->state_ != State::kOpen) return;
                            if (ec) {
                              self->drop("");
                              return;
                            }
                            telnet_recv(self->telnet_, self->read_buffer_.data(), n);
                            if (self->state_ == State::kOpen) self->read_more();
                          });
}

void Connection::on_data(const char* data, std::size_t size) {
  if (size > 0) arm_idle();
  std::string echo;
  for (std::size_t i = 0; i < size && state_ == State::kOpen; ++i) {
    std::optional<std::string> line = input_.feed(data[i], masked_ || ignoring_, echo);
    if (!server_echoes_) echo.clear();
    if (!echo.empty()) {
      telnet_send(telnet_, echo.data(), echo.size());
      echo.clear();
    }
    if (line && !ignoring_) owner_.on_line(*this, std::move(*line));
  }
}

bool Connection::accept_output() {
  if (state_ == State::kDropping || state_ == State::kClosed) return false;
  if (!in_batch_) {
    // Only what earlier batches left counts: the batch that begins now is taken whole.
    if (queued_ > limits_.max_queued) {
      drop(fmt::format("more than {} MiB of output waiting", limits_.max_queued >> 20));
      return false;
    }
    in_batch_ = true;
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->in_batch_ = false; });
  }
  if (queued_ == 0) {
    last_progress_ = std::chrono::steady_clock::now();
    arm_stall();
  }
  return true;
}

void Connection::queue_raw(const char* data, std::size_t size) {
  if (size == 0 || !accept_output()) return;
  if (pieces_.size() > in_flight_ && pieces_.back().size() < kJoinBelow) {
    pieces_.back().append(data, size);
  } else {
    pieces_.emplace_back(data, size);
  }
  queued_ += size;
  write_more();
}

void Connection::queue_piece(std::string piece) {
  if (piece.empty() || !accept_output()) return;
  queued_ += piece.size();
  if (pieces_.size() > in_flight_ && pieces_.back().size() < kJoinBelow &&
      piece.size() < kJoinBelow) {
    pieces_.back() += piece;
  } else {
    pieces_.push_back(std::move(piece));
  }
  write_more();
}

void Connection::write_more() {
  if (state_ == State::kDropping || state_ == State::kClosed || write_in_flight_) return;
  if (pieces_.empty()) {
    if (state_ == State::kFlushing) finish();
    return;
  }
  // Gathered straight from the pieces; as much as the socket takes now, so that queued() counts
  // only what the client has not taken yet.
  std::array<asio::const_buffer, kPiecesPerWrite> buffers{};
  std::size_t count = 0;
  for (auto it = pieces_.begin(); it != pieces_.end() && count < buffers.size(); ++it, ++count) {
    const std::size_t skip = count == 0 ? front_taken_ : 0;
    buffers[count] = asio::buffer(it->data() + skip, it->size() - skip);
  }
  in_flight_ = count;
  write_in_flight_ = true;
  socket_.async_write_some(
      buffers, [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
        self->write_in_flight_ = false;
        self->in_flight_ = 0;
        if (self->state_ == State::kDropping || self->state_ == State::kClosed) {
          return;
        }
        if (ec) {
          self->drop("");
          return;
        }
        if (n > 0) self->last_progress_ = std::chrono::steady_clock::now();
        self->consume(n);
        self->write_more();
      });
}

void Connection::consume(std::size_t taken) {
  queued_ -= taken;
  while (taken > 0) {
    const std::size_t left = pieces_.front().size() - front_taken_;
    if (taken < left) {
      front_taken_ += taken;
      return;
    }
    taken -= left;
    pieces_.pop_front();
    front_taken_ = 0;
  }
}

void Connection::arm_idle() {
  if (state_ != State::kOpen) return;
  if (idle_limit_.count() <= 0) {
    idle_timer_.cancel();
    return;
  }
  idle_timer_.expires_after(idle_limit_);
  idle_timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
    if (!ec && self->state_ == State::kOpen) self->owner_.on_idle(*self);
  });
}

void Connection::arm_stall() {
  if (stall_armed_ || limits_.stall.count() <= 0) return;
  stall_armed_ = true;
  // One timer for the whole wait, moved on only when it fires, rather than reset at every write.
  stall_timer_.expires_at(last_progress_ + limits_.stall);
  stall_timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
    self->stall_armed_ = false;
    if (ec || self->state_ == State::kDropping || self->state_ == State::kClosed) return;
    if (self->queued() == 0) return;
    if (std::chrono::steady_clock::now() - self->last_progress_ >= self->limits_.stall) {
      self->drop(fmt::format(
          "took no output for {} s",
          std::chrono::duration_cast<std::chrono::seconds>(self->limits_.stall).count()));
      return;
    }
    self->arm_stall();
  });
}

void Connection::finish() {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  idle_timer_.cancel();
  linger_timer_.cancel();
  stall_timer_.cancel();
  asio::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  owner_.on_closed(*this);
}

}  // namespace bbs
