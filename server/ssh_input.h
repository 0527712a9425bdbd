// ssh_input.h: what an SSH caller's terminal sends on the channel, as the connection reads it:
// bytes in, typed lines and echo out. Apart from the session so that it can be driven without
// one (the fuzz target does).
#ifndef BBSHOST_SERVER_SSH_INPUT_H_
#define BBSHOST_SERVER_SSH_INPUT_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "server/line_input.h"

namespace bbs {

class SshInput {
 public:
  explicit SshInput(std::size_t max_line) : input_(max_line) {}

  // Feeds received bytes. Appends to `echo` what the server sends back (the client of a PTY
  // echoes nothing itself); calls `on_line(line, altered)` for each line typed, in the order of
  // the bytes, so that a handler that masks or ignores input acts on the very next byte.
  // `stopped` is asked before each byte: true ends the feeding (the connection closes).
  void feed(std::string_view bytes, std::string& echo,
            const std::function<void(std::string, bool)>& on_line,
            const std::function<bool()>& stopped);

  // While masked nothing typed is echoed (the password at sign-up).
  bool masked = false;
  // Typed lines are thrown away, and nothing echoed, while ignoring.
  bool ignoring = false;

 private:
  LineInput input_;
};

}  // namespace bbs

#endif  // BBSHOST_SERVER_SSH_INPUT_H_
