// floor.h: the floors of a round trip, one bare server per transport, each a process of its
// own (this program started again with --floor=...): an epoll loop for telnet and for the
// terminal page's WebSocket, a libssh server for SSH (on epoll too). Each answers every typed line
// with the bytes the board answered the same line with, and does nothing else.
#ifndef BBSHOST_BENCH_FLOOR_H_
#define BBSHOST_BENCH_FLOOR_H_

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace bbs_bench {

enum class Transport { kTelnet, kSsh, kPage };

const char* transport_name(Transport t);

class FloorProcess {
 public:
  // `answer`: the bytes of one answer as the board sent them (for SSH, the channel's data);
  // `host_key`: the board's own SSH host key, so that both use the same algorithm.
  FloorProcess(Transport transport, const std::string& answer,
               const std::filesystem::path& host_key = {});
  ~FloorProcess();
  FloorProcess(const FloorProcess&) = delete;
  FloorProcess& operator=(const FloorProcess&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// The floor's own process: main() hands over when its first argument is --floor=NAME.
int run_floor(int argc, char** argv);

}  // namespace bbs_bench

#endif  // BBSHOST_BENCH_FLOOR_H_
