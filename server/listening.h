// listening.h: a listening socket as every transport of the board opens it.
#ifndef BBSHOST_SERVER_LISTENING_H_
#define BBSHOST_SERVER_LISTENING_H_

#include "server/asio_include.h"

#include <system_error>

namespace bbs {

// Binds `acceptor` to `at` (reusing an address left in TIME_WAIT by a board just stopped) and
// listens. Throws std::system_error. Returns the bound endpoint, which names the port when `at`
// asked for any.
inline asio::ip::tcp::endpoint open_listening(asio::ip::tcp::acceptor& acceptor,
                                              const asio::ip::tcp::endpoint& at) {
  boost::system::error_code ec;
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::system_error(ec, "cannot listen");
  return acceptor.local_endpoint();
}

}  // namespace bbs

#endif  // BBSHOST_SERVER_LISTENING_H_
