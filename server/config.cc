/*
 * Reads the board's TOML settings into a ServerConfig, writes the commented default file and
 * parses listen addresses. Reading starts from the struct's own defaults, and a key that is
 * present replaces its default once its type and range have been checked. The first bad key ends
 * the reading with an exception, so the caller gets a complete configuration or none. Listen
 * addresses stay texts in the result; they are parsed at the end just to see that they can be.
 */
#include "server/config.h"

#include <toml++/toml.h>
#include <charconv>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "server/web_hosts.h"
#include "views/views.h"

namespace bbs {

namespace {

// The numbers and switches repeat the member defaults of ServerConfig, so change both together;
// otherwise a board with a freshly written file and one whose file lacks the key would behave
// differently. The raw string ends at the first closing parenthesis followed by a double quote, so
// the text must not contain that pair.
constexpr std::string_view kDefaultConfig =
    R"(# bbshost configuration. Changes take effect at the next start.

# Where the board listens for telnet and for SSH (ADDR:PORT; empty: not at all); --listen
# and --ssh-listen override them. The SSH host key is made at the first start (ssh_host_key).
telnet_listen = "127.0.0.1:2323"
ssh_listen = "127.0.0.1:2222"

# Module-definition files in the module directory, in the order of the host menu.
modules = ["HBKVACAT.MDF"]

# The web pages: the sysop's dashboard at / and the callers' terminal page at /terminal
# (ADDR:PORT; empty: none; --web-listen overrides it). With a certificate and its key (PEM
# files) they are served over TLS; plain HTTP is refused on any address but loopback unless
# web_plain_remote = true. A dashboard session unused for web_session_idle_minutes ends.
web_listen = "127.0.0.1:8080"
web_tls_certificate = ""
web_tls_key = ""
web_plain_remote = false
web_session_idle_minutes = 30
# At most web_max_connections HTTP connections at once, the who-page's WebSockets among them (the
# terminal page's count as callers); beyond it a new one takes the place of the oldest of the address holding the most. A connection waits
# web_idle_seconds for a request to begin (the first or the next), and the whole of a request
# must arrive within web_request_seconds. The cap is lowered at start to fit the limit of open
# files, next to the lines.
web_max_connections = 512
web_idle_seconds = 5
web_request_seconds = 10

# The names and addresses the pages are served under, as the browser's address bar has them
# (NAME or NAME:PORT, a v6 address in brackets); a request naming any other host is refused, so
# that another site's name pointed at the board gets nowhere. By default the web_listen
# address and localhost; name the board's own name here when it is served under one.
# web_hosts = ["board.example.org", "127.0.0.1"]

# Users who type nothing for this long are logged off (0: never).
idle_timeout_minutes = 15

# A caller whose client takes none of the output waiting for it for this many seconds is
# disconnected; one that reads, however slowly, gets everything.
output_stall_seconds = 60

# Whether callers may create their own accounts by typing NEW at the user-ID prompt,
# and what a new account starts with.
allow_signup = true
signup_class = "Member"
signup_days = 30
signup_credits = 0

# The front door: seconds from connecting to logging on, connections not yet logged on from
# one address (beyond it new ones are refused), new accounts an hour from one address, and the
# output waiting for every caller together (beyond it the callers with the most are dropped).
logon_time_limit_seconds = 120
max_unlogged_per_address = 4
# Connections not yet logged on, board-wide: from unlogged_early_drop_start of them on, a new one
# from an address that has one waiting already is refused at random, unlogged_early_drop_percent
# of them at first, rising to all at max_unlogged. Once max_unlogged wait, a caller from another
# address takes the place of the oldest waiting connection of the address holding the most.
# Callers who logged on keep their lines.
max_unlogged = 64
unlogged_early_drop_start = 32
unlogged_early_drop_percent = 30
signups_per_hour = 3
max_total_output_mib = 512

# When the audit trail (audit.log) takes no entries for this many minutes (a full disk, a
# file the board may not write), the board stops as for a storage failure; the entries wait in
# the database meanwhile, and the next start writes them.
audit_stall_minutes = 10

# Relays in front of the board, such as a TLS proxy for the web pages or a TCP relay for
# telnet and SSH (addresses or CIDR ranges, IPv4 and IPv6, e.g. ["10.0.0.0/8", "2001:db8::1"]).
# From these only, the caller's address is taken from the PROXY protocol header (versions 1
# and 2) on the telnet and SSH listeners that ask for it, where every connection must then come
# from such a relay and begin with one, and from web_forwarded_header ("X-Forwarded-For" or
# "Forwarded") on the web listener. Limits, throttles, the console and `bbshost who` then use
# the caller's address.
trusted_proxies = []
telnet_proxy_protocol = false
ssh_proxy_protocol = false
web_forwarded_header = "X-Forwarded-For"

# Two-factor log-on: a one-time code from an authenticator app after the password. "off": nobody
# may turn it on (accounts that have it keep it); "optional": every caller may, under "Your
# account"; "sysop": as optional, and every account holding sysop_key must turn it on at its
# next logon before it reaches anything else. With two_factor_with_keys, an SSH logon with a
# key asks for the code too.
two_factor = "sysop"
two_factor_with_keys = true

# The keys of the module's message file: every new user gets user_key; the sysop holds both.
user_key = "USER"
sysop_key = "SYSOP"
)";

// Gives messages such as "bbshost.toml: signup_days must lie between 0 and 65535", so `what` has
// to read on from the key. As it does not return, the readers may use a value right after the
// check that calls it.
[[noreturn]] void bad_key(const std::filesystem::path& path, std::string_view key,
                          std::string_view what) {
  throw std::runtime_error(fmt::format("{}: {} {}", path.string(), key, what));
}

// An absent key leaves `out` as it was, which is how the defaults survive and how two keys can
// fill the same member in turn.
void read_text(const toml::table& t, const std::filesystem::path& path, std::string_view key,
               std::string& out) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return;
  auto v = n->value<std::string>();
  // Asking is_string() as well keeps any conversion that value() might offer from letting an
  // unquoted value through.
  if (!v || !n->is_string()) bad_key(path, key, "must be a text in quotes");
  out = *v;
}

void read_bool(const toml::table& t, const std::filesystem::path& path, std::string_view key,
               bool& out) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return;
  // The type is checked before the value is taken, so the dereference below has something to read;
  // a 1 or a "true" in quotes is refused.
  if (!n->is_boolean()) bad_key(path, key, "must be true or false");
  out = *n->value<bool>();
}

// Both bounds are allowed values. A number with a decimal point, such as 30.0, is a float in TOML
// and is refused.
void read_int(const toml::table& t, const std::filesystem::path& path, std::string_view key,
              int min, int max, int& out) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return;
  if (!n->is_integer()) bad_key(path, key, "must be a whole number");
  const std::int64_t v = *n->value<std::int64_t>();
  // Compared in 64 bits, before the cast: 4294967297 is refused here, where narrowing it first
  // would have made it 1.
  if (v < min || v > max) bad_key(path, key, fmt::format("must lie between {} and {}", min, max));
  out = static_cast<int>(v);
}

}  // namespace

ServerConfig read_server_config(const std::filesystem::path& path) {
  toml::table t;
  try {
    t = toml::parse_file(path.string());
  } catch (const toml::parse_error& e) {
    // The position follows the path, as in "bbshost.toml:12:5: ...", so that a slip in the syntax
    // can be found in the file.
    throw std::runtime_error(fmt::format("{}:{}:{}: {}", path.string(), e.source().begin.line,
                                         e.source().begin.column, e.description()));
  }
  ServerConfig c;
  // The older key is read first, so telnet_listen wins when a file has both.
  read_text(t, path, "listen", c.telnet_listen);
  read_text(t, path, "telnet_listen", c.telnet_listen);
  read_text(t, path, "ssh_listen", c.ssh_listen);
  if (const toml::node* n = t.get("modules")) {
    const toml::array* a = n->as_array();
    if (a == nullptr) bad_key(path, "modules", "must be a list of texts");
    // The list in the file replaces the default modules instead of adding to them; an empty list
    // leaves none.
    c.modules.clear();
    for (const toml::node& m : *a) {
      if (!m.is_string()) bad_key(path, "modules", "must be a list of texts");
      c.modules.push_back(*m.value<std::string>());
    }
  }
  if (const toml::node* n = t.get("idle_timeout_minutes")) {
    // Whole numbers and fractions are both taken, so 0.5 means thirty seconds.
    if (!n->is_number()) bad_key(path, "idle_timeout_minutes", "must be a number");
    c.idle_timeout_minutes = *n->value<double>();
    // Written as a negated "within range" because TOML allows nan: each comparison with nan is
    // false, so it is refused here, while a test for "below 0 or above 100000" would let it pass.
    if (!(c.idle_timeout_minutes >= 0 && c.idle_timeout_minutes <= 100000)) {
      bad_key(path, "idle_timeout_minutes", "must lie between 0 and 100000");
    }
  }
  read_int(t, path, "output_stall_seconds", 1, 86400, c.output_stall_seconds);
  read_int(t, path, "audit_stall_minutes", 1, 10080, c.audit_stall_minutes);
  read_bool(t, path, "allow_signup", c.allow_signup);
  read_text(t, path, "signup_class", c.signup_class);
  read_int(t, path, "signup_days", 0, 65535, c.signup_days);
  // The upper bound is the largest value a 32-bit int holds.
  read_int(t, path, "signup_credits", 0, 2147483647, c.signup_credits);
  read_text(t, path, "user_key", c.user_key);
  read_text(t, path, "sysop_key", c.sysop_key);
  read_int(t, path, "logon_time_limit_seconds", 1, 86400, c.logon_time_limit_seconds);
  read_int(t, path, "max_unlogged_per_address", 1, 256, c.max_unlogged_per_address);
  read_int(t, path, "max_unlogged", 1, 256, c.max_unlogged);
  read_int(t, path, "unlogged_early_drop_start", 0, 256, c.unlogged_early_drop_start);
  read_int(t, path, "unlogged_early_drop_percent", 0, 100, c.unlogged_early_drop_percent);
  read_int(t, path, "signups_per_hour", 1, 100000, c.signups_per_hour);
  // The bound of 1 << 20 MiB is 1 TiB.
  read_int(t, path, "max_total_output_mib", 1, 1 << 20, c.max_total_output_mib);
  read_text(t, path, "web_listen", c.web_listen);
  read_text(t, path, "web_tls_certificate", c.web_tls_certificate);
  read_text(t, path, "web_tls_key", c.web_tls_key);
  read_bool(t, path, "web_plain_remote", c.web_plain_remote);
  read_int(t, path, "web_session_idle_minutes", 1, 525600, c.web_session_idle_minutes);
  // An absent key leaves the list empty, which stands for the web_listen address and localhost.
  if (const toml::node* n = t.get("web_hosts")) {
    const toml::array* a = n->as_array();
    if (a == nullptr) bad_key(path, "web_hosts", "must be a list of texts");
    for (const toml::node& h : *a) {
      if (!h.is_string()) bad_key(path, "web_hosts", "must be a list of texts");
      const std::string entry = *h.value<std::string>();
      // An empty result means the entry is acceptable; otherwise the text must fit after "is not"
      // in the message below.
      const std::string problem = web_host_problem(entry);
      if (!problem.empty()) {
        bad_key(path, "web_hosts", fmt::format("\"{}\" is not {}", entry, problem));
      }
      c.web_hosts.push_back(entry);
    }
    // Reached only when the key is present. An empty list from the file would look the same as an
    // absent key later on and quietly bring the default hosts back, so it is an error.
    if (c.web_hosts.empty())
      bad_key(path, "web_hosts", "names no host: the pages could not be used");
  }
  read_int(t, path, "web_max_connections", 1, 1000000, c.web_max_connections);
  read_int(t, path, "web_idle_seconds", 1, 3600, c.web_idle_seconds);
  read_int(t, path, "web_request_seconds", 1, 3600, c.web_request_seconds);
  if (const toml::node* n = t.get("trusted_proxies")) {
    const toml::array* a = n->as_array();
    if (a == nullptr) bad_key(path, "trusted_proxies", "must be a list of texts");
    // The texts are gathered first because TrustedProxies takes the whole list at once.
    std::vector<std::string> ranges;
    for (const toml::node& m : *a) {
      if (!m.is_string()) bad_key(path, "trusted_proxies", "must be a list of texts");
      ranges.push_back(*m.value<std::string>());
    }
    try {
      c.trusted_proxies = TrustedProxies(ranges);
    } catch (const std::invalid_argument& e) {
      // The exception from the ranges does not know the file or the key; passing its text through
      // bad_key adds both and makes it the std::runtime_error that callers expect.
      bad_key(path, "trusted_proxies", e.what());
    }
  }
  read_bool(t, path, "telnet_proxy_protocol", c.telnet_proxy_protocol);
  read_bool(t, path, "ssh_proxy_protocol", c.ssh_proxy_protocol);
  read_text(t, path, "web_forwarded_header", c.web_forwarded_header);
  // The comparison is exact, so "x-forwarded-for" is refused although HTTP itself ignores case in
  // header names. The default passes, so an absent key is no error.
  if (c.web_forwarded_header != "X-Forwarded-For" && c.web_forwarded_header != "Forwarded") {
    bad_key(path, "web_forwarded_header", "must be \"X-Forwarded-For\" or \"Forwarded\"");
  }
  // The setting is a text in the file but an enum in the struct, so the default is spelled again
  // here. It must name the same rule as the member's initializer, because the chain below always
  // assigns two_factor, even when the key is absent.
  std::string two_factor = "sysop";
  read_text(t, path, "two_factor", two_factor);
  if (two_factor == "off") {
    c.two_factor = TwoFactorRule::kOff;
  } else if (two_factor == "optional") {
    c.two_factor = TwoFactorRule::kOptional;
  } else if (two_factor == "sysop") {
    c.two_factor = TwoFactorRule::kSysop;
  } else {
    bad_key(path, "two_factor", "must be \"off\", \"optional\" or \"sysop\"");
  }
  read_bool(t, path, "two_factor_with_keys", c.two_factor_with_keys);
  // Refuse a bad address at start-up, not at the first bind.
  if (!c.telnet_listen.empty()) parse_listen_address(c.telnet_listen);
  if (!c.ssh_listen.empty()) parse_listen_address(c.ssh_listen);
  if (!c.web_listen.empty()) parse_listen_address(c.web_listen);
  return c;
}

std::vector<std::string> default_modules() {
  return {kVacationModule};
}

// Replaces whatever `path` held before. Binary mode keeps the line ends as they are written above
// on any platform.
void write_default_config(const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << kDefaultConfig;
  // Small writes may sit in the stream's buffer, so a full disk might show only at the flush;
  // testing the stream before it could miss the failure.
  out.flush();
  if (!out) throw std::runtime_error(fmt::format("{}: cannot write", path.string()));
}

ListenAddress parse_listen_address(std::string_view text) {
  auto bad = [&]() -> std::runtime_error {
    return std::runtime_error(
        fmt::format("listen address \"{}\" is not ADDR:PORT (for example 127.0.0.1:2323)", text));
  };
  // The last colon is the one before the port; a v6 address has others ahead of it.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) throw bad();
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.front() == '[') {
    // Fewer than three characters would be "[]" or a lone bracket, with no address inside.
    if (host.size() < 3 || host.back() != ']') throw bad();
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    throw bad();  // a v6 address needs its brackets
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first character that is no digit, so "80x" is caught by `end` falling
  // short of the text's end. A sign is an error for an unsigned value, and 70000 parses but
  // exceeds the largest port.
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) throw bad();
  // The host is copied into a string of its own, so the result does not depend on how long `text`
  // lives.
  return {std::string(host), static_cast<std::uint16_t>(value)};
}

}  // namespace bbs
