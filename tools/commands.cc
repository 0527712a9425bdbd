/*
 * Binds each sysop command to the fields of one SysopCommandLine and to a callback that decides
 * where the work is done. Parsing fills the fields, then the callback made by runner settles the
 * directories in the shared AdminContext, offers the command to a running board where its Route
 * allows that, and otherwise calls the command's function, leaving the exit status in line.status.
 * run_control_request is the board's end of that path: it parses the words it was sent through the
 * same definitions on a fresh line and returns the captured output. The callbacks hold references
 * to the line, so it must outlive the parse.
 */
#include "tools/commands.h"

#include <fmt/format.h>
#include <sodium.h>

#include <iostream>
#include <sstream>

#include "host/runtime.h"
#include "server/control.h"
#include "tools/quarantine.h"

namespace bbs {
namespace {

// Where a command runs when a board serves the data directory.
enum class Route {
  kHere,          // on the files, beside the board (it only reads)
  kBoard,         // on the board, when one runs
  kBoardPassword  // the same, with a password read here first
};

// The help shows the value data_dir holds at this moment as the default, so a caller that wants
// another default must set it before adding the commands.
void add_data_option(CLI::App* command, SysopCommandLine& line) {
  command->add_option("--data", line.data_dir, "The board's data directory")->capture_default_str();
}

// Shared by account add and account set, so that both take the same fields under the same names.
void add_account_fields(CLI::App* command, AccountChange& change) {
  command->add_option("--class", change.class_name, "The account's class");
  command->add_option("--days", change.days, "The day counter (decimal or 0x hex)");
  command->add_option("--credits", change.credits, "The credit balance");
  command->add_option("--keys", change.keys, "The keys held, K1,K2 (replaces them all)");
}

// Asks the board serving the data directory to run the command; nullopt when none does.
std::optional<int> ask_running_board(SysopCommandLine& line, Route route) {
  // A socket file can remain with no board behind it, so its presence alone settles nothing: an
  // empty answer from ask_board below also sends the command back to run here.
  const std::filesystem::path socket = line.context.data_dir / kControlSocketName;
  if (!std::filesystem::exists(socket)) return std::nullopt;
  ControlRequest request;
  // The board gets the words as typed and parses them again. A --data among them has no effect
  // there, because board_data_dir wins in runner.
  request.args = line.args;
  try {
    if (route == Route::kBoardPassword) {
      // Read once here; should the board be gone after all, the command runs here with it.
      line.password.given = obtain_password(line.password, *line.context.err);
      // Only the hash goes into the request, never the password. Keeping it in line.password too
      // means that a run on the files after all finds the password already read and hashed.
      line.password.hash = hash_password(*line.password.given);
      request.password_hash = line.password.hash;
    }
    const std::optional<ControlAnswer> answer = ask_board(socket, request);
    if (!answer) return std::nullopt;
    *line.context.out << answer->out;
    *line.context.err << answer->err;
    return answer->status;
  } catch (const std::exception& e) {
    *line.context.err << "bbshost: " << e.what() << '\n';
    // A failure counts as an answer: were this nullopt, a broken exchange or a failed password
    // prompt would be followed by a second attempt on the files.
    return 1;
  }
}

// Wraps a command, any callable that returns an exit status, into the callback CLI11 runs after
// parsing. The command is copied into the result, while the line is held by reference.
template <class Command>
std::function<void()> runner(SysopCommandLine& line, Route route, Command command) {
  return [&line, route, command] {
    // Worked out when the command runs, not when it is defined, since parsing sets data_dir in
    // between. Inside the board board_data_dir is set and wins: a request with --data /other still
    // works on the board's own directory.
    line.context.data_dir = line.board_data_dir.value_or(line.data_dir);
    line.context.module_dir = line.module_dir;
    // from_terminal is false inside the board. Without that test a command arriving through the
    // socket would be sent to the same socket again instead of being run.
    if (line.from_terminal && route != Route::kHere) {
      if (const std::optional<int> status = ask_running_board(line, route)) {
        line.status = *status;
        return;
      }
    }
    // Reached by the commands that only read, by requests already inside the board, and by the
    // rest when no board answered.
    line.status = command();
  };
}

}  // namespace

// Many commands bind the same field, userid for one. That works because one command runs per
// parse, and because a line serves a single parse: values left from an earlier one would carry
// over.
void add_sysop_commands(CLI::App& app, SysopCommandLine& line) {
  AdminContext& context = line.context;

  // ---- account ----
  auto* account = app.add_subcommand("account", "Add, change, show, list or delete accounts");
  // Exactly one subcommand must follow, so a bare "account" is a parse error and not a success
  // that did nothing.
  account->require_subcommand(1);

  auto* add = account->add_subcommand("add", "Add an account (asks for its password)");
  add->add_option("USERID", line.userid, "The user-ID")->required();
  add_account_fields(add, line.change);
  add->add_option("--password-file", line.password.file, "Read the password from this file");
  add_data_option(add, line);
  // The callback runs after this function has returned. Capturing by reference works because line
  // and context are references to the caller's object; a local of this function captured that way
  // would dangle.
  add->callback(runner(line, Route::kBoardPassword, [&] {
    return account_add(context, line.userid, line.change, line.password);
  }));

  auto* set = account->add_subcommand("set", "Change fields of an account");
  set->add_option("USERID", line.userid, "The user-ID")->required();
  add_account_fields(set, line.change);
  set->add_option("--flags", line.change.flags, "The flags word (0x0002: on vacation)");
  // The same field as the --force of delete, with another meaning there; each command hands it to
  // its own function.
  set->add_flag("--force", line.force, "Take the sysop key from the last account holding it");
  add_data_option(set, line);
  set->callback(runner(line, Route::kBoard,
                       [&] { return account_set(context, line.userid, line.change, line.force); }));

  auto* show = account->add_subcommand("show", "Show an account");
  show->add_option("USERID", line.userid, "The user-ID")->required();
  add_data_option(show, line);
  show->callback(runner(line, Route::kHere, [&] { return account_show(context, line.userid); }));

  auto* list = account->add_subcommand("list", "List every account");
  add_data_option(list, line);
  list->callback(runner(line, Route::kHere, [&] { return account_list(context); }));

  auto* passwd = account->add_subcommand("passwd", "Set an account's password");
  passwd->add_option("USERID", line.userid, "The user-ID")->required();
  passwd->add_option("--password-file", line.password.file, "Read the password from this file");
  add_data_option(passwd, line);
  passwd->callback(runner(line, Route::kBoardPassword,
                          [&] { return account_passwd(context, line.userid, line.password); }));

  auto* two_factor = account->add_subcommand(
      "2fa", "Show an account's two-factor log-on (status), or turn it off (off)");
  two_factor->add_option("USERID", line.userid, "The user-ID")->required();
  // The check leaves only two possible values, so the callback can test for "off" and take
  // everything else as "status".
  two_factor->add_option("ACTION", line.two_factor_action, "status or off")
      ->required()
      ->check(CLI::IsMember({"status", "off"}));
  add_data_option(two_factor, line);
  // The route depends on ACTION, which is known only after parsing, so the runner is built here
  // and called at once. The call ends before this scope does, so the inner lambda may hold off by
  // reference.
  two_factor->callback([&line, &context] {
    const bool off = line.two_factor_action == "off";
    runner(line, off ? Route::kBoard : Route::kHere,
           [&] { return account_two_factor(context, line.userid, off); })();
  });

  auto* remove = account->add_subcommand(
      "delete", "Delete an account; the modules remove what they keep of it");
  remove->add_option("USERID", line.userid, "The user-ID")->required();
  remove->add_flag("--force", line.force, "Delete the last account holding the sysop key");
  add_data_option(remove, line);
  remove->callback(runner(line, Route::kBoard,
                          [&] { return account_delete(context, line.userid, line.force); }));

  // ---- class ----
  auto* klass = app.add_subcommand("class", "Define, change or list classes");
  klass->require_subcommand(1);
  auto* class_add_command = klass->add_subcommand("add", "Define a new class");
  class_add_command->add_option("NAME", line.class_name, "The class name")->required();
  class_add_command->add_flag("--counts-days", line.counts_days,
                              "Accounts of the class count days down");
  class_add_command->add_option("--follow", line.follow,
                                "The class an account goes to when its days run out");
  add_data_option(class_add_command, line);
  class_add_command->callback(runner(line, Route::kBoard, [&] {
    return class_add(context, line.class_name, line.counts_days, line.follow);
  }));

  auto* class_set_command =
      klass->add_subcommand("set", "Change what is given of a class, and nothing else");
  class_set_command->add_option("NAME", line.class_name, "The class name")->required();
  auto* counts = class_set_command->add_flag("--counts-days", line.counts_days,
                                             "Accounts of the class count days down");
  // Giving both flags is a parse error, and the callback below relies on that when it reads
  // counts_days alone.
  class_set_command->add_flag("--no-counts-days", line.no_counts_days, "They do not")
      ->excludes(counts);
  auto* follow = class_set_command->add_option(
      "--follow", line.follow, "The class an account goes to when its days run out");
  class_set_command->add_flag("--no-follow", line.no_follow, "No follow-on class")
      ->excludes(follow);
  add_data_option(class_set_command, line);
  class_set_command->callback(runner(line, Route::kBoard, [&] {
    // Three outcomes: neither flag leaves nullopt, which changes nothing; --counts-days gives
    // true; --no-counts-days gives false, since counts_days was then never set.
    std::optional<bool> counts_days;
    if (line.counts_days || line.no_counts_days) counts_days = line.counts_days;
    // Without either option this stays nullopt and the class keeps its follow-on. --no-follow
    // makes it a present but empty string, which is not the same as nullopt.
    std::optional<std::string> follow_on = line.follow;
    if (line.no_follow) follow_on = std::string();
    return class_set(context, line.class_name, counts_days, follow_on);
  }));

  auto* class_list_command = klass->add_subcommand("list", "List the classes");
  add_data_option(class_list_command, line);
  class_list_command->callback(runner(line, Route::kHere, [&] { return class_list(context); }));

  // ---- vacations, audit, check, backup ----
  auto* vacations = app.add_subcommand("vacations", "List the vacations with their state");
  vacations->add_option("--on", line.on_date,
                        "YYYY-MM-DD: what the sweep of that date would do, without doing it");
  add_data_option(vacations, line);
  vacations->callback(runner(line, Route::kHere, [&] {
    // With --on the sweep is only previewed, so both forms read and the command can stay on
    // Route::kHere.
    return line.on_date ? preview_sweep(context, *line.on_date) : list_vacations(context);
  }));

  auto* check = app.add_subcommand("check", "Check the board's database for damage");
  add_data_option(check, line);
  check->callback(runner(line, Route::kHere, [&] { return check_data_dir(context); }));

  auto* quarantine =
      app.add_subcommand("quarantine", "The records set aside as unsound: look, restore, drop");
  quarantine->require_subcommand(1);
  auto* quarantine_list_command =
      quarantine->add_subcommand("list", "List the quarantined records");
  add_data_option(quarantine_list_command, line);
  quarantine_list_command->callback(
      runner(line, Route::kHere, [&] { return quarantine_list(context); }));
  auto* quarantine_show_command =
      quarantine->add_subcommand("show", "Show a quarantined record with its bytes");
  quarantine_show_command->add_option("ID", line.id, "The record's number")->required();
  add_data_option(quarantine_show_command, line);
  quarantine_show_command->callback(
      runner(line, Route::kHere, [&] { return quarantine_show(context, line.id); }));
  auto* quarantine_restore_command = quarantine->add_subcommand(
      "restore", "Put a quarantined record back into its file, once it is sound there");
  quarantine_restore_command->add_option("ID", line.id, "The record's number")->required();
  add_data_option(quarantine_restore_command, line);
  // Restore and drop change what is kept, so they go to the board when one runs, while list and
  // show read the files here.
  quarantine_restore_command->callback(
      runner(line, Route::kBoard, [&] { return quarantine_restore(context, line.id); }));
  auto* quarantine_drop_command =
      quarantine->add_subcommand("drop", "Forget a quarantined record for good");
  quarantine_drop_command->add_option("ID", line.id, "The record's number")->required();
  add_data_option(quarantine_drop_command, line);
  quarantine_drop_command->callback(
      runner(line, Route::kBoard, [&] { return quarantine_drop(context, line.id); }));

  auto* audit = app.add_subcommand("audit", "Print the audit trail");
  audit->add_option("--tail", line.tail, "Only the last N entries")->check(CLI::NonNegativeNumber);
  add_data_option(audit, line);
  audit->callback(runner(line, Route::kHere, [&] {
    std::optional<std::size_t> tail;
    // NonNegativeNumber has refused negative numbers by now; without it -1 would turn into the
    // largest size_t. --tail 0 gives a present zero, which differs from leaving the option out.
    if (line.tail) tail = static_cast<std::size_t>(*line.tail);
    return show_audit(context, tail);
  }));

  auto* backup = app.add_subcommand("backup", "Copy the database, also while the board runs");
  backup->add_option("FILE", line.file, "The copy to write")->required();
  add_data_option(backup, line);
  // From the terminal this runs here even beside a running board, so a relative FILE is taken from
  // the sysop's current directory and not from the board's.
  backup->callback(runner(line, Route::kHere, [&] { return backup_database(context, line.file); }));

  // ---- the running board ----
  auto* who_command = app.add_subcommand("who", "Who is on line, where, and since when");
  add_data_option(who_command, line);
  // It only reads, yet it goes to the board: who is on line is known to the running process, not
  // to a second one opening the files.
  who_command->callback(runner(line, Route::kBoard, [&] { return who(context); }));

  auto* send = app.add_subcommand("send", "Show a line from the sysop to a user on line");
  send->add_option("USERID", line.userid, "The user-ID")->required();
  send->add_option("TEXT", line.text, "The line")->required();
  add_data_option(send, line);
  send->callback(
      runner(line, Route::kBoard, [&] { return send_line(context, line.userid, line.text); }));

  auto* broadcast = app.add_subcommand("broadcast", "Show a line from the sysop to every caller");
  broadcast->add_option("TEXT", line.text, "The line")->required();
  add_data_option(broadcast, line);
  broadcast->callback(
      runner(line, Route::kBoard, [&] { return broadcast_line(context, line.text); }));

  auto* kick = app.add_subcommand("kick", "End a user's session");
  kick->add_option("USERID", line.userid, "The user-ID")->required();
  add_data_option(kick, line);
  kick->callback(runner(line, Route::kBoard, [&] { return kick_user(context, line.userid); }));

  auto* sessions =
      app.add_subcommand("sessions", "The sysops' sessions on the dashboard (end: end one)");
  // It has no callback of its own; the one on sessions does the work for both forms.
  auto* end = sessions->add_subcommand("end", "End a session, or every session of a user-ID");
  end->add_option("ID", line.userid, "The session as listed, or a user-ID")->required();
  add_data_option(end, line);
  add_data_option(sessions, line);
  // Zero is allowed here, unlike for account or class: a bare "sessions" lists them.
  sessions->require_subcommand(0, 1);
  // The pointer end is a local of this function, so it is captured by value. Its parsed() tells
  // "sessions end ID" from a plain "sessions".
  sessions->callback(runner(line, Route::kBoard, [&, end] {
    return end->parsed() ? end_sessions(context, line.userid) : list_sessions(context);
  }));

  auto* status = app.add_subcommand("status", "The running board's state");
  add_data_option(status, line);
  status->callback(runner(line, Route::kBoard, [&] { return board_status(context); }));
}

ControlAnswer run_control_request(const ControlRequest& request, BoardControl& board,
                                  const std::filesystem::path& data_dir,
                                  const std::filesystem::path& module_dir) {
  // Collects what the command prints, so that it travels back in the answer and does not land on
  // the board's own output.
  std::ostringstream out;
  std::ostringstream err;
  SysopCommandLine line;
  line.from_terminal = false;
  line.context.out = &out;
  line.context.err = &err;
  line.context.host = &board.host();
  line.context.board = &board;
  line.password.given = request.password;
  line.password.hash = request.password_hash;
  line.board_data_dir = data_dir;
  line.module_dir = module_dir;
  // Tested before anything is parsed, so a refused request runs no command. ask_running_board
  // names no sysop, so what it sends skips this test.
  if (request.sysop) {
    // Made for a dashboard session: only while the sysop's credentials are those it was let
    // in with.
    if (board.host().credentials_version(request.sysop->userid) != request.sysop->credentials) {
      return {kExitBadRequest, "",
              fmt::format("bbshost: refused: the session of {} has ended (its password, keys or "
                          "class changed, or it was deleted)\n",
                          escape_output(request.sysop->userid))};
    }
    line.context.sysop = request.sysop->userid;
  }

  CLI::App app{"bbshost"};
  app.require_subcommand(1);
  std::filesystem::path ignored_modules;
  // The words come as typed at the terminal and may include --modules. Without this option the
  // parse would refuse them as unknown; fallthrough lets it stand after the subcommand, as main
  // does.
  app.add_option("--modules", ignored_modules, "Ignored: the board's own modules serve");
  app.fallthrough();
  add_sysop_commands(app, line);
  // CLI11's parse for a vector takes the words last first: "account show joe" is passed as joe,
  // show, account.
  std::vector<std::string> reversed(request.args.rbegin(), request.args.rend());
  int status = 0;
  try {
    app.parse(reversed);
    status = line.status;
  } catch (const CLI::ParseError& e) {
    // A request for help arrives as a ParseError too. exit writes the text to the captured streams
    // and returns the matching status, zero for help.
    status = app.exit(e, out, err);
  }
  // Wipes the plain password held in line before its memory is released. An ordinary fill just
  // before destruction could be dropped by the compiler as having no effect; sodium_memzero is
  // not.
  if (line.password.given) sodium_memzero(line.password.given->data(), line.password.given->size());
  return {status, out.str(), err.str()};
}

}  // namespace bbs
