#include "server/host_thread.h"

#include <cstdio>
#include <exception>

namespace bbs {

HostThread::HostThread(asio::io_context& network)
    : network_(network), work_(asio::make_work_guard(io_)) {}

HostThread::~HostThread() {
  try {
    if (thread_.joinable()) finish();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bbshost: the host thread could not finish: %s\n", e.what());
  }
}

void HostThread::start() {
  hand_on();
  thread_ = std::thread([this] { io_.run(); });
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
