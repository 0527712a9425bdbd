/*
 * Parses an address and rewrites it as the text it is counted under.
 */
#include "server/counting_key.h"

#include "server/ip_address.h"

namespace bbs {

std::string counting_key(std::string_view address) {
  const std::optional<asio::ip::address> a = parse_ip(address);
  if (!a) return std::string(address);
  if (a->is_v4()) return a->to_string();
  asio::ip::address_v6::bytes_type bytes = a->to_v6().to_bytes();
  // Clears the low eight bytes: 2001:db8:1:2:a:b:c:d becomes 2001:db8:1:2::/64.
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace bbs
