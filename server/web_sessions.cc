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

// Only judges; the callers mark or drop the session, and must hold sessions_guard_ because
// last_used is written from more than one thread. Idleness comes first, so an ended session is
// dropped in time too. With a limit of 30 minutes, one last used at 12:00 still stands at 12:30
// exactly and is idle after that.
WebApp::Standing WebApp::standing(const DashboardSession& s,
                                  std::optional<std::uint64_t> credentials,
                                  std::chrono::steady_clock::time_point now) const {
  if (now - s.last_used > std::chrono::minutes(settings_.session_idle_minutes)) {
    return Standing::kIdle;
  }
  // An ended session stays, refused with its reason to every page and socket that holds it,
  // until it would have expired anyway.
  if (!s.ended.empty()) return Standing::kEnded;
  // Whatever changed the account's password, keys, class or two-factor log-on, or deleted it,
  // ends what was let in under the old ones; so do credentials that cannot be read.
  if (credentials != s.credentials) return Standing::kCredentialsChanged;
  return Standing::kLive;
}

// The host thread's check, which also marks or erases what it refuses. The pointer leads into
// sessions_, so it is for this thread alone and only until the entry is erased. `why` is written
// only when the cookie names a session that is refused.
WebApp::DashboardSession* WebApp::session_of(const WebRequest& request, bool used,
                                             std::string* why) {
  const std::string token = cookie_value(request.header("cookie"), kSessionCookie);
  if (token.empty()) return nullptr;
  // Only this thread adds and drops sessions: what it finds stays while it looks.
  const auto it = sessions_.find(token);
  if (it == sessions_.end()) return nullptr;
  DashboardSession& s = it->second;
  std::optional<std::uint64_t> version;
  // Read before the lock is taken, so a slow read holds up no other thread. An ended session needs
  // no version, as standing() settles it before comparing.
  if (s.ended.empty()) {
    try {
      version = board_.host().credentials_version(s.userid);
    } catch (const std::exception& e) {
      log_event(LogPriority::kError, fmt::format("dashboard: cannot read the credentials of {}: {}",
                                                 s.userid, e.what()));
    }
  }
  const auto now = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(sessions_guard_);
  switch (standing(s, version, now)) {
    case Standing::kLive:
      if (used) s.last_used = now;
      return &s;
    case Standing::kIdle:
      if (why != nullptr) {
        *why = !s.ended.empty() ? s.ended
                                : fmt::format("Your session ended after {} minutes without use.",
                                              settings_.session_idle_minutes);
      }
      sessions_.erase(it);
      return nullptr;
    case Standing::kCredentialsChanged:
      s.ended = kRightsChanged;
      // Unlocked so that note_session does not take live_guard_ inside sessions_guard_. With
      // `ended` set, the next check finds kEnded and this is not logged again.
      lock.unlock();
      note_session(token);
      log_event(LogPriority::kNotice,
                fmt::format("dashboard: the session of {} ended: the account's password, keys, "
                            "class or two-factor log-on changed, or it was deleted",
                            s.userid));
      break;
    case Standing::kEnded:
      break;
  }
  if (why != nullptr) *why = s.ended;
  return nullptr;
}

// The same check for a view thread, using its own reader. It alters nothing but last_used, leaving
// a refused session for the host thread to mark or erase, and returns a copy because that thread
// may erase the entry once the lock is released.
std::optional<WebApp::DashboardSession> WebApp::admitted(const std::string& token,
                                                         DatabaseReader& reader, bool used) {
  if (token.empty()) return std::nullopt;
  std::string userid;
  {
    const std::lock_guard<std::mutex> lock(sessions_guard_);
    const auto it = sessions_.find(token);
    if (it == sessions_.end()) return std::nullopt;
    userid = it->second.userid;
  }
  const std::uint64_t version = reader.credentials_version(userid);
  // The lock was not held during the read, so the session may have gone meanwhile.
  const std::lock_guard<std::mutex> lock(sessions_guard_);
  const auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  if (standing(it->second, version, now) != Standing::kLive) return std::nullopt;
  if (used) it->second.last_used = now;
  return it->second;
}

// Without this, standing() would end a session whose account has a new credentials version.
// `session` must be the entry in sessions_ itself, not the copy admitted() gives.
void WebApp::relet(DashboardSession& session, std::uint64_t credentials) {
  const std::lock_guard<std::mutex> lock(sessions_guard_);
  session.credentials = credentials;
}

std::vector<WebSessionInfo> WebApp::sessions() {
  std::vector<WebSessionInfo> list;
  const auto now = std::chrono::steady_clock::now();
  const std::lock_guard<std::mutex> lock(sessions_guard_);
  for (const auto& [token, s] : sessions_) {
    if (!s.ended.empty()) continue;
    // Cut to whole seconds: 90.7 s idle is listed as 90. Expired sessions can still be in the map,
    // so they are passed over here.
    const auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - s.last_used);
    if (idle > std::chrono::minutes(settings_.session_idle_minutes)) continue;
    list.push_back({s.id, s.userid, s.address, s.since, idle.count()});
  }
  std::sort(list.begin(), list.end(),
            [](const WebSessionInfo& a, const WebSessionInfo& b) { return a.since < b.since; });
  return list;
}

// `id` is one session's id, matched exactly, or a userid in any case, which ends all that
// account's sessions. Entries are marked, not erased, so the loop stays valid; those ended earlier
// are not counted.
int WebApp::end_sessions(std::string_view id, std::string_view by) {
  int ended = 0;
  const std::string why = fmt::format("Your session was ended by {}.", by);
  for (auto& [token, s] : sessions_) {
    if (!s.ended.empty() || (s.id != id && !equal_ignoring_case(s.userid, id))) continue;
    {
      // Only the write is locked: this thread alone changes `ended`, while others read it under
      // the lock.
      const std::lock_guard<std::mutex> lock(sessions_guard_);
      s.ended = why;
    }
    ++ended;
    note_session(token);
    asio::post(board_.io(), [this, cookie = token, why] {
      // Looped over as a copy, in case end() takes its watcher out of the set.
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

// A view reader can say yes without the host thread, and the answer is then posted to the event
// loop. Anything else, a failed read before `seen` is set included, is asked again on the host
// thread.
void WebApp::check_session(
    const std::string& token, bool used,
    std::function<void(const std::optional<Seen>&, const std::string&)> done) {
  views_.run([this, token, used, done = std::move(done)](ViewReader& reader) mutable {
    std::optional<Seen> seen;
    try {
      reader.use([&](DatabaseReader& r) {
        r.snapshot([&] {
          const std::optional<DashboardSession> s = admitted(token, r, used);
          if (s && !enrol_needed(r.two_factor_on(s->userid))) seen = Seen{s->userid, s->csrf};
        });
      });
    } catch (const std::exception& e) {
      log_event(LogPriority::kWarning, std::string("dashboard: a session check: ") + e.what());
    }
    if (seen) {
      asio::post(board_.io(), [done = std::move(done), seen] { done(seen, ""); });
      return;
    }
    // Refused, or ended now: the host thread says which, and why.
    host_check_session(token, used, std::move(done));
  });
}

// Wraps the token in a request holding just the cookie, so that session_of decides here too. The
// answer carries copies of userid and csrf, as the session pointer must not leave the host thread.
void WebApp::host_check_session(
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

// Works out the token's state afresh from sessions_, so it can follow any change, even an erasure.
// must_enrol is asked before live_guard_ is taken, keeping the account read outside the lock.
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

// Reads neither sessions_ nor the accounts, and does not weigh idle time.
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
  std::unique_lock<std::mutex> lock(sessions_guard_);
  std::erase_if(sessions_, [&](const auto& s) {
    const bool idle =
        now - s.second.last_used > std::chrono::minutes(settings_.session_idle_minutes);
    if (idle) gone.push_back(s.first);
    return idle;
  });
  lock.unlock();
  for (const std::string& t : gone) note_session(t);
  const std::string token = random_token();
  DashboardSession made;
  // Drawn apart from the token, so that listing a session by its id does not reveal the cookie.
  made.id = random_token().substr(0, 16);
  made.userid = userid;
  made.csrf = random_token();
  made.address = address;
  made.credentials = credentials;
  // The board's clock dates the log-on; idleness uses the steady clock, which setting the time
  // does not move.
  made.since = board_.host().clock().now();
  made.last_used = now;
  lock.lock();
  // Filled in before it is stored, so other threads never see half a session. `s` is used unlocked
  // below because only this thread erases entries.
  const DashboardSession& s = sessions_[token] = std::move(made);
  lock.unlock();
  note_session(token);
  log_event(LogPriority::kInfo, fmt::format("dashboard: {} logged on from {}", userid, address));
  answer["userid"] = userid;
  answer["csrf"] = s.csrf;
  answer["enrol"] = must_enrol(s);
  WebResponse r = json_response(200, answer);
  // Scripts cannot read an HttpOnly cookie, so csrf travels in the body. Secure is added only
  // under TLS, as browsers may refuse such a cookie over plain HTTP.
  r.headers.emplace_back("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; "
                                                   "SameSite=Strict{}",
                                                   kSessionCookie, token, tls ? "; Secure" : ""));
  respond(std::move(r));
}

// Takes the flag as an argument so that a view thread can pass what its own reader found.
bool WebApp::enrol_needed(bool two_factor_on) const {
  return two_factor_rule_ == TwoFactorRule::kSysop && !two_factor_on;
}

bool WebApp::must_enrol(const DashboardSession& session) {
  return enrol_needed(board_.host().two_factor_on(session.userid));
}

// True means refused. The slash in the prefix matters: under the rule /api/me/x passes, while
// /api/menu does not.
bool WebApp::kept_out(const std::string& path, bool enrol) {
  // Until the account logs on with a code, the board's rule leaves it its own page alone.
  const bool own = path == "/api/me" || path.starts_with("/api/me/");
  return enrol && !own && path != "/api/session" && path != "/api/logout";
}

// Looks by id, not token, and tests only that the session is not ended: idle time and credentials
// are not checked.
WebApp::DashboardSession* WebApp::live_session(const std::string& id) {
  for (auto& [token, s] : sessions_) {
    if (s.id == id && s.ended.empty()) return &s;
  }
  return nullptr;
}

}  // namespace bbs
