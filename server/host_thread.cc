#include "server/host_thread.h"

#include <cstdio>
#include <exception>

#include "server/check_workers.h"

namespace bbs {

namespace {

// Longer than the gap between one line's answer and the next line, of the same caller typing
// ahead or of another; short enough that a board between callers sleeps almost at once.
constexpr std::chrono::microseconds kAwake{100};
constexpr unsigned kFewestCores = 4;

// Tells the core that this is a wait, so that it lets the other thread of the core go first.
inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

HostThread::HostThread(asio::io_context& network, std::chrono::microseconds awake)
    : network_(network), awake_(awake), work_(asio::make_work_guard(io_)) {}

std::chrono::microseconds HostThread::awake_time_for(unsigned cores) {
  return cores >= kFewestCores ? kAwake : std::chrono::microseconds{0};
}

std::chrono::microseconds HostThread::awake_time_here() {
  return awake_time_for(cores_here());
}

HostThread::~HostThread() {
  try {
    if (thread_.joinable()) finish();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bbshost: the host thread could not finish: %s\n", e.what());
  }
}

void HostThread::start() {
  hand_on();
  thread_ = std::thread([this] { serve(); });
}

void HostThread::serve() {
  if (awake_.count() <= 0) {
    io_.run();
    return;
  }
  using Clock = std::chrono::steady_clock;
  // Asleep until there is work; then whatever else is ready, and a look at the jobs handed over
  // for a while before sleeping again.
  while (io_.run_one() > 0) {
    io_.poll();
    if (io_.stopped()) return;
    const std::uint64_t seen = handed_.load(std::memory_order_acquire);
    const Clock::time_point until = Clock::now() + awake_;
    while (handed_.load(std::memory_order_acquire) == seen && Clock::now() < until) {
      pause();
    }
  }
}

void HostThread::finish() {
  if (!thread_.joinable()) return;
  {
    const std::lock_guard<std::mutex> lock(taking_);
    if (finished_) return;
    finished_ = true;
  }
  // Last in the queue: everything handed over before runs first, and what it hands the network
  // is served before the network's loop stops again.
  auto last = asio::make_work_guard(network_);
  asio::post(io_, [this] {
    hand_on();
    asio::post(network_, [this] { network_.stop(); });
    io_.stop();
  });
  network_.restart();
  network_.run();
  last.reset();
  thread_.join();
  // What is left (a timer's handler) goes with the loop, unrun.
}

void HostThread::run(std::function<void(Host&)> call) {
  const std::lock_guard<std::mutex> lock(taking_);
  if (finished_) return;
  asio::post(io_, [this, call = std::move(call)] {
    try {
      call(*host_);
    } catch (const std::exception& e) {
      // Whoever handed the job over answers its failures; this one had nobody to tell.
      std::fprintf(stderr, "bbshost: a call of the host failed: %s\n", e.what());
    }
    if (after_each_) after_each_();
    hand_on();
  });
  handed_.fetch_add(1, std::memory_order_release);
}

void HostThread::after(std::function<void()> fn) {
  visible_.push_back(std::move(fn));
}

void HostThread::hand_on() {
  if (visible_.empty()) return;
  asio::post(network_, [visible = std::move(visible_)] {
    for (const auto& fn : visible) fn();
  });
  visible_.clear();
}

}  // namespace bbs
