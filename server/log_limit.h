// log_limit.h: a console line that anyone can cause at will (a stranger knocking at a listener
// meant for relays), let through once an interval: those held back meanwhile are counted, and
// the count goes to the console once the interval is over, with the last of them, so that a
// flood costs one line an interval. On the board's loop.
#ifndef BBSHOST_SERVER_LOG_LIMIT_H_
#define BBSHOST_SERVER_LOG_LIMIT_H_

#include "server/asio_include.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "server/board_clock.h"
#include "server/console_log.h"

namespace bbs {

class LogLimit {
 public:
  LogLimit(const asio::any_io_executor& executor, LogPriority priority,
           std::chrono::milliseconds interval);
  ~LogLimit();
  LogLimit(const LogLimit&) = delete;
  LogLimit& operator=(const LogLimit&) = delete;

  // Logs `line` unless a line went out less than an interval ago; then counts it.
  void log(std::string line);

 private:
  // Shared with the timer's wait, which may end after this is gone.
  struct State {
    LogPriority priority = LogPriority::kNotice;
    std::chrono::milliseconds interval{0};
    std::optional<BoardClock::time_point> last_out;
    std::size_t held = 0;  // lines held back since
    std::string last_held;
    bool armed = false;
  };

  BoardTimer timer_;
  std::shared_ptr<State> state_;
};

}  // namespace bbs

#endif  // BBSHOST_SERVER_LOG_LIMIT_H_
