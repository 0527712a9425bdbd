#include "server/web_server.h"

#include <fmt/format.h>

#include <utility>

#include "server/board.h"
#include "server/console_log.h"
#include "server/listening.h"
#include "server/web_app.h"

namespace bbs {
namespace {

// A connection's bytes, plain or TLS, for the protocol side (web_wire.h).
class AsioWire final : public WebWire, public std::enable_shared_from_this<AsioWire> {
 public:
  using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

  AsioWire(asio::ip::tcp::socket socket, asio::ssl::context* tls)
      : io_(static_cast<asio::io_context&>(socket.get_executor().context())),
        address_(peer_address(socket)),
        timer_(io_) {
    if (tls != nullptr) {
      tls_ = std::make_unique<TlsStream>(std::move(socket), *tls);
    } else {
      socket_ = std::make_unique<asio::ip::tcp::socket>(std::move(socket));
    }
    // Answers and a terminal's echo go out at once, not after the client's delayed ACK.
    boost::system::error_code ignored;
    this->socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  }

  asio::ip::tcp::socket& socket() { return tls_ ? tls_->next_layer() : *socket_; }

  // The TLS handshake, within `limit`; `done` runs only when it worked.
  void handshake(std::chrono::milliseconds limit, std::function<void()> done) {
    if (!tls_) {
      done();
      return;
    }
    set_timer(limit, [self = shared_from_this()] { self->close(); });
    tls_->async_handshake(
        asio::ssl::stream_base::server,
        [self = shared_from_this(), done = std::move(done)](const boost::system::error_code& ec) {
          self->cancel_timer();
          if (ec) {
            self->close();
            return;
          }
          done();
        });
  }

  void read_some(void* data, std::size_t size, Done done) override {
    auto then = [self = shared_from_this(), done = std::move(done)](
                    const boost::system::error_code& ec, std::size_t n) { done(status_of(ec), n); };
    if (tls_) {
      tls_->async_read_some(asio::buffer(data, size), std::move(then));
    } else {
      socket_->async_read_some(asio::buffer(data, size), std::move(then));
    }
  }
  void write_some(const std::vector<WireBuffer>& buffers, Done done) override {
    auto then = [self = shared_from_this(), done = std::move(done)](
                    const boost::system::error_code& ec, std::size_t n) { done(status_of(ec), n); };
    std::vector<asio::const_buffer> pieces;
    pieces.reserve(buffers.size());
    for (const WireBuffer& b : buffers) pieces.emplace_back(b.data, b.size);
    if (tls_) {
      tls_->async_write_some(pieces, std::move(then));
    } else {
      socket_->async_write_some(pieces, std::move(then));
    }
  }
  void close() override {
    boost::system::error_code ignored;
    asio::ip::tcp::socket& s = socket();
    s.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    s.close(ignored);
    cancel_timer();
  }
  void post(std::function<void()> fn) override { asio::post(io_, std::move(fn)); }
  void set_timer(std::chrono::milliseconds delay, std::function<void()> fn) override {
    const unsigned generation = ++timer_generation_;
    timer_.expires_after(delay);
    timer_.async_wait([self = shared_from_this(), generation,
                       fn = std::move(fn)](const boost::system::error_code& ec) {
      if (!ec && generation == self->timer_generation_) fn();
    });
  }
  void cancel_timer() override {
    ++timer_generation_;
    timer_.cancel();
  }
  bool tls() const override { return tls_ != nullptr; }
  const std::string& address() const override { return address_; }

 private:
  static WireStatus status_of(const boost::system::error_code& ec) {
    if (!ec) return WireStatus::kOk;
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return WireStatus::kEnd;
    if (ec == asio::error::operation_aborted) return WireStatus::kAborted;
    return WireStatus::kFailed;
  }

  asio::io_context& io_;
  std::string address_;
  std::unique_ptr<asio::ip::tcp::socket> socket_;
  std::unique_ptr<TlsStream> tls_;
  asio::steady_timer timer_;
  unsigned timer_generation_ = 0;
};

}  // namespace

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

WebServer::WebServer(asio::io_context& io, Board& board, WebSettings settings,
                     ControlHandler commands)
    : io_(io),
      settings_(std::move(settings)),
      acceptor_(io),
      app_(std::make_unique<WebApp>(board, settings_, std::move(commands))) {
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
    tls_->use_private_key_file(settings_.tls_key.string(), asio::ssl::context::pem, ec);
    if (ec) {
      throw std::runtime_error(
          fmt::format("web TLS key {}: {}", settings_.tls_key.string(), ec.message()));
    }
  }
}

WebServer::~WebServer() = default;

asio::ip::tcp::endpoint WebServer::listen(const asio::ip::tcp::endpoint& at) {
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
      log_event(LogPriority::kError, "accepting a web connection failed: " + ec.message());
      auto retry = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(200));
      retry->async_wait([this, retry](const boost::system::error_code& e) {
        if (!e && !closed_) accept_next();
      });
      return;
    }
    auto wire = std::make_shared<AsioWire>(std::move(socket), tls_ ? &*tls_ : nullptr);
    wire->handshake(settings_.limits.request_time, [this, wire] {
      if (!closed_) serve_http(wire, *app_, settings_.limits);
    });
    accept_next();
  });
}

}  // namespace bbs
