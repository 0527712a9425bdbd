/*
 * Pushes the list of open lines to one WebSocket and carries out the notices and kicks that arrive
 * on it. A round runs from tick() through a session check to show(), which sends the list if it
 * changed and sets the timer for the next tick(). A message takes the same check on its way to
 * act(), which starts a fresh round when an action has been dealt with. Once stopped_ is set,
 * later callbacks do nothing.
 */
#include "server/web_who.h"

#include <fmt/format.h>

#include "server/board.h"
#include "server/console_log.h"
#include "server/web_replies.h"
#include "server/web_tokens.h"
#include "server/web_views.h"

namespace bbs {

using nlohmann::json;

WhoWatcher::WhoWatcher(WebApp& app, std::shared_ptr<WebSocketLink> link, std::string token)
    : app_(app), link_(std::move(link)), token_(std::move(token)), timer_(app.board().io()) {}

void WhoWatcher::stop() {
  stopped_ = true;
  timer_.cancel();
  link_->close();
}

void WhoWatcher::on_message(std::string text) {
  const json m = json::parse(text, nullptr, false);
  // Malformed text does not throw here: it parses to a discarded value, which is no object.
  if (!m.is_object() || stopped_) return;
  for (const char* field : {"action", "userid", "text", "csrf"}) {
    // value() in act() throws on a field of another type, so such a message is dropped here; a
    // missing field is fine.
    if (m.contains(field) && !m[field].is_string()) return;
  }
  // The session is the host thread's to look at; the lines are the loop's.
  app_.check_session(token_, true,
                     [weak = weak_from_this(), m](const std::optional<WebApp::Seen>& seen,
                                                  const std::string& why) {
                       // The watcher may be gone or stopped by the time the answer comes, so both
                       // are looked at again.
                       const std::shared_ptr<WhoWatcher> self = weak.lock();
                       if (self && !self->stopped_) self->act(m, seen, why);
                     });
}

void WhoWatcher::on_closed() {
  stopped_ = true;
  timer_.cancel();
  app_.forget(this);
}

void WhoWatcher::end(const std::string& why) {
  if (stopped_) return;
  // Sent before stop(), whose close() still delivers what is queued.
  link_->send(dump({{"type", "expired"}, {"reason", why.empty() ? "Please log on." : why}}));
  stop();
}

void WhoWatcher::act(const json& m, const std::optional<WebApp::Seen>& session,
                     const std::string& why) {
  if (!session) {
    end(why);
    return;
  }
  if (!same_secret(m.value("csrf", ""), session->csrf)) {
    link_->send(dump({{"type", "result"}, {"ok", false}, {"message", "Refused: no valid token."}}));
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
    // `userid` and `by` are copied, since the task may run after act() has returned and its
    // references have ended. A failed audit is only logged; the kick stands.
    app_.board().host_thread().run([userid, by = session->userid](Host& host) {
      try {
        host.audit("USER KICKED", fmt::format("User-ID: {} | By: {} (dashboard)", userid, by));
      } catch (const std::exception& e) {
        log_event(LogPriority::kError, fmt::format("dashboard: cannot audit a kick: {}", e.what()));
      }
    });
  }
  link_->send(dump({{"type", "result"}, {"ok", ok}, {"message", message}}));
  // An empty last_ differs from any list, so show() sends even an unchanged one.
  last_.clear();  // shown afresh at once
  tick();
}

void WhoWatcher::tick() {
  if (stopped_) return;
  timer_.cancel();
  app_.check_session(
      token_, false,
      [weak = weak_from_this()](const std::optional<WebApp::Seen>& seen, const std::string& why) {
        const std::shared_ptr<WhoWatcher> self = weak.lock();
        if (self) self->show(seen.has_value(), why);
      });
}

void WhoWatcher::show(bool live, const std::string& why) {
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
  // Setting the expiry cancels a wait still pending, so a round begun by act() does not leave a
  // second timer running.
  timer_.expires_after(std::chrono::seconds(1));
  // The pending wait keeps the watcher alive; cancelling it gives an error code, which ends the
  // rounds and lets go of `self`.
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->tick();
  });
}

}  // namespace bbs
