// listening.h: a listening socket as every transport of the board opens it.
#ifndef BBSHOST_SERVER_LISTENING_H_
#define BBSHOST_SERVER_LISTENING_H_

#include "server/asio_include.h"

namespace bbs {

// Binds `acceptor` to `at` (reusing an address left in TIME_WAIT by a board just stopped) and
// listens. Throws std::system_error. Returns the bound endpoint, which names the port when `at`
// asked for any.
inline asio::ip::tcp::endpoint open_listening(asio::ip::tcp::acceptor& acceptor,
                                              const asio::ip::tcp::endpoint& at) {
  acceptor.open(at.protocol());
  acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  acceptor.bind(at);
  acceptor.listen(asio::socket_base::max_listen_connections);
  return acceptor.local_endpoint();
}

}  // namespace bbs

#endif  // BBSHOST_SERVER_LISTENING_H_
