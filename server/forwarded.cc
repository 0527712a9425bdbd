/*
 * Turns the text of a proxy header into a list of hops, then picks the caller from that list. Both
 * header readers pass the addresses they find through node_address, which strips brackets and port
 * and writes them canonically, so that hops can be compared with the trusted ranges. An entry that
 * yields no address stays in the list as an empty string, because caller_behind walks the list
 * from its end and must stop there.
 */
#include "server/forwarded.h"

#include <cctype>

#include "host/ascii.h"

namespace bbs {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The length limit keeps value at 99999 or less, so it cannot overflow before it is compared.
// Empty text fails, so a colon with no port after it is refused.
bool is_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  unsigned value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

// "192.0.2.1", "192.0.2.1:80", "2001:db8::1", "[2001:db8::1]" or "[2001:db8::1]:80": the
// address, canonical; empty for anything else.
std::string node_address(std::string_view node) {
  if (!node.empty() && node.front() == '[') {
    const std::size_t close = node.find(']');
    if (close == std::string_view::npos) return {};
    const std::string_view after = node.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || !is_port(after.substr(1)))) return {};
    const std::optional<asio::ip::address> a = parse_ip(node.substr(1, close - 1));
    return a && a->is_v6() ? a->to_string() : std::string();
  }
  // Tried whole first, since an IPv6 address has colons of its own: 2001:db8::1:80 is read as an
  // address, not as one with port 80. After that, only a text with exactly one colon can be IPv4
  // with a port.
  if (const std::optional<asio::ip::address> a = parse_ip(node)) return a->to_string();
  const std::size_t colon = node.find(':');
  if (colon != std::string_view::npos && node.find(':', colon + 1) == std::string_view::npos &&
      is_port(node.substr(colon + 1))) {
    const std::optional<asio::ip::address> a = parse_ip(node.substr(0, colon));
    if (a && a->is_v4()) return a->to_string();
  }
  return {};
}

bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Reads RFC 7239's grammar: elements split by ",", pairs by ";", a value a token or a quoted
// string. Empty elements and pairs are allowed, as the list rule allows.
class ForwardedReader {
 public:
  explicit ForwardedReader(std::string_view text) : s_(text) {}

  std::optional<std::vector<std::string>> read() {
    std::vector<std::string> hops;
    for (;;) {
      std::optional<std::string> hop = element();
      if (!hop) return std::nullopt;
      // for=unknown adds an empty hop, while the gap in "a=b,,c=d" adds none.
      if (started_) hops.push_back(*hop);
      skip_blanks();
      if (at_ == s_.size()) return hops;
      if (s_[at_] != ',') return std::nullopt;
      ++at_;
    }
  }

 private:
  void skip_blanks() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t')) ++at_;
  }
  std::string_view token() {
    const std::size_t from = at_;
    while (at_ < s_.size() && is_token_char(s_[at_])) ++at_;
    return s_.substr(from, at_ - from);
  }
  std::optional<std::string> value() {
    if (at_ < s_.size() && s_[at_] == '"') {
      std::string out;
      for (++at_; at_ < s_.size(); ++at_) {
        const char c = s_[at_];
        if (c == '"') {
          ++at_;
          return out;
        }
        // The backslash is dropped and the byte after it is taken as it is, so an escaped quote
        // does not close the string.
        if (c == '\\') {
          if (++at_ == s_.size()) return std::nullopt;
        } else if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
          return std::nullopt;
        }
        out += s_[at_];
      }
      return std::nullopt;  // unclosed
    }
    const std::string_view t = token();
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  // One element; its for= address, empty when it names none. `started_` tells whether there
  // was an element at all (the list rule allows empty ones).
  std::optional<std::string> element() {
    started_ = false;
    std::string address;
    bool named = false;
    for (;;) {
      skip_blanks();
      if (at_ < s_.size() && s_[at_] != ',' && s_[at_] != ';') {
        const std::string_view name = token();
        if (name.empty() || at_ == s_.size() || s_[at_] != '=') return std::nullopt;
        ++at_;
        const std::optional<std::string> v = value();
        if (!v) return std::nullopt;
        started_ = true;
        if (equal_ignoring_case(name, "for")) {
          // A second for= in one element makes the hop unclear: it names none.
          address = named ? std::string() : node_address(*v);
          named = true;
        }
        skip_blanks();
      }
      if (at_ < s_.size() && s_[at_] == ';') {
        ++at_;
        continue;
      }
      return address;
    }
  }

  // A view, not a copy: the header's text must outlive the reader.
  std::string_view s_;
  std::size_t at_ = 0;
  bool started_ = false;
};

}  // namespace

std::optional<std::vector<std::string>> forwarded_hops(std::string_view header) {
  return ForwardedReader(header).read();
}

std::optional<std::vector<std::string>> x_forwarded_for_hops(std::string_view header) {
  std::vector<std::string> hops;
  for (;;) {
    const std::size_t comma = header.find(',');
    const std::string_view entry = trim(header.substr(0, comma));
    // Only blank entries are skipped. There is no grammar to fail here, so this reader never
    // returns nullopt.
    if (!entry.empty()) hops.push_back(node_address(entry));
    if (comma == std::string_view::npos) return hops;
    header.remove_prefix(comma + 1);
  }
}

std::string caller_behind(std::string_view peer,
                          const std::optional<std::vector<std::string>>& hops,
                          const TrustedProxies& trusted) {
  std::string caller = canonical_address(peer);
  if (!trusted.trusts(caller) || !hops) return caller;
  for (auto it = hops->rbegin(); it != hops->rend(); ++it) {
    if (it->empty()) return caller;
    caller = *it;
    if (!trusted.trusts(caller)) return caller;
  }
  // Every hop was trusted: this is the first in the list, or the peer when the list is empty.
  return caller;
}

}  // namespace bbs
