/*
 * Runs the web's listening socket and starts an HTTP session on each connection the board admits.
 * The constructor loads the TLS files, so bad settings throw before anything is bound; listen then
 * starts an accept loop that re-arms itself until the closed flag is set. Sessions are handed a
 * reference to the caller-address handler in front of the pages and a pointer to the TLS context,
 * so the server must outlive them.
 */
#include "server/web_server.h"

#include <fmt/format.h>

#include <utility>

#include "server/board.h"
#include "server/connection.h"
#include "server/forwarded.h"
#include "server/listening.h"
#include "server/web_app.h"

namespace bbs {
namespace {

// Hands the pages each request with the address of the caller behind the trusted proxies; every
// call of WebHandler passes through.
class CallerAddress final : public WebHandler {
 public:
  // Only the exact spelling Forwarded picks that header; any other setting reads X-Forwarded-For.
  CallerAddress(WebHandler& inner, const WebSettings& settings)
      : inner_(inner),
        trusted_(settings.trusted_proxies),
        forwarded_(settings.forwarded_header == "Forwarded") {}

  std::optional<WebResponse> screen(const WebRequest& head) override {
    // With no trusted proxies the peer's own address stands, and the request goes on uncopied.
    if (trusted_.empty()) return inner_.screen(head);
    return inner_.screen(with_caller(head));
  }
  void handle(const WebRequest& request, Respond respond) override {
    if (trusted_.empty()) return inner_.handle(request, std::move(respond));
    inner_.handle(with_caller(request), std::move(respond));
  }
  std::shared_ptr<WebSocketPeer> upgrade(const WebRequest& request,
                                         const std::shared_ptr<WebSocketLink>& link,
                                         WebResponse& refusal) override {
    if (trusted_.empty()) return inner_.upgrade(request, link, refusal);
    return inner_.upgrade(with_caller(request), link, refusal);
  }

 private:
  // Works on a copy, as the request is const. A missing header leaves hops unset, which
  // caller_behind is told as such.
  WebRequest with_caller(const WebRequest& request) const {
    WebRequest r = request;
    const auto it = r.headers.find(forwarded_ ? "forwarded" : "x-forwarded-for");
    std::optional<std::vector<std::string>> hops;
    if (it != r.headers.end()) {
      hops = forwarded_ ? forwarded_hops(it->second) : x_forwarded_for_hops(it->second);
    }
    r.address = caller_behind(request.address, hops, trusted_);
    return r;
  }

  WebHandler& inner_;
  TrustedProxies trusted_;
  bool forwarded_;
};

}  // namespace

// Strips two names from the running program's path: /usr/local/bin/bbshost gives /usr/local, so
// /usr/local/share/bbshost/web is tried before /usr/local/web. If neither holds index.html, the
// relative path returned depends on the working directory.
std::filesystem::path default_web_root() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::filesystem::path prefix = exe.parent_path().parent_path();
    for (const std::filesystem::path& dir :
         {prefix / "share" / "bbshost" / "web", prefix / "web"}) {
      if (std::filesystem::is_regular_file(dir / "index.html", ec)) return dir;
    }
  }
  return "web";
}

// The later initialisers read settings_, since the parameter has been moved from. front_ refers to
// *app_ and is declared after it, so it is destroyed first.
WebServer::WebServer(asio::io_context& io, Board& board, WebSettings settings,
                     ControlHandler commands)
    : board_(board),
      settings_(std::move(settings)),
      acceptor_(io),
      accept_pause_(io),
      app_(std::make_unique<WebApp>(board, settings_, std::move(commands))),
      front_(std::make_unique<CallerAddress>(*app_, settings_)) {
  if (!settings_.tls_certificate.empty() || !settings_.tls_key.empty()) {
    if (settings_.tls_certificate.empty() || settings_.tls_key.empty()) {
      throw std::runtime_error("web TLS needs both web_tls_certificate and web_tls_key");
    }
    tls_.emplace(asio::ssl::context::tls_server);
    tls_->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                      asio::ssl::context::no_tlsv1_1);
    boost::system::error_code ec;
    tls_->use_certificate_chain_file(settings_.tls_certificate.string(), ec);
    if (ec) {
      throw std::runtime_error(fmt::format("web TLS certificate {}: {}",
                                           settings_.tls_certificate.string(), ec.message()));
    }
    // Loaded after the certificate, so that OpenSSL can compare the two and report a key that does
    // not match.
    tls_->use_private_key_file(settings_.tls_key.string(), asio::ssl::context::pem, ec);
    if (ec) {
      throw std::runtime_error(
          fmt::format("web TLS key {}: {}", settings_.tls_key.string(), ec.message()));
    }
  }
}

// Defaulted here, where WebApp is a complete type, as unique_ptr needs to delete it.
WebServer::~WebServer() = default;

asio::ip::tcp::endpoint WebServer::listen(const asio::ip::tcp::endpoint& at) {
  // A wildcard address is not loopback, so without TLS it needs plain_remote too.
  if (!tls_ && !at.address().is_loopback() && !settings_.plain_remote) {
    throw std::runtime_error(fmt::format(
        "the web pages would send passwords in clear on {}: name web_tls_certificate and "
        "web_tls_key, or set web_plain_remote = true",
        at.address().to_string()));
  }
  asio::ip::tcp::endpoint bound = open_listening(acceptor_, at);
  accept_next();
  return bound;
}

void WebServer::close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  app_->close();
}

void WebServer::accept_next() {
  acceptor_.async_accept([this](const boost::system::error_code& ec, asio::ip::tcp::socket socket) {
    if (closed_ || ec == asio::error::operation_aborted) return;
    if (ec) {
      // The pause can outlast close(), so the flag is looked at again before accepting.
      retry_accept(acceptor_, ec, &board_.descriptors(), "web", accept_pause_, [this] {
        if (!closed_) accept_next();
      });
      return;
    }
    // Counted before a byte is read: at the cap this takes the place of an older connection.
    Admission::Place place = board_.admission().enter_http(peer_address(socket));
    // Without a place the socket is dropped, and so closed, when this handler returns; the loop
    // goes on.
    if (place)
      serve_http(std::move(socket), tls_ ? &*tls_ : nullptr, *front_, settings_.limits,
                 std::move(place));
    accept_next();
  });
}

}  // namespace bbs
