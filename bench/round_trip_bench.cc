// The round trip of a main-menu line over each transport, beside the bare floor of the same
// transport: a real `bbshost serve` with all 256 callers logged on and in the vacation planner,
// and a process of its own that answers each of 256 callers' lines with the bytes the board
// answered (floor.h). The same callers' driver times both, one line at a time, every caller in
// turn; a round at the board and a round at the floor take turns, so that both see the same
// machine.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/callers.h"
#include "bench/driver.h"
#include "bench/fixture.h"
#include "bench/floor.h"
#include "bench/server_process.h"

namespace bbs_bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRounds = 8;  // lines per caller at the board, and as many at the floor

Callers connect_callers(Transport t, std::uint16_t port) {
  return connect_all(kCallers, [&](int i) -> std::unique_ptr<Caller> {
    switch (t) {
      case Transport::kSsh:
        return std::make_unique<SshCaller>(port, caller_userid(i));
      case Transport::kPage:
        return std::make_unique<PageCaller>(port);
      case Transport::kTelnet:
        break;
    }
    return std::make_unique<TelnetCaller>(port);
  });
}

void BM_RoundTrip(benchmark::State& state) {
  const auto t = static_cast<Transport>(state.range(0));
  release_board();
  for (auto _ : state) {
    try {
      const fs::path dir = working_copy(web_fixture(), "round-trip");
      set_stamp(dir, std::time(nullptr));
      ServerProcess server(dir, {.ssh = t == Transport::kSsh, .web = t == Transport::kPage});
      const std::uint16_t port = t == Transport::kSsh    ? server.ssh_port()
                                 : t == Transport::kPage ? server.web_port()
                                                         : server.port();
      if (port == 0) throw std::runtime_error("no start: " + server.console());
      Callers board = connect_callers(t, port);
      // The logons' password checks run side by side; they are not timed.
      if (t == Transport::kSsh) {
        log_on_ssh(board, kPassword);
        drive(board, kCallers, kCallers, enter_steps(), 300s);
      } else {
        drive(board, kCallers, kLogonsAtOnce, logon_steps(caller_userid, kPassword), 300s);
      }
      // The board's answer as it came over the link is what the floor answers with.
      drive(board, 1, 1, menu_steps(1), 60s);
      const std::string answer = board[0]->wire();
      FloorProcess floor(t, answer, dir / "ssh_host_ed25519_key");
      Callers bare = connect_callers(t, floor.port());
      if (t == Transport::kSsh) log_on_ssh(bare, kPassword);
      Samples at_board;
      Samples at_floor;
      const auto wakes = [](const Callers& callers) {
        long n = 0;
        for (const auto& c : callers) n += c->wakes();
        return n;
      };
      const long board_wakes = wakes(board);
      const long floor_wakes = wakes(bare);
      for (int r = 0; r < kRounds; ++r) {
        at_board.add(drive(board, kCallers, 1, menu_steps(1), 120s));
        at_floor.add(drive(bare, kCallers, 1, menu_steps(1), 120s));
        // The floor sends nothing the board did not: each of its answers is the board's bytes.
        if (bare[0]->wire() != answer) throw std::runtime_error("the floor's answer differs");
      }
      state.SetIterationTime(at_board.seconds);
      report(state, "board", at_board.us["menu"]);
      report(state, "floor", at_floor.us["menu"]);
      state.counters["answer_bytes"] = static_cast<double>(answer.size());
      // The reads an answer took the caller: the board writes its answer as it makes it.
      state.counters["board_wakes_per_line"] =
          static_cast<double>(wakes(board) - board_wakes) / static_cast<double>(at_board.lines);
      state.counters["floor_wakes_per_line"] =
          static_cast<double>(wakes(bare) - floor_wakes) / static_cast<double>(at_floor.lines);
      state.counters["callers"] = kCallers;
      board.clear();
      server.stop();
      fs::remove_all(dir);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
    }
  }
}

BENCHMARK(BM_RoundTrip)
    ->ArgName("transport")
    ->Arg(static_cast<int>(Transport::kTelnet))
    ->Arg(static_cast<int>(Transport::kSsh))
    ->Arg(static_cast<int>(Transport::kPage))
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bbs_bench
