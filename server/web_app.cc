// The web server's routing: which request goes where, the pages themselves, and the answers
// of the host thread handed back to the loop.
#include "server/web_app.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "host/runtime.h"
#include "server/board.h"
#include "server/config.h"
#include "server/console_log.h"
#include "server/web_hosts.h"
#include "server/web_replies.h"
#include "server/web_terminal.h"
#include "server/web_tokens.h"
#include "server/web_who.h"
#include "views/views.h"

namespace bbs {
namespace {

using nlohmann::json;

// A request naming a host the board is not served under (another site's name pointed at it):
// nothing of the board answers it.
WebResponse misdirected() {
  return error_response(421, "This board is not served under that name.");
}

WebResponse enrol_first() {
  return json_response(403, {{"error", WebApp::kEnrolFirst}, {"enrol", true}});
}

// What a view that could not be read says first.
std::string view_failure(const std::string& path) {
  if (path == "/api/calendar") return "The vacations cannot be read: ";
  if (path == "/api/accounts") return "The accounts cannot be read: ";
  return "The board could not answer: ";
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

// Text to a caller's terminal turned away before the board lets it in: counted among the output
// waiting until the socket is closed.
class RefusedTerminal final : public WebSocketPeer {
 public:
  explicit RefusedTerminal(HeldOutput held) : held_(std::move(held)) {}
  void on_message(std::string) override {}
  void on_closed() override { held_.reset(); }

 private:
  HeldOutput held_;
};

}  // namespace

// ---- The application ----

WebApp::WebApp(Board& board, const WebSettings& settings, ControlHandler commands)
    : board_(board),
      settings_(settings),
      commands_(std::move(commands)),
      // Before the board's host thread runs: what the view threads need of the host, which
      // stays as it is while the board runs.
      two_factor_rule_(board.config().two_factor),
      vacation_module_(board.host().has_module(kVacationModule)),
      clock_(&board.host().clock()),
      views_(settings.data_dir, kViewThreads) {
  board_.set_web_sessions(this);
}

WebApp::~WebApp() {
  views_.finish();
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
    if (is_view(request)) {
      views_.run([this, request, reply = reply_from_beside(std::move(respond))](
                     ViewReader& reader) { view_request(request, reply, reader); });
      return;
    }
    // Everything else of the dashboard changes what the host holds, or reads its live state:
    // answered on the host thread in its turn.
    board_.host_thread().run([this, request, reply = reply_from_beside(std::move(respond))](Host&) {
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
    const bool enrol = must_enrol(*session);
    if (kept_out(request.path, enrol)) {
      respond(enrol_first());
    } else if (is_view(request)) {
      // Let in here (the view thread's snapshot did not): read beside the host all the same.
      view_beside(request, *session, enrol, respond);
    } else if (request.path == "/api/me" || request.path.starts_with("/api/me/")) {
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

bool WebApp::is_view(const WebRequest& request) {
  static const std::set<std::string, std::less<>> views = {
      "/api/session", "/api/calendar", "/api/audit", "/api/accounts", "/api/sessions"};
  return request.method == "GET" && views.contains(request.path);
}

void WebApp::view_request(const WebRequest& request, const Respond& respond, ViewReader& reader) {
  const std::string token = cookie_value(request.header("cookie"), kSessionCookie);
  std::optional<WebResponse> answer;
  try {
    reader.use([&](DatabaseReader& r) {
      // The session and the view from the same commit: the view shows nothing of a state in
      // which the session was no longer let in.
      r.snapshot([&] {
        const std::optional<DashboardSession> session = admitted(token, r, true);
        if (!session) return;
        const bool enrol = enrol_needed(r.two_factor_on(session->userid));
        answer = kept_out(request.path, enrol) ? enrol_first() : view(request, *session, enrol, r);
      });
    });
  } catch (const std::exception& e) {
    log_event(LogPriority::kError, fmt::format("dashboard: {} failed: {}", request.path, e.what()));
    answer = error_response(500, view_failure(request.path) + e.what());
  }
  if (answer) {
    respond(std::move(*answer));
    return;
  }
  // No session, or one the snapshot does not let in: the host thread, which alone ends
  // sessions, answers why (or, when the session was let in under new credentials after the
  // snapshot's commit, hands the view back here).
  board_.host_thread().run([this, request, respond](Host&) { api_request(request, respond); });
}

void WebApp::view_beside(const WebRequest& request, const DashboardSession& session, bool enrol,
                         const Respond& respond) {
  views_.run([this, request, session, enrol, respond](ViewReader& reader) {
    std::optional<WebResponse> answer;
    try {
      reader.use([&](DatabaseReader& r) { answer = view(request, session, enrol, r); });
    } catch (const std::exception& e) {
      log_event(LogPriority::kError,
                fmt::format("dashboard: {} failed: {}", request.path, e.what()));
      answer = error_response(500, view_failure(request.path) + e.what());
    }
    respond(std::move(*answer));
  });
}

WebHandler::Respond WebApp::reply_from_beside(Respond respond) {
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
      // Told on the caller's terminal, as the other transports tell it, when the cap of all
      // output waiting leaves room for it.
      const std::string text = terminal_page_text(why);
      HeldOutput held = board_.hold_refusal(text.size());
      if (held) link->send(text);
      link->close();
      return std::make_shared<RefusedTerminal>(std::move(held));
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
