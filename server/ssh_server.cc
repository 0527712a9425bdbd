#include "server/ssh_server.h"

#include <cstdio>
#include <stdexcept>

#include "host/runtime.h"
#include "server/board.h"
#include "server/listening.h"
#include "server/ssh_connection.h"

namespace bbs {

SshServer::SshServer(asio::io_context& io, Board& board, const SshHostKey& key)
    : io_(io),
      board_(board),
      acceptor_(io),
      accept_pause_(io),
      door_(board.config().trusted_proxies, board.config().ssh_proxy_protocol,
            std::chrono::seconds(board.config().logon_time_limit_seconds)) {
  ssh_init();
  bind_ = ssh_bind_new();
  if (bind_ == nullptr) throw std::runtime_error("cannot set up the SSH server");
  if (ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_HOSTKEY, key.path.c_str()) != SSH_OK) {
    throw std::runtime_error("the SSH host key " + key.path.string() + " cannot be used");
  }
  const int quiet = SSH_LOG_NOLOG;
  ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_LOG_VERBOSITY, &quiet);
}

SshServer::~SshServer() {
  close();
  for (auto& [raw, c] : live_) c->abort();
  for (auto& [raw, c] : live_) c->join();
  live_.clear();
  if (bind_ != nullptr) ssh_bind_free(bind_);
}

asio::ip::tcp::endpoint SshServer::listen(const asio::ip::tcp::endpoint& at) {
  asio::ip::tcp::endpoint bound = open_listening(acceptor_, at);
  accept_next();
  return bound;
}

void SshServer::close() {
  boost::system::error_code ec;
  acceptor_.close(ec);
  door_.close();
}

void SshServer::accept_next() {
  acceptor_.async_accept([this](const boost::system::error_code& ec, asio::ip::tcp::socket socket) {
    if (board_.stopping() || ec == asio::error::operation_aborted) return;
    if (ec) {
      retry_accept(acceptor_, ec, &board_.descriptors(), "SSH", accept_pause_, [this] {
        if (!board_.stopping()) accept_next();
      });
      return;
    }
    door_.enter(std::move(socket),
                [this](asio::ip::tcp::socket caller, const std::string& address) {
                  if (!board_.stopping()) on_socket(std::move(caller), address);
                });
    accept_next();
  });
}

void SshServer::on_socket(asio::ip::tcp::socket socket, const std::string& address) {
  boost::system::error_code ec;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  ssh_session session = ssh_new();
  if (session == nullptr) return;
  const int fd = socket.release(ec);
  if (ec || ssh_bind_accept_fd(bind_, session, fd) != SSH_OK) {
    if (!ec) ::close(fd);
    ssh_free(session);
    return;
  }
  const OutputLimits limits = board_.output_limits();
  std::string refusal = board_.refusal(address);
  auto c = std::make_shared<SshConnection>(io_.get_executor(), board_, address, session,
                                           kMaxLineLength, limits, refusal);
  live_.emplace(c.get(), c);
  const bool admitted = refusal.empty();
  c->set_finished([this, raw = c.get(), admitted] {
    auto it = live_.find(raw);
    if (it == live_.end()) return;
    const std::shared_ptr<SshConnection> keep = it->second;
    live_.erase(it);
    keep->join();
    if (admitted) board_.on_closed(*keep);
  });
  if (admitted) board_.admit(c, false);
  c->start();
}

}  // namespace bbs
