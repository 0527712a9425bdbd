#include "server/service_notify.h"

#include <systemd/sd-daemon.h>

namespace bbs {

ServiceNotifier::ServiceNotifier(asio::io_context& io) : timer_(io) {}

void ServiceNotifier::ready(const std::string& status) {
  sd_notify(0, ("READY=1\nSTATUS=" + status).c_str());
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    // Twice per interval: one late beat is no reason to be killed. The beat comes from the
    // loop itself, so a loop that hangs stops it.
    interval_ = std::chrono::microseconds(usec / 2);
    beat();
  }
}

void ServiceNotifier::stopping() {
  interval_ = std::chrono::microseconds(0);
  timer_.cancel();
  sd_notify(0, "STOPPING=1");
}

void ServiceNotifier::beat() {
  if (interval_.count() == 0) return;
  sd_notify(0, "WATCHDOG=1");
  timer_.expires_after(interval_);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) beat();
  });
}

}  // namespace bbs
