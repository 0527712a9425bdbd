// server_process.h: a real `bbshost serve` for the benchmarks, on a free loopback port, its
// console read through a pipe so that the moment it says it serves is known to the microsecond.
#ifndef BBSHOST_BENCH_SERVER_PROCESS_H_
#define BBSHOST_BENCH_SERVER_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace bbs_bench {

// What the server serves besides telnet, and in which time zone its midnight falls.
struct Serving {
  bool ssh = false;
  bool web = false;
  std::string tz = "UTC";
};

class ServerProcess {
 public:
  // Starts the server on `data` and waits (up to `limit`) until it says it serves; port() is 0
  // when it did not.
  explicit ServerProcess(const std::filesystem::path& data, const Serving& serving = {},
                         std::chrono::seconds limit = std::chrono::seconds(120));
  ~ServerProcess();  // stops it, as stop() does
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::uint16_t port() const { return port_; }
  std::uint16_t ssh_port() const { return ssh_port_; }
  std::uint16_t web_port() const { return web_port_; }
  pid_t pid() const { return pid_; }
  // From the fork to the line that says it serves.
  double startup_seconds() const { return startup_seconds_; }
  std::string console() const;
  // Waits until `text` is on the console; when it came, or nullopt when it did not in time.
  std::optional<std::chrono::steady_clock::time_point> await_console(const std::string& text,
                                                                     std::chrono::seconds limit);
  // SIGTERM, then waits for the exit; true when it exited with status 0.
  bool stop();

 private:
  void read_console(int fd);

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t ssh_port_ = 0;
  std::uint16_t web_port_ = 0;
  double startup_seconds_ = 0;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string console_;
  bool closed_ = false;
  std::chrono::steady_clock::time_point serving_at_{};
  std::chrono::steady_clock::time_point console_at_{};  // when the console last said anything
};

}  // namespace bbs_bench

#endif  // BBSHOST_BENCH_SERVER_PROCESS_H_
