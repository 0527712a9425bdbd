// accepting.h: what every listener of the board does when the process runs out of descriptors,
// and the descriptor limit the board starts with.
//
// A listener whose accept fails with EMFILE or ENFILE would otherwise be woken again at once by
// the connection still waiting, and spin. Instead one descriptor is kept in reserve: it is closed
// to take the waiting connection and close it (the caller is refused, not left hanging), the
// reserve is opened again, and the listener pauses briefly. The console hears of it once a
// minute at most.
#ifndef BBSHOST_SERVER_ACCEPTING_H_
#define BBSHOST_SERVER_ACCEPTING_H_

#include "server/asio_include.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

namespace bbs {

class DescriptorReserve {
 public:
  DescriptorReserve();  // opens the reserve
  ~DescriptorReserve();
  DescriptorReserve(const DescriptorReserve&) = delete;
  DescriptorReserve& operator=(const DescriptorReserve&) = delete;

  // Closes the reserve (while a waiting connection is taken and refused) and opens it again.
  void release();
  void reopen();
  // Whether the console should hear of running out now (once a minute at most).
  bool should_log(std::chrono::steady_clock::time_point now);

 private:
  int fd_ = -1;
  std::chrono::steady_clock::time_point last_log_{};
  bool logged_ = false;
};

// How long a listener pauses after running out of descriptors.
inline constexpr std::chrono::milliseconds kAcceptPause{100};

// Raises the soft limit of open descriptors to the hard one; the limit now in force.
std::uint64_t raise_descriptor_limit();
// The soft limit now in force.
std::uint64_t descriptor_limit();

bool out_of_descriptors(const boost::system::error_code& ec);

// After an accept on `acceptor` (`what` names the listener on the console) failed with `ec`:
// when out of descriptors, refuses the connection waiting with the reserve's help; then runs
// `again` after a pause on `pause` (the listener's own timer: nothing new is made while out of
// descriptors), so that no failure makes the listener spin.
template <class Acceptor>
void retry_accept(Acceptor& acceptor, const boost::system::error_code& ec,
                  DescriptorReserve* reserve, std::string_view what, asio::steady_timer& pause,
                  std::function<void()> again);

void log_accept_failure(DescriptorReserve* reserve, std::string_view what,
                        const boost::system::error_code& ec);

template <class Acceptor>
void retry_accept(Acceptor& acceptor, const boost::system::error_code& ec,
                  DescriptorReserve* reserve, std::string_view what, asio::steady_timer& pause,
                  std::function<void()> again) {
  log_accept_failure(reserve, what, ec);
  // Nothing here may need a descriptor of its own, nor make anything new.
  if (out_of_descriptors(ec) && reserve != nullptr) {
    reserve->release();
    boost::system::error_code e;
    const bool was_blocking = !acceptor.non_blocking();
    acceptor.non_blocking(true, e);
    typename Acceptor::protocol_type::socket refused(acceptor.get_executor());
    acceptor.accept(refused, e);
    if (!e) refused.close(e);
    if (was_blocking) acceptor.non_blocking(false, e);
    reserve->reopen();
  }
  pause.expires_after(kAcceptPause);
  pause.async_wait([again = std::move(again)](const boost::system::error_code& e) {
    if (!e) again();
  });
}

}  // namespace bbs

#endif  // BBSHOST_SERVER_ACCEPTING_H_
