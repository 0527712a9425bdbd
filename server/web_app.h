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
// The pages themselves, the WebSockets and the terminal are served on the network's loop. The
// views (the calendar, the accounts, the audit trail, the sessions) are read on the view threads
// (view_threads.h), never on the host thread: a view checks its session against the same
// committed snapshot of the database it reads, so it needs no host call and waits for none. The
// log-on, every change and what needs the host's live state (an account with its keys and
// line, the own account page, tonight's preview) are answered on the host thread in their turn,
// with the half log-ons kept there; so is a view whose session the snapshot cannot let in (its
// account's credentials changed), so that only the host thread ends a session. Every answer is
// sent from the loop. The checks of passwords and codes go through the loop's check queue, and
// their answers come back to the host thread.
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
#include "server/view_threads.h"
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

  // WebSessionDesk: sessions() from any thread, end_sessions() on the host thread.
  std::vector<WebSessionInfo> sessions() override;
  int end_sessions(std::string_view id, std::string_view by) override;

  // A logged-on sysop's session, by its cookie. Only the host thread makes, changes and drops
  // sessions, under sessions_guard_; a view thread copies one under it and notes its use
  // (last_used), which everybody else reads under it too.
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
  // logs on with a one-time code: only its own account page is open to it. On the host thread.
  bool must_enrol(const DashboardSession& session);
  // The rule itself, for an account whose two-factor log-on is `two_factor_on`.
  bool enrol_needed(bool two_factor_on) const;
  // Whether a session the rule holds (`enrol`) is kept out of the request's `path`.
  static bool kept_out(const std::string& path, bool enrol);
  // Whether a session lets anyone in now: the one rule of every thread that checks one. Its
  // account's credentials must still be those it was let in under (`credentials`: what they are
  // now; nullopt when they cannot be read), and it must have been used lately. Under
  // sessions_guard_.
  enum class Standing { kLive, kIdle, kEnded, kCredentialsChanged };
  Standing standing(const DashboardSession& session, std::optional<std::uint64_t> credentials,
                    std::chrono::steady_clock::time_point now) const;
  // The same for the session of cookie `token`, from the loop: `done` gets on the loop the
  // session's user-ID and token against forgery when it is live and open to the sysop's
  // functions, or nullopt and why.
  struct Seen {
    std::string userid;
    std::string csrf;
  };
  // Checked on a view thread; the host thread answers when the snapshot does not let it in.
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
  // The read-only views, whose answers need nothing of the host: a GET of one of them.
  static bool is_view(const WebRequest& request);
  // On a view thread: the view's session is checked on `reader`'s snapshot and the view read
  // in the same one; a session the snapshot does not let in is handed to the host thread.
  void view_request(const WebRequest& request, const Respond& respond, ViewReader& reader);
  // The copy of the session of cookie `token` when `reader`'s snapshot lets it in; `used`: its
  // idle time starts again.
  std::optional<DashboardSession> admitted(const std::string& token, DatabaseReader& reader,
                                           bool used);
  // The view of `request` for `session`, read on `reader` (web_api.cc); throws what the read
  // threw.
  WebResponse view(const WebRequest& request, const DashboardSession& session, bool enrol,
                   DatabaseReader& reader);
  // Reads the view on a view thread for a session the host thread let in.
  void view_beside(const WebRequest& request, const DashboardSession& session, bool enrol,
                   const Respond& respond);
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
  // The session goes on under the account's new `credentials` (its owner changed them).
  void relet(DashboardSession& session, std::uint64_t credentials);
  // check_session() on the host thread, which ends what the account's credentials no longer
  // let in.
  void host_check_session(const std::string& token, bool used,
                          std::function<void(const std::optional<Seen>&, const std::string&)> done);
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
  // Keeps `respond` on the loop (it holds the connection) and gives the host thread or a view
  // thread what answers it from there.
  Respond reply_from_beside(Respond respond);
  // Tells the loop whether the session of cookie `token` may open the "who" socket.
  void note_session(const std::string& token);
  bool token_live(const std::string& token);

  Board& board_;
  WebSettings settings_;
  ControlHandler commands_;
  // Read beside the host thread: set at the start, before the board's host thread runs.
  TwoFactorRule two_factor_rule_;
  bool vacation_module_ = false;
  const Clock* clock_ = nullptr;
  std::mutex sessions_guard_;
  std::map<std::string, DashboardSession> sessions_;  // by cookie
  // The host thread's.
  // A log-on whose password was right, waiting for the account's code: bound to the address it
  // came from, good for one code within a few minutes, and no session before the code is right.
  struct HalfLogon {
    std::string userid;
    std::string address;
    std::uint64_t credentials = 0;
    BoardClock::time_point until;
  };
  std::map<std::string, HalfLogon> half_logons_;  // by the token the page holds
  bool preview_running_ = false;
  // The loop's.
  std::set<WhoWatcher*> watchers_;
  std::map<std::uint64_t, Respond> replies_;  // waiting for the host thread's answer
  std::uint64_t last_reply_ = 0;
  // Both threads': the cookies of the sessions the "who" socket is open to.
  std::mutex live_guard_;
  std::set<std::string> live_tokens_;
  // Last: its threads end before anything they use goes.
  ViewThreads views_;
};

}  // namespace bbs

#endif  // BBSHOST_SERVER_WEB_APP_H_
