/*
 * Runs a command as a child process beside the loop and gathers what it writes. run_beside spawns
 * the child with its output on a pipe and starts read_more, which reads until the pipe ends, reaps
 * the child and calls `done`. Each pending read holds the shared Child, which keeps the pipe and
 * buffer alive between reads.
 */
#include "server/web_preview.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <memory>

extern char** environ;

namespace bbs {
namespace {

constexpr std::size_t kMaxOutput = std::size_t{1} << 20;

struct Child {
  Child(asio::io_context& io, int fd, pid_t p) : pipe(io, fd), pid(p) {}
  asio::posix::stream_descriptor pipe;
  pid_t pid;
  std::string out;
  std::array<char, 4096> buffer{};
  std::function<void(int, std::string)> done;
};

void read_more(const std::shared_ptr<Child>& child) {
  child->pipe.async_read_some(
      asio::buffer(child->buffer), [child](const boost::system::error_code& ec, std::size_t n) {
        if (!ec) {
          // Past the limit it still reads but drops the data, or the child would block on a full
          // pipe. The size is tested before appending, so the last read may overshoot by up to
          // 4095 bytes.
          if (child->out.size() < kMaxOutput) child->out.append(child->buffer.data(), n);
          read_more(child);
          return;
        }
        // The output ended: the child has closed it, and exits at once.
        int status = 0;
        while (waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
        }
        // An exit with 3 gives 3; a death by SIGKILL, signal 9, gives 128 + 9 = 137, as in a
        // shell.
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        child->done(code, std::move(child->out));
      });
}

}  // namespace

void run_beside(asio::io_context& io, const std::vector<std::string>& argv,
                std::function<void(int, std::string)> done) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    // Posted rather than called, so that `done` does not run inside run_beside.
    asio::post(io, [done] { done(127, "cannot make a pipe\n"); });
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  // The parent's write end must be closed as well: while it stayed open the pipe would never end,
  // and read_more would wait for good.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    asio::post(io, [done] { done(127, "cannot start the command\n"); });
    return;
  }
  auto child = std::make_shared<Child>(io, fds[0], pid);
  child->done = std::move(done);
  read_more(child);
}

}  // namespace bbs
