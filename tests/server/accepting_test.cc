// What a listener does when an accept fails, on a stand-in for the acceptor: out of descriptors,
// the reserve is given up for the one accept that takes the waiting caller and closes it, and the
// listener tries again only after a pause; the console hears of it once a minute at most.
#include "server/accepting.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

namespace bbs {
namespace {

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

// Records what retry_accept asks of an acceptor.
struct FakeAcceptor {
  struct protocol_type {
    struct socket {
      explicit socket(const asio::any_io_executor&) {}
      void close(boost::system::error_code& ec) {
        ec = {};
        ++*closed;
      }
      int* closed = nullptr;
    };
  };
  asio::any_io_executor get_executor() const { return executor; }
  bool non_blocking() const { return nonblocking; }
  void non_blocking(bool on, boost::system::error_code& ec) {
    nonblocking = on;
    ec = {};
  }
  void accept(protocol_type::socket& s, boost::system::error_code& ec) {
    ++accepts;
    accepted_nonblocking = nonblocking;
    descriptors_at_accept = open_descriptors();
    s.closed = &closed;
    ec = {};
  }

  asio::any_io_executor executor;
  bool nonblocking = false;
  bool accepted_nonblocking = false;
  int accepts = 0;
  int closed = 0;
  std::size_t descriptors_at_accept = 0;
};

TEST(RetryAcceptTest, OutOfDescriptorsTheWaitingCallerIsTakenWithTheReserveAndRefused) {
  asio::io_context io;
  asio::steady_timer pause(io);
  DescriptorReserve reserve;
  const struct {
    const char* name;
    int error;
    int accepts;  // taken with the reserve and closed
  } kRows[] = {{"EMFILE", EMFILE, 1}, {"ENFILE", ENFILE, 1}, {"another failure", ECONNABORTED, 0}};
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    FakeAcceptor acceptor{io.get_executor()};
    const std::size_t before = open_descriptors();
    int again = 0;
    retry_accept(acceptor, boost::system::error_code(row.error, boost::system::system_category()),
                 &reserve, "test", pause, [&again] { ++again; });
    EXPECT_EQ(acceptor.accepts, row.accepts);
    EXPECT_EQ(acceptor.closed, row.accepts);
    if (row.accepts > 0) {
      EXPECT_TRUE(acceptor.accepted_nonblocking) << "an accept that cannot block the loop";
      EXPECT_EQ(acceptor.descriptors_at_accept, before - 1) << "the reserve was given up";
    }
    EXPECT_FALSE(acceptor.nonblocking);
    EXPECT_EQ(open_descriptors(), before) << "the reserve is back";
    // Never at once: only once the pause has run out.
    EXPECT_EQ(again, 0);
    io.restart();
    io.run();
    EXPECT_EQ(again, 1);
  }
}

TEST(RetryAcceptTest, TheConsoleHearsOfItOnceAMinuteAtMost) {
  DescriptorReserve reserve;
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  EXPECT_TRUE(reserve.should_log(t0));
  EXPECT_FALSE(reserve.should_log(t0 + std::chrono::seconds(1)));
  EXPECT_FALSE(reserve.should_log(t0 + std::chrono::seconds(59)));
  EXPECT_TRUE(reserve.should_log(t0 + std::chrono::seconds(61)));
}

}  // namespace
}  // namespace bbs
