// check_workers.h: the threads that check and hash passwords beside the board's loop, as many
// as the machine can run at once, and the loop's timer that wakes the check queue.
#ifndef BBSHOST_SERVER_CHECK_WORKERS_H_
#define BBSHOST_SERVER_CHECK_WORKERS_H_

#include "server/asio_include.h"
#include "server/board_clock.h"

#include <cstddef>
#include <cstdint>
#include <functional>

#include "server/check_queue.h"

namespace bbs {

// How many password checks may run at once, each taking `per_check` bytes (argon2id's memory):
// a quarter of the memory available is theirs, one core is left to the loop, and never more
// than 8 nor fewer than 1.
std::size_t check_workers_for(unsigned cores, std::uint64_t available_memory,
                              std::uint64_t per_check);
// The same for this process: the cores it may run on, and the memory available to it (the
// system's, or its control group's limit when that is lower).
std::size_t check_workers_here();

// The cores this process may run on (its affinity), or the machine's when that is unknown.
unsigned cores_here();

class CheckWorkers final : public CheckQueue::Runner {
 public:
  CheckWorkers(asio::io_context& io, std::size_t count);
  ~CheckWorkers() override;
  CheckWorkers(const CheckWorkers&) = delete;
  CheckWorkers& operator=(const CheckWorkers&) = delete;

  // What the timer calls on the loop.
  void on_wake(std::function<void()> fn) { on_wake_ = std::move(fn); }
  // Drops the jobs not yet started (their secrets wiped with them); one under way finishes.
  void stop();
  std::size_t count() const { return count_; }

  // The board's clock, which tests move on.
  CheckQueue::Clock::time_point now() const override { return BoardClock::now(); }
  void run(std::function<bool()> job, std::function<void(bool)> then) override;
  void wake_at(CheckQueue::Clock::time_point when) override;

 private:
  asio::io_context& io_;
  BoardTimer timer_;
  std::function<void()> on_wake_;
  std::size_t count_;
  asio::thread_pool pool_;
};

}  // namespace bbs

#endif  // BBSHOST_SERVER_CHECK_WORKERS_H_
