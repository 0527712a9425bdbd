// Fuzz target: the bytes a telnet client sends, through the server's real connection (telnet
// protocol, line assembly, echo and output) over a local socket pair.
//
// The first byte of the input sets how many bytes the client sends at a time, so that protocol
// sequences and line ends fall across reads.
#include <sys/socket.h>
#include <unistd.h>

#include "server/asio_include.h"
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/fuzz_entry.h"
#include "host/runtime.h"
#include "server/connection.h"

namespace bbs_fuzz_telnet {

constexpr const char kName[] = "telnet";

struct Owner final : bbs::ConnectionOwner {
  void on_line(bbs::Connection& c, std::string line) override {
    if (line.size() > bbs::kMaxLineLength) bbs_fuzz::fail(kName, "a line longer than the limit");
    for (char ch : line) {
      auto byte = static_cast<unsigned char>(ch);
      if (byte < 0x20 || byte > 0x7e) bbs_fuzz::fail(kName, "a control byte in a typed line");
    }
    ++lines;
    // Answer as the host would, and hide what comes next now and then, as for a password.
    c.write_text("You typed: " + line + "\n\xff\r");
    c.set_masked(line == "pw");
  }
  void on_idle(bbs::Connection&) override {}
  void on_closed(bbs::Connection&) override { closed = true; }
  int lines = 0;
  bool closed = false;
};

void drain(int fd) {
  char buffer[8192];
  while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
}

int one_input(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 8192) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  ++data;
  --size;

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) bbs_fuzz::fail(kName, "no socket pair");
  asio::io_context io;
  Owner owner;
  {
    asio::ip::tcp::socket socket(io);
    socket.assign(asio::ip::tcp::v4(), fds[0]);
    auto connection =
        std::make_shared<bbs::Connection>(std::move(socket), owner, bbs::kMaxLineLength);
    connection->start();
  }
  for (std::size_t at = 0; at < size; at += chunk) {
    const std::size_t n = std::min(chunk, size - at);
    if (send(fds[1], data + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
    io.poll();
    io.restart();
    drain(fds[1]);
  }
  shutdown(fds[1], SHUT_WR);
  for (int round = 0; round < 100 && !owner.closed; ++round) {
    io.poll();
    io.restart();
    drain(fds[1]);
  }
  close(fds[1]);
  io.run_for(std::chrono::milliseconds(100));
  if (!owner.closed) bbs_fuzz::fail(kName, "the connection did not close at the end of input");
  if (std::getenv("BBS_FUZZ_TRACE") != nullptr) std::fprintf(stderr, "lines: %d\n", owner.lines);
  return 0;
}

}  // namespace bbs_fuzz_telnet

BBS_FUZZ_ENTRY(bbs_fuzz_telnet)
