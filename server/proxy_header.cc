#include "server/proxy_header.h"

#include <array>
#include <charconv>
#include <vector>

#include "server/ip_address.h"

namespace bbs {

namespace {

constexpr std::string_view kV1Prefix = "PROXY ";
constexpr std::string_view kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);

ProxyHeader invalid(std::string why) {
  ProxyHeader h;
  h.status = ProxyHeader::Status::kInvalid;
  h.why = std::move(why);
  return h;
}

ProxyHeader done(std::size_t length, std::optional<std::string> source) {
  ProxyHeader h;
  h.status = ProxyHeader::Status::kDone;
  h.length = length;
  h.source = std::move(source);
  return h;
}

bool is_port(std::string_view text) {
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text.front() == '0')) return false;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value <= 65535;
}

std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t sp = line.find(' ');
    out.push_back(line.substr(0, sp));
    if (sp == std::string_view::npos) return out;
    line = line.substr(sp + 1);
  }
}

ProxyHeader parse_v1(std::string_view bytes) {
  const std::string_view window = bytes.substr(0, kProxyV1Longest);
  const std::size_t cr = window.find('\r');
  if (cr == std::string_view::npos || cr + 1 == window.size()) {
    if (window.find('\n') != std::string_view::npos) return invalid("a line feed without CR");
    if (window.size() >= kProxyV1Longest) return invalid("no CR LF within 107 bytes");
    return {};
  }
  if (window[cr + 1] != '\n') return invalid("a CR without LF");
  const std::string_view line = window.substr(kV1Prefix.size(), cr - kV1Prefix.size());
  const std::size_t length = cr + 2;
  const std::vector<std::string_view> words = split_spaces(line);
  // UNKNOWN: the relay cannot name the caller; the rest of the line is to be ignored.
  if (words.front() == "UNKNOWN") return done(length, std::nullopt);
  const bool v4 = words.front() == "TCP4";
  if (!v4 && words.front() != "TCP6") return invalid("an unknown protocol in a version 1 header");
  if (words.size() != 5) return invalid("a version 1 header without its four fields");
  const std::optional<asio::ip::address> source = parse_ip(words[1]);
  const std::optional<asio::ip::address> destination = parse_ip(words[2]);
  // A mapped address is taken as the IPv4 one it names, in either family.
  const auto fits = [&](const std::optional<asio::ip::address>& a, std::string_view text) {
    return a && (v4 ? a->is_v4() && text.find(':') == std::string_view::npos
                    : text.find(':') != std::string_view::npos);
  };
  if (!fits(source, words[1]) || !fits(destination, words[2])) {
    return invalid("a version 1 header with an address not of its protocol");
  }
  if (!is_port(words[3]) || !is_port(words[4])) {
    return invalid("a version 1 header with a port that is no number from 0 to 65535");
  }
  return done(length, source->to_string());
}

ProxyHeader parse_v2(std::string_view bytes) {
  if (bytes.size() < kProxyV2Fixed) return {};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if ((byte(12) >> 4) != 2) return invalid("a binary header of a version other than 2");
  const unsigned command = byte(12) & 0x0Fu;
  if (command > 1) return invalid("a version 2 header with an unknown command");
  const unsigned family = byte(13) >> 4;
  const unsigned transport = byte(13) & 0x0Fu;
  if (family > 3 || transport > 2) return invalid("a version 2 header with an unknown family");
  const std::size_t rest = (std::size_t{byte(14)} << 8) | byte(15);
  const std::size_t length = kProxyV2Fixed + rest;
  // LOCAL: the relay's own connection (a health check); its addresses are to be ignored.
  if (command == 0) return done(length, std::nullopt);
  constexpr unsigned kStream = 1;
  if ((family != 1 && family != 2) || transport != kStream) return done(length, std::nullopt);
  const std::size_t block = family == 1 ? 12 : 36;
  if (rest < block) return invalid("a version 2 header too short for its addresses");
  if (bytes.size() < kProxyV2Fixed + block) return {};
  if (family == 1) {
    asio::ip::address_v4::bytes_type a{};
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = byte(kProxyV2Fixed + i);
    return done(length, asio::ip::address_v4(a).to_string());
  }
  asio::ip::address_v6::bytes_type a{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = byte(kProxyV2Fixed + i);
  return done(length, canonical_address(asio::ip::address_v6(a).to_string()));
}

}  // namespace

ProxyHeader parse_proxy_header(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (bytes.front() == 'P') {
    const std::size_t n = std::min(bytes.size(), kV1Prefix.size());
    if (bytes.substr(0, n) != kV1Prefix.substr(0, n)) return invalid("no PROXY header");
    return n < kV1Prefix.size() ? ProxyHeader{} : parse_v1(bytes);
  }
  const std::size_t n = std::min(bytes.size(), kV2Signature.size());
  if (bytes.substr(0, n) != kV2Signature.substr(0, n)) return invalid("no PROXY header");
  return parse_v2(bytes);
}

}  // namespace bbs
