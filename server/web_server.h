// web_server.h: the board's web server: the sysop's dashboard (/) and the callers' terminal page
// (/terminal), over HTTP/1.1 and WebSocket, plain or TLS, on the board's event loop.
#ifndef BBSHOST_SERVER_WEB_SERVER_H_
#define BBSHOST_SERVER_WEB_SERVER_H_

#include "server/asio_include.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/control.h"
#include "server/ip_address.h"
#include "server/web_http.h"

namespace bbs {

class Board;
class WebApp;

struct WebSettings {
  std::filesystem::path root;  // the pages: index.html, terminal.html, their scripts and styles
  // TLS when both are named (PEM files); else plain HTTP, which is refused on any address but
  // loopback unless plain_remote.
  std::filesystem::path tls_certificate;
  std::filesystem::path tls_key;
  bool plain_remote = false;
  int session_idle_minutes = 30;  // a dashboard session unused so long ends
  // The Host names a request may give (web_hosts); any other is answered 421.
  std::vector<std::string> hosts = {"127.0.0.1", "localhost"};
  // For tonight's preview, run beside the board: the bbshost command, the data and the modules.
  std::filesystem::path command;
  std::filesystem::path data_dir;
  std::filesystem::path module_dir;
  HttpLimits limits;
  // From these peers only, the caller's address is taken from `forwarded_header`
  // ("X-Forwarded-For" or "Forwarded"): the right-most hop that is not one of them.
  TrustedProxies trusted_proxies;
  std::string forwarded_header = "X-Forwarded-For";
};

// The pages installed with the command: BIN/../share/bbshost/web, or BIN/../web in a build tree.
std::filesystem::path default_web_root();

class WebServer {
 public:
  // `commands` runs the sysop's commands as the control socket does (the dashboard's changes go
  // the same way).
  WebServer(asio::io_context& io, Board& board, WebSettings settings, ControlHandler commands);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds and starts accepting; throws std::runtime_error (a plain remote address not allowed,
  // a certificate that cannot be read) or std::system_error. Returns the bound endpoint.
  asio::ip::tcp::endpoint listen(const asio::ip::tcp::endpoint& at);
  // Stops accepting and ends the open WebSockets (the board stops).
  void close();
  bool tls() const { return tls_.has_value(); }

 private:
  void accept_next();

  Board& board_;
  WebSettings settings_;
  std::optional<asio::ssl::context> tls_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer accept_pause_;  // after a failed accept
  std::unique_ptr<WebApp> app_;
  std::unique_ptr<WebHandler> front_;  // app_ behind the caller's real address
  bool closed_ = false;
};

}  // namespace bbs

#endif  // BBSHOST_SERVER_WEB_SERVER_H_
