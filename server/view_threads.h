// view_threads.h: the threads the dashboard's views are read on, beside the host thread and the
// network's loop. Each has a read-only connection of its own to the board's database (a
// ViewReader: WAL snapshots of what was committed), so a view never waits for a host call, however
// long, and never holds up the loop. A view reads through the view library, a page at a time.
#ifndef BBSHOST_SERVER_VIEW_THREADS_H_
#define BBSHOST_SERVER_VIEW_THREADS_H_

#include "server/asio_include.h"

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "server/web_views.h"

namespace bbs {

// The dashboard's view threads: a view is a page, read in a few milliseconds, so two keep one
// slow one (a search of a long audit trail) from holding up the rest.
inline constexpr std::size_t kViewThreads = 2;

class ViewThreads {
 public:
  // `count` threads, 1 at least, reading the database of `data_dir`.
  ViewThreads(const std::filesystem::path& data_dir, std::size_t count);
  ~ViewThreads();  // finish()es
  ViewThreads(const ViewThreads&) = delete;
  ViewThreads& operator=(const ViewThreads&) = delete;

  // Hands `job` to the thread with the fewest jobs waiting, which runs it with its reader. Never
  // blocks; from any thread. What it throws goes to the console.
  void run(std::function<void(ViewReader&)> job);
  // The jobs handed over run to their end; later ones are dropped unrun. Then the threads end.
  void finish();

 private:
  struct Worker {
    explicit Worker(const std::filesystem::path& data_dir) : reader(data_dir) {}
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    ViewReader reader;  // its thread's alone
    std::atomic<int> waiting{0};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<bool> finished_{false};
};

}  // namespace bbs

#endif  // BBSHOST_SERVER_VIEW_THREADS_H_
