// admin_board.cc: what only the running board can answer: who is on line, lines to callers,
// logging a caller off, the board's state and the dashboard's sessions.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "host/ascii.h"
#include "host/runtime.h"
#include "server/control.h"
#include "tools/admin.h"
#include "tools/admin_host.h"
#include "tools/show.h"

namespace bbs {

namespace {

// Hands out the board control the context carries, or refuses when it is null. Each command here
// calls it inside its guarded body, because refuse throws AdminError and guarded is what turns
// that into a message and status 1.
BoardControl& running_board(const AdminContext& context) {
  if (context.board == nullptr) {
    refuse(fmt::format("the board is not running on {}", context.data_dir.string()));
  }
  return *context.board;
}

// Shows at most two units and cuts off the rest instead of rounding: 59 gives "59s", 125 gives
// "2m05s" and 3725 gives "1h02m". Hours do not roll over into days, so 90000 gives "25h00m".
std::string duration_text(std::int64_t seconds) {
  if (seconds < 60) return fmt::format("{}s", seconds);
  if (seconds < 3600) return fmt::format("{}m{:02}s", seconds / 60, seconds % 60);
  return fmt::format("{}h{:02}m", seconds / 3600, seconds / 60 % 60);
}

}  // namespace

int who(const AdminContext& context) {
  return guarded(context, [&] {
    BoardControl& board = running_board(context);
    *context.out << fmt::format("{:>4}  {:<29}  {:<20}  {:>7}  {:<20}  {}\n", "LINE", "USER-ID",
                                "WHERE", "IDLE", "FROM", "SINCE");
    // The widths in the format are minimums: a longer value pushes the rest of its row to the
    // right and is not cut.
    for (const LineInfo& line : board.lines()) {
      *context.out << fmt::format(
          "{:>4}  {:<29}  {:<20}  {:>7}  {:<20}  {}\n",
          line.channel >= 0 ? std::to_string(line.channel) : std::string("-"),
          line.userid.empty() ? std::string("(logging on)") : escape_output(line.userid),
          line.where, duration_text(line.idle), line.address, local_time_text(line.since));
    }
  });
}

int send_line(const AdminContext& context, const std::string& userid, const std::string& text) {
  return guarded(context, [&] {
    // A false result is taken to mean that the user is not on line, and the command then ends with
    // status 1.
    if (!running_board(context).send_notice(userid, text)) {
      refuse(fmt::format("{} is not on line", userid));
    }
    *context.out << "sent to " << userid << '\n';
  });
}

int broadcast_line(const AdminContext& context, const std::string& text) {
  return guarded(context, [&] {
    // Reaching nobody is no failure here, unlike in send_line: the command prints "sent to 0
    // lines" and exits with 0.
    const int reached = running_board(context).broadcast_notice(text);
    *context.out << fmt::format("sent to {} line{}\n", reached, reached == 1 ? "" : "s");
  });
}

int kick_user(const AdminContext& context, const std::string& userid) {
  return guarded(context, [&] {
    if (!running_board(context).kick(userid, "\nThe sysop has ended your session. Goodbye.\n")) {
      refuse(fmt::format("{} is not on line", userid));
    }
    *context.out << "session of " << userid << " ended\n";
  });
}

int list_sessions(const AdminContext& context) {
  return guarded(context, [&] {
    WebSessionDesk* desk = running_board(context).web_sessions();
    if (desk == nullptr) refuse("the board serves no web pages");
    *context.out << fmt::format("{:<16}  {:<29}  {:<20}  {:>7}  {}\n", "SESSION", "USER-ID", "FROM",
                                "IDLE", "SINCE");
    for (const WebSessionInfo& s : desk->sessions()) {
      *context.out << fmt::format("{:<16}  {:<29}  {:<20}  {:>7}  {}\n", s.id,
                                  escape_output(s.userid), s.address, duration_text(s.idle),
                                  local_time_text(s.since));
    }
  });
}

// `id` may be a session's id, matched exactly, or a user-ID in either case of letters, so one call
// can end several sessions of the same user.
int end_sessions(const AdminContext& context, const std::string& id) {
  return guarded(context, [&] {
    WebSessionDesk* desk = running_board(context).web_sessions();
    if (desk == nullptr) refuse("the board serves no web pages");
    const std::string by = context.sysop ? *context.sysop : std::string("the board's own user");
    std::vector<WebSessionInfo> ended;
    // Copies are taken before the desk ends anything, because the audit entries and the output
    // below still need each session's user-ID and address.
    for (const WebSessionInfo& s : desk->sessions()) {
      if (s.id == id || equal_ignoring_case(s.userid, id)) ended.push_back(s);
    }
    // With no match the desk is not asked at all. A result of 0 from it refuses as well, so
    // nothing is audited when no session was ended.
    if (ended.empty() || desk->end_sessions(id, by) == 0) {
      refuse(fmt::format("there is no session \"{}\" (`bbshost sessions` lists them)",
                         escape_output(id)));
    }
    // One audit entry is written for each collected session, through context.host directly and not
    // through an AdminHost: a context that carries a board must carry its host too.
    for (const WebSessionInfo& s : ended) {
      context.host->audit(
          "DASHBOARD SESSION ENDED",
          fmt::format("User-ID: {} | By: {} | session {} from {}", s.userid,
                      context.sysop ? *context.sysop + " (dashboard)" : by, s.id, s.address));
      *context.out << "session " << s.id << " of " << escape_output(s.userid) << " ended\n";
    }
  });
}

int board_status(const AdminContext& context) {
  return guarded(context, [&] {
    const BoardState state = running_board(context).state();
    std::error_code ignored;
    std::uintmax_t size = 0;
    const std::filesystem::path database = context.data_dir / kDatabaseFile;
    std::filesystem::path wal = database;
    // `+=` appends to the file name without a separator, which gives the name of SQLite's
    // write-ahead log beside the database; `/=` would look inside a directory instead.
    wal += "-wal";
    for (const std::filesystem::path& file : {database, wal}) {
      // This overload reports failure through the error code and does not throw. A failed call
      // returns the largest uintmax_t, which must not be added, so a file that is absent counts as
      // nothing. Success clears the code, so one file's failure does not affect the next.
      const std::uintmax_t n = std::filesystem::file_size(file, ignored);
      if (!ignored) size += n;
    }
    *context.out << "up since:      " << local_time_text(state.up_since) << '\n'
                 << "lines in use:  " << state.lines_in_use << " of " << state.lines << '\n'
                 << "modules:       "
                 << (state.modules.empty() ? std::string("none")
                                           : fmt::format("{}", fmt::join(state.modules, ", ")))
                 << '\n'
                 << "last midnight: "
                 << (state.last_midnight
                         ? fmt::format("{} ({} ms)", local_time_text(*state.last_midnight),
                                       state.last_midnight_ms)
                         : std::string("not since the start"))
                 << '\n'
                 << "next midnight: " << local_time_text(state.next_midnight) << '\n'
                 << "output:        " << state.output_waiting << " bytes waiting of "
                 << (state.output_cap >> 20) << " MiB\n"
                 << "database:      " << size << " bytes\n";
  });
}

}  // namespace bbs
