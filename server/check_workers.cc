/*
 * Sizes a thread pool for password checks from the cores and memory at hand, runs jobs on it and
 * brings each result back to the event loop. A job goes from run() to a pool thread; its result is
 * then posted to io_, so the callback runs on the loop, not on a worker. The wake timer works on
 * the loop too and calls what on_wake_ holds when it fires.
 */
#include "server/check_workers.h"

#include <sched.h>
#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>

namespace bbs {

namespace {

// The first number in `path` after `label` (a line of /proc/meminfo), in bytes; 0 when absent.
std::uint64_t meminfo_bytes(const char* path, const std::string& label) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(label, 0) == 0) {
      try {
        return std::stoull(line.substr(label.size())) * 1024;  // given in kB
      } catch (const std::exception&) {
        return 0;
      }
    }
  }
  return 0;
}

// One number in a file of the control group, or nothing ("max", or no such file).
std::optional<std::uint64_t> cgroup_number(const char* path) {
  std::ifstream in(path);
  std::string word;
  if (!(in >> word) || word == "max") return std::nullopt;
  try {
    return std::stoull(word);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::size_t check_workers_for(unsigned cores, std::uint64_t available_memory,
                              std::uint64_t per_check) {
  // With 8 cores, 1 GiB available and 64 MiB a check, memory allows 1024 / 4 / 64 = 4 and the
  // cores 7, so 4 workers run. Too little memory gives 0 here, which the clamp lifts to 1.
  const std::uint64_t by_memory = per_check == 0 ? 8 : available_memory / 4 / per_check;
  const std::uint64_t by_cores = cores > 1 ? cores - 1 : 1;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(std::min(by_memory, by_cores), 1, 8));
}

unsigned cores_here() {
  unsigned cores = std::thread::hardware_concurrency();
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<unsigned>(CPU_COUNT(&set));
  return cores;
}

std::size_t check_workers_here() {
  const unsigned cores = cores_here();
  std::uint64_t available = meminfo_bytes("/proc/meminfo", "MemAvailable:");
  const std::optional<std::uint64_t> limit = cgroup_number("/sys/fs/cgroup/memory.max");
  const std::optional<std::uint64_t> used = cgroup_number("/sys/fs/cgroup/memory.current");
  if (limit) {
    // A limit whose usage cannot be read counts as nothing left, which ends in a single worker.
    const std::uint64_t left = used && *used < *limit ? *limit - *used : 0;
    available = available == 0 ? left : std::min(available, left);
  }
  return check_workers_for(cores, available, crypto_pwhash_MEMLIMIT_INTERACTIVE);
}

CheckWorkers::CheckWorkers(asio::io_context& io, std::size_t count)
    : io_(io), timer_(io), count_(std::max<std::size_t>(count, 1)), pool_(count_) {}

CheckWorkers::~CheckWorkers() {
  stop();
}

void CheckWorkers::stop() {
  // stop() must come first: join() alone would wait for the queued jobs to run.
  pool_.stop();
  pool_.join();
}

void CheckWorkers::run(std::function<bool()> job, std::function<void(bool)> then) {
  asio::post(pool_, [this, job = std::move(job), then = std::move(then)]() mutable {
    const bool result = job();
    job = nullptr;  // what it held (a password) goes at once, on the worker
    asio::post(io_, [then = std::move(then), result] { then(result); });
  });
}

void CheckWorkers::wake_at(CheckQueue::Clock::time_point when) {
  timer_.expires_at(when);
  // Moving the expiry cancels the earlier wait, whose handler then gets an error and wakes nobody.
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec && on_wake_) on_wake_();
  });
}

}  // namespace bbs
