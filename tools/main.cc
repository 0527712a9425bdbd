// The bbshost command: the scenario player, the message compiler, the telnet server and the
// sysop's commands.
#include <CLI/CLI.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "host/runtime.h"
#include "server/serve.h"
#include "tools/admin.h"
#include "tools/play.h"

namespace {

// The modules ship in ../modules beside the directory of the executable, wherever it is run from.
std::filesystem::path default_module_dir() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "modules";
  return (self.parent_path() / ".." / "modules").lexically_normal();
}

int run_msgc(const std::filesystem::path& source, std::optional<std::filesystem::path> output,
             const std::filesystem::path& module_dir) {
  std::filesystem::path compiled = output ? *output : source;
  if (!output) compiled.replace_extension(".mcv");
  try {
    const std::string warnings = bbs::compile_message_file(source, compiled, module_dir);
    if (!warnings.empty()) {
      std::cerr << warnings;
      if (warnings.back() != '\n') std::cerr << '\n';
    }
  } catch (const std::exception& e) {
    std::cerr << "bbshost: " << e.what() << '\n';
    return 1;
  }
  return 0;
}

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

void add_account_fields(CLI::App* command, bbs::AccountChange& change) {
  command->add_option("--class", change.class_name, "The account's class");
  command->add_option("--days", change.days, "The day counter (decimal or 0x hex)");
  command->add_option("--credits", change.credits, "The credit balance");
  command->add_option("--keys", change.keys, "The keys held, K1,K2 (replaces them all)");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"bbshost: a bulletin-board host with a vacation module"};
  app.require_subcommand(1);
  app.fallthrough();  // --modules may follow the subcommand
  std::filesystem::path module_dir = default_module_dir();
  app.add_option("--modules", module_dir,
                 "Where the modules are (default: ../modules beside bin/)");

  std::filesystem::path data_dir = "bbsdata";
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
  auto* serve = app.add_subcommand("serve", "Serve the board over telnet");
  bbs::ServeOptions serve_options;
  add_data_option(serve, serve_options.data_dir);
  serve->add_option("--listen", serve_options.listen, "ADDR:PORT (default 127.0.0.1:2323)");
  serve->add_option("--sysop-password-file", serve_options.sysop_password_file,
                    "File holding the sysop's first password");
  serve->callback([&] {
    serve_options.module_dir = module_dir;
    status = bbs::serve(serve_options);
  });

  bbs::AdminContext context;
  context.out = &std::cout;
  context.err = &std::cerr;
  auto admin = [&](auto&& command) {
    return [&, command] {
      context.data_dir = data_dir;
      context.module_dir = module_dir;
      status = command();
    };
  };

  // ---- account ----
  auto* account = app.add_subcommand("account", "Add, change, show, list or delete accounts");
  account->require_subcommand(1);
  std::string userid;
  bbs::AccountChange change;
  bbs::PasswordSource password;

  auto* add = account->add_subcommand("add", "Add an account (asks for its password)");
  add->add_option("USERID", userid, "The user-ID")->required();
  add_account_fields(add, change);
  add->add_option("--password-file", password.file, "Read the password from this file");
  add_data_option(add, data_dir);
  add->callback(admin([&] { return bbs::account_add(context, userid, change, password); }));

  auto* set = account->add_subcommand("set", "Change fields of an account");
  set->add_option("USERID", userid, "The user-ID")->required();
  add_account_fields(set, change);
  set->add_option("--flags", change.flags, "The flags word (0x0002: on vacation)");
  add_data_option(set, data_dir);
  set->callback(admin([&] { return bbs::account_set(context, userid, change); }));

  auto* show = account->add_subcommand("show", "Show an account");
  show->add_option("USERID", userid, "The user-ID")->required();
  add_data_option(show, data_dir);
  show->callback(admin([&] { return bbs::account_show(context, userid); }));

  auto* list = account->add_subcommand("list", "List every account");
  add_data_option(list, data_dir);
  list->callback(admin([&] { return bbs::account_list(context); }));

  auto* passwd = account->add_subcommand("passwd", "Set an account's password");
  passwd->add_option("USERID", userid, "The user-ID")->required();
  passwd->add_option("--password-file", password.file, "Read the password from this file");
  add_data_option(passwd, data_dir);
  passwd->callback(admin([&] { return bbs::account_passwd(context, userid, password); }));

  auto* remove = account->add_subcommand(
      "delete", "Delete an account; the modules remove what they keep of it");
  remove->add_option("USERID", userid, "The user-ID")->required();
  add_data_option(remove, data_dir);
  remove->callback(admin([&] { return bbs::account_delete(context, userid); }));

  // ---- class ----
  auto* klass = app.add_subcommand("class", "Define or list classes");
  klass->require_subcommand(1);
  std::string class_name;
  bool counts_days = false;
  std::optional<std::string> follow;
  auto* class_add = klass->add_subcommand("add", "Define a class (or redefine it whole)");
  class_add->add_option("NAME", class_name, "The class name")->required();
  class_add->add_flag("--counts-days", counts_days, "Accounts of the class count days down");
  class_add->add_option("--follow", follow, "The class an account goes to when its days run out");
  add_data_option(class_add, data_dir);
  class_add->callback(
      admin([&] { return bbs::class_add(context, class_name, counts_days, follow); }));
  auto* class_list = klass->add_subcommand("list", "List the classes");
  add_data_option(class_list, data_dir);
  class_list->callback(admin([&] { return bbs::class_list(context); }));

  // ---- vacations, audit ----
  auto* vacations = app.add_subcommand("vacations", "List the vacations with their state");
  add_data_option(vacations, data_dir);
  vacations->callback(admin([&] { return bbs::list_vacations(context); }));

  auto* check = app.add_subcommand("check", "Check the board's database for damage");
  add_data_option(check, data_dir);
  check->callback(admin([&] { return bbs::check_data_dir(context); }));

  auto* audit = app.add_subcommand("audit", "Print the audit trail");
  std::optional<std::size_t> tail;
  audit->add_option("--tail", tail, "Only the last N entries");
  add_data_option(audit, data_dir);
  audit->callback(admin([&] { return bbs::show_audit(context, tail); }));

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  return status;
}
