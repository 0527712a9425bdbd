// A connection on its own, without a server process: one call's output, in pieces and over the
// limit of waiting output, reaches a client that reads.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "server/asio_include.h"
#include "server/telnet_connection.h"

namespace bbs::testing {
namespace {

using namespace std::chrono_literals;

// One call's output, in however many pieces it comes, reaches a reading client whole.
TEST(ConnectionTest, OneLongOutputInManyPiecesArrivesWhole) {
  struct Owner final : ConnectionOwner {
    void on_line(Connection&, std::string) override {}
    void on_idle(Connection&) override {}
    void on_closed(Connection&) override { closed = true; }
    bool closed = false;
  } owner;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  auto c = std::make_shared<TelnetConnection>(acceptor.accept(), owner, std::size_t{255});
  c->start();

  const std::string piece(64 * 1024, 'v');
  constexpr std::size_t kPieces = 160;  // 10 MiB, sent from one handler of the loop
  asio::post(io, [&] {
    for (std::size_t i = 0; i < kPieces; ++i) c->write_text(piece);
  });
  std::size_t received = 0;
  std::array<char, 65536> buffer{};
  std::function<void(const boost::system::error_code&, std::size_t)> on_read =
      [&](const boost::system::error_code& ec, std::size_t n) {
        received += static_cast<std::size_t>(std::count(buffer.data(), buffer.data() + n, 'v'));
        if (!ec && received < kPieces * piece.size()) {
          client.async_read_some(asio::buffer(buffer), on_read);
        }
      };
  client.async_read_some(asio::buffer(buffer), on_read);
  for (auto until = std::chrono::steady_clock::now() + 30s;
       received < kPieces * piece.size() && !owner.closed &&
       std::chrono::steady_clock::now() < until;) {
    io.run_one_for(100ms);
  }
  EXPECT_EQ(received, kPieces * piece.size());
  EXPECT_FALSE(owner.closed);
}

// A connection on loopback with a client socket on the same loop, whose output limit is small
// enough that a test needs only megabytes to pass it.
class QueueTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kLimit = std::size_t{1} << 20;

  struct Owner final : ConnectionOwner {
    void on_line(Connection&, std::string) override {}
    void on_idle(Connection&) override {}
    void on_closed(Connection&) override { closed = true; }
    bool closed = false;
  };

  void SetUp() override {
    client_.open(asio::ip::tcp::v4());
    client_.set_option(asio::socket_base::receive_buffer_size(4096));
    client_.connect(acceptor_.local_endpoint());
    connection_ =
        std::make_shared<TelnetConnection>(acceptor_.accept(), owner_, std::size_t{255},
                                           OutputLimits{std::chrono::seconds(60), kLimit});
    connection_->start();
  }

  // Reads `want` bytes a few kilobytes at a time, until they came, the connection closed or the
  // deadline passed; returns what came.
  std::string read_slowly(std::size_t want) {
    std::string received;
    std::array<char, 4096> buffer{};
    bool reading = false;
    bool ended = false;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (received.size() < want && !ended && !owner_.closed &&
           std::chrono::steady_clock::now() < until) {
      if (!reading) {
        reading = true;
        client_.async_read_some(asio::buffer(buffer),
                                [&](const boost::system::error_code& ec, std::size_t n) {
                                  reading = false;
                                  received.append(buffer.data(), n);
                                  ended = static_cast<bool>(ec);
                                });
      }
      io_.run_one_for(100ms);
    }
    return received;
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::address_v4::loopback(), 0}};
  asio::ip::tcp::socket client_{io_};
  Owner owner_;
  std::shared_ptr<Connection> connection_;
};

// 16 times the limit from one handler, in pieces large and small, some with bytes telnet must
// escape: all of it reaches a client that reads a few kilobytes at a time, in order.
TEST_F(QueueTest, OneBatchFarOverTheLimitArrivesWholeAndInOrder) {
  const std::string big = std::string(64 * 1024 - 1, 'v') + "\n";
  std::vector<std::string> texts;
  std::string expected = "\xff\xfb\x03\xff\xfb\x01\xff\xfd\x1f";  // what start() offers
  for (int i = 0; expected.size() < 16 * kLimit; ++i) {
    texts.push_back(i % 3 == 0   ? big
                    : i % 3 == 1 ? "a\xff"
                                   "b\n"
                                 : fmt::format("line {}\n", i));
    for (char ch : texts.back()) {
      expected += ch == '\n' ? "\r\n" : ch == '\xff' ? "\xff\xff" : std::string(1, ch);
    }
  }
  asio::post(io_, [&] {
    for (const std::string& text : texts) connection_->write_text(text);
  });
  const std::string received = read_slowly(expected.size());
  EXPECT_FALSE(owner_.closed);
  ASSERT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected) << "the output arrived changed or out of order";
  EXPECT_EQ(connection_->queued(), 0u);
}

// A client that takes nothing: the batch that passes the limit is still taken, the next one
// finds it waiting and drops the client.
TEST_F(QueueTest, ANewBatchWhileEarlierOutputWaitsOverTheLimitDropsTheClient) {
  const std::string piece(64 * 1024, 'v');
  asio::post(io_, [&] {
    for (std::size_t i = 0; i < 8 * kLimit / piece.size(); ++i) connection_->write_text(piece);
    EXPECT_FALSE(connection_->closing());
    asio::post(io_, [&] { connection_->write_text("one more line\n"); });
  });
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !owner_.closed && std::chrono::steady_clock::now() < until;) {
    io_.run_one_for(100ms);
  }
  EXPECT_TRUE(owner_.closed);
}

}  // namespace
}  // namespace bbs::testing
