#include "server/board_clock.h"

#include <atomic>
#include <memory>

namespace bbs {

namespace {

// How far a test has moved the clock on. The one process-wide offset the clock needs: Asio's
// timers read their clock's now() statically, and a board is one process.
std::atomic<BoardClock::rep> moved_on{0};

}  // namespace

BoardClock::time_point BoardClock::now() noexcept {
  return std::chrono::steady_clock::now() + duration(moved_on.load(std::memory_order_relaxed));
}

void advance_board_clock(asio::io_context& io, BoardClock::duration by) {
  if (by <= BoardClock::duration::zero()) return;
  moved_on.fetch_add(by.count(), std::memory_order_relaxed);
  // The loop sleeps until the deadline it last computed; a timer due now makes it compute
  // again, with every timer now due. Made on the loop itself, from whichever thread moved the
  // clock.
  asio::post(io, [&io] {
    auto kick = std::make_shared<BoardTimer>(io, BoardClock::now());
    kick->async_wait([kick](const boost::system::error_code&) {});
  });
}

}  // namespace bbs
