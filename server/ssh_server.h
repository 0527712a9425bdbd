// ssh_server.h: accepting SSH callers onto the board's event loop.
#ifndef BBSHOST_SERVER_SSH_SERVER_H_
#define BBSHOST_SERVER_SSH_SERVER_H_

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "server/asio_include.h"
#include "server/caller_door.h"
#include "server/ssh_host_key.h"

namespace bbs {

class Board;
class SshConnection;

// What a caller turned away at the door reads, before any session is made for it: the version
// line and a disconnect message naming the reason, in the clear as the protocol has it before
// the key exchange. A client shows the reason and never gets as far as authentication.
std::string ssh_refusal(std::string_view text);

class SshServer {
 public:
  SshServer(asio::io_context& io, Board& board, const SshHostKey& key);
  ~SshServer();  // ends every session still open
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  // Binds and starts accepting; throws std::system_error. Returns the bound endpoint.
  asio::ip::tcp::endpoint listen(const asio::ip::tcp::endpoint& at);
  // Stops accepting (the board is stopping).
  void close();

 private:
  void accept_next();
  void on_socket(asio::ip::tcp::socket socket, const std::string& address);
  void refuse(asio::ip::tcp::socket socket, std::string_view text);

  asio::io_context& io_;
  Board& board_;
  ssh_bind bind_ = nullptr;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer accept_pause_;  // after a failed accept
  CallerDoor door_;                  // the callers' addresses
  // Sessions not ended yet.
  std::map<SshConnection*, std::weak_ptr<SshConnection>> live_;
};

}  // namespace bbs

#endif  // BBSHOST_SERVER_SSH_SERVER_H_
