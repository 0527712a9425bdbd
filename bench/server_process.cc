#include "bench/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

namespace bbs_bench {

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kServing[] = "bbshost: serving ";
constexpr char kOn[] = " on 127.0.0.1:";
constexpr char kSsh[] = "bbshost: SSH on 127.0.0.1:";
constexpr char kWeb[] = "bbshost: web pages at http://127.0.0.1:";

// The port after `marker` on a whole line of the console; 0 when there is none yet.
std::uint16_t port_after(const std::string& console, const char* marker) {
  const std::size_t at = console.find(marker);
  if (at == std::string::npos || console.find('\n', at) == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::atoi(console.c_str() + at + std::strlen(marker)));
}

}  // namespace

ServerProcess::ServerProcess(const std::filesystem::path& data, const Serving& serving,
                             std::chrono::seconds limit) {
  // Every caller of a benchmark calls from 127.0.0.1, and all 256 of them connect before any
  // has logged on: the pool of callers not yet logged on holds them all, and drops none early.
  // The sysop logs on with the password alone: the benchmarks time what comes after a logon.
  {
    const std::filesystem::path config = data / "bbshost.toml";
    std::string text;
    {
      std::ifstream in(config);
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    text.insert(0, "\n");
    const std::pair<const char*, const char*> settings[] = {
        {"max_unlogged_per_address", "256"},
        {"max_unlogged", "256"},
        {"unlogged_early_drop_start", "256"},
        {"two_factor", "\"optional\""},
    };
    for (const auto& [name, value] : settings) {
      // The written default names the key: its line is replaced, or one is added before the
      // first table, where a key of the top level must be.
      const std::string key = std::string("\n") + name + " = ";
      const std::size_t at = text.find(key);
      if (at != std::string::npos) {
        text.replace(at, text.find('\n', at + 1) - at, key + value);
      } else {
        text.insert(0, key + value);
      }
    }
    std::ofstream(config, std::ios::trunc) << text.substr(1);
  }
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  std::fflush(nullptr);
  const auto forked = Clock::now();
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    setenv("TZ", serving.tz.c_str(), 1);
    const std::string bin = std::string(BBS_BINARY_DIR) + "/bin/bbshost";
    execl(bin.c_str(), "bbshost", "--modules", BBS_MODULE_DIR, "serve", "--data", data.c_str(),
          "--listen", "127.0.0.1:0", "--ssh-listen", serving.ssh ? "127.0.0.1:0" : "",
          "--web-listen", serving.web ? "127.0.0.1:0" : "", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(out[1]);
  if (pid_ < 0) {
    ::close(out[0]);
    return;
  }
  reader_ = std::thread([this, fd = out[0]] { read_console(fd); });
  std::unique_lock lock(mutex_);
  // Every listener's line is printed at once, after the last of them is bound.
  const auto all_told = [&] {
    return serving_at_ != Clock::time_point{} && (!serving.ssh || port_after(console_, kSsh)) &&
           (!serving.web || port_after(console_, kWeb));
  };
  const bool told = changed_.wait_for(lock, limit, [&] { return closed_ || all_told(); });
  if (!told || !all_told()) return;
  const std::size_t at = console_.find(kOn, console_.find(kServing));
  port_ = static_cast<std::uint16_t>(std::atoi(console_.c_str() + at + sizeof kOn - 1));
  ssh_port_ = port_after(console_, kSsh);
  web_port_ = port_after(console_, kWeb);
  startup_seconds_ = std::chrono::duration<double>(serving_at_ - forked).count();
}

void ServerProcess::read_console(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    if (n <= 0) {
      closed_ = true;
      changed_.notify_all();
      break;
    }
    console_.append(buf, static_cast<std::size_t>(n));
    if (serving_at_ == Clock::time_point{}) {
      const std::size_t at = console_.find(kServing);
      if (at != std::string::npos && console_.find('\n', at) != std::string::npos) {
        serving_at_ = now;
      }
    }
    console_at_ = now;
    changed_.notify_all();
  }
  ::close(fd);
}

std::string ServerProcess::console() const {
  std::lock_guard lock(mutex_);
  return console_;
}

std::optional<Clock::time_point> ServerProcess::await_console(const std::string& text,
                                                              std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, limit,
                         [&] { return closed_ || console_.find(text) != std::string::npos; }) ||
      console_.find(text) == std::string::npos) {
    return std::nullopt;
  }
  return console_at_;
}

bool ServerProcess::stop() {
  int status = -1;
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    bool exited = false;
    for (auto until = Clock::now() + std::chrono::seconds(30); Clock::now() < until;) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!exited) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ServerProcess::~ServerProcess() {
  stop();
}

}  // namespace bbs_bench
