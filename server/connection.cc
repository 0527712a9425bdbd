#include "server/connection.h"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

namespace bbs {

namespace {

// How long a closing connection may take to accept its last output.
constexpr auto kLinger = std::chrono::seconds(10);

// Pieces smaller than this are joined to the one before; a write gathers this many pieces.
constexpr std::size_t kJoinBelow = 16 * 1024;
constexpr std::size_t kPiecesPerWrite = 16;

}  // namespace

std::string peer_address(const asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  return ec ? std::string("unknown") : peer.address().to_string();
}

// ---- Connection ----

Connection::Connection(const asio::any_io_executor& executor, ConnectionOwner& owner,
                       std::string address)
    : owner_(owner),
      address_(std::move(address)),
      idle_timer_(executor),
      deadline_timer_(executor) {}

void Connection::set_idle_limit(std::chrono::milliseconds limit) {
  idle_limit_ = limit;
  arm_idle();
}

void Connection::set_deadline(std::chrono::milliseconds limit) {
  if (timers_cancelled_ || closing()) return;
  if (limit.count() <= 0) {
    deadline_timer_.cancel();
    return;
  }
  deadline_timer_.expires_after(limit);
  deadline_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec && !self->closing()) self->owner_.on_idle(*self);
  });
}

void Connection::deliver_line(std::string line, bool altered) {
  last_line_altered_ = altered;
  owner_.on_line(*this, std::move(line));
}

void Connection::cancel_timers() {
  timers_cancelled_ = true;
  idle_timer_.cancel();
  deadline_timer_.cancel();
}

void Connection::arm_idle() {
  if (timers_cancelled_ || closing()) return;
  if (idle_limit_.count() <= 0) {
    idle_timer_.cancel();
    return;
  }
  idle_timer_.expires_after(idle_limit_);
  idle_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec && !self->closing()) self->owner_.on_idle(*self);
  });
}

// ---- TelnetConnection ----

TelnetConnection::TelnetConnection(asio::ip::tcp::socket socket, ConnectionOwner& owner,
                                   std::size_t max_line, OutputLimits limits)
    : Connection(socket.get_executor(), owner, peer_address(socket)),
      socket_(std::move(socket)),
      stream_(*this, max_line),
      limits_(limits),
      linger_timer_(socket_.get_executor()),
      stall_timer_(socket_.get_executor()) {
  boost::system::error_code ec;
  asio::ip::tcp::no_delay nodelay(true);
  socket_.set_option(nodelay, ec);
}

TelnetConnection::~TelnetConnection() = default;

void TelnetConnection::start() {
  if (!stream_.ok()) {
    drop("out of memory");
    return;
  }
  stream_.start();
  input_arrived();
  read_more();
}

void TelnetConnection::write_text(std::string_view text) {
  if (state_ == State::kDropping || state_ == State::kClosed || !stream_.ok()) return;
  if (text.empty()) return;
  queue_piece(TelnetStream::encode(text));
}

void TelnetConnection::close_after_flush() {
  if (state_ != State::kOpen) return;
  state_ = State::kFlushing;
  stream_.stop();
  cancel_timers();
  linger_timer_.expires_after(kLinger);
  linger_timer_.async_wait([self = self()](const boost::system::error_code& ec) {
    if (!ec) self->drop("closing client does not read");
  });
  asio::post(socket_.get_executor(), [self = self()] { self->write_more(); });
}

void TelnetConnection::drop(std::string_view why) {
  if (state_ == State::kDropping || state_ == State::kClosed) return;
  if (!why.empty()) {
    std::fprintf(stderr, "bbshost: connection from %s dropped: %.*s\n", address().c_str(),
                 static_cast<int>(why.size()), why.data());
  }
  state_ = State::kDropping;
  stream_.stop();
  // None of it will be sent; what the running write holds goes with the connection.
  pieces_.resize(in_flight_);
  if (pieces_.empty()) front_taken_ = 0;
  queued_ = 0;
  asio::post(socket_.get_executor(), [self = self()] { self->finish(); });
}

void TelnetConnection::on_line(std::string line, bool altered) {
  if (state_ == State::kOpen) deliver_line(std::move(line), altered);
}

void TelnetConnection::on_send(std::string_view bytes) {
  queue_raw(bytes.data(), bytes.size());
}

void TelnetConnection::on_protocol_error() {
  drop("telnet protocol error");
}

void TelnetConnection::read_more() {
  socket_.async_read_some(asio::buffer(read_buffer_),
                          [self = self()](const boost::system::error_code& ec, std::size_t n) {
                            if (self->state_ != State::kOpen) return;
                            if (ec) {
                              self->drop("");
                              return;
                            }
                            if (n > 0) self->input_arrived();
                            self->stream_.receive(self->read_buffer_.data(), n);
                            if (self->state_ == State::kOpen) self->read_more();
                          });
}

bool TelnetConnection::accept_output() {
  if (state_ == State::kDropping || state_ == State::kClosed) return false;
  if (!in_batch_) {
    // Only what earlier batches left counts: the batch that begins now is taken whole.
    if (queued_ > limits_.max_queued) {
      drop(fmt::format("more than {} MiB of output waiting", limits_.max_queued >> 20));
      return false;
    }
    in_batch_ = true;
    asio::post(socket_.get_executor(), [self = self()] { self->in_batch_ = false; });
  }
  if (queued_ == 0) {
    last_progress_ = std::chrono::steady_clock::now();
    arm_stall();
  }
  return true;
}

void TelnetConnection::queue_raw(const char* data, std::size_t size) {
  if (size == 0 || !accept_output()) return;
  if (pieces_.size() > in_flight_ && pieces_.back().size() < kJoinBelow) {
    pieces_.back().append(data, size);
  } else {
    pieces_.emplace_back(data, size);
  }
  queued_ += size;
  write_more();
}

void TelnetConnection::queue_piece(std::string piece) {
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

void TelnetConnection::write_more() {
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
      buffers, [self = self()](const boost::system::error_code& ec, std::size_t n) {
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

void TelnetConnection::consume(std::size_t taken) {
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

void TelnetConnection::arm_stall() {
  if (stall_armed_ || limits_.stall.count() <= 0) return;
  stall_armed_ = true;
  // One timer for the whole wait, moved on only when it fires, rather than reset at every write.
  stall_timer_.expires_at(last_progress_ + limits_.stall);
  stall_timer_.async_wait([self = self()](const boost::system::error_code& ec) {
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

void TelnetConnection::finish() {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  cancel_timers();
  linger_timer_.cancel();
  stall_timer_.cancel();
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  owner().on_closed(*this);
}

}  // namespace bbs
