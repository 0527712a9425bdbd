#include "server/caller_door.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "server/board_clock.h"
#include "server/console_log.h"
#include "server/proxy_header.h"

namespace bbs {

namespace {

// How often a line on peers that are not trusted relays may go to the console.
constexpr std::chrono::minutes kStrangersLogged{1};

std::string peer_text(const asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  return ec ? std::string("unknown") : canonical_address(peer.address().to_string());
}

void close_socket(asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace

// Reads one header without taking a byte beyond it: what has come is peeked at, and only what
// belongs to the header is then read, so that the transport finds its own first bytes.
class CallerDoor::Reader : public std::enable_shared_from_this<Reader> {
 public:
  Reader(asio::ip::tcp::socket socket, std::string peer, std::shared_ptr<Pending> pending,
         Then then)
      : socket_(std::move(socket)),
        peer_(std::move(peer)),
        timer_(socket_.get_executor()),
        pending_(std::move(pending)),
        then_(std::move(then)) {}

  void start(std::chrono::milliseconds limit) {
    (*pending_)[this] = weak_from_this();
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    if (ec) return fail("its socket could not be read");
    timer_.expires_after(limit);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& e) {
      if (!e) self->fail("its PROXY header did not come whole in time");
    });
    wait();
  }

  void abandon() { end(); }

 private:
  void wait() {
    socket_.async_wait(asio::ip::tcp::socket::wait_read,
                       [self = shared_from_this()](const boost::system::error_code& ec) {
                         if (self->done_) return;
                         if (ec) return self->end();
                         self->look();
                       });
  }

  void look() {
    std::array<char, kProxyV2MostRead> seen{};
    boost::system::error_code ec;
    const std::size_t n =
        socket_.receive(asio::buffer(seen.data(), kProxyV2MostRead - head_.size()),
                        asio::socket_base::message_peek, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return wait();
    if (ec || n == 0) return end();  // gone before its header: nothing to say
    const ProxyHeader h = parse_proxy_header(head_ + std::string(seen.data(), n));
    switch (h.status) {
      case ProxyHeader::Status::kInvalid:
        return fail(h.why);
      case ProxyHeader::Status::kNeedMore:
        // All of it belongs to the header.
        if (!take(n)) return;
        return wait();
      case ProxyHeader::Status::kDone:
        break;
    }
    const std::size_t now = std::min(h.length - head_.size(), n);
    if (!take(now)) return;
    source_ = h.source;
    skip(h.length - head_.size());
  }

  // Reads `n` bytes that are known to have come.
  bool take(std::size_t n) {
    std::array<char, kProxyV2MostRead> bytes{};
    boost::system::error_code ec;
    const std::size_t got = socket_.receive(asio::buffer(bytes.data(), n), 0, ec);
    if (ec || got != n) {
      end();
      return false;
    }
    if (head_.size() < kProxyV2MostRead) head_.append(bytes.data(), n);
    return true;
  }

  // Reads and drops the rest of a version 2 header (its extensions), then hands over.
  void skip(std::size_t left) {
    if (left == 0) return hand_over();
    const std::size_t n = std::min(left, skipped_.size());
    asio::async_read(
        socket_, asio::buffer(skipped_.data(), n),
        [self = shared_from_this(), left](const boost::system::error_code& ec, std::size_t got) {
          if (self->done_) return;
          if (ec) return self->end();
          self->skip(left - got);
        });
  }

  void hand_over() {
    done_ = true;
    timer_.cancel();
    pending_->erase(this);
    boost::system::error_code ignored;
    socket_.non_blocking(false, ignored);
    const Then then = std::move(then_);
    then(std::move(socket_), source_ ? *source_ : peer_);
  }

  void fail(std::string_view why) {
    if (done_) return;
    log_event(LogPriority::kNotice, fmt::format("connection from {} closed: {}", peer_, why));
    end();
  }

  void end() {
    if (done_) return;
    done_ = true;
    timer_.cancel();
    close_socket(socket_);
    pending_->erase(this);
  }

  asio::ip::tcp::socket socket_;
  std::string peer_;
  BoardTimer timer_;
  std::shared_ptr<Pending> pending_;
  Then then_;
  std::string head_;  // what was read of the header, up to kProxyV2MostRead
  std::optional<std::string> source_;
  std::array<char, 4096> skipped_{};
  bool done_ = false;
};

CallerDoor::CallerDoor(const asio::any_io_executor& executor, TrustedProxies trusted,
                       bool proxy_protocol, std::chrono::milliseconds limit)
    : trusted_(std::move(trusted)),
      proxy_protocol_(proxy_protocol),
      limit_(limit),
      strangers_(executor, LogPriority::kNotice, kStrangersLogged) {}

CallerDoor::~CallerDoor() {
  // Nothing leaves a destructor: the readers still waiting go with the door whatever happens.
  try {
    close();
  } catch (...) {
  }
}

void CallerDoor::enter(asio::ip::tcp::socket socket, Then then) {
  std::string peer = peer_text(socket);
  if (!proxy_protocol_) {
    then(std::move(socket), std::move(peer));
    return;
  }
  if (!trusted_.trusts(std::string_view(peer))) {
    strangers_.log(fmt::format(
        "connection from {} closed: this listener takes only trusted relays (trusted_proxies) "
        "that send a PROXY header",
        peer));
    close_socket(socket);
    return;
  }
  auto reader =
      std::make_shared<Reader>(std::move(socket), std::move(peer), pending_, std::move(then));
  reader->start(limit_);
}

void CallerDoor::close() {
  const Pending pending = *pending_;
  for (const auto& [raw, weak] : pending) {
    if (const std::shared_ptr<Reader> r = weak.lock()) r->abandon();
  }
  pending_->clear();
}

}  // namespace bbs
