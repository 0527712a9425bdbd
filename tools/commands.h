// commands.h: the sysop's commands as the command line gives them, defined once for both places
// they run: the bbshost command, and the running board, which parses what comes through its
// control socket with the same definitions.
#ifndef BBSHOST_TOOLS_COMMANDS_H_
#define BBSHOST_TOOLS_COMMANDS_H_

#include <CLI/CLI.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/admin.h"

namespace bbs {

class BoardControl;
struct ControlAnswer;
struct ControlRequest;

// What the command line fills in, and what the chosen command then runs with.
struct SysopCommandLine {
  AdminContext context;  // out and err set by the caller
  std::filesystem::path data_dir = "bbsdata";
  std::filesystem::path module_dir;
  int status = 0;
  // The bbshost command: the command line as typed (without the program name), which is what
  // goes to a running board.
  std::vector<std::string> args;
  bool from_terminal = true;
  // The running board: its own data directory, whatever a request names.
  std::optional<std::filesystem::path> board_data_dir;

  // The parsed options of the chosen command.
  std::string userid;
  std::string two_factor_action;  // account 2fa: status or off
  AccountChange change;
  PasswordSource password;
  bool force = false;
  std::string class_name;
  bool counts_days = false;
  bool no_counts_days = false;
  std::optional<std::string> follow;
  bool no_follow = false;
  std::optional<std::string> on_date;
  std::optional<long long> tail;
  std::filesystem::path file;
  std::string text;
  std::int64_t id = 0;
};

// Adds account, class, vacations, audit, check, quarantine, backup, who, send, broadcast, kick and
// status. From the terminal, a command that changes something or needs the running board is sent to
// the board when one serves the data directory, and otherwise runs on the files.
void add_sysop_commands(CLI::App& app, SysopCommandLine& line);

// Runs one request of the control socket inside the running board (on its loop): the
// request's command line parsed as above, on the board's host, with the board's data directory
// whatever the request says.
ControlAnswer run_control_request(const ControlRequest& request, BoardControl& board,
                                  const std::filesystem::path& data_dir,
                                  const std::filesystem::path& module_dir);

}  // namespace bbs

#endif  // BBSHOST_TOOLS_COMMANDS_H_
