#include "server/transport_connection.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

namespace bbs {

namespace {

// How long a closing connection may take to accept its last output.
constexpr auto kLinger = std::chrono::seconds(10);

// Pieces smaller than this are joined to the one before; a write is offered this many pieces.
constexpr std::size_t kJoinBelow = 16 * 1024;
constexpr std::size_t kPiecesPerWrite = 16;

// The echo's room is kept from one read to the next up to this much; a line redrawn again and
// again can need far more.
constexpr std::size_t kEchoRoomKept = 4096;

// What is typed while input is held is kept up to this much; a caller who types more before the
// answer comes loses the rest, as a full line loses what is typed beyond it.
constexpr std::size_t kMostKept = 64 * 1024;

}  // namespace

TransportConnection::TransportConnection(const asio::any_io_executor& executor,
                                         ConnectionOwner& owner, std::string address,
                                         std::size_t max_line, OutputLimits limits)
    : Connection(executor, owner, std::move(address)),
      input_(max_line),
      limits_(limits),
      linger_timer_(executor),
      stall_timer_(executor) {}

void TransportConnection::write_text(std::string_view text) {
  if (text.empty() || !accept_output()) return;
  show(text);
}

void TransportConnection::show(std::string_view text) {
  std::string now;
  pager_.write(text, now);
  if (!now.empty()) queue_wire(wire_form(now));
  // Held text counts as waiting output too.
  output_queued();
}

void TransportConnection::set_masked(bool masked) {
  input_.masked = masked;
  if (masked) masking_began();
}

void TransportConnection::set_screen_size(unsigned columns, unsigned rows) {
  Connection::set_screen_size(columns, rows);
  pager_.set_screen(columns, rows);
}

void TransportConnection::received(std::string_view typed) {
  if (state_ != State::kOpen || typed.empty()) return;
  input_arrived();
  if (input_held()) {
    kept_.append(typed.substr(0, kMostKept - std::min(kMostKept, kept_.size())));
    return;
  }
  // What is typed is echoed in one piece up to each line end, sent before the line is handed on:
  // what the line's handler sends comes after the echo, and masking or ignoring that it asks for
  // holds from the byte after the line.
  while (!typed.empty() && state_ == State::kOpen) {
    std::string after_prompt;
    bool answered = false;
    while (!typed.empty() && pager_.take(typed.front(), after_prompt)) {
      typed.remove_prefix(1);
      answered = true;
    }
    // The next page is released by the caller, not a new batch: no limit is checked for it.
    if (!after_prompt.empty()) queue_wire(wire_form(after_prompt));
    if (answered) output_queued();
    if (typed.empty()) break;
    std::optional<std::string> line = input_.feed(typed, echo_);
    if (!echo_.empty()) {
      // Printable text and line ends, in their form on the wire already.
      if (server_echoes() && accept_output()) {
        queue_wire(echo_);
        output_queued();
      }
      if (echo_.capacity() > kEchoRoomKept) {
        echo_ = std::string();
      } else {
        echo_.clear();
      }
    }
    if (line && state_ == State::kOpen) {
      pager_.line_typed();
      deliver_line(std::move(*line), input_.altered());
      if (input_held() && !typed.empty()) {
        kept_.append(typed.substr(0, kMostKept - std::min(kMostKept, kept_.size())));
        return;
      }
    }
  }
}

void TransportConnection::input_released() {
  if (kept_.empty()) return;
  const std::string typed = std::move(kept_);
  kept_.clear();
  received(typed);
}

void TransportConnection::queue_protocol(std::string_view bytes) {
  if (bytes.empty() || !accept_output()) return;
  queue_wire(std::string(bytes));
  output_queued();
}

bool TransportConnection::accept_output() {
  if (state_ == State::kDropping || state_ == State::kClosed) return false;
  if (!in_batch_) {
    // Only what earlier batches left counts: the batch that begins now is taken whole.
    if (queued_ > limits_.max_queued) {
      drop(fmt::format("more than {} MiB of output waiting", limits_.max_queued >> 20));
      return false;
    }
    in_batch_ = true;
    end_turn_later();
  }
  return true;
}

void TransportConnection::end_turn_later() {
  if (turn_end_posted_) return;
  turn_end_posted_ = true;
  asio::post(linger_timer_.get_executor(), [self = self()] {
    self->turn_end_posted_ = false;
    self->in_batch_ = false;
    self->write_more();
  });
}

void TransportConnection::queue_wire(std::string piece) {
  if (piece.empty() || state_ == State::kDropping || state_ == State::kClosed) return;
  if (queued_ == 0) {
    last_progress_ = BoardClock::now();
    arm_stall();
  }
  queued_ += piece.size();
  if (pieces_.size() > in_flight_ && pieces_.back().size() < kJoinBelow &&
      piece.size() < kJoinBelow) {
    pieces_.back() += piece;
  } else {
    pieces_.push_back(std::move(piece));
  }
  // Written once the running handler is done, so that all it queued (echo and a line's answer,
  // a host call's output however many pieces it came in) goes to the client in one write, and
  // a typed line reaches the host before its echo is written.
  if (!write_in_flight_) end_turn_later();
}

void TransportConnection::write_more() {
  if (state_ == State::kDropping || state_ == State::kClosed || write_in_flight_) return;
  if (pieces_.empty()) {
    if (state_ == State::kFlushing) {
      state_ = State::kDropping;  // nothing more is queued or written
      // All of it was taken; how long the transport's own goodbye may take is its affair.
      linger_timer_.cancel();
      transport_close(true);
    }
    return;
  }
  std::array<std::string_view, kPiecesPerWrite> views{};
  std::size_t count = 0;
  for (auto it = pieces_.begin(); it != pieces_.end() && count < views.size(); ++it, ++count) {
    views[count] = std::string_view(*it).substr(count == 0 ? front_taken_ : 0);
  }
  in_flight_ = count;
  write_in_flight_ = true;
  transport_write(std::span<const std::string_view>(views.data(), count));
}

void TransportConnection::sent(std::size_t n) {
  write_in_flight_ = false;
  in_flight_ = 0;
  if (state_ == State::kDropping || state_ == State::kClosed) return;
  if (n > 0) last_progress_ = BoardClock::now();
  consume(n);
  write_more();
}

void TransportConnection::consume(std::size_t taken) {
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

void TransportConnection::arm_stall() {
  if (stall_armed_ || limits_.stall.count() <= 0) return;
  stall_armed_ = true;
  // One timer for the whole wait, moved on only when it fires, rather than reset at every write.
  stall_timer_.expires_at(last_progress_ + limits_.stall);
  stall_timer_.async_wait([self = self()](const boost::system::error_code& ec) {
    self->stall_armed_ = false;
    if (ec || self->state_ == State::kDropping || self->state_ == State::kClosed) return;
    if (self->queued_ == 0) return;
    if (BoardClock::now() - self->last_progress_ >= self->limits_.stall) {
      self->drop(fmt::format(
          "took no output for {} s",
          std::chrono::duration_cast<std::chrono::seconds>(self->limits_.stall).count()));
      return;
    }
    self->arm_stall();
  });
}

void TransportConnection::close_after_flush() {
  if (state_ != State::kOpen) return;
  // A caller at a "More" prompt gets the rest, then the goodbye.
  std::string rest;
  pager_.release(rest);
  if (!rest.empty()) queue_wire(wire_form(rest));
  state_ = State::kFlushing;
  cancel_timers();
  linger_timer_.expires_after(kLinger);
  linger_timer_.async_wait([self = self()](const boost::system::error_code& ec) {
    if (!ec) self->drop("closing client does not read");
  });
  asio::post(linger_timer_.get_executor(), [self = self()] { self->write_more(); });
}

void TransportConnection::drop(std::string_view why) {
  if (state_ == State::kClosed) return;
  const bool closing_already = state_ == State::kDropping;
  if (!why.empty()) {
    std::fprintf(stderr, "bbshost: %.*s from %s dropped: %.*s\n", static_cast<int>(kind().size()),
                 kind().data(), address().c_str(), static_cast<int>(why.size()), why.data());
  }
  state_ = State::kDropping;
  cancel_timers();
  // None of it will be sent; what the running write holds goes with the connection.
  pieces_.resize(in_flight_);
  if (pieces_.empty()) front_taken_ = 0;
  queued_ = 0;
  std::string held;
  pager_.release(held);
  if (!closing_already) transport_close(false);
}

void TransportConnection::transport_closed() {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  cancel_timers();
  linger_timer_.cancel();
  stall_timer_.cancel();
  pieces_.resize(in_flight_);
  queued_ = 0;
  // Keeps this alive through the owner's goodbye, which may let go of the last other holder.
  auto keep = shared_from_this();
  owner().on_closed(*this);
}

}  // namespace bbs
