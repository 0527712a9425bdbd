// web_app.h: what the web server answers: the pages, the sysop's log-on and session, the
// dashboard's views and changes, and the two WebSockets (who is on line, the terminal).
//
// Everything a sysop changes goes through the same command path as the control socket (the
// `bbshost` command's definitions, run on the board's loop as one host call), so the dashboard
// can do nothing the command could not, and an on-line user's live copy follows the same way.
#ifndef BBSHOST_SERVER_WEB_APP_H_
#define BBSHOST_SERVER_WEB_APP_H_

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "server/control.h"
#include "server/web_server.h"
#include "server/web_views.h"
#include "server/web_wire.h"

namespace bbs {

class Board;
class WhoWatcher;

// The name of the dashboard's session cookie.
inline constexpr const char* kSessionCookie = "bbs_session";

class WebApp final : public WebHandler {
 public:
  WebApp(Board& board, const WebSettings& settings, ControlHandler commands);
  ~WebApp() override;

  void handle(const WebRequest& request, Respond respond) override;
  std::shared_ptr<WebSocketPeer> upgrade(const WebRequest& request,
                                         const std::shared_ptr<WebSocketLink>& link,
                                         WebResponse& refusal) override;
  // Ends the open "who" sockets (the board stops).
  void close();
  void forget(WhoWatcher* watcher) { watchers_.erase(watcher); }

  // A logged-on sysop's session, by its cookie.
  struct Session {
    std::string userid;
    std::string csrf;
    std::chrono::steady_clock::time_point last_used;
  };
  // The session the request's cookie names, when it is still live; `used`: it is used now, and
  // its idle time starts again.
  Session* session_of(const WebRequest& request, bool used = true);
  // Whether the request comes from a page of this server (Origin against Host).
  static bool same_origin(const WebRequest& request);
  Board& board() { return board_; }

 private:
  void api(const WebRequest& request, Session* session, Respond& respond);
  void log_on(const WebRequest& request, const Respond& respond);
  void change_account(const WebRequest& request, Respond& respond);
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
