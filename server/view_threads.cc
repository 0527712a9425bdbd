/*
 * Runs read jobs on a fixed set of threads, each turning its own io_context, and gives each new
 * job to the thread with the fewest unfinished ones.
 */
#include "server/view_threads.h"

#include <algorithm>
#include <exception>
#include <string>

#include "server/console_log.h"

namespace bbs {

ViewThreads::ViewThreads(const std::filesystem::path& data_dir, std::size_t count) {
  for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
    workers_.push_back(std::make_unique<Worker>(data_dir));
  }
  // Started only after the last Worker is built: if opening a reader throws, no running thread is
  // left to be destroyed unjoined.
  for (const std::unique_ptr<Worker>& w : workers_) {
    w->thread = std::thread([&io = w->io] { io.run(); });
  }
}

ViewThreads::~ViewThreads() {
  finish();
}

void ViewThreads::run(std::function<void(ViewReader&)> job) {
  if (finished_) return;
  Worker* least = workers_.front().get();
  for (const std::unique_ptr<Worker>& w : workers_) {
    if (w->waiting < least->waiting) least = w.get();
  }
  // Counts the running job too; on a tie the earliest worker is taken.
  ++least->waiting;
  asio::post(least->io, [least, job = std::move(job)] {
    try {
      job(least->reader);
    } catch (const std::exception& e) {
      log_event(LogPriority::kError, std::string("a view failed: ") + e.what());
    }
    --least->waiting;
  });
}

void ViewThreads::finish() {
  if (finished_.exchange(true)) return;
  // Without its guard, run() returns once the jobs already queued are done.
  for (const std::unique_ptr<Worker>& w : workers_) w->work.reset();
  for (const std::unique_ptr<Worker>& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
}

}  // namespace bbs
