/*
 * Parses addresses and ranges, and tests whether an address lies in a range. Text is read through
 * parse_ip, which folds an IPv4-mapped address to IPv4, so that ranges and the addresses tested
 * against them agree on the family. TrustedProxies parses its list once, when built, and then
 * tries the ranges in order until one matches.
 */
#include "server/ip_address.h"

#include <charconv>

namespace bbs {

std::optional<asio::ip::address> parse_ip(std::string_view text) {
  // Digits, dots and colons only: make_address would read a zone ("%eth0"), and the C text it is
  // handed would end at a NUL.
  if (text.empty() || text.size() > 45 ||
      text.find_first_not_of("0123456789abcdefABCDEF.:") != std::string_view::npos) {
    return std::nullopt;
  }
  boost::system::error_code ec;
  const asio::ip::address a = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()));
  }
  return a;
}

std::string canonical_address(std::string_view text) {
  const std::optional<asio::ip::address> a = parse_ip(text);
  return a ? a->to_string() : std::string(text);
}

std::optional<AddressRange> parse_address_range(std::string_view text) {
  const std::size_t slash = text.find('/');
  const std::optional<asio::ip::address> network = parse_ip(text.substr(0, slash));
  if (!network) return std::nullopt;
  const unsigned width = network->is_v4() ? 32 : 128;
  if (slash == std::string_view::npos) return AddressRange{*network, width};
  const std::string_view bits = text.substr(slash + 1);
  unsigned prefix = 0;
  // from_chars stops at the first character that is no digit, so end must be checked: "8x" would
  // otherwise pass as 8.
  const auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
  if (bits.empty() || bits.size() > 3 || ec != std::errc() || end != bits.data() + bits.size() ||
      prefix > width) {
    return std::nullopt;
  }
  return AddressRange{*network, prefix};
}

namespace {

template <class Bytes>
bool same_prefix(const Bytes& a, const Bytes& b, unsigned prefix) {
  for (std::size_t i = 0; i < a.size() && prefix > 0; ++i) {
    const unsigned bits = prefix >= 8 ? 8 : prefix;
    // With a prefix of 20, two bytes are compared whole and the third under 0xF0, its upper four
    // bits. A prefix of 0 compares nothing and matches.
    const auto mask = static_cast<unsigned char>(0xFFu << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
    prefix -= bits;
  }
  return true;
}

}  // namespace

bool in_range(const AddressRange& range, const asio::ip::address& address) {
  if (range.network.is_v4() != address.is_v4()) return false;
  if (address.is_v4()) {
    return same_prefix(range.network.to_v4().to_bytes(), address.to_v4().to_bytes(), range.prefix);
  }
  return same_prefix(range.network.to_v6().to_bytes(), address.to_v6().to_bytes(), range.prefix);
}

TrustedProxies::TrustedProxies(const std::vector<std::string>& ranges) {
  for (const std::string& text : ranges) {
    const std::optional<AddressRange> r = parse_address_range(text);
    if (!r) {
      throw std::invalid_argument("\"" + text +
                                  "\" is no address or range (for example 192.0.2.10, "
                                  "10.0.0.0/8, 2001:db8::/32)");
    }
    ranges_.push_back(*r);
  }
}

bool TrustedProxies::trusts(const asio::ip::address& address) const {
  asio::ip::address a = address;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  for (const AddressRange& r : ranges_) {
    if (in_range(r, a)) return true;
  }
  return false;
}

bool TrustedProxies::trusts(std::string_view address) const {
  const std::optional<asio::ip::address> a = parse_ip(address);
  return a && trusts(*a);
}

}  // namespace bbs
