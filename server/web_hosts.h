// web_hosts.h: the names and addresses the web pages are served under (web_hosts of
// bbshost.toml), and whether a request's Host and Origin name one of them. A name of someone
// else's that resolves to the board (DNS rebinding) is no name of the board's: a page of that
// site could otherwise reach the board from the sysop's own browser as if it were its own.
#ifndef BBSHOST_SERVER_WEB_HOSTS_H_
#define BBSHOST_SERVER_WEB_HOSTS_H_

#include <string>
#include <string_view>
#include <vector>

namespace bbs {

// The default when web_hosts is not set: the listen address and localhost (and the loopback
// addresses, when the board listens on every address).
std::vector<std::string> default_web_hosts(std::string_view listen_host);

// Why `entry` cannot be one of web_hosts, or empty when it can: a name or an address, a v6
// address in brackets, optionally with ":PORT"; no scheme, path, user or blank.
std::string web_host_problem(std::string_view entry);

// Whether the Host header `host` is one of `allowed`: the name without letter case, and the
// port when the entry names one (an entry without a port stands for any).
bool web_host_allowed(std::string_view host, const std::vector<std::string>& allowed);

// Whether `origin` is this server's own: the scheme of the connection and exactly the Host the
// request names (which must itself be allowed).
bool web_origin_matches(std::string_view origin, bool tls, std::string_view host);

}  // namespace bbs

#endif  // BBSHOST_SERVER_WEB_HOSTS_H_
