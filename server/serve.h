// serve.h: the board as `bbshost serve` runs it: one host behind telnet, SSH and the web pages.
#ifndef BBSHOST_SERVER_SERVE_H_
#define BBSHOST_SERVER_SERVE_H_

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace bbs {

struct ControlRequest;
struct ControlAnswer;
class BoardControl;

struct ServeOptions {
  std::filesystem::path data_dir = "bbsdata";
  // ADDR:PORT for telnet and for SSH; unset: the configuration's; empty: none.
  std::optional<std::string> listen;
  std::optional<std::string> ssh_listen;
  // ADDR:PORT for the web pages; unset: the configuration's; empty: none. `web_root`: where the
  // pages are; empty: those installed with the command.
  std::optional<std::string> web_listen;
  std::filesystem::path web_root;
  // The bbshost command, which the dashboard runs beside the board for tonight's preview;
  // empty: this process's own executable.
  std::filesystem::path command;
  std::filesystem::path module_dir;  // where the modules are
  std::optional<std::filesystem::path> sysop_password_file;
  // Runs the sysop's commands that come through the control socket (server/control.h); none:
  // the board listens on no control socket.
  std::function<ControlAnswer(const ControlRequest&, BoardControl&)> control;
  // The most output a caller may still have waiting from earlier steps when a new step's output
  // begins; beyond it the caller is taken to have stopped reading.
  std::size_t max_queued_output = std::size_t{64} << 20;
  // The SQLite VFS to open the database with (tests inject faults); empty for the default.
  std::string vfs;
  // For tests only, never set by the command: the control socket also takes
  // {"args": ["advance-clock", MILLISECONDS]}, which moves the board's clock (board_clock.h) on,
  // and {"args": ["hold-host", FILE]}, which holds the host thread, as a long call would, until
  // FILE exists.
  bool test_clock = false;
};

// The environment variable that may hold the sysop's first password; removed once read.
inline constexpr const char* kSysopPasswordVariable = "BBSHOST_SYSOP_PASSWORD";

// Serves the board until SIGINT or SIGTERM. Returns the process exit status.
int serve(const ServeOptions& options);

}  // namespace bbs

#endif  // BBSHOST_SERVER_SERVE_H_
