// driver.h: callers that type lines at a server and time each answer, all polled from one
// thread, whatever the transport (telnet, SSH, the terminal page's WebSocket).
#ifndef BBSHOST_BENCH_DRIVER_H_
#define BBSHOST_BENCH_DRIVER_H_

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/telnet_client.h"

namespace bbs_bench {

inline constexpr std::string_view kChoice = "Your choice: ";
inline constexpr std::string_view kGoBack = "X to go back: ";
// Logon lines in flight at once: the board's password checks answer "busy" beyond four waiting
// from one address, and every caller of the benchmarks calls from 127.0.0.1.
inline constexpr std::size_t kLogonsAtOnce = 4;

// One line to type and the prompt its answer ends with; `kind` names its figures (empty: not
// timed). Without `send`, nothing is typed and the prompt is only awaited.
struct Step {
  std::string line;
  std::string_view until;
  std::string kind;
  bool send = true;
};

// A caller that works through its steps one line at a time. A transport supplies the bytes.
class Caller {
 public:
  virtual ~Caller() = default;

  virtual int fd() const = 0;
  virtual bool failed() const = 0;
  bool idle() const { return !waiting_; }
  // What has come since the last line was typed, as the caller's screen shows it.
  const std::string& text() const { return text_; }
  // The same as it came over the link, for a floor to answer with; the text where the link
  // adds nothing the floor must repeat.
  virtual const std::string& wire() const { return text_; }
  // True when the link has read bytes already that the socket will not tell of again.
  virtual bool pending() { return false; }

  void type(const Step& step);
  // Reads what is there; true when it completed the answer awaited, with its round trip.
  bool on_readable(double* us, std::string* kind);
  // How many times the caller woke to read, all told.
  long wakes() const { return wakes_; }

 protected:
  // Sends a typed line with the line end the transport's callers send.
  virtual void send_line(std::string_view line) = 0;
  // Reads what has arrived, appending to text_; false when nothing could be read.
  virtual bool receive() = 0;
  // Starts the text of a new answer.
  virtual void clear() { text_.clear(); }

  std::string text_;

 private:
  bool waiting_ = false;
  long wakes_ = 0;
  std::string_view until_;
  std::string kind_;
  std::chrono::steady_clock::time_point sent_{};
};

// A telnet caller (libtelnet, TCP_NODELAY).
class TelnetCaller : public Caller {
 public:
  explicit TelnetCaller(std::uint16_t port) : telnet_(port, 0, true) {}

  int fd() const override { return telnet_.fd(); }
  bool failed() const override { return !telnet_.connected() || telnet_.peer_closed(); }
  // The raw keys, no line end: the echo of a typed key.
  void send_raw(std::string_view bytes) { telnet_.send_raw(bytes); }

 protected:
  void send_line(std::string_view line) override { telnet_.send_line(line); }
  bool receive() override;

 private:
  bbs::testing::TelnetClient telnet_;
};

using Callers = std::vector<std::unique_ptr<Caller>>;

struct Samples {
  std::map<std::string, std::vector<double>> us;  // round trips by kind of line
  double seconds = 0;                             // wall time of the phase
  long lines = 0;

  void add(const Samples& more);
};

// client i's n-th line; false when it has no more.
using Steps = std::function<bool(int i, int n, Step* step)>;

// The first `count` callers type their steps, each as soon as the answer to its previous line
// is complete, with at most `in_flight` lines waiting at the server; the callers take turns in
// order. Throws std::runtime_error when a caller loses its connection or time runs out.
Samples drive(Callers& callers, std::size_t count, std::size_t in_flight, const Steps& steps,
              std::chrono::seconds limit);

// Logs on with the password and enters the module (menu entry 1).
Steps logon_steps(std::function<std::string(int)> userid, std::string password);
// For a link that logged on already (SSH): awaits the host's menu and enters the module.
Steps enter_steps();
// "V", the module's main menu, `rounds` times.
Steps menu_steps(int rounds);

// Sorted copy's 50th and 99th percentile and maximum as PREFIX_p50_us and so on.
void report(benchmark::State& state, const std::string& prefix, std::vector<double> v);

// Connects `count` callers made by `make`; throws when one cannot connect.
template <class Make>
Callers connect_all(int count, Make make) {
  Callers callers;
  for (int i = 0; i < count; ++i) {
    callers.push_back(make(i));
    if (callers.back()->fd() < 0 || callers.back()->failed()) {
      throw std::runtime_error("caller " + std::to_string(i) + " cannot connect");
    }
  }
  return callers;
}

}  // namespace bbs_bench

#endif  // BBSHOST_BENCH_DRIVER_H_
