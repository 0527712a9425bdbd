// proxy_header.h: the header a relay in front of the board sends first on a connection to name
// the caller it relays (the PROXY protocol, version 1 in text and version 2 in binary). Pure:
// it reads bytes already received and says how many belong to the header.
#ifndef BBSHOST_SERVER_PROXY_HEADER_H_
#define BBSHOST_SERVER_PROXY_HEADER_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace bbs {

// The longest version 1 header, CR LF included.
inline constexpr std::size_t kProxyV1Longest = 107;
// Of a version 2 header: the fixed part, and the most of what follows it that is ever read
// (the longest address block); extensions beyond it are skipped unread.
inline constexpr std::size_t kProxyV2Fixed = 16;
inline constexpr std::size_t kProxyV2MostRead = kProxyV2Fixed + 216;

struct ProxyHeader {
  enum class Status {
    kNeedMore,  // what came so far may begin a header: read on
    kDone,      // a whole header: `length` bytes, of which the first ones were given
    kInvalid,   // no header, or a broken one: `why`
  };
  Status status = Status::kNeedMore;
  // All of the header, which for version 2 may run beyond the bytes given (its extensions).
  std::size_t length = 0;
  // The caller's address, canonical (canonical_address); none when the relay names no caller
  // (a connection of its own, such as a health check, or a family other than IPv4 and IPv6):
  // then the relay's own address stands.
  std::optional<std::string> source;
  std::string why;
};

// Reads the start of a connection's bytes. kNeedMore only while `bytes` are fewer than
// kProxyV1Longest, or than kProxyV2MostRead for version 2; kDone never needs more than that.
ProxyHeader parse_proxy_header(std::string_view bytes);

}  // namespace bbs

#endif  // BBSHOST_SERVER_PROXY_HEADER_H_
