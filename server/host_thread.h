// host_thread.h: the one thread on which the board calls into the host, apart from the network.
//
// The network (every transport, the line editor and its echo, HTTP, the control socket's reading
// and writing, admission and refusals) runs on the network's loop and never waits for the host.
// Every host call is a job handed to this thread, which runs the jobs one at a time in the order
// they were handed over, so that the host and its modules stay single-threaded as they are
// written. A long call (the midnight sweep, a listing of every record) makes the calls behind it
// wait, and nothing else.
//
// What a call makes visible (HostEvents: output to channels, a failed call) is handed to the
// network's loop only once the call has returned, so after its commit; with it, in one handler
// of that loop, goes the call's answer. So the network sees every call's effects whole and in the
// order the calls ran, and one call's output to a connection is one batch of its output.
#ifndef BBSHOST_SERVER_HOST_THREAD_H_
#define BBSHOST_SERVER_HOST_THREAD_H_

#include "server/asio_include.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace bbs {

class Host;

class HostThread {
 public:
  // `awake`: how long the thread stays awake after a job, looking for the next, before it
  // sleeps. A thread asleep when a job is handed to it waits to be woken and for a core, which on
  // a busy machine takes longer than a line's own work; a caller's next line, or the next
  // caller's, mostly comes sooner. Zero: it sleeps at once.
  explicit HostThread(asio::io_context& network, std::chrono::microseconds awake = {});
  ~HostThread();  // finish()es when still running
  HostThread(const HostThread&) = delete;
  HostThread& operator=(const HostThread&) = delete;

  // The host to call; before start().
  void attach(Host& host) { host_ = &host; }
  // Starts the thread. What the host made visible before (set-up, the modules' start) is handed
  // to the network's loop first.
  void start();
  // On the network's thread, once its loop has returned: no more jobs are taken, those handed
  // over run to their end, and the network's loop serves what they hand it meanwhile; then the
  // thread ends. Jobs handed over afterwards are dropped unrun.
  void finish();

  // Hands `call` to the host thread. Never blocks. What it throws goes to the console; a caller
  // that must answer a failure uses ask().
  void run(std::function<void(Host&)> call);

  // Runs `call(host)` on the host thread in its turn; then, on the network's loop, what the call
  // made visible and `then`: then(std::optional<R> result, std::exception_ptr error) for a call
  // returning R, then(std::exception_ptr error) for one returning nothing. `error` holds what
  // the call threw (the result is empty then).
  template <class Call, class Then>
  void ask(Call call, Then then);

  // On the host thread, inside a job: `fn` runs on the network's loop once the job is done, after
  // everything handed on before it. Before start(), it waits for start().
  void after(std::function<void()> fn);

  // For a thread that may wait (a password check's worker, never the network's): runs `call` on
  // the host thread and waits for its result; nullopt when it threw or the thread has finished.
  template <class Call>
  auto wait(Call call) -> std::optional<std::invoke_result_t<Call&, Host&>>;

  // On the host thread: runs `fn` on the network's loop and waits for its result, for a command
  // that reads what only the network holds (who is on line). The network never waits for the
  // host, so this cannot deadlock.
  template <class Fn>
  auto on_network(Fn fn) -> std::invoke_result_t<Fn&>;

  // Runs after every job on the host thread (the board looks at the host's clock again).
  void after_each(std::function<void()> fn) { after_each_ = std::move(fn); }
  // The host thread's own loop, for its timers; their handlers hand work on with run().
  asio::io_context& io() { return io_; }
  asio::io_context& network() { return network_; }
  bool on_host_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // How long the host thread of this process is to stay awake after a job: zero on fewer than
  // four cores (in the process's CPU set), where a thread that stays awake takes the core from
  // the one it waits for.
  static std::chrono::microseconds awake_time_here();
  static std::chrono::microseconds awake_time_for(unsigned cores);

 private:
  // Hands what the running job made visible to the network's loop.
  void hand_on();
  // The thread's own: runs the jobs and timers, staying awake for awake_ after each.
  void serve();

  asio::io_context& network_;
  std::chrono::microseconds awake_;
  // Jobs handed over so far: what the thread watches while it stays awake, rather than the
  // loop's own lock, which the network's loop takes to hand a job over.
  std::atomic<std::uint64_t> handed_{0};
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  Host* host_ = nullptr;
  std::thread thread_;
  std::mutex taking_;  // guards finished_ against a job handed over as the thread finishes
  bool finished_ = false;
  std::vector<std::function<void()>> visible_;  // of the running job; the host thread's
  std::function<void()> after_each_;
};

template <class Call, class Then>
void HostThread::ask(Call call, Then then) {
  using R = std::invoke_result_t<Call&, Host&>;
  run([this, call = std::move(call), then = std::move(then)](Host& host) mutable {
    std::exception_ptr error;
    if constexpr (std::is_void_v<R>) {
      try {
        call(host);
      } catch (...) {
        error = std::current_exception();
      }
      after([then, error]() mutable { then(error); });
    } else {
      auto result = std::make_shared<std::optional<R>>();
      try {
        result->emplace(call(host));
      } catch (...) {
        error = std::current_exception();
      }
      after([then, result, error]() mutable { then(std::move(*result), error); });
    }
  });
}

template <class Call>
auto HostThread::wait(Call call) -> std::optional<std::invoke_result_t<Call&, Host&>> {
  using R = std::invoke_result_t<Call&, Host&>;
  auto answer = std::make_shared<std::promise<std::optional<R>>>();
  std::future<std::optional<R>> future = answer->get_future();
  // Held by the job alone, so that a job dropped unrun breaks the promise.
  run([answer = std::move(answer), call = std::move(call)](Host& host) mutable {
    try {
      answer->set_value(call(host));
    } catch (...) {
      answer->set_value(std::nullopt);
    }
  });
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // dropped unrun: the thread has finished
  }
}

template <class Fn>
auto HostThread::on_network(Fn fn) -> std::invoke_result_t<Fn&> {
  using R = std::invoke_result_t<Fn&>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  std::future<R> future = task->get_future();
  asio::post(network_, [task] { (*task)(); });
  return future.get();
}

}  // namespace bbs

#endif  // BBSHOST_SERVER_HOST_THREAD_H_
