// openssh_client.h: the real OpenSSH client in a child process, for tests of the board over SSH
// as a caller uses it.
#ifndef BBSHOST_TESTS_SERVER_OPENSSH_CLIENT_H_
#define BBSHOST_TESTS_SERVER_OPENSSH_CLIENT_H_

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/server/server_harness.h"
#include "tests/support/screen_text.h"

namespace bbs::testing {

// `ssh` in a child process, its terminal side on a pipe: what it prints is read back, what the
// test writes is typed.
class SshClient {
 public:
  // Logs on with a password, which sshpass types. `extra` comes first: for ssh the first value
  // of an option holds. The known host is named apart from its port, which changes at every
  // start of a test's server.
  SshClient(const std::filesystem::path& dir, std::uint16_t port, const std::string& user,
            const std::string& password, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"sshpass", "-p", password, "ssh"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"-tt",
                             "-p",
                             std::to_string(port),
                             "-l",
                             user,
                             "-o",
                             "HostKeyAlias=board",
                             "-o",
                             "StrictHostKeyChecking=accept-new",
                             "-o",
                             "UserKnownHostsFile=" + (dir / "known_hosts").string(),
                             "-o",
                             "PubkeyAuthentication=no",
                             "-o",
                             "PreferredAuthentications=password",
                             "-o",
                             "NumberOfPasswordPrompts=1",
                             "-o",
                             "LogLevel=ERROR",
                             "127.0.0.1"});
    run(std::move(args));
  }
  // Runs ssh with exactly these arguments (after "ssh").
  explicit SshClient(std::vector<std::string> ssh_args) {
    ssh_args.insert(ssh_args.begin(), "ssh");
    run(std::move(ssh_args));
  }
  ~SshClient() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  SshClient(const SshClient&) = delete;
  SshClient& operator=(const SshClient&) = delete;

 private:
  void run(std::vector<std::string> args) {
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      dup2(from_child[1], 2);
      close(to_child[1]);
      close(from_child[0]);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
  }

 public:
  // Hangs up at once, as a caller whose connection drops.
  void kill_now() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  void type(std::string_view bytes) {
    if (in_ >= 0) [[maybe_unused]]
      const ssize_t n = write(in_, bytes.data(), bytes.size());
  }
  bool expect(std::string_view what, std::chrono::milliseconds timeout = 20s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    return screen_.expect(what, until, [&] { return read_some(until); });
  }
  // Whether the client has not been seen to exit yet.
  bool running() const { return pid_ > 0; }
  // Waits for ssh to end; its exit status, or -1.
  int wait_exit(std::chrono::milliseconds timeout = 20s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (read_some(until)) {
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    const std::optional<int> status = wait_for_exit(pid_, std::max(left, 0ms));
    if (!status) return -1;
    pid_ = -1;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }
  const std::string& text() const { return screen_.text(); }

 private:
  bool read_some(std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (out_ < 0 || left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) {
      close(out_);
      out_ = -1;
      return false;
    }
    screen_.append({buf, static_cast<std::size_t>(n)});
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  ScreenText screen_;
};

}  // namespace bbs::testing

#endif  // BBSHOST_TESTS_SERVER_OPENSSH_CLIENT_H_
