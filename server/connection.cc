/*
 * Keeps what the transports share: the idle and deadline timers and the lines typed while input is
 * held. A typed line goes through deliver_line straight to the owner, or waits in held_lines_ for
 * the last hold to be released. The posted and timer handlers own a shared_ptr to the connection,
 * which keeps it alive until they have run. After cancel_timers neither timer can be armed again.
 */
#include "server/connection.h"

#include <utility>

namespace bbs {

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
  if (input_held()) {
    held_lines_.emplace_back(std::move(line), altered);
    return;
  }
  last_line_altered_ = altered;
  owner_.on_line(*this, std::move(line));
}

void Connection::hold_input(bool held) {
  if (held) {
    ++holds_;
    return;
  }
  // With two holds the first release only counts down to 1; the second goes on. A release without
  // a hold is ignored.
  if (holds_ == 0 || --holds_ > 0) return;
  asio::post(idle_timer_.get_executor(), [self = shared_from_this()] {
    // Tested again before each line, because on_line may hold input or close the connection; lines
    // left over wait for the next release.
    while (!self->input_held() && !self->held_lines_.empty() && !self->closing()) {
      auto [line, altered] = std::move(self->held_lines_.front());
      self->held_lines_.pop_front();
      self->last_line_altered_ = altered;
      self->owner_.on_line(*self, std::move(line));
    }
    if (!self->input_held() && !self->closing()) self->input_released();
  });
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

}  // namespace bbs
