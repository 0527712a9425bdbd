// What the running board tells and does for the sysop's commands on the control socket: who is
// on line, lines from the sysop, ending a session, the board's state.
#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "host/ascii.h"
#include "server/board.h"
#include "server/console_log.h"

namespace bbs {
namespace {

// The cast drops the fraction: 59.9 seconds count as 59.
std::int64_t seconds_since(std::chrono::steady_clock::time_point then) {
  return std::chrono::duration_cast<std::chrono::seconds>(BoardClock::now() - then).count();
}

// Printed on the caller's terminal: nothing that could move the cursor or start an escape.
std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f) c = '?';
  }
  return out;
}

}  // namespace

// Works on connections_ and their sessions, so it belongs on the network's loop; a command on the
// host thread gets there through Commands::lines.
std::vector<LineInfo> Board::lines() {
  std::vector<LineInfo> lines;
  for (const auto& [raw, c] : connections_) {
    // A connection being closed can still be in the table; lines_in_use skips it too, so both
    // follow the same rule.
    if (c->closing()) continue;
    const CallerSession& s = c->session;
    LineInfo line;
    line.channel = s.channel;
    line.address = c->address();
    line.since = s.connected_at;
    line.idle = seconds_since(s.last_line);
    // A name typed at the password prompt is not yet proved, so it is left empty until the session
    // has a channel or has reached the menu or a module.
    if (s.channel >= 0 || s.stage == Stage::kMenu || s.stage == Stage::kModule)
      line.userid = s.userid;
    switch (s.stage) {
      case Stage::kUserid:
        line.where = "user-ID prompt";
        break;
      case Stage::kPassword:
        line.where = "password";
        break;
      case Stage::kNewUserid:
      case Stage::kNewPassword:
      case Stage::kNewPasswordAgain:
        line.where = "signing up";
        break;
      case Stage::kChecking:
        // This stage occurs both during logon and after it; holding a channel tells the two apart.
        line.where = s.channel >= 0 ? "own account" : "logging on";
        break;
      case Stage::kCode:
        line.where = "one-time code";
        break;
      case Stage::kAccount:
      case Stage::kOldPassword:
      case Stage::kChangedPassword:
      case Stage::kChangedPasswordAgain:
      case Stage::kEnrolCode:
      case Stage::kOffPassword:
      case Stage::kOffCode:
        line.where = "own account";
        break;
      case Stage::kMenu:
        line.where = "host menu";
        break;
      case Stage::kModule:
        line.where = module_name(s.channel >= 0 ? s.module : -1);
        break;
    }
    lines.push_back(std::move(line));
  }
  // On-line users by channel, then the callers before logon by when they came.
  std::sort(lines.begin(), lines.end(), [](const LineInfo& a, const LineInfo& b) {
    // For example, channels 3, -1 (since 100), 0 and -1 (since 50) come out as 0, 3, then the
    // caller since 50, then the one since 100.
    const bool a_on = a.channel >= 0;
    const bool b_on = b.channel >= 0;
    if (a_on != b_on) return a_on;
    if (a_on) return a.channel < b.channel;
    return a.since < b.since;
  });
  return lines;
}

bool Board::send_notice(std::string_view userid, std::string_view text) {
  Connection* c = on_line_as(userid);
  if (c == nullptr) return false;
  // Queued on the session first; deliver_notices then decides when it is shown.
  c->session.notices.push_back(printable(text));
  lobby_.deliver_notices(*c);
  return true;
}

// Goes through connections_ and not the channels, so callers who have not logged on are reached
// and counted too.
int Board::broadcast_notice(std::string_view text) {
  int reached = 0;
  const std::string line = printable(text);
  for (const auto& [raw, c] : connections_) {
    if (c->closing()) continue;
    c->session.notices.push_back(line);
    lobby_.deliver_notices(*c);
    ++reached;
  }
  return reached;
}

bool Board::kick(std::string_view userid, std::string_view goodbye) {
  Connection* c = on_line_as(userid);
  if (c == nullptr) return false;
  // Written before leave, while the session still holds the name and channel to report.
  log_event(LogPriority::kInfo, fmt::format("kick: the sysop ended the session of {} on channel {}",
                                            c->session.userid, c->session.channel));
  lobby_.leave(*c, goodbye);
  return true;
}

// Free channels are null in the table. Case is ignored, so "mary" finds the user on line as
// "Mary". The pointer is for use on the loop, straight away.
Connection* Board::on_line_as(std::string_view userid) {
  for (Connection* c : by_channel_) {
    if (c != nullptr && equal_ignoring_case(c->session.userid, userid)) return c;
  }
  return nullptr;
}

int Board::lines_in_use() const {
  int n = 0;
  for (const auto& [raw, c] : connections_) {
    if (!c->closing()) ++n;
  }
  return n;
}

// The command is given commands_, which takes its calls back to the loop where needed, rather than
// the bare Host. Without an answer there is an exception, rethrown here just to read its text: one
// saying "disk full" becomes status 1 with "bbshost: disk full" as the error output.
void Board::run_command(std::function<ControlAnswer(BoardControl&)> command,
                        std::function<void(ControlAnswer)> done) {
  host_thread_.ask([this, command = std::move(command)](Host&) { return command(commands_); },
                   [done = std::move(done)](std::optional<ControlAnswer> answer,
                                            const std::exception_ptr& error) {
                     if (answer) {
                       done(std::move(*answer));
                       return;
                     }
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       done({1, "", fmt::format("bbshost: {}\n", e.what())});
                     }
                   });
}

// ---- What a command sees, on the host thread ----

std::vector<LineInfo> Board::Commands::lines() {
  // The host thread waits for the loop's result here, so the loop must not in turn block on the
  // host thread.
  return board_.host_thread_.on_network([this] { return board_.lines(); });
}

bool Board::Commands::send_notice(std::string_view userid, std::string_view text) {
  // The closure runs on another thread, so it takes copies of the text instead of views into the
  // caller's memory.
  return board_.host_thread_.on_network(
      [this, userid = std::string(userid), text = std::string(text)] {
        return board_.send_notice(userid, text);
      });
}

int Board::Commands::broadcast_notice(std::string_view text) {
  return board_.host_thread_.on_network(
      [this, text = std::string(text)] { return board_.broadcast_notice(text); });
}

// Works in two halves: the loop finds and ends the session, then the host thread logs the user off
// before returning, so that the command's next step finds the account off line.
bool Board::Commands::kick(std::string_view userid, std::string_view goodbye) {
  struct Kicked {
    int channel = -1;
    std::string userid;
  };
  // Channel and name come back by value, because the Connection belongs to the loop and may be
  // gone afterwards. They are copied before the kick, which ends the session they are read from.
  const Kicked kicked = board_.host_thread_.on_network(
      [this, userid = std::string(userid), goodbye = std::string(goodbye)] {
        Kicked k;
        if (const Connection* c = board_.on_line_as(userid)) {
          k = {c->session.channel, c->session.userid};
          board_.kick(userid, goodbye);
        }
        return k;
      });
  // The default of -1 remains when nobody was on line under that name, and there is nothing to log
  // off.
  if (kicked.channel < 0) return false;
  // Off the host now, within the command (which may go on to delete the account); the logoff the
  // loop handed on finds the channel no longer the user's.
  log_off_user(*board_.host_, kicked.channel, kicked.userid);
  return true;
}

BoardState Board::Commands::state() {
  BoardState state;
  state.up_since = board_.up_since_;
  state.lines = kChannelCount;
  // These are two separate trips to the loop, so the line count and the waiting output are read
  // one after the other, not as a single snapshot.
  state.lines_in_use = board_.host_thread_.on_network([this] { return board_.lines_in_use(); });
  state.output_waiting = board_.host_thread_.on_network([this] { return board_.output_waiting(); });
  state.output_cap = board_.output_cap();
  state.modules = board_.module_names_;
  state.last_midnight = board_.last_midnight_;
  state.last_midnight_ms = board_.last_midnight_ms_;
  state.next_midnight = board_.host_->next_midnight();
  return state;
}

void Board::Commands::hash_beside(std::string password,
                                  std::function<void(std::optional<std::string>)> done) {
  // Returns at once, as post does not run the closure inside the call; the hashing is started from
  // the loop, where lobby_ is used. The closure is mutable so that the password and callback can
  // be moved on instead of copied.
  asio::post(board_.io_, [this, password = std::move(password), done = std::move(done)]() mutable {
    board_.lobby_.hash_beside(std::move(password), std::move(done));
  });
}

}  // namespace bbs
