// The dashboard's sessions: what a cookie lets in, and for how long. A session is let in only
// while its account's credentials are those it logged on with; the board's two-factor rule may
// keep it to its own account page.
#include <algorithm>

#include <fmt/format.h>

#include "host/ascii.h"
#include "server/board.h"
#include "server/console_log.h"
#include "server/web_app.h"
#include "server/web_replies.h"
#include "server/web_tokens.h"
#include "server/web_who.h"

namespace bbs {
namespace {

using nlohmann::json;

constexpr const char* kRightsChanged =
    "Your session ended: the password, the keys or the class of your account changed, or it was "
    "deleted. Please log on again.";

}  // namespace

WebApp::DashboardSession* WebApp::session_of(const WebRequest& request, bool used,
                                             std::string* why) {
  const std::string token = cookie_value(request.header("cookie"), kSessionCookie);
  if (token.empty()) return nullptr;
  const auto it = sessions_.find(token);
  if (it == sessions_.end()) return nullptr;
  DashboardSession& s = it->second;
  const auto now = std::chrono::steady_clock::now();
  if (now - s.last_used > std::chrono::minutes(settings_.session_idle_minutes)) {
    if (why != nullptr) {
      *why = !s.ended.empty() ? s.ended
                              : fmt::format("Your session ended after {} minutes without use.",
                                            settings_.session_idle_minutes);
    }
    sessions_.erase(it);
    return nullptr;
  }
  if (s.ended.empty()) {
    // Whatever changed the account's password, keys or class, or deleted it, ends what was
    // let in under the old ones; so does credentials the host cannot read.
    std::optional<std::uint64_t> version;
    try {
      version = board_.host().credentials_version(s.userid);
    } catch (const std::exception& e) {
      log_event(LogPriority::kError, fmt::format("dashboard: cannot read the credentials of {}: {}",
                                                 s.userid, e.what()));
    }
    if (version != s.credentials) {
      s.ended = kRightsChanged;
      note_session(token);
      log_event(LogPriority::kNotice,
                fmt::format("dashboard: the session of {} ended: the account's password, keys or "
                            "class changed, or it was deleted",
                            s.userid));
    }
  }
  // An ended session stays, refused with its reason to every page and socket that holds it,
  // until it would have expired anyway.
  if (!s.ended.empty()) {
    if (why != nullptr) *why = s.ended;
    return nullptr;
  }
  if (used) s.last_used = now;
  return &s;
}

std::vector<WebSessionInfo> WebApp::sessions() {
  std::vector<WebSessionInfo> list;
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [token, s] : sessions_) {
    if (!s.ended.empty()) continue;
    const auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - s.last_used);
    if (idle > std::chrono::minutes(settings_.session_idle_minutes)) continue;
    list.push_back({s.id, s.userid, s.address, s.since, idle.count()});
  }
  std::sort(list.begin(), list.end(),
            [](const WebSessionInfo& a, const WebSessionInfo& b) { return a.since < b.since; });
  return list;
}

int WebApp::end_sessions(std::string_view id, std::string_view by) {
  int ended = 0;
  const std::string why = fmt::format("Your session was ended by {}.", by);
  for (auto& [token, s] : sessions_) {
    if (!s.ended.empty() || (s.id != id && !equal_ignoring_case(s.userid, id))) continue;
    s.ended = why;
    ++ended;
    note_session(token);
    asio::post(board_.io(), [this, cookie = token, why] {
      const std::set<WhoWatcher*> watchers = watchers_;
      for (WhoWatcher* w : watchers) {
        if (w->token() == cookie) w->end(why);
      }
    });
    log_event(LogPriority::kInfo,
              fmt::format("dashboard: the session {} of {} was ended by {}", s.id, s.userid, by));
  }
  return ended;
}

void WebApp::check_session(
    const std::string& token, bool used,
    std::function<void(const std::optional<Seen>&, const std::string&)> done) {
  board_.host_thread().ask(
      [this, token, used](Host&) {
        WebRequest r;
        r.headers["cookie"] = std::string(kSessionCookie) + "=" + token;
        std::string why;
        const DashboardSession* s = session_of(r, used, &why);
        if (s != nullptr && must_enrol(*s)) {
          s = nullptr;
          why = kEnrolFirst;
        }
        return std::make_pair(s ? std::optional<Seen>(Seen{s->userid, s->csrf}) : std::nullopt,
                              why);
      },
      [done = std::move(done)](std::optional<std::pair<std::optional<Seen>, std::string>> seen,
                               const std::exception_ptr&) {
        if (seen) {
          done(seen->first, seen->second);
        } else {
          done(std::nullopt, "Please log on.");
        }
      });
}

void WebApp::note_session(const std::string& token) {
  const auto it = sessions_.find(token);
  const bool live = it != sessions_.end() && it->second.ended.empty() && !must_enrol(it->second);
  const std::lock_guard<std::mutex> lock(live_guard_);
  if (live) {
    live_tokens_.insert(token);
  } else {
    live_tokens_.erase(token);
  }
}

bool WebApp::token_live(const std::string& token) {
  const std::lock_guard<std::mutex> lock(live_guard_);
  return live_tokens_.contains(token);
}

void WebApp::open_session(const std::string& userid, const std::string& address,
                          std::uint64_t credentials, bool tls, json answer,
                          const Respond& respond) {
  // Sessions unused for too long go before a new one comes.
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::string> gone;
  std::erase_if(sessions_, [&](const auto& s) {
    const bool idle =
        now - s.second.last_used > std::chrono::minutes(settings_.session_idle_minutes);
    if (idle) gone.push_back(s.first);
    return idle;
  });
  for (const std::string& t : gone) note_session(t);
  const std::string token = random_token();
  DashboardSession& s = sessions_[token];
  s.id = random_token().substr(0, 16);
  s.userid = userid;
  s.csrf = random_token();
  s.address = address;
  s.credentials = credentials;
  s.since = board_.host().clock().now();
  s.last_used = now;
  note_session(token);
  log_event(LogPriority::kInfo, fmt::format("dashboard: {} logged on from {}", userid, address));
  answer["userid"] = userid;
  answer["csrf"] = s.csrf;
  answer["enrol"] = must_enrol(s);
  WebResponse r = json_response(200, answer);
  r.headers.emplace_back("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; "
                                                   "SameSite=Strict{}",
                                                   kSessionCookie, token, tls ? "; Secure" : ""));
  respond(std::move(r));
}

bool WebApp::must_enrol(const DashboardSession& session) {
  return board_.config().two_factor == TwoFactorRule::kSysop &&
         !board_.host().two_factor_on(session.userid);
}

WebApp::DashboardSession* WebApp::live_session(const std::string& id) {
  for (auto& [token, s] : sessions_) {
    if (s.id == id && s.ended.empty()) return &s;
  }
  return nullptr;
}

}  // namespace bbs
