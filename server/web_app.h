// web_app.h: what the web server answers: the pages, the sysop's log-on and session, the
// dashboard's views and changes, and the two WebSockets (who is on line, the terminal).
//
// Everything a sysop changes goes through the same command path as the control socket (the
// `bbshost` command's definitions, run on the board's loop as one host call), so the dashboard
// can do nothing the command could not, and an on-line user's live copy follows the same way.
#ifndef BBSHOST_SERVER_WEB_APP_H_
#define BBSHOST_SERVER_WEB_APP_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/control.h"
#include "server/web_http.h"
#include "server/web_server.h"
#include "server/web_views.h"

namespace bbs {

class Board;
class WhoWatcher;

// The name of the dashboard's session cookie.
inline constexpr const char* kSessionCookie = "bbs_session";

class WebApp final : public WebHandler, public WebSessionDesk {
 public:
  WebApp(Board& board, const WebSettings& settings, ControlHandler commands);
  ~WebApp() override;

  // A Host that is not one of the board's is answered 421 before anything else.
  std::optional<WebResponse> screen(const WebRequest& head) override;
  void handle(const WebRequest& request, Respond respond) override;
  std::shared_ptr<WebSocketPeer> upgrade(const WebRequest& request,
                                         const std::shared_ptr<WebSocketLink>& link,
                                         WebResponse& refusal) override;
  // Ends the open "who" sockets (the board stops).
  void close();
  void forget(WhoWatcher* watcher) { watchers_.erase(watcher); }

  // WebSessionDesk
  std::vector<WebSessionInfo> sessions() override;
  int end_sessions(std::string_view id, std::string_view by) override;

  // A logged-on sysop's session, by its cookie.
  struct Session {
    std::string id;  // what it is listed and ended by
    std::string userid;
    std::string csrf;
    std::string address;
    std::uint64_t credentials = 0;  // the account's credentials version at the log-on
    std::int64_t since = 0;
    std::chrono::steady_clock::time_point last_used;
    // Set when the board ended it: why, told at the next request and then forgotten.
    std::string ended;
  };
  // The session the request's cookie names, when it is still live and the account's
  // credentials are still those it logged on with; `used`: it is used now, and its idle time
  // starts again. Null otherwise, with `why` (when given) saying why when the session ended for
  // a reason the sysop should read.
  Session* session_of(const WebRequest& request, bool used = true, std::string* why = nullptr);
  // Whether the request comes from a page of this server: Origin is this scheme and the Host,
  // which is one of the board's.
  bool same_origin(const WebRequest& request) const;
  Board& board() { return board_; }

 private:
  void api(const WebRequest& request, Session* session, Respond& respond);
  void log_on(const WebRequest& request, const Respond& respond);
  void change_account(const WebRequest& request, Session* session, Respond& respond);
  void end_session(const WebRequest& request, Session* session, Respond& respond);
  bool known_host(const WebRequest& request) const;
  WebResponse static_file(const WebRequest& request) const;

  Board& board_;
  WebSettings settings_;
  ControlHandler commands_;
  std::map<std::string, Session> sessions_;  // by cookie
  VacationIndex vacations_;
  std::set<WhoWatcher*> watchers_;
  bool preview_running_ = false;
};

}  // namespace bbs

#endif  // BBSHOST_SERVER_WEB_APP_H_
