// The dashboard's views and changes of the board: the calendar, tonight's preview, the audit
// trail, the accounts, the sessions; a change goes through the control socket's command path.
#include <algorithm>
#include <sstream>

#include <fmt/format.h>

#include "host/ascii.h"
#include "server/board.h"
#include "server/console_log.h"
#include "server/web_account_edit.h"
#include "server/web_app.h"
#include "server/web_preview.h"
#include "server/web_replies.h"
#include "server/web_tokens.h"
#include "views/views.h"

namespace bbs {
namespace {

using nlohmann::json;

// Reads a whole number from the query and pulls it into min to max, so month=13 becomes 12. A
// missing key, a text without a leading number, or a number too large for an int gives the
// fallback instead. Because stoi stops at the first character that does not belong, "7x" counts as
// 7.
int query_int(const WebRequest& r, const std::string& key, int fallback, int min, int max) {
  const auto it = r.query.find(key);
  if (it == r.query.end()) return fallback;
  try {
    return std::clamp(std::stoi(it->second), min, max);
  } catch (const std::exception&) {
    return fallback;
  }
}

// A missing key reads the same as an empty value; longer text is cut at 100 bytes.
std::string query_text(const WebRequest& r, const std::string& key) {
  const auto it = r.query.find(key);
  return it == r.query.end() ? std::string() : it->second.substr(0, 100);
}

// The local date of `t` as the calendar's default month.
std::pair<int, int> year_month(PackedDate d) {
  // The year since 1980 stands from bit 9 up, the month in the four bits below it and the day in
  // the lowest five. 15 March 2024 is 44 * 512 + 3 * 32 + 15 = 22639, which gives back 2024 and 3.
  return {(d >> 9) + 1980, (d >> 5) & 0x0f};
}

}  // namespace

// Runs on a view thread, so the host's live state must stay out of it: it works from the reader,
// the settings and what the constructor took from the host. The callers have already let the
// session in and held back paths closed to one that must enrol. A path added here must be added to
// is_view() too, or no request for it arrives.
WebResponse WebApp::view(const WebRequest& request, const DashboardSession& session, bool enrol,
                         DatabaseReader& reader) {
  const std::string& path = request.path;
  if (path == "/api/session") {
    return json_response(200,
                         {{"userid", session.userid}, {"csrf", session.csrf}, {"enrol", enrol}});
  }
  if (path == "/api/calendar") {
    // Its files are the module's: a board without it has none, and the view makes none.
    if (!vacation_module_) return error_response(404, "The vacation module is not on this board.");
    const PackedDate today = packed_date_of(clock_->now());
    CalendarQuery q;
    const auto [year, month] = year_month(today);
    // The range is what seven bits of year can hold, 1980 to 1980 + 127. Year and month fall back
    // separately, so a year given alone is shown at the current month's number.
    q.year = query_int(request, "year", year, 1980, 2107);
    q.month = query_int(request, "month", month, 1, 12);
    q.user = query_text(request, "user");
    q.after = query_text(request, "after");
    q.page = query_int(request, "page", 0, 0, 1 << 20);
    return json_response(200, calendar_view(reader, q, today));
  }
  if (path == "/api/audit") {
    AuditQuery q;
    q.text = query_text(request, "text");
    q.user = query_text(request, "user");
    q.page = query_int(request, "page", 0, 0, 1 << 20);
    const std::string before = query_text(request, "before");
    // Empty text or anything but digits, a minus sign included, becomes -1, the value for no
    // position given. At most 18 digits reach stoll, whose range goes to 19, so it cannot throw.
    q.before = before.empty() || !std::all_of(before.begin(), before.end(),
                                              [](char c) { return c >= '0' && c <= '9'; })
                   ? -1
                   : std::stoll(before.substr(0, 18));
    return json_response(200, audit_view(settings_.data_dir / "audit.log", q));
  }
  if (path == "/api/accounts") {
    return json_response(
        200, accounts_view(reader, query_text(request, "q"), query_text(request, "after"),
                           query_int(request, "page", 0, 0, 1 << 20)));
  }
  if (path == "/api/sessions") {
    json list = json::array();
    for (const WebSessionInfo& i : sessions()) {
      list.push_back({{"id", i.id},
                      {"userid", i.userid},
                      {"address", i.address},
                      {"since", local_time_text(i.since)},
                      {"idle", i.idle},
                      {"yours", i.id == session.id}});
    }
    return json_response(200, {{"sessions", list}});
  }
  return error_response(404, "There is no such view.");
}

// Runs on the host thread after api_request() has found the session and, for anything but a GET,
// checked its token. Each branch answers once, the preview later from its callback; what is thrown
// here the caller turns into a 500.
void WebApp::api(const WebRequest& request, DashboardSession* session, Respond& respond) {
  Host& host = board_.host();
  const std::string& path = request.path;
  if (path == "/api/logout" && request.method == "POST") {
    {
      // The loop and the view threads look at sessions too, hence the lock. The entry erased is
      // the one behind `session`, so this branch must not use that pointer afterwards.
      const std::lock_guard<std::mutex> lock(sessions_guard_);
      sessions_.erase(cookie_value(request.header("cookie"), kSessionCookie));
    }
    WebResponse r = json_response(200, {{"ok", true}});
    // Max-Age=0 makes the browser discard its cookie. A browser tells cookies apart by name and
    // path, so the path must be the one the cookie was set with.
    r.headers.emplace_back("Set-Cookie",
                           fmt::format("{}=; Path=/; Max-Age=0; HttpOnly; "
                                       "SameSite=Strict{}",
                                       kSessionCookie, request.tls ? "; Secure" : ""));
    respond(std::move(r));
    return;
  }
  if (path == "/api/tonight" && request.method == "GET") {
    // One copy of the database at a time, however often the page is asked for.
    if (preview_running_) {
      respond(error_response(503, "A preview is being made; ask again in a moment."));
      return;
    }
    // Set before the preview starts and cleared in its callback, both on the host thread, so two
    // requests cannot both get past the test above.
    preview_running_ = true;
    // Fixed now and captured below, so the answer names the night that was previewed even if
    // midnight passes meanwhile.
    const std::string date = iso_date(packed_date_of(host.next_midnight()));
    const std::vector<std::string> argv = {settings_.command.string(),
                                           "--modules",
                                           settings_.module_dir.string(),
                                           "vacations",
                                           "--on",
                                           date,
                                           "--data",
                                           settings_.data_dir.string()};
    // Waited for on the host thread's loop, beside its calls.
    run_beside(
        board_.host_thread().io(), argv, [this, respond, date](int status, const std::string& out) {
          // The captures are copies, because api() has returned by the time the preview ends.
          preview_running_ = false;
          json lines = json::array();
          std::istringstream in(out);
          std::string line;
          std::string said;  // what a failed preview said, for its answer
          while (std::getline(in, line)) {
            if (line.empty()) continue;
            lines.push_back(line);
            said += (said.empty() ? "" : " ") + line;
          }
          // A failed preview is answered with its output joined into one text: the lines "a" and
          // "b" are told as "a b". The status in the 200 answer below is therefore 0.
          if (status != 0) {
            respond(
                error_response(500, fmt::format("The sweep of {} could not be previewed: {}", date,
                                                said.empty() ? "no reason given" : said)));
            return;
          }
          respond(json_response(200, {{"date", date}, {"status", status}, {"lines", lines}}));
        });
    return;
  }
  if (path == "/api/account" && request.method == "GET") {
    // Read from the live host on its own thread, unlike the list of accounts, which comes from the
    // database reader.
    const json a = account_view(host, query_text(request, "userid"));
    respond(a.is_null() ? error_response(404, "There is no such account.") : json_response(200, a));
    return;
  }
  if (path == "/api/account" && request.method == "POST") {
    change_account(request, session, respond);
    return;
  }
  if (path == "/api/account/two-factor-off" && request.method == "POST") {
    turn_off_two_factor_of(request, session, respond);
    return;
  }
  if (path == "/api/sessions/end" && request.method == "POST") {
    end_session(request, session, respond);
    return;
  }
  respond(error_response(404, "There is no such view."));
}

// A body that cannot be made into a command is answered 400 with an error alone, and nothing runs.
// Once the command has run, the answer carries its status and both its outputs, with 400 for any
// status but 0.
void WebApp::change_account(const WebRequest& request, DashboardSession* session,
                            Respond& respond) {
  std::string error;
  std::optional<std::vector<std::string>> args = account_edit_args(request.body, error);
  if (!args) {
    respond(error_response(400, error));
    return;
  }
  ControlRequest command;
  command.args = std::move(*args);
  // The command goes in the name of the logged-on sysop, with the credentials the session holds.
  command.sysop = ActingSysop{session->userid, session->credentials};
  const ControlAnswer answer = commands_(command, board_.commands());
  // The last argument is the user-ID, which account_edit_args() puts after "--"; it is escaped
  // because it was typed on the page. Refused changes are logged as well, but the new values are
  // not.
  log_event(LogPriority::kInfo,
            fmt::format("dashboard: account set {} by {}: status {}",
                        escape_output(command.args.back()), session->userid, answer.status));
  respond(json_response(answer.status == 0 ? 200 : 400,
                        {{"status", answer.status}, {"out", answer.out}, {"err", answer.err}}));
}

void WebApp::turn_off_two_factor_of(const WebRequest& request, DashboardSession* session,
                                    Respond& respond) {
  const json body = json::parse(request.body, nullptr, false);
  // contains() must come before the look-up: on a const object, [] with a missing key is
  // undefined. Broken JSON is no object and ends here too.
  if (!body.is_object() || !body.contains("userid") || !body["userid"].is_string()) {
    respond(error_response(400, "Which account?"));
    return;
  }
  const std::string userid = body["userid"].get<std::string>();
  if (const std::string problem = userid_problem(userid); !problem.empty()) {
    respond(error_response(400, problem));
    return;
  }
  // One's own goes through the account page, with the password and a code.
  if (equal_ignoring_case(userid, session->userid)) {
    // Case is ignored in the comparison, so "ann" is turned away in a session of "Ann", before any
    // command is built.
    respond(error_response(400, "Turn off your own two-factor log-on on your account page."));
    return;
  }
  ControlRequest command;
  // After "--" a user-ID starting with a dash is still read as a user-ID.
  command.args = {"account", "2fa", "--", userid, "off"};
  command.sysop = ActingSysop{session->userid, session->credentials};
  const ControlAnswer answer = commands_(command, board_.commands());
  log_event(LogPriority::kInfo,
            fmt::format("dashboard: two-factor log-on of {} off by {}: status {}",
                        escape_output(userid), session->userid, answer.status));
  respond(json_response(answer.status == 0 ? 200 : 400,
                        {{"status", answer.status}, {"out", answer.out}, {"err", answer.err}}));
}

// Settles only the form of the body; whether the id names a session is for the command to say.
void WebApp::end_session(const WebRequest& request, DashboardSession* session, Respond& respond) {
  const json body = json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("id") || !body["id"].is_string()) {
    respond(error_response(400, "Which session?"));
    return;
  }
  ControlRequest command;
  command.args = {"sessions", "end", "--", body["id"].get<std::string>()};
  command.sysop = ActingSysop{session->userid, session->credentials};
  // The session ended may be the asker's own, so `session` is not used after this call.
  const ControlAnswer answer = commands_(command, board_.commands());
  respond(json_response(answer.status == 0 ? 200 : 400,
                        {{"status", answer.status}, {"out", answer.out}, {"err", answer.err}}));
}

}  // namespace bbs
