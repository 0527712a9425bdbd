// play.cc: the scenario player's driver: sets up a host on a manual clock, reads the script line
// by line, hands each to the player and turns what stops it into the exit status.
#include "tools/play.h"

#include <stdlib.h>

#include <cerrno>
#include <ctime>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "host/runtime.h"
#include "tools/play_player.h"
#include "tools/play_printer.h"
#include "tools/play_script.h"

namespace bbs {
namespace {

using play::Player;
using play::PlayEvents;
using play::ScriptError;

// A fresh directory under the system's temporary directory, removed with its contents.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bbshost-play-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "cannot make a temporary directory");
    }
    path_ = pattern;
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

int play_in(const std::filesystem::path& data_dir, std::istream& in, std::ostream& out,
            std::ostream& err, const PlayOptions& options) {
  PlayEvents events(out, err);
  // Until the scenario sets the date, the host lives on the system's.
  ManualClock clock(static_cast<std::int64_t>(std::time(nullptr)));
  HostConfig config;
  config.data_dir = data_dir;
  config.module_dir = options.module_dir;
  if (options.messages) config.message_sources["hbkvacat"] = *options.messages;
  config.clock = &clock;
  config.events = &events;
  config.exclusive = true;
  config.vfs = options.vfs;

  std::optional<Host> host;
  try {
    host.emplace(std::move(config));
  } catch (const std::exception& e) {
    err << "bbshost: " << e.what() << '\n';
    return 1;
  }
  events.attach(&*host);
  Player player(*host, clock, events, out);

  std::string text;
  int number = 0;
  while (std::getline(in, text)) {
    ++number;
    const std::string_view stripped = play::trim(text);
    if (stripped.empty() || stripped.front() == '#') continue;
    out << "$ " << stripped << '\n';
    out.flush();
    std::optional<std::string> refused;
    try {
      player.run(play::split_line(stripped));
      player.settle_failed_calls();
    } catch (const ScriptError& e) {
      refused = e.message;
    } catch (const std::exception& e) {
      refused = e.what();
    }
    out.flush();
    if (const auto& failure = events.storage_failure()) {
      out << "storage failed: " << *failure << '\n';
      out.flush();
      err << options.script_name << ':' << number << ": storage failed in a call made for no "
          << "user (" << *failure << "); the board stops\n";
      return kExitStorageFailed;
    }
    if (refused) {
      err << options.script_name << ':' << number << ": " << *refused << '\n';
      return 2;
    }
  }
  try {
    host.reset();
  } catch (const std::exception& e) {
    err << "bbshost: " << e.what() << '\n';
    return 1;
  }
  return 0;
}

}  // namespace

int play_scenario(std::istream& in, std::ostream& out, std::ostream& err,
                  const PlayOptions& options) {
  try {
    // A rehearsal on no texts at all because of a mistyped name would prove nothing.
    std::error_code ec;
    if (options.messages && !std::filesystem::is_regular_file(*options.messages, ec)) {
      err << "bbshost: " << options.messages->string() << ": the message source cannot be read\n";
      return 1;
    }
    if (options.data_dir) return play_in(*options.data_dir, in, out, err, options);
    TemporaryDirectory directory;
    return play_in(directory.path(), in, out, err, options);
  } catch (const std::exception& e) {
    err << "bbshost: " << e.what() << '\n';
    return 1;
  }
}

}  // namespace bbs
