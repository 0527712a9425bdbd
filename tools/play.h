// play.h: the scenario player, which drives a host through a scripted life day by day.
#ifndef BBSHOST_TOOLS_PLAY_H_
#define BBSHOST_TOOLS_PLAY_H_

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

namespace bbs {

struct PlayOptions {
  std::filesystem::path module_dir;  // where the module's definition file and library are
  std::optional<std::filesystem::path> messages;  // message source instead of the shipped one
  std::optional<std::filesystem::path> data_dir;  // none: a fresh temporary directory
  std::string script_name = "scenario";           // names the script in error messages
  std::string vfs;  // the SQLite VFS for the database (tests inject faults); empty: the default
};

// Plays the scenario read from `in`: events on `out` as they happen, warnings and the error
// that stops a scenario on `err`. Returns the exit status: 0 when the scenario ran to its end,
// 2 when a line of it was refused (the message names the line), 1 when the host could not be
// set up at all, kExitStorageFailed (75) when a call made for no user could not be saved (the
// scenario stops after that line). A user's step that could not be saved is shown to the user
// as the server shows it, and the user is logged off; the scenario goes on.
int play_scenario(std::istream& in, std::ostream& out, std::ostream& err,
                  const PlayOptions& options);

}  // namespace bbs

#endif  // BBSHOST_TOOLS_PLAY_H_
