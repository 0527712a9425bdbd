// telnet_driver.h: telnet clients that type lines at a server and time each answer, all polled
// from one thread.
#ifndef BBSHOST_BENCH_TELNET_DRIVER_H_
#define BBSHOST_BENCH_TELNET_DRIVER_H_

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/telnet_client.h"

namespace bbs_bench {

inline constexpr std::string_view kChoice = "Your choice: ";
inline constexpr std::string_view kGoBack = "X to go back: ";

// One line to type and the prompt its answer ends with; `kind` names its figures (empty: not
// timed). Without `send`, nothing is typed and the prompt is only awaited.
struct Step {
  std::string line;
  std::string_view until;
  std::string kind;
  bool send = true;
};

// A telnet client that works through its steps one line at a time.
class Client {
 public:
  explicit Client(std::uint16_t port) : telnet_(port, 0, true) {}

  int fd() const { return telnet_.fd(); }
  bool failed() const { return !telnet_.connected() || telnet_.peer_closed(); }
  bool idle() const { return !waiting_; }
  // What has come since the last line was typed.
  const std::string& text() const { return telnet_.text(); }

  void type(const Step& step);
  // Reads what is there; true when it completed the answer awaited, with its round trip.
  bool on_readable(double* us, std::string* kind);

 private:
  bbs::testing::TelnetClient telnet_;
  bool waiting_ = false;
  std::string_view until_;
  std::string kind_;
  std::chrono::steady_clock::time_point sent_{};
};

struct Samples {
  std::map<std::string, std::vector<double>> us;  // round trips by kind of line
  double seconds = 0;                             // wall time of the phase
  long lines = 0;
};

// client i's n-th line; false when it has no more.
using Steps = std::function<bool(int i, int n, Step* step)>;

// The first `count` clients type their steps, each as soon as the answer to its previous line is
// complete, with at most `in_flight` lines waiting at the server; the clients take turns in
// order. Throws std::runtime_error when a client loses its connection or time runs out.
Samples drive(std::vector<std::unique_ptr<Client>>& clients, std::size_t count,
              std::size_t in_flight, const Steps& steps, std::chrono::seconds limit);

// Logs on with the password and enters the module (menu entry 1).
Steps logon_steps(std::function<std::string(int)> userid, std::string password);
// "V", the module's main menu, `rounds` times.
Steps menu_steps(int rounds);

// Sorted copy's 50th and 99th percentile and maximum as PREFIX_p50_us and so on.
void report(benchmark::State& state, const std::string& prefix, std::vector<double> v);

}  // namespace bbs_bench

#endif  // BBSHOST_BENCH_TELNET_DRIVER_H_
