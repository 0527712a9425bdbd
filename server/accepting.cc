/*
 * Keeps a spare descriptor open on /dev/null, reads and raises the soft descriptor limit, and logs
 * failed accepts. On running out, retry_accept logs first, then releases the reserve, refuses the
 * waiting caller and reopens it. The reserve also holds the time of the last message, so listeners
 * sharing one share its once-a-minute limit.
 */
#include "server/accepting.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "server/console_log.h"

namespace bbs {

DescriptorReserve::DescriptorReserve() {
  reopen();
}

DescriptorReserve::~DescriptorReserve() {
  release();
}

void DescriptorReserve::release() {
  if (fd_ >= 0) ::close(fd_);
  // Without -1 a second release would close whatever had since been given the same number.
  fd_ = -1;
}

void DescriptorReserve::reopen() {
  // If the open fails, fd_ stays -1 and the next call tries again.
  if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool DescriptorReserve::should_log(std::chrono::steady_clock::time_point now) {
  // logged_ lets the first message through whatever the clock reads.
  if (logged_ && now - last_log_ < std::chrono::minutes(1)) return false;
  logged_ = true;
  last_log_ = now;
  return true;
}

std::uint64_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // A refused raise leaves the old soft limit as the result; 0 means it could not be read.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : limit.rlim_cur;
}

std::uint64_t descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : limit.rlim_cur;
}

bool out_of_descriptors(const boost::system::error_code& ec) {
  // The same number in another category would mean a different error.
  return (ec.value() == EMFILE || ec.value() == ENFILE) &&
         ec.category() == boost::system::system_category();
}

void log_accept_failure(DescriptorReserve* reserve, std::string_view what,
                        const boost::system::error_code& ec) {
  if (reserve != nullptr && !reserve->should_log(std::chrono::steady_clock::now())) return;
  const std::string why =
      out_of_descriptors(ec)
          ? fmt::format(
                "accepting a {} connection failed: {}; refusing callers until "
                "descriptors are free (said once a minute at most)",
                what, ec.message())
          : fmt::format("accepting a {} connection failed: {}", what, ec.message());
  log_event(LogPriority::kError, why);
}

}  // namespace bbs
