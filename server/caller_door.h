// caller_door.h: who a telnet or SSH listener's caller is, before the transport begins. The
// peer's own address; or, on a listener that takes the PROXY protocol, the caller that the
// relay in front names in the header it sends first.
#ifndef BBSHOST_SERVER_CALLER_DOOR_H_
#define BBSHOST_SERVER_CALLER_DOOR_H_

#include "server/asio_include.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "server/ip_address.h"
#include "server/log_limit.h"

namespace bbs {

class CallerDoor {
 public:
  using Then = std::function<void(asio::ip::tcp::socket socket, std::string caller)>;

  // `proxy_protocol`: every connection must come from one of `trusted` and begin with a PROXY
  // header (version 1 or 2), whole within `limit`. On the loop of `executor`.
  CallerDoor(const asio::any_io_executor& executor, TrustedProxies trusted, bool proxy_protocol,
             std::chrono::milliseconds limit);
  ~CallerDoor();
  CallerDoor(const CallerDoor&) = delete;
  CallerDoor& operator=(const CallerDoor&) = delete;

  // Runs `then` with the socket and the caller's address (canonical_address's form) once it is
  // known: at once without the PROXY protocol, else when the header is read, of which not a
  // byte more is taken from the socket. A peer that is not trusted, a broken header, or one
  // not whole in time closes the connection, said on the console (for peers not trusted, one
  // line a minute at most, which counts the rest); `then` never runs.
  void enter(asio::ip::tcp::socket socket, Then then);
  // Closes every connection whose header is still awaited (the board stops).
  void close();

 private:
  class Reader;
  using Pending = std::map<Reader*, std::weak_ptr<Reader>>;

  TrustedProxies trusted_;
  bool proxy_protocol_;
  std::chrono::milliseconds limit_;
  LogLimit strangers_;  // the lines of peers not trusted, which anyone can cause
  std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
};

}  // namespace bbs

#endif  // BBSHOST_SERVER_CALLER_DOOR_H_
