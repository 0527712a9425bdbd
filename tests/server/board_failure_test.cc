// The board when a host call fails: in this process, with its network's loop on a thread of its
// own beside the board's host thread, and telnet clients on loopback sockets. Failures come from
// the host itself: a call that throws inside it, or the fault-injecting VFS under the database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "host/runtime.h"
#include "server/board.h"
#include "server/setup.h"
#include "tests/support/fault_vfs.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/telnet_client.h"

namespace bbs {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TelnetClient;

constexpr const char* kLostStep =
    "The board could not save your last step. Please call again later.";

class BoardFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostConfig config;
    config.data_dir = dir_;
    config.module_dir = BBS_MODULE_DIR;
    config.clock = &clock_;
    config.events = &board_;
    config.vfs = testing::fault_vfs_name();
    host_.emplace(config);
    server_.two_factor = TwoFactorRule::kOptional;  // the sysop logs on with the password alone
    set_up_data_dir(*host_, server_, std::string("sysop password"));
    AccountRecord mary{};
    std::strcpy(mary.userid, "Mary");
    std::strcpy(mary.class_name, "Member");
    mary.days = 30;
    host_->create_account(mary, hash_password("mary password"), {"USER"});
    host_->load_module("HBKVACAT.MDF");
    board_.attach(*host_, server_);
    port_ = board_.listen({asio::ip::address_v4::loopback(), 0}).port();
    board_.start();
    stopped_ = loop_done_.get_future();
    loop_ = std::thread([this] {
      io_.run();
      loop_done_.set_value();
    });
  }

  void TearDown() override {
    if (loop_.joinable()) {
      asio::post(io_, [this] { io_.stop(); });
      loop_.join();
    }
    board_.finish();
    testing::disarm_fault();
    host_.reset();
  }

  // Runs `fn` on the host thread, as a job of its own, and waits for it.
  void on_host(const std::function<void(Host&)>& fn) {
    board_.host_thread().wait([&](Host& host) {
      fn(host);
      return true;
    });
  }

  std::unique_ptr<TelnetClient> logged_on(const char* userid, const char* password) {
    auto c = std::make_unique<TelnetClient>(port_);
    EXPECT_TRUE(c->log_on(userid, password)) << c->text();
    return c;
  }

  static void expect_served(TelnetClient& c) {
    c.send_line("?");
    EXPECT_TRUE(c.expect("Main menu")) << c.text();
    EXPECT_TRUE(c.expect("Your choice: ")) << c.text();
  }

  testing::ScratchDir scratch_{"board-failure"};
  const std::filesystem::path& dir_ = scratch_.path();
  ManualClock clock_{static_cast<std::int64_t>(std::time(nullptr))};
  ServerConfig server_;
  asio::io_context io_;
  Board board_{io_};
  std::optional<Host> host_;
  std::uint16_t port_ = 0;
  std::promise<void> loop_done_;
  std::future<void> stopped_;
  std::thread loop_;
};

// A step the module could not save: its user is told in one line and logged off, sees nothing
// the step said, and the other user carries on; nothing of the step was kept.
TEST_F(BoardFailureTest, AUsersLostStepLogsThatUserOffAndNobodyElse) {
  auto sysop = logged_on("Sysop", "sysop password");
  auto mary = logged_on("Mary", "mary password");
  mary->send_line("1");
  ASSERT_TRUE(mary->expect("Plan a vacation")) << mary->text();
  ASSERT_TRUE(mary->expect("Your choice: "));
  mary->send_line("P");
  ASSERT_TRUE(mary->expect("Start date ("));
  const auto start_date = mary->capture_until(" to ");
  ASSERT_TRUE(start_date) << mary->text();
  mary->send_line(*start_date);
  ASSERT_TRUE(mary->expect("("));
  const auto end_date = mary->capture_until(" to ");
  ASSERT_TRUE(end_date) << mary->text();

  // The disk is full from the next write on: the commit of the step that plans the vacation.
  on_host([](Host&) { testing::arm_fault({testing::IoPoint::kWrite, 1, SQLITE_FULL, true}); });
  mary->send_line(*end_date);
  ASSERT_TRUE(mary->expect(kLostStep)) << mary->text();
  EXPECT_TRUE(mary->expect_closed()) << mary->text();
  const std::string tail = mary->text().substr(mary->text().find(kLostStep));
  EXPECT_THAT(tail, Not(HasSubstr("View your vacation")));
  EXPECT_THAT(tail, Not(HasSubstr("Main menu")));
  on_host([](Host&) { testing::disarm_fault(); });

  expect_served(*sysop);
  auto again = logged_on("mary", "mary password");
  again->send_line("1");
  EXPECT_TRUE(again->expect("Plan a vacation")) << again->text();
  EXPECT_EQ(stopped_.wait_for(0s), std::future_status::timeout) << "the board stopped";
}

// A call made for no user that fails (as a midnight sweep or a timer might): everyone is told
// the board is going down, the loop ends, and the exit status says storage failed.
TEST_F(BoardFailureTest, AFailedCallForNoUserStopsTheBoardWithStatus75) {
  auto sysop = logged_on("Sysop", "sysop password");
  auto mary = logged_on("Mary", "mary password");
  board_.host_thread().run([](Host& host) {
    host.run_call(CallKind::kModuleForNoUser, -1, [] { throw HostError("disk I/O error"); });
  });
  for (TelnetClient* c : {sysop.get(), mary.get()}) {
    EXPECT_TRUE(c->expect("The board is shutting down")) << c->text();
    EXPECT_TRUE(c->expect_closed()) << c->text();
  }
  ASSERT_EQ(stopped_.wait_for(20s), std::future_status::ready);
  loop_.join();
  board_.finish();
  EXPECT_TRUE(host_->failed());
  EXPECT_EQ(board_.exit_status(), kExitStorageFailed);
}

// The same failure for a user, reported from inside the host call: only that user goes.
TEST_F(BoardFailureTest, AFailedCallForAUserFromInsideTheHost) {
  auto sysop = logged_on("Sysop", "sysop password");
  auto mary = logged_on("Mary", "mary password");
  board_.host_thread().run([](Host& host) {
    host.run_call(CallKind::kModuleForUser, host.channel_of("Mary"),
                  [] { throw HostError("disk I/O error"); });
  });
  EXPECT_TRUE(mary->expect(kLostStep)) << mary->text();
  EXPECT_TRUE(mary->expect_closed());
  expect_served(*sysop);
  EXPECT_EQ(board_.exit_status(), 0);
  EXPECT_TRUE(logged_on("Mary", "mary password")->connected());
}

}  // namespace
}  // namespace bbs
