/*
 * Compares the names a request gives with those the board is served under, as text and without
 * resolving anything. The check of a configured entry, the Host test and the Origin test share one
 * strict parser, so text it refuses is a problem in an entry and matches nothing in a request. The
 * functions keep no state between calls and need no order.
 */
#include "server/web_hosts.h"

#include <algorithm>
#include <cctype>

#include "host/ascii.h"

namespace bbs {
namespace {

struct Authority {
  std::string name;  // lower case; a v6 address with its brackets
  std::string port;  // empty when none was given
};

bool plain_port(std::string_view port) {
  return !port.empty() && port.size() <= 5 &&
         std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "name", "name:port", "[v6]" or "[v6]:port"; false for anything else (a user, a path, blanks,
// control bytes, an empty name).
bool split_authority(std::string_view text, Authority& out) {
  std::string_view name = text;
  std::string_view port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    // A close below 2 is "[]", brackets with nothing in them; "[::1]" closes at 4.
    if (close == std::string_view::npos || close < 2) return false;
    name = text.substr(0, close + 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (!plain_port(port)) return false;
    }
    for (const char c : name.substr(1, name.size() - 2)) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
    }
  } else {
    // A bare v6 address is refused here: "::1" splits at its first colon into an empty name and
    // the port ":1", which is not all digits.
    const std::size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
      name = text.substr(0, colon);
      port = text.substr(colon + 1);
      if (!plain_port(port)) return false;
    }
    if (name.empty()) return false;
    for (const char c : name) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')) {
        return false;
      }
    }
  }
  out.name = folded_ascii(name);
  out.port = std::string(port);
  return true;
}

}  // namespace

std::vector<std::string> default_web_hosts(std::string_view listen_host) {
  std::vector<std::string> hosts;
  const bool v6 = listen_host.find(':') != std::string_view::npos;
  if (listen_host == "0.0.0.0" || listen_host == "::") {
    hosts = {"127.0.0.1", "[::1]"};
  } else if (!listen_host.empty()) {
    // Brackets are needed because split_authority() takes a v6 address in no other form.
    hosts.push_back(v6 ? "[" + std::string(listen_host) + "]" : std::string(listen_host));
  }
  hosts.emplace_back("localhost");
  return hosts;
}

std::string web_host_problem(std::string_view entry) {
  Authority a;
  if (!split_authority(entry, a)) {
    return "a name or address the board is served under, with an optional :PORT (a v6 address "
           "in brackets), without scheme, path or blanks";
  }
  return {};
}

bool web_host_allowed(std::string_view host, const std::vector<std::string>& allowed) {
  Authority asked;
  if (!split_authority(host, asked)) return false;
  return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& entry) {
    Authority a;
    // The entry "board:8080" matches that port alone, and a Host without a port needs an entry
    // without one.
    return split_authority(entry, a) && a.name == asked.name &&
           (a.port.empty() || a.port == asked.port);
  });
}

bool web_origin_matches(std::string_view origin, bool tls, std::string_view host) {
  const std::string_view scheme = tls ? "https://" : "http://";
  // A missing Origin and the literal "null" both fail at the scheme.
  if (host.empty() || !origin.starts_with(scheme)) return false;
  Authority o;
  Authority h;
  return split_authority(origin.substr(scheme.size()), o) && split_authority(host, h) &&
         o.name == h.name && o.port == h.port;
}

}  // namespace bbs
