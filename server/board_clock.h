// board_clock.h: the clock of the board's time limits (idle, logon, output stall, the pause
// after a failed logon, the throttle's windows): the steady clock, which a test may move on so
// that a limit runs out at once instead of after a wait.
#ifndef BBSHOST_SERVER_BOARD_CLOCK_H_
#define BBSHOST_SERVER_BOARD_CLOCK_H_

#include "server/asio_include.h"

#include <chrono>

namespace bbs {

struct BoardClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  // The steady clock's own time points, so that what is stored of them stays comparable.
  using time_point = std::chrono::steady_clock::time_point;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;
};

using BoardTimer = asio::basic_waitable_timer<BoardClock>;

// Moves the board's clock on by `by` for the whole process and has the loop of `io` look at
// its timers again, so that those now due fire; from any thread. Only a test board does this
// (ServeOptions).
void advance_board_clock(asio::io_context& io, BoardClock::duration by);

}  // namespace bbs

#endif  // BBSHOST_SERVER_BOARD_CLOCK_H_
