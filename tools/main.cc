// The bbshost command: the scenario player, the message compiler, the board's server (telnet,
// SSH and the web pages) and the sysop's commands.
#include <CLI/CLI.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "host/runtime.h"
#include "server/control.h"
#include "server/serve.h"
#include "server/ssh_keys.h"
#include "tools/admin.h"
#include "tools/commands.h"
#include "tools/play.h"

namespace {

// The modules ship in ../modules beside the directory of the executable, wherever it is run from.
// Installed, they are in ../lib/bbshost/modules instead.
std::filesystem::path default_module_dir() {
  // On Linux this link leads to the running executable itself, so neither the current directory
  // nor PATH plays a part.
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  // With no link to read, the only guess left is a directory under the current one.
  if (error) return "modules";
  // For /srv/b/bin/bbshost the two candidates are /srv/b/modules and /srv/b/lib/bbshost/modules;
  // lexically_normal removes the ".." without touching the disk.
  const auto built = (self.parent_path() / ".." / "modules").lexically_normal();
  const auto installed =
      (self.parent_path() / ".." / "lib" / "bbshost" / "modules").lexically_normal();
  // The installed place is chosen only when it exists and the built one does not. With neither
  // there, the built path is returned, so later errors name that one.
  return std::filesystem::is_directory(built, error) ||
                 !std::filesystem::is_directory(installed, error)
             ? built
             : installed;
}

// Returns 1 when the source has errors or something throws, and 0 otherwise, also when there were
// warnings.
int run_msgc(const std::filesystem::path& source, std::optional<std::filesystem::path> output,
             const std::filesystem::path& module_dir) {
  std::filesystem::path compiled = output ? *output : source;
  // news.msg becomes news.mcv beside it. A name given with -o is used as it stands, whatever its
  // extension.
  if (!output) compiled.replace_extension(".mcv");
  try {
    // A source with errors is refused whole: nothing is written for it.
    const std::string errors = bbs::message_source_errors(source, module_dir);
    if (!errors.empty()) {
      std::cerr << errors << "bbshost: " << source.string() << ": not compiled\n";
      return 1;
    }
    const std::string warnings = bbs::compile_message_file(source, compiled, module_dir);
    if (!warnings.empty()) {
      std::cerr << warnings;
      // Ends the warnings with a line break only if they lack one; back() needs the test for empty
      // above.
      if (warnings.back() != '\n') std::cerr << '\n';
    }
  } catch (const std::exception& e) {
    std::cerr << "bbshost: " << e.what() << '\n';
    return 1;
  }
  return 0;
}

// Takes the options by value because it sets script_name in them. Apart from a script that cannot
// be opened, the status is that of play_scenario, passed on unchanged.
int run_play(const std::filesystem::path& script, bbs::PlayOptions options) {
  std::ifstream in(script);
  if (!in) {
    std::cerr << "bbshost: " << script.string() << ": cannot be read\n";
    return 1;
  }
  options.script_name = script.string();
  return bbs::play_scenario(in, std::cout, std::cerr, options);
}

void add_data_option(CLI::App* command, std::filesystem::path& data_dir) {
  command->add_option("--data", data_dir, "The board's data directory")->capture_default_str();
}

}  // namespace

// Whatever escapes a command is its error, told as such, never an abort.
int main(int argc, char** argv) try {
  CLI::App app{"bbshost: a bulletin-board host with a vacation module"};
  app.require_subcommand(1);
  app.fallthrough();  // --modules may follow the subcommand
  bbs::SysopCommandLine sysop;
  std::filesystem::path& module_dir = sysop.module_dir;  // read by every command when it runs
  // Set before parsing, so that --modules can overwrite it. The callbacks read it through
  // references and so see the final value.
  module_dir = default_module_dir();
  app.add_option(
      "--modules", module_dir,
      "Where the modules are (default: ../modules or ../lib/bbshost/modules beside bin/)");

  // Set by the commands defined in this function; the shared sysop commands leave theirs in
  // sysop.status. The two are joined at the end.
  int status = 0;

  // ---- play ----
  auto* play = app.add_subcommand("play", "Play a scenario: a scripted life of the board");
  std::filesystem::path script;
  std::optional<std::filesystem::path> play_messages;
  std::optional<std::filesystem::path> play_data;
  play->add_option("SCENARIO", script, "The scenario file")->required();
  play->add_option("--messages", play_messages, "Message source instead of the shipped one");
  play->add_option("--data", play_data, "Data directory (default: a fresh temporary one)");
  play->callback([&] {
    bbs::PlayOptions options;
    options.module_dir = module_dir;
    options.messages = play_messages;
    options.data_dir = play_data;
    status = run_play(script, options);
  });

  // ---- msgc ----
  auto* msgc = app.add_subcommand("msgc", "Compile and check a message source file");
  std::filesystem::path msgc_source;
  std::optional<std::filesystem::path> msgc_output;
  msgc->add_option("FILE", msgc_source, "The message source (.msg)")->required();
  msgc->add_option("-o,--output", msgc_output, "The compiled file (default: FILE as .mcv)");
  msgc->callback([&] { status = run_msgc(msgc_source, msgc_output, module_dir); });

  // ---- serve ----
  auto* serve = app.add_subcommand("serve", "Serve the board over telnet, SSH and the web");
  bbs::ServeOptions serve_options;
  add_data_option(serve, serve_options.data_dir);
  serve->add_option("--listen,--telnet-listen", serve_options.listen,
                    "Telnet on ADDR:PORT (default: the configuration's); empty: none");
  serve->add_option("--ssh-listen", serve_options.ssh_listen,
                    "SSH on ADDR:PORT (default: the configuration's); empty: none");
  serve->add_option("--web-listen", serve_options.web_listen,
                    "The web pages on ADDR:PORT (default: the configuration's); empty: none");
  serve->add_option("--sysop-password-file", serve_options.sysop_password_file,
                    "File holding the sysop's first password");
  serve->callback([&] {
    serve_options.module_dir = module_dir;
    // Called while serve runs, for each request of the control socket. The references stay valid
    // because this frame outlives serve, and the data directory is the one this board was started
    // with.
    serve_options.control = [&](const bbs::ControlRequest& request, bbs::BoardControl& board) {
      return bbs::run_control_request(request, board, serve_options.data_dir, module_dir);
    };
    status = bbs::serve(serve_options);
  });

  sysop.context.out = &std::cout;
  sysop.context.err = &std::cerr;
  // Skips the program name and must be done before the parse, since the callbacks run during it
  // and may send these words to a board.
  for (int i = 1; i < argc; ++i) sysop.args.emplace_back(argv[i]);
  bbs::add_sysop_commands(app, sysop);

  // ---- account key add: the SSH public keys a user may log on with ----
  auto* key = app.get_subcommand("account")->add_subcommand("key", "Manage SSH public keys");
  key->require_subcommand(1);
  auto* key_add = key->add_subcommand("add", "Add the keys of an authorized_keys or .pub file");
  std::string key_userid;
  std::filesystem::path key_file;
  // A variable of its own, since this command does not run through the shared SysopCommandLine.
  std::filesystem::path key_data_dir = "bbsdata";
  key_add->add_option("USERID", key_userid, "The user-ID")->required();
  key_add->add_option("FILE", key_file, "The keys, OpenSSH authorized_keys format")->required();
  add_data_option(key_add, key_data_dir);
  key_add->callback([&] {
    status = bbs::account_key_add(key_data_dir, module_dir, nullptr, key_userid, key_file,
                                  std::cout, std::cerr);
  });

  try {
    // The chosen command runs inside this call. What it throws, other than a ParseError, goes on
    // to the handlers at the end of main.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help comes this way as well: exit prints it and returns 0, while a real mistake gives a
    // nonzero status.
    return app.exit(e);
  }
  // One top-level command runs per call, so at least one of the two is still 0. A failed play that
  // set 2 gives 2; a sysop command leaves the first at 0 and its own status is returned.
  return status != 0 ? status : sysop.status;
} catch (const std::exception& e) {
  std::cerr << "bbshost: " << e.what() << '\n';
  return 1;
} catch (...) {
  std::cerr << "bbshost: failed\n";
  return 1;
}
