// forwarded.h: the caller behind web proxies, from the header each proxy adds on the way
// (X-Forwarded-For, or Forwarded of RFC 7239). Pure functions on the header's text.
#ifndef BBSHOST_SERVER_FORWARDED_H_
#define BBSHOST_SERVER_FORWARDED_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/ip_address.h"

namespace bbs {

// The hops a header names, nearest the caller first: each an address (canonical_address's
// form), or empty for a hop that names none the board can use ("unknown", an obfuscated name,
// an element without for=, an entry that is no address). Nullopt when the header as a whole
// cannot be read (an unclosed quote, a pair without "="), which may hide where one proxy's
// entry ends and the next begins.
std::optional<std::vector<std::string>> forwarded_hops(std::string_view header);
std::optional<std::vector<std::string>> x_forwarded_for_hops(std::string_view header);

// The caller's address for a request from `peer` that names `hops`: `peer` itself unless it is
// trusted; else, walking from the nearest hop back, the first that is not trusted. A hop that
// names no address ends the walk at the trusted proxy that wrote it, and so does an unreadable
// header (nullopt): then the proxy stands for the caller, and nobody is believed who could be
// the caller speaking for himself.
std::string caller_behind(std::string_view peer,
                          const std::optional<std::vector<std::string>>& hops,
                          const TrustedProxies& trusted);

}  // namespace bbs

#endif  // BBSHOST_SERVER_FORWARDED_H_
