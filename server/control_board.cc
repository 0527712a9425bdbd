// What the running board tells and does for the sysop's commands on the control socket: who is
// on line, lines from the sysop, ending a session, the board's state.
#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "server/board.h"
#include "server/console_log.h"

namespace bbs {
namespace {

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

std::vector<LineInfo> Board::lines() {
  std::vector<LineInfo> lines;
  for (const auto& [raw, c] : connections_) {
    if (c->closing()) continue;
    const Session& s = c->session;
    LineInfo line;
    line.channel = s.channel;
    line.address = c->address();
    line.since = s.connected_at;
    line.idle = seconds_since(s.last_line);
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
      case Stage::kModule: {
        const int module = s.channel >= 0 ? host_->current_module(s.channel) : -1;
        line.where = module >= 0 ? host_->module_display_name(static_cast<std::size_t>(module))
                                 : std::string("host menu");
        break;
      }
    }
    lines.push_back(std::move(line));
  }
  // On-line users by channel, then the callers before logon by when they came.
  std::sort(lines.begin(), lines.end(), [](const LineInfo& a, const LineInfo& b) {
    const bool a_on = a.channel >= 0;
    const bool b_on = b.channel >= 0;
    if (a_on != b_on) return a_on;
    if (a_on) return a.channel < b.channel;
    return a.since < b.since;
  });
  return lines;
}

bool Board::send_notice(std::string_view userid, std::string_view text) {
  const int ch = host_->channel_of(userid);
  if (ch < 0 || at_channel(ch) == nullptr) return false;
  Connection& c = *at_channel(ch);
  c.session.notices.push_back(printable(text));
  lobby_.deliver_notices(c);
  return true;
}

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
  const int ch = host_->channel_of(userid);
  if (ch < 0 || at_channel(ch) == nullptr) return false;
  Connection& c = *at_channel(ch);
  log_event(LogPriority::kInfo, fmt::format("kick: the sysop ended the session of {} on channel {}",
                                            c.session.userid, c.session.channel));
  lobby_.leave(c, goodbye);
  return true;
}

BoardState Board::state() {
  BoardState state;
  state.up_since = up_since_;
  state.lines = kChannelCount;
  for (const auto& [raw, c] : connections_) {
    if (!c->closing()) ++state.lines_in_use;
  }
  for (std::size_t m = 0; m < host_->module_count(); ++m) {
    state.modules.push_back(host_->module_display_name(m));
  }
  state.last_midnight = last_midnight_;
  state.last_midnight_ms = last_midnight_ms_;
  state.next_midnight = host_->next_midnight();
  return state;
}

}  // namespace bbs
