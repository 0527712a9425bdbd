#include "server/web_app.h"

#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "host/ascii.h"
#include "host/runtime.h"
#include "server/board.h"
#include "server/console_log.h"
#include "server/web_account_edit.h"
#include "server/web_hosts.h"
#include "server/web_preview.h"
#include "server/web_replies.h"
#include "server/web_terminal.h"
#include "views/views.h"

namespace bbs {
namespace {

using nlohmann::json;

// A request naming a host the board is not served under (another site's name pointed at it):
// nothing of the board answers it.
WebResponse misdirected() {
  return error_response(421, "This board is not served under that name.");
}

constexpr const char* kEnrolFirst =
    "This board's sysops log on with a one-time code as well as their password: turn on "
    "two-factor log-on on your account page before anything else.";

// How long the code of a log-on whose password was right may take.
constexpr auto kCodeTime = std::chrono::minutes(5);

constexpr const char* kRightsChanged =
    "Your session ended: the password, the keys or the class of your account changed, or it was "
    "deleted. Please log on again.";

std::string random_token() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

bool same_secret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string cookie_value(const std::string& header, const std::string& name) {
  std::string_view rest = header;
  while (!rest.empty()) {
    const std::size_t semi = rest.find(';');
    std::string_view pair = rest.substr(0, semi);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name &&
        pair[name.size()] == '=') {
      return std::string(pair.substr(name.size() + 1));
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return {};
}

int query_int(const WebRequest& r, const std::string& key, int fallback, int min, int max) {
  const auto it = r.query.find(key);
  if (it == r.query.end()) return fallback;
  try {
    return std::clamp(std::stoi(it->second), min, max);
  } catch (const std::exception&) {
    return fallback;
  }
}

std::string query_text(const WebRequest& r, const std::string& key) {
  const auto it = r.query.find(key);
  return it == r.query.end() ? std::string() : it->second.substr(0, 100);
}

const char* content_type_of(const std::filesystem::path& p) {
  const std::string ext = p.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/x-icon";
  return nullptr;  // nothing else is served
}

// A path of the pages: segments of letters, digits, '-', '_' and '.', none of them "." or "..".
bool plain_page_path(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  std::string_view rest(path);
  rest.remove_prefix(1);
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == ".." || segment.front() == '.') {
      return false;
    }
    for (const char c : segment) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) {
        return false;
      }
    }
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// The local date of `t` as the calendar's default month.
std::pair<int, int> year_month(PackedDate d) {
  return {(d >> 9) + 1980, (d >> 5) & 0x0f};
}

// Text to a caller's terminal turned away before the board lets it in.
class RefusedTerminal final : public WebSocketPeer {
 public:
  void on_message(std::string) override {}
  void on_closed() override {}
};

}  // namespace

// ---- Who is on line, live ----

class WhoWatcher final : public WebSocketPeer, public std::enable_shared_from_this<WhoWatcher> {
 public:
  WhoWatcher(WebApp& app, std::shared_ptr<WebSocketLink> link, std::string token)
      : app_(app), link_(std::move(link)), token_(std::move(token)), timer_(app.board().io()) {}

  void start() { tick(); }
  void stop() {
    stopped_ = true;
    timer_.cancel();
    link_->close();
  }

  void on_message(std::string text) override {
    const json m = json::parse(text, nullptr, false);
    if (!m.is_object() || stopped_) return;
    for (const char* field : {"action", "userid", "text", "csrf"}) {
      if (m.contains(field) && !m[field].is_string()) return;
    }
    // The session is the host thread's to look at; the lines are the loop's.
    app_.check_session(token_, true,
                       [weak = weak_from_this(), m](const std::optional<WebApp::Seen>& seen,
                                                    const std::string& why) {
                         const std::shared_ptr<WhoWatcher> self = weak.lock();
                         if (self && !self->stopped_) self->act(m, seen, why);
                       });
  }

  void on_closed() override {
    stopped_ = true;
    timer_.cancel();
    app_.forget(this);
  }

  const std::string& token() const { return token_; }

  // The session is over: the page is told why and goes back to the log-on.
  void end(const std::string& why) {
    if (stopped_) return;
    link_->send(dump({{"type", "expired"}, {"reason", why.empty() ? "Please log on." : why}}));
    stop();
  }

 private:
  void act(const json& m, const std::optional<WebApp::Seen>& session, const std::string& why) {
    if (!session) {
      end(why);
      return;
    }
    if (!same_secret(m.value("csrf", ""), session->csrf)) {
      link_->send(
          dump({{"type", "result"}, {"ok", false}, {"message", "Refused: no valid token."}}));
      return;
    }
    const std::string action = m.value("action", "");
    const std::string userid = m.value("userid", "");
    bool ok = false;
    std::string message;
    if (app_.board().stopping()) {
      message = "The board is stopping.";
    } else if (action == "send") {
      ok = app_.board().send_notice(userid, m.value("text", ""));
      message = ok ? "Sent to " + userid + "." : userid + " is not on line.";
    } else if (action == "kick") {
      ok = app_.board().kick(userid, "The sysop has ended your session.\n");
      message = ok ? "Ended the session of " + userid + "." : userid + " is not on line.";
    } else {
      message = "Unknown action.";
    }
    log_event(LogPriority::kInfo, fmt::format("dashboard: {} {} by {}: {}", action, userid,
                                              session->userid, ok ? "done" : "refused"));
    if (ok && action == "kick") {
      app_.board().host_thread().run([userid, by = session->userid](Host& host) {
        try {
          host.audit("USER KICKED", fmt::format("User-ID: {} | By: {} (dashboard)", userid, by));
        } catch (const std::exception& e) {
          log_event(LogPriority::kError,
                    fmt::format("dashboard: cannot audit a kick: {}", e.what()));
        }
      });
    }
    link_->send(dump({{"type", "result"}, {"ok", ok}, {"message", message}}));
    last_.clear();  // shown afresh at once
    tick();
  }

  void tick() {
    if (stopped_) return;
    timer_.cancel();
    app_.check_session(
        token_, false,
        [weak = weak_from_this()](const std::optional<WebApp::Seen>& seen, const std::string& why) {
          const std::shared_ptr<WhoWatcher> self = weak.lock();
          if (self) self->show(seen.has_value(), why);
        });
  }

  void show(bool live, const std::string& why) {
    if (stopped_) return;
    if (!live) {
      end(why);
      return;
    }
    const std::string now = dump({{"type", "lines"}, {"lines", lines_view(app_.board().lines())}});
    if (now != last_) {
      link_->send(now);
      last_ = now;
    }
    timer_.expires_after(std::chrono::seconds(1));
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->tick();
    });
  }

  WebApp& app_;
  std::shared_ptr<WebSocketLink> link_;
  std::string token_;
  asio::steady_timer timer_;
  std::string last_;
  bool stopped_ = false;
};

// ---- The application ----

WebApp::WebApp(Board& board, const WebSettings& settings, ControlHandler commands)
    : board_(board),
      settings_(settings),
      commands_(std::move(commands)),
      reader_(settings.data_dir) {
  board_.set_web_sessions(this);
}

WebApp::~WebApp() {
  board_.set_web_sessions(nullptr);
}

void WebApp::close() {
  const std::set<WhoWatcher*> watchers = watchers_;
  for (WhoWatcher* w : watchers) w->stop();
}

bool WebApp::known_host(const WebRequest& request) const {
  return web_host_allowed(request.header("host"), settings_.hosts);
}

bool WebApp::same_origin(const WebRequest& request) const {
  return known_host(request) &&
         web_origin_matches(request.header("origin"), request.tls, request.header("host"));
}

std::optional<WebResponse> WebApp::screen(const WebRequest& head) {
  if (known_host(head)) return std::nullopt;
  return misdirected();
}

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

void WebApp::handle(const WebRequest& request, Respond respond) {
  if (!known_host(request)) {
    respond(misdirected());
    return;
  }
  if (request.path.rfind("/api/", 0) == 0) {
    // Every change comes from a page of this server, and with the session's token.
    if (request.method != "GET" && !same_origin(request)) {
      respond(error_response(403, "Refused: the request does not come from this server's pages."));
      return;
    }
    // Everything else of the dashboard reads or changes what the host holds: answered on the
    // host thread in its turn.
    board_.host_thread().run([this, request, reply = reply_from_host(std::move(respond))](Host&) {
      api_request(request, reply);
    });
    return;
  }
  if (request.method != "GET" && request.method != "HEAD") {
    WebResponse r = error_response(405, "Only GET here.");
    r.headers.emplace_back("Allow", "GET, HEAD");
    respond(std::move(r));
    return;
  }
  WebResponse r = static_file(request);
  if (request.method == "HEAD") r.body.clear();
  respond(std::move(r));
}

void WebApp::api_request(const WebRequest& request, const Respond& respond) {
  if (request.path == "/api/login" && request.method == "POST") {
    log_on(request, respond);
    return;
  }
  if (request.path == "/api/login/code" && request.method == "POST") {
    log_on_code(request, respond);
    return;
  }
  std::string why;
  DashboardSession* session = session_of(request, true, &why);
  if (session == nullptr) {
    respond(json_response(
        401, {{"error", why.empty() ? "Please log on." : why}, {"ended", !why.empty()}}));
    return;
  }
  if (request.method != "GET" && !same_secret(request.header("x-csrf-token"), session->csrf)) {
    respond(error_response(403, "Refused: no valid token for this change."));
    return;
  }
  const std::string token = cookie_value(request.header("cookie"), kSessionCookie);
  // A view the host cannot give (a file it cannot read) is an answer, not the board's end.
  Respond reply = respond;
  try {
    // Until the account logs on with a code, the board's rule leaves it its own page alone.
    const bool own = request.path == "/api/me" || request.path.starts_with("/api/me/");
    if (request.path != "/api/session" && request.path != "/api/logout" && !own &&
        must_enrol(*session)) {
      respond(json_response(403, {{"error", kEnrolFirst}, {"enrol", true}}));
    } else if (own) {
      own_account(request, session, reply);
    } else {
      api(request, session, reply);
    }
  } catch (const std::exception& e) {
    log_event(LogPriority::kError, fmt::format("dashboard: {} failed: {}", request.path, e.what()));
    respond(error_response(500, std::string("The board could not answer: ") + e.what()));
  }
  // The request may have ended the session, or opened the sysop's functions to it.
  note_session(token);
}

WebHandler::Respond WebApp::reply_from_host(Respond respond) {
  const std::uint64_t id = ++last_reply_;
  replies_.emplace(id, std::move(respond));
  return [this, id](WebResponse response) {
    asio::post(board_.io(), [this, id, response = std::move(response)]() mutable {
      const auto it = replies_.find(id);
      if (it == replies_.end()) return;
      const Respond waiting = std::move(it->second);
      replies_.erase(it);
      waiting(std::move(response));
    });
  };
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

void WebApp::check_logon(const std::string& address, const std::string& userid,
                         const std::string& password,
                         std::function<void(Lobby::LogonCheck, const std::string&)> done) {
  asio::post(board_.io(), [this, address, userid, password, done = std::move(done)] {
    board_.check_logon(
        address, userid, password,
        [this, done](Lobby::LogonCheck result, const std::string& stored) {
          board_.host_thread().run([done, result, stored](Host&) { done(result, stored); });
        });
  });
}

void WebApp::check_code(const std::string& address, const std::string& userid,
                        const std::string& code,
                        std::function<void(Lobby::LogonCheck, Host::CodeCheck)> done) {
  asio::post(board_.io(), [this, address, userid, code, done = std::move(done)] {
    board_.check_code(
        address, userid, code, [this, done](Lobby::LogonCheck result, Host::CodeCheck check) {
          board_.host_thread().run([done, result, check](Host&) { done(result, check); });
        });
  });
}

void WebApp::after_failure_pause(std::function<void()> then) {
  asio::post(board_.io(), [this, then = std::move(then)] {
    board_.after_failure_pause(
        [this, then] { board_.host_thread().run([then](Host&) { then(); }); });
  });
}

void WebApp::hash_beside(std::string password,
                         std::function<void(std::optional<std::string>)> done) {
  board_.commands().hash_beside(
      std::move(password), [this, done = std::move(done)](const std::optional<std::string>& hash) {
        board_.host_thread().run([done, hash](Host&) { done(hash); });
      });
}

WebResponse WebApp::static_file(const WebRequest& request) const {
  std::string path = request.path;
  if (path == "/") path = "/index.html";
  if (path == "/terminal") path = "/terminal.html";
  const char* type = plain_page_path(path) ? content_type_of(path) : nullptr;
  WebResponse r;
  secure(r);
  if (type == nullptr) {
    r.status = 404;
    r.body = "Not found.\n";
    return r;
  }
  std::ifstream in(settings_.root / path.substr(1), std::ios::binary);
  std::error_code ec;
  if (!in || !std::filesystem::is_regular_file(settings_.root / path.substr(1), ec)) {
    r.status = 404;
    r.body = "Not found.\n";
    return r;
  }
  std::ostringstream body;
  body << in.rdbuf();
  r.body = body.str();
  r.content_type = type;
  // The pages are looked at afresh each time, so that a new version of the board is seen at
  // once; what they load may be kept for an hour.
  const bool page = path.size() > 5 && path.substr(path.size() - 5) == ".html";
  r.headers.emplace_back("Cache-Control", page ? "no-cache" : "public, max-age=3600");
  return r;
}

void WebApp::log_on(const WebRequest& request, const Respond& respond) {
  const json body = json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("userid") || !body["userid"].is_string() ||
      !body.contains("password") || !body["password"].is_string()) {
    respond(error_response(400, "A user-ID and a password, please."));
    return;
  }
  const std::string userid = body["userid"].get<std::string>();
  // A user-ID no account can have is refused with the rule, unchecked: nothing of it is
  // dropped or looked up.
  if (const std::string problem = userid_problem(userid); !problem.empty()) {
    respond(error_response(400, problem));
    return;
  }
  std::string password = body["password"].get<std::string>();
  const bool tls = request.tls;
  const std::string address = request.address;
  // The credentials the password is checked against: the session holds these, and should they
  // change while it is checked, the check says nothing of the new ones.
  const std::uint64_t credentials = board_.host().credentials_version(userid);
  check_logon(address, userid, password,
              [this, respond, tls, address, credentials](Board::LogonCheck result,
                                                         const std::string& stored) {
                if (result == Board::LogonCheck::kBusy) {
                  // Unchecked, at once: the queue of checks is full.
                  respond(busy_response());
                  return;
                }
                if (result != Board::LogonCheck::kRight) {
                  // As on the callers' lines: the answer comes late, so that guessing is slow.
                  after_failure_pause([respond, result] {
                    respond(result == Board::LogonCheck::kBlocked
                                ? blocked_response()
                                : error_response(401, "Wrong user-ID or password."));
                  });
                  log_event(LogPriority::kNotice,
                            fmt::format("dashboard: failed logon from {}", address));
                  return;
                }
                if (board_.host().credentials_version(stored) != credentials) {
                  respond(error_response(409,
                                         "The account changed while it was checked. Please log on "
                                         "again."));
                  return;
                }
                const std::vector<std::string> keys = board_.host().account_keys(stored);
                if (std::none_of(keys.begin(), keys.end(), [&](const std::string& k) {
                      return equal_ignoring_case(k, board_.config().sysop_key);
                    })) {
                  respond(error_response(403, "This account holds no sysop key."));
                  return;
                }
                if (board_.host().two_factor_on(stored)) {
                  // No session yet: the page holds a token of this attempt for the code, and
                  // nothing else of it is let in.
                  const auto now = BoardClock::now();
                  std::erase_if(half_logons_, [&](const auto& h) { return h.second.until <= now; });
                  const std::string attempt = random_token();
                  half_logons_[attempt] = HalfLogon{stored, address, credentials, now + kCodeTime};
                  respond(json_response(200, {{"code_needed", true}, {"attempt", attempt}}));
                  return;
                }
                open_session(stored, address, credentials, tls, json::object(), respond);
              });
  sodium_memzero(password.data(), password.size());
}

void WebApp::log_on_code(const WebRequest& request, const Respond& respond) {
  const json body = json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("attempt") || !body["attempt"].is_string() ||
      !body.contains("code") || !body["code"].is_string()) {
    respond(error_response(400, "The code, please."));
    return;
  }
  // One code per attempt, right or wrong, from where the password came, in time.
  const auto it = half_logons_.find(body["attempt"].get<std::string>());
  if (it == half_logons_.end() || it->second.address != request.address ||
      it->second.until <= BoardClock::now()) {
    if (it != half_logons_.end()) half_logons_.erase(it);
    respond(error_response(401, "That log-on is over. Please log on again."));
    return;
  }
  const HalfLogon half = it->second;
  half_logons_.erase(it);
  std::string code = body["code"].get<std::string>();
  const bool tls = request.tls;
  check_code(
      half.address, half.userid, code,
      [this, respond, tls, half](Board::LogonCheck result, Host::CodeCheck check) {
        if (result == Board::LogonCheck::kBusy) {
          respond(busy_response());
          return;
        }
        if (result != Board::LogonCheck::kRight) {
          log_event(LogPriority::kNotice,
                    fmt::format("dashboard: wrong code for {} from {}", half.userid, half.address));
          after_failure_pause([respond, result, check] {
            if (result == Board::LogonCheck::kBlocked) {
              respond(blocked_response());
            } else if (check == Host::CodeCheck::kReplayed) {
              respond(error_response(401,
                                     "That code was used already. Please log on again with "
                                     "the next one."));
            } else {
              respond(error_response(401, "Wrong code. Please log on again."));
            }
          });
          return;
        }
        if (board_.host().credentials_version(half.userid) != half.credentials) {
          respond(error_response(409,
                                 "The account changed while it was checked. Please log on "
                                 "again."));
          return;
        }
        json answer = json::object();
        if (check == Host::CodeCheck::kRecoveryCode) {
          answer["recovery_codes_left"] = board_.host().recovery_codes_left(half.userid);
        }
        open_session(half.userid, half.address, half.credentials, tls, std::move(answer), respond);
      });
  sodium_memzero(code.data(), code.size());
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

void WebApp::api(const WebRequest& request, DashboardSession* session, Respond& respond) {
  Host& host = board_.host();
  const std::string& path = request.path;
  if (path == "/api/session" && request.method == "GET") {
    respond(json_response(
        200,
        {{"userid", session->userid}, {"csrf", session->csrf}, {"enrol", must_enrol(*session)}}));
    return;
  }
  if (path == "/api/logout" && request.method == "POST") {
    sessions_.erase(cookie_value(request.header("cookie"), kSessionCookie));
    WebResponse r = json_response(200, {{"ok", true}});
    r.headers.emplace_back("Set-Cookie",
                           fmt::format("{}=; Path=/; Max-Age=0; HttpOnly; "
                                       "SameSite=Strict{}",
                                       kSessionCookie, request.tls ? "; Secure" : ""));
    respond(std::move(r));
    return;
  }
  if (path == "/api/calendar" && request.method == "GET") {
    // Its files are the module's: a board without it has none, and the view makes none.
    if (!host.has_module(kVacationModule)) {
      respond(error_response(404, "The vacation module is not on this board."));
      return;
    }
    const PackedDate today = packed_date_of(host.clock().now());
    CalendarQuery q;
    const auto [year, month] = year_month(today);
    q.year = query_int(request, "year", year, 1980, 2107);
    q.month = query_int(request, "month", month, 1, 12);
    q.user = query_text(request, "user");
    q.after = query_text(request, "after");
    q.page = query_int(request, "page", 0, 0, 1 << 20);
    try {
      respond(json_response(
          200, reader_.read([&](DatabaseReader& r) { return calendar_view(r, q, today); })));
    } catch (const std::exception& e) {
      respond(error_response(500, std::string("The vacations cannot be read: ") + e.what()));
    }
    return;
  }
  if (path == "/api/tonight" && request.method == "GET") {
    // One copy of the database at a time, however often the page is asked for.
    if (preview_running_) {
      respond(error_response(503, "A preview is being made; ask again in a moment."));
      return;
    }
    preview_running_ = true;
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
  if (path == "/api/audit" && request.method == "GET") {
    AuditQuery q;
    q.text = query_text(request, "text");
    q.user = query_text(request, "user");
    q.page = query_int(request, "page", 0, 0, 1 << 20);
    const std::string before = query_text(request, "before");
    q.before = before.empty() || !std::all_of(before.begin(), before.end(),
                                              [](char c) { return c >= '0' && c <= '9'; })
                   ? -1
                   : std::stoll(before.substr(0, 18));
    respond(json_response(200, audit_view(settings_.data_dir / "audit.log", q)));
    return;
  }
  if (path == "/api/accounts" && request.method == "GET") {
    try {
      respond(json_response(200, reader_.read([&](DatabaseReader& r) {
        return accounts_view(r, query_text(request, "q"), query_text(request, "after"),
                             query_int(request, "page", 0, 0, 1 << 20));
      })));
    } catch (const std::exception& e) {
      respond(error_response(500, std::string("The accounts cannot be read: ") + e.what()));
    }
    return;
  }
  if (path == "/api/account" && request.method == "GET") {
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
  if (path == "/api/sessions" && request.method == "GET") {
    json list = json::array();
    for (const WebSessionInfo& i : sessions()) {
      list.push_back({{"id", i.id},
                      {"userid", i.userid},
                      {"address", i.address},
                      {"since", local_time_text(i.since)},
                      {"idle", i.idle},
                      {"yours", i.id == session->id}});
    }
    respond(json_response(200, {{"sessions", list}}));
    return;
  }
  if (path == "/api/sessions/end" && request.method == "POST") {
    end_session(request, session, respond);
    return;
  }
  respond(error_response(404, "There is no such view."));
}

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
  command.sysop = ActingSysop{session->userid, session->credentials};
  const ControlAnswer answer = commands_(command, board_.commands());
  log_event(LogPriority::kInfo,
            fmt::format("dashboard: account set {} by {}: status {}",
                        escape_output(command.args.back()), session->userid, answer.status));
  respond(json_response(answer.status == 0 ? 200 : 400,
                        {{"status", answer.status}, {"out", answer.out}, {"err", answer.err}}));
}

void WebApp::turn_off_two_factor_of(const WebRequest& request, DashboardSession* session,
                                    Respond& respond) {
  const json body = json::parse(request.body, nullptr, false);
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
    respond(error_response(400, "Turn off your own two-factor log-on on your account page."));
    return;
  }
  ControlRequest command;
  command.args = {"account", "2fa", "--", userid, "off"};
  command.sysop = ActingSysop{session->userid, session->credentials};
  const ControlAnswer answer = commands_(command, board_.commands());
  log_event(LogPriority::kInfo,
            fmt::format("dashboard: two-factor log-on of {} off by {}: status {}",
                        escape_output(userid), session->userid, answer.status));
  respond(json_response(answer.status == 0 ? 200 : 400,
                        {{"status", answer.status}, {"out", answer.out}, {"err", answer.err}}));
}

void WebApp::end_session(const WebRequest& request, DashboardSession* session, Respond& respond) {
  const json body = json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("id") || !body["id"].is_string()) {
    respond(error_response(400, "Which session?"));
    return;
  }
  ControlRequest command;
  command.args = {"sessions", "end", "--", body["id"].get<std::string>()};
  command.sysop = ActingSysop{session->userid, session->credentials};
  const ControlAnswer answer = commands_(command, board_.commands());
  respond(json_response(answer.status == 0 ? 200 : 400,
                        {{"status", answer.status}, {"out", answer.out}, {"err", answer.err}}));
}

std::shared_ptr<WebSocketPeer> WebApp::upgrade(const WebRequest& request,
                                               const std::shared_ptr<WebSocketLink>& link,
                                               WebResponse& refusal) {
  if (!known_host(request)) {
    refusal = misdirected();
    return nullptr;
  }
  if (!same_origin(request)) {
    refusal = error_response(403, "Refused: the WebSocket does not come from this server's pages.");
    return nullptr;
  }
  if (request.path == "/ws/terminal") {
    if (board_.stopping()) {
      refusal = error_response(503, "The board is shutting down.");
      return nullptr;
    }
    const std::string why = board_.refusal(request.address);
    if (!why.empty()) {
      // Told on the caller's terminal, as the other transports tell it.
      link->send(terminal_page_text(why));
      link->close();
      return std::make_shared<RefusedTerminal>();
    }
    auto terminal =
        std::make_shared<WebTerminal>(board_.io().get_executor(), board_, request.address, link,
                                      kMaxLineLength, board_.output_limits());
    board_.admit(terminal);
    return terminal;
  }
  if (request.path == "/ws/who") {
    // What the loop knows of the session; the watcher looks at the rest on its first round.
    if (!token_live(cookie_value(request.header("cookie"), kSessionCookie))) {
      refusal = error_response(401, "Please log on.");
      return nullptr;
    }
    auto watcher = std::make_shared<WhoWatcher>(
        *this, link, cookie_value(request.header("cookie"), kSessionCookie));
    watchers_.insert(watcher.get());
    watcher->start();
    return watcher;
  }
  refusal = error_response(404, "There is no such socket.");
  return nullptr;
}

}  // namespace bbs
