// web_who.h: the dashboard's live list of who is on line, a WebSocket of the sysop's page: the
// lines as they change, once a second at most, and the sysop's notices and kicks. The lines are
// the network loop's; the session behind the socket is looked at again at each round and each
// action.
#ifndef BBSHOST_SERVER_WEB_WHO_H_
#define BBSHOST_SERVER_WEB_WHO_H_

#include "server/asio_include.h"

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "server/web_app.h"
#include "server/web_http.h"

namespace bbs {

class WhoWatcher final : public WebSocketPeer, public std::enable_shared_from_this<WhoWatcher> {
 public:
  WhoWatcher(WebApp& app, std::shared_ptr<WebSocketLink> link, std::string token);

  void start() { tick(); }
  void stop();

  void on_message(std::string text) override;
  void on_closed() override;

  const std::string& token() const { return token_; }

  // The session is over: the page is told why and goes back to the log-on.
  void end(const std::string& why);

 private:
  void act(const nlohmann::json& m, const std::optional<WebApp::Seen>& session,
           const std::string& why);
  void tick();
  void show(bool live, const std::string& why);

  WebApp& app_;
  std::shared_ptr<WebSocketLink> link_;
  std::string token_;
  asio::steady_timer timer_;
  std::string last_;
  bool stopped_ = false;
};

}  // namespace bbs

#endif  // BBSHOST_SERVER_WEB_WHO_H_
