// callers.h: the callers of the terminal page (a WebSocket on a bare socket) and of SSH (a
// libssh client session), beside the telnet caller of driver.h, for the same driver.
#ifndef BBSHOST_BENCH_CALLERS_H_
#define BBSHOST_BENCH_CALLERS_H_

#include <libssh/libssh.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "bench/driver.h"

namespace bbs_bench {

// A caller of the terminal page: its typed lines go out as the page sends them, and the text
// of the board's frames is what it reads.
class PageCaller : public Caller {
 public:
  explicit PageCaller(std::uint16_t port);
  ~PageCaller() override;
  PageCaller(const PageCaller&) = delete;
  PageCaller& operator=(const PageCaller&) = delete;

  int fd() const override { return fd_; }
  bool failed() const override { return fd_ < 0 || closed_; }
  // The frames as the board sent them.
  const std::string& wire() const override { return wire_; }
  // Frames that came with the upgrade's answer are read before the socket is.
  bool pending() override;

 protected:
  void send_line(std::string_view line) override;
  bool receive() override;
  void clear() override;

 private:
  void send_all(std::string_view bytes);

  int fd_ = -1;
  bool closed_ = false;
  std::string in_;    // bytes not yet a whole frame
  std::string wire_;  // every byte since the last line was typed
};

// A caller over SSH: key exchange at construction, then authenticate() (log_on_ssh checks many
// side by side) and open_shell().
class SshCaller : public Caller {
 public:
  SshCaller(std::uint16_t port, const std::string& user);
  ~SshCaller() override;
  SshCaller(const SshCaller&) = delete;
  SshCaller& operator=(const SshCaller&) = delete;

  int fd() const override { return connected_ ? ssh_get_fd(session_) : -1; }
  bool failed() const override;
  bool pending() override { return channel_ != nullptr && ssh_channel_poll(channel_, 0) > 0; }
  // One step of a password check that does not wait: SSH_AUTH_AGAIN while it goes on.
  int authenticate(const std::string& password);
  // A shell on an 80 by 24 terminal; false when refused.
  bool open_shell();
  ssh_session session() const { return session_; }

 protected:
  void send_line(std::string_view line) override;
  bool receive() override;

 private:
  ssh_session session_;
  ssh_channel channel_ = nullptr;
  bool connected_ = false;
};

// Checks the password of every SSH caller side by side, as callers who connect together are
// checked; then opens each one's shell. Throws when one is refused.
void log_on_ssh(Callers& callers, const std::string& password);

}  // namespace bbs_bench

#endif  // BBSHOST_BENCH_CALLERS_H_
