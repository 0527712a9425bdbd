// ip_address.h: the addresses of callers and proxies as the board compares and counts them.
// Pure functions on text; nothing here touches a socket.
#ifndef BBSHOST_SERVER_IP_ADDRESS_H_
#define BBSHOST_SERVER_IP_ADDRESS_H_

#include "server/asio_include.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace bbs {

// A numeric IPv4 or IPv6 address, nothing else (no name, no zone, no port, no brackets). An
// IPv4-mapped IPv6 address (::ffff:192.0.2.1, as a dual-stack socket names an IPv4 peer) comes
// back as the IPv4 address, so that one caller has one form.
std::optional<asio::ip::address> parse_ip(std::string_view text);

// The address as the board shows and keys it: parse_ip's form, written out canonically; the
// text as it is when it is no address ("unknown").
std::string canonical_address(std::string_view text);

// An address and the number of leading bits that must match ("10.0.0.0/8", "2001:db8::/32"; a
// bare address is all of its bits).
struct AddressRange {
  asio::ip::address network;
  unsigned prefix = 0;
};
// Nullopt for anything but ADDR or ADDR/BITS with BITS within the family's width.
std::optional<AddressRange> parse_address_range(std::string_view text);
bool in_range(const AddressRange& range, const asio::ip::address& address);

// The peers whose word on a caller's address is taken (trusted_proxies): a list of ranges.
class TrustedProxies {
 public:
  TrustedProxies() = default;
  // Throws std::invalid_argument naming the first entry that is no address or range.
  explicit TrustedProxies(const std::vector<std::string>& ranges);
  bool empty() const { return ranges_.empty(); }
  bool trusts(const asio::ip::address& address) const;
  // False for a text that is no address.
  bool trusts(std::string_view address) const;

 private:
  std::vector<AddressRange> ranges_;
};

}  // namespace bbs

#endif  // BBSHOST_SERVER_IP_ADDRESS_H_
