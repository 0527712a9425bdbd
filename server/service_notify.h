// service_notify.h: telling a service manager (systemd, Type=notify) how the board is doing:
// ready once it serves, alive while its loop turns (the watchdog), stopping when it stops.
// Outside such a manager every call does nothing.
#ifndef BBSHOST_SERVER_SERVICE_NOTIFY_H_
#define BBSHOST_SERVER_SERVICE_NOTIFY_H_

#include <chrono>
#include <string>

#include "server/asio_include.h"

namespace bbs {

class ServiceNotifier {
 public:
  explicit ServiceNotifier(asio::io_context& io);
  // READY=1 with a status line; starts the watchdog's beat when the manager asked for one.
  void ready(const std::string& status);
  // STOPPING=1; the beat stops.
  void stopping();

 private:
  void beat();

  asio::steady_timer timer_;
  std::chrono::microseconds interval_{0};
};

}  // namespace bbs

#endif  // BBSHOST_SERVER_SERVICE_NOTIFY_H_
