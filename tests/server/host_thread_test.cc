// The host thread: jobs in order, what they made visible handed to the network's loop before
// their answers; and a real board whose host thread is held, as by a long call, while the
// network goes on serving.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "host/runtime.h"
#include "server/host_thread.h"
#include "tests/server/server_harness.h"
#include "tests/support/scratch_dir.h"

namespace bbs {
namespace {

using namespace std::chrono_literals;

// Run with a thread that sleeps after each job and with one that stays awake a while.
class HostThreadTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    HostConfig config;
    config.data_dir = dir_;
    config.module_dir = BBS_MODULE_DIR;
    config.clock = &clock_;
    host_.emplace(config);
    thread_.attach(*host_);
  }
  void TearDown() override {
    thread_.finish();
    host_.reset();
  }

  testing::ScratchDir scratch_{"host-thread"};
  const std::filesystem::path& dir_ = scratch_.path();
  ManualClock clock_{1700000000};
  std::optional<Host> host_;
  asio::io_context network_;
  HostThread thread_{network_, std::chrono::microseconds(GetParam())};
};

INSTANTIATE_TEST_SUITE_P(AsleepAndAwake, HostThreadTest, ::testing::Values(0, 100));

// Every job's effects reach the loop before its answer, and the answers come in the order the
// jobs were handed over, whichever thread handed them.
TEST_P(HostThreadTest, JobsRunInOrderAndTheirEffectsComeBeforeTheirAnswers) {
  std::vector<std::string> seen;  // the loop's
  std::vector<std::string> expected;
  std::thread::id host_id;
  thread_.start();
  for (int i = 0; i < 200; ++i) {
    thread_.ask(
        [this, i, &seen, &host_id](Host& host) {
          host_id = std::this_thread::get_id();
          thread_.after([&seen, i] { seen.push_back(fmt::format("effect {}", i)); });
          return host.has_accounts() ? -1 : i;
        },
        [&seen, i](std::optional<int> result, const std::exception_ptr& error) {
          EXPECT_FALSE(error);
          seen.push_back(fmt::format("answer {}", result.value_or(-2)));
          (void)i;
        });
    expected.push_back(fmt::format("effect {}", i));
    expected.push_back(fmt::format("answer {}", i));
  }
  // A thread that may wait gets what only the host holds; the host thread may ask the loop.
  int done = 0;  // the loop's: the worker and the last answer
  std::optional<bool> waited;
  std::thread worker([&] {
    waited = thread_.wait([this](Host& host) {
      const int from_loop = thread_.on_network([] { return 7; });
      return from_loop == 7 && !host.has_accounts();
    });
    asio::post(network_, [&] {
      if (++done == 2) network_.stop();
    });
  });
  thread_.ask([](Host&) { throw HostError("refused"); },
              [&seen, &done, this](const std::exception_ptr& error) {
                seen.push_back(error ? "threw" : "did not throw");
                if (++done == 2) network_.stop();
              });
  expected.emplace_back("threw");
  // The loop runs until the last answer and the worker's wait, which it serves on the way.
  auto work = asio::make_work_guard(network_);
  network_.run();
  worker.join();
  EXPECT_EQ(seen, expected);
  EXPECT_NE(host_id, std::this_thread::get_id());
  EXPECT_EQ(waited, std::optional<bool>(true));
}

// Finishing runs what was handed over, serves what it hands the loop meanwhile, and drops
// whatever comes after: a thread waiting for the host is let go, not left hanging.
TEST_P(HostThreadTest, FinishingRunsWhatWasHandedOverAndDropsTheRest) {
  thread_.start();
  bool answered = false;
  thread_.ask([](Host&) { return 1; },
              [&answered](std::optional<int> r, const std::exception_ptr&) { answered = r == 1; });
  thread_.finish();
  EXPECT_TRUE(answered);
  EXPECT_EQ(thread_.wait([](Host&) { return 2; }), std::nullopt);
}

}  // namespace

namespace testing {
namespace {

// The status of `GET target` from the web server at `port`, or 0 when none came in `limit`.
int http_status(std::uint16_t port, const std::string& target, std::chrono::milliseconds limit) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    close(fd);
    return 0;
  }
  const std::string ask = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
  [[maybe_unused]] const ssize_t sent = send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
  std::string got;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (got.find("\r\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[512];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  if (got.rfind("HTTP/1.1 ", 0) != 0 || got.size() < 12) return 0;
  return std::stoi(got.substr(9, 3));
}

// While a host call runs long (here: the host thread held until the test lets it go), the
// network serves on: the echo of a key, a newcomer's greeting, a refusal and the web pages all
// arrive while the call still runs. The answers to lines typed meanwhile wait, and come in
// order once it is done.
TEST(HostThreadServe, ALongHostCallHoldsUpTheAnswersAndNothingElse) {
  ServerProcess server("max_unlogged_per_address = 2\n", {.web = true});
  ASSERT_NE(server.port(), 0) << server.console();
  ASSERT_NE(server.web_port(), 0) << server.console();
  TelnetClient on(server.port());
  ASSERT_TRUE(on.log_on("Sysop", kSysopPassword)) << on.text();
  TelnetClient typing(server.port());
  ASSERT_TRUE(typing.expect("User-ID: ")) << typing.text();

  const std::filesystem::path released = server.dir() / "released";
  std::optional<ControlAnswer> held;
  std::thread hold([&] {
    ControlRequest request;
    request.args = {"hold-host", released.string()};
    held = ask_board(server.dir() / "data" / kControlSocketName, request);
  });
  const std::filesystem::path console = server.dir() / "console.log";
  ASSERT_TRUE(wait_for_file(
      console, server.pid(),
      [&] { return server.console().find("holding the host thread") != std::string::npos; }, 20s))
      << server.console();

  // Each of these needs the host: into the module, out of it, the menu again.
  on.send_line("1");
  on.send_line("X");
  on.send_line("?");
  typing.send_raw("Mar");
  EXPECT_TRUE(typing.expect("Mar")) << typing.text();
  TelnetClient newcomer(server.port());
  EXPECT_TRUE(newcomer.expect("User-ID: ")) << newcomer.text();
  TelnetClient turned_away(server.port());
  EXPECT_TRUE(turned_away.expect("not logged on yet")) << turned_away.text();
  EXPECT_EQ(http_status(server.web_port(), "/", 10s), 200);
  EXPECT_FALSE(on.arrived("Plan a vacation")) << "answered while the host was held";

  std::ofstream(released).flush();
  hold.join();
  ASSERT_TRUE(held) << server.console();
  EXPECT_EQ(held->status, 0) << held->err;
  EXPECT_TRUE(on.expect("Plan a vacation")) << on.text();
  EXPECT_TRUE(on.expect("Main menu")) << on.text();
  EXPECT_TRUE(on.expect("Main menu")) << on.text();
  typing.send_line("y");
  EXPECT_TRUE(typing.expect("Password: ")) << typing.text();
  EXPECT_EQ(server.stop(), 0) << server.console();
}

// A new user types ahead: the user-ID is looked up on the host thread, and the password typed
// behind it waits for that answer, which masks it; a line editor that went on meanwhile would
// have echoed it.
TEST(HostThreadServe, WhatIsTypedAheadOfAnAnswerWaitsForItUnechoed) {
  ServerProcess server;
  ASSERT_NE(server.port(), 0) << server.console();
  TelnetClient c(server.port());
  ASSERT_TRUE(c.expect("User-ID: ")) << c.text();
  c.send_raw("NEW\r\nAheadOfTime\r\nahead-secret-1\r\nahead-secret-1\r\n");
  EXPECT_TRUE(c.expect("Your account is ready.", 30s)) << c.text();
  EXPECT_TRUE(c.expect("Main menu")) << c.text();
  EXPECT_EQ(c.text().find("ahead-secret"), std::string::npos) << c.text();
  EXPECT_EQ(server.stop(), 0) << server.console();
}

}  // namespace
}  // namespace testing
}  // namespace bbs
