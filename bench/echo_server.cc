/*
 * Runs a loopback echo server on one background thread. The constructor queues the first accept
 * before it starts that thread, because io_.run() returns at once when it has no work. Each
 * accepted socket moves into a Session that lives as long as one of its pending handlers holds the
 * shared_ptr. All handlers run on that single thread, so owed_ and writing_ need no lock.
 */
#include "bench/echo_server.h"

#include <algorithm>
#include <array>

namespace bbs_bench {

namespace {

// One client: reads what comes and writes the answer once for every line ended in it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(asio::ip::tcp::socket socket, std::shared_ptr<const std::string> answer)
      : socket_(std::move(socket)), answer_(std::move(answer)) {
    boost::system::error_code ec;
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  }

  void read() {
    socket_.async_read_some(
        asio::buffer(buffer_),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
          if (ec) return;
          const auto lines = std::count(self->buffer_.begin(), self->buffer_.begin() + n, '\n');
          // Only counted here: if three newlines arrive while a write is pending, owed_ grows by
          // three and write() pays them one after another, since two async_write calls on one
          // socket must not overlap.
          self->owed_ += static_cast<std::size_t>(lines);
          if (!self->writing_) self->write();
          self->read();
        });
  }

 private:
  void write() {
    if (owed_ == 0) {
      writing_ = false;
      return;
    }
    --owed_;
    writing_ = true;
    asio::async_write(
        socket_, asio::buffer(*answer_),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
          if (ec) return;
          self->write();
        });
  }

  asio::ip::tcp::socket socket_;
  std::shared_ptr<const std::string> answer_;
  std::array<char, 4096> buffer_{};
  std::size_t owed_ = 0;
  bool writing_ = false;
};

}  // namespace

EchoServer::EchoServer(std::string answer)
    : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
      answer_(std::make_shared<const std::string>(std::move(answer))) {
  port_ = acceptor_.local_endpoint().port();
  accept();
  thread_ = std::thread([this] { io_.run(); });
}

EchoServer::~EchoServer() {
  io_.stop();
  thread_.join();
}

void EchoServer::accept() {
  acceptor_.async_accept([this](const boost::system::error_code& ec, asio::ip::tcp::socket socket) {
    if (ec) return;
    std::make_shared<Session>(std::move(socket), answer_)->read();
    accept();
  });
}

}  // namespace bbs_bench
