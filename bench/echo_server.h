// echo_server.h: the floor of a telnet round trip, a bare loopback server that answers every
// line it receives with one fixed text, on a thread of its own.
#ifndef BBSHOST_BENCH_ECHO_SERVER_H_
#define BBSHOST_BENCH_ECHO_SERVER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "server/asio_include.h"

namespace bbs_bench {

class EchoServer {
 public:
  // Listens on 127.0.0.1 at a free port and answers each line (up to "\n") with `answer`.
  explicit EchoServer(std::string answer);
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  void accept();

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<const std::string> answer_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace bbs_bench

#endif  // BBSHOST_BENCH_ECHO_SERVER_H_
