// web_app.h: what the web server answers: the pages, the sysop's log-on and session, the
// dashboard's views and changes, and the two WebSockets (who is on line, the terminal).
// web_app.cc routes the requests and serves the pages; web_sessions.cc keeps the sessions,
// web_logon.cc logs on, web_api.cc answers the views and changes, web_own_account.cc the sysop's
// own account, web_who.cc the live list of who is on line.
//
// Everything a sysop changes goes through the same command path as the control socket (the
// `bbshost` command's definitions, run on the board's host thread as one host call), so the
// dashboard can do nothing the command could not, and an on-line user's live copy follows the
// same way.
// The sysop's own account (web_own_account.cc) is the exception: its changes wait for the
// owner's proof (the current password, a one-time code), checked under the logon throttles.
//
// The pages themselves, the WebSockets and the terminal are served on the network's loop.
// Every request of /api/ needs the host (the sessions hang on the accounts' credentials): it is
// answered on the host thread in its turn, with the sessions and half log-ons kept there, and
// the answer is sent from the loop. The checks of passwords and codes it asks for go through
// the loop's check queue, and their answers come back to the host thread.
#ifndef BBSHOST_SERVER_WEB_APP_H_
#define BBSHOST_SERVER_WEB_APP_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/runtime.h"
#include "server/board_clock.h"
#include "server/control.h"
#include "server/lobby.h"
#include "server/web_http.h"
#include "server/web_server.h"
#include "server/web_tokens.h"
#include "server/web_views.h"

namespace bbs {

class Board;
class WhoWatcher;

class WebApp final : public WebHandler, public WebSessionDesk {
 public:
  WebApp(Board& board, const WebSettings& settings, ControlHandler commands);
  ~WebApp() override;

  // On the loop. A Host that is not one of the board's is answered 421 before anything else.
  std::optional<WebResponse> screen(const WebRequest& head) override;
  void handle(const WebRequest& request, Respond respond) override;
  std::shared_ptr<WebSocketPeer> upgrade(const WebRequest& request,
                                         const std::shared_ptr<WebSocketLink>& link,
                                         WebResponse& refusal) override;
  // Ends the open "who" sockets (the board stops).
  void close();
  void forget(WhoWatcher* watcher) { watchers_.erase(watcher); }

  // WebSessionDesk, on the host thread
  std::vector<WebSessionInfo> sessions() override;
  int end_sessions(std::string_view id, std::string_view by) override;

  // A logged-on sysop's session, by its cookie; the host thread's.
  struct DashboardSession {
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
  DashboardSession* session_of(const WebRequest& request, bool used = true,
                               std::string* why = nullptr);
  // Whether the board's rule keeps this session from every sysop function until its account
  // logs on with a one-time code: only its own account page is open to it.
  bool must_enrol(const DashboardSession& session);
  // The same for the session of cookie `token`, from the loop: `done` gets on the loop the
  // session's user-ID and token against forgery when it is live and open to the sysop's
  // functions, or nullopt and why.
  struct Seen {
    std::string userid;
    std::string csrf;
  };
  void check_session(const std::string& token, bool used,
                     std::function<void(const std::optional<Seen>&, const std::string&)> done);
  // Whether the request comes from a page of this server: Origin is this scheme and the Host,
  // which is one of the board's.
  bool same_origin(const WebRequest& request) const;
  Board& board() { return board_; }

  // What a session kept from the sysop's functions by the board's two-factor rule is told.
  static constexpr const char* kEnrolFirst =
      "This board's sysops log on with a one-time code as well as their password: turn on "
      "two-factor log-on on your account page before anything else.";

 private:
  // On the host thread.
  void api_request(const WebRequest& request, const Respond& respond);
  void api(const WebRequest& request, DashboardSession* session, Respond& respond);
  void log_on(const WebRequest& request, const Respond& respond);
  // The log-on's second step: the one-time or recovery code of a half log-on.
  void log_on_code(const WebRequest& request, const Respond& respond);
  // A new session of `userid` let in under `credentials`, answered with its cookie.
  void open_session(const std::string& userid, const std::string& address,
                    std::uint64_t credentials, bool tls, nlohmann::json answer,
                    const Respond& respond);
  // The sysop's own account (web_own_account.cc): its page, password and two-factor log-on.
  void own_account(const WebRequest& request, DashboardSession* session, Respond& respond);
  void change_own_password(const WebRequest& request, DashboardSession* session,
                           const Respond& respond);
  void turn_on_two_factor(const WebRequest& request, DashboardSession* session,
                          const Respond& respond);
  void confirm_two_factor(const WebRequest& request, DashboardSession* session,
                          const Respond& respond);
  // The password (when `password`) and a code are checked in turn under the logon throttles,
  // then `then` runs with the session, which is still live and let in under the credentials
  // the account has now; the answer of a refusal is given here.
  void check_own(const WebRequest& request, const DashboardSession& session,
                 const std::optional<std::string>& password, const std::string& code,
                 std::function<void(DashboardSession&, Host::CodeCheck)> then,
                 const Respond& respond);
  void turn_off_own_two_factor(const WebRequest& request, DashboardSession* session,
                               const Respond& respond);
  void new_recovery_codes(const WebRequest& request, DashboardSession* session,
                          const Respond& respond);
  // The session listed as `id`, while it is there.
  DashboardSession* live_session(const std::string& id);
  // A sysop turns off the two-factor log-on of another account (lost phone and codes).
  void turn_off_two_factor_of(const WebRequest& request, DashboardSession* session,
                              Respond& respond);
  void change_account(const WebRequest& request, DashboardSession* session, Respond& respond);
  void end_session(const WebRequest& request, DashboardSession* session, Respond& respond);
  bool known_host(const WebRequest& request) const;
  WebResponse static_file(const WebRequest& request) const;

  // The board's checks and pauses, which run on the loop, asked from the host thread: `done`
  // and `then` run on the host thread, in their turn.
  void check_logon(const std::string& address, const std::string& userid,
                   const std::string& password,
                   std::function<void(Lobby::LogonCheck, const std::string&)> done);
  void check_code(const std::string& address, const std::string& userid, const std::string& code,
                  std::function<void(Lobby::LogonCheck, Host::CodeCheck)> done);
  void after_failure_pause(std::function<void()> then);
  void hash_beside(std::string password, std::function<void(std::optional<std::string>)> done);
  // Keeps `respond` on the loop (it holds the connection) and gives the host thread what
  // answers it from there.
  Respond reply_from_host(Respond respond);
  // Tells the loop whether the session of cookie `token` may open the "who" socket.
  void note_session(const std::string& token);
  bool token_live(const std::string& token);

  Board& board_;
  WebSettings settings_;
  ControlHandler commands_;
  // The host thread's.
  std::map<std::string, DashboardSession> sessions_;  // by cookie
  // A log-on whose password was right, waiting for the account's code: bound to the address it
  // came from, good for one code within a few minutes, and no session before the code is right.
  struct HalfLogon {
    std::string userid;
    std::string address;
    std::uint64_t credentials = 0;
    BoardClock::time_point until;
  };
  std::map<std::string, HalfLogon> half_logons_;  // by the token the page holds
  ViewReader reader_;                             // the views read beside the board
  bool preview_running_ = false;
  // The loop's.
  std::set<WhoWatcher*> watchers_;
  std::map<std::uint64_t, Respond> replies_;  // waiting for the host thread's answer
  std::uint64_t last_reply_ = 0;
  // Both threads': the cookies of the sessions the "who" socket is open to.
  std::mutex live_guard_;
  std::set<std::string> live_tokens_;
};

}  // namespace bbs

#endif  // BBSHOST_SERVER_WEB_APP_H_
