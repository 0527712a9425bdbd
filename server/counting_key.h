// counting_key.h: what the board counts a caller's address under, for its per-address limits
// and throttles.
#ifndef BBSHOST_SERVER_COUNTING_KEY_H_
#define BBSHOST_SERVER_COUNTING_KEY_H_

#include <string>
#include <string_view>

namespace bbs {

// An IPv4 address whole; an IPv6 address by its /64 ("2001:db8:1:2::/64"), the least a site is
// given, so that one caller cannot pass a limit by taking another address of its own network;
// an IPv4-mapped IPv6 address as the IPv4 address. A text that is no address stands for itself.
std::string counting_key(std::string_view address);

}  // namespace bbs

#endif  // BBSHOST_SERVER_COUNTING_KEY_H_
