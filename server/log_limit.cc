#include "server/log_limit.h"

#include <utility>

#include <fmt/format.h>

namespace bbs {

LogLimit::LogLimit(const asio::any_io_executor& executor, LogPriority priority,
                   std::chrono::milliseconds interval)
    : timer_(executor), state_(std::make_shared<State>()) {
  state_->priority = priority;
  state_->interval = interval;
}

LogLimit::~LogLimit() {
  boost::system::error_code ignored;
  timer_.cancel(ignored);
}

void LogLimit::log(std::string line) {
  State& s = *state_;
  const BoardClock::time_point now = BoardClock::now();
  if (!s.last_out || now - *s.last_out >= s.interval) {
    s.last_out = now;
    log_event(s.priority, line);
    return;
  }
  ++s.held;
  s.last_held = std::move(line);
  if (s.armed) return;
  s.armed = true;
  timer_.expires_at(*s.last_out + s.interval);
  timer_.async_wait([state = state_](const boost::system::error_code& ec) {
    State& t = *state;
    t.armed = false;
    if (ec || t.held == 0) return;
    // The count goes out as the interval's one line.
    t.last_out = BoardClock::now();
    log_event(t.priority,
              fmt::format("{} more like this within {} s, the last: {}", t.held,
                          std::chrono::duration_cast<std::chrono::seconds>(t.interval).count(),
                          t.last_held));
    t.held = 0;
    t.last_held.clear();
  });
}

}  // namespace bbs
