// config.h: the server's configuration file, bbshost.toml in the data directory.
#ifndef BBSHOST_SERVER_CONFIG_H_
#define BBSHOST_SERVER_CONFIG_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "server/ip_address.h"

namespace bbs {

inline constexpr const char* kConfigFileName = "bbshost.toml";
// The definition files loaded unless `modules` says otherwise: the vacation module's.
std::vector<std::string> default_modules();

// Who must log on with a one-time code besides the password: nobody may turn it on (kOff; an
// account that has it on keeps it), every account may (kOptional), and on top of that every
// account holding the sysop key must, from its next logon on (kSysop).
enum class TwoFactorRule { kOff, kOptional, kSysop };
// The name an authenticator app shows beside the account, the same from every front end.
inline constexpr const char* kTwoFactorIssuer = "bbshost";

struct ServerConfig {
  std::string telnet_listen = "127.0.0.1:2323";          // empty: no telnet (the older key: listen)
  std::string ssh_listen = "127.0.0.1:2222";             // empty: no SSH
  std::vector<std::string> modules = default_modules();  // definition files, in menu order
  double idle_timeout_minutes = 15;                      // 0: never
  int output_stall_seconds = 60;  // a client that takes none of its waiting output so long: dropped
  bool allow_signup = true;
  std::string signup_class = "Member";
  int signup_days = 30;                  // days on the counter of a new account
  int signup_credits = 0;                // credits of a new account
  std::string user_key = "USER";         // given to every new user
  std::string sysop_key = "SYSOP";       // held by the sysop account
  int logon_time_limit_seconds = 120;    // from the connection to the logon
  int max_unlogged_per_address = 4;      // connections not yet logged on, from one address
  int max_unlogged = 64;                 // of them board-wide (the full pool)
  int unlogged_early_drop_start = 32;    // from so many on, an address waiting already is refused
  int unlogged_early_drop_percent = 30;  // at random, so many percent, rising to all when full
  int signups_per_hour = 3;              // new accounts from one address
  int max_total_output_mib = 512;        // waiting output of every connection together
  // The web pages (the sysop's dashboard and the terminal page); empty: none. TLS when both
  // files are named; plain HTTP is refused beyond loopback unless web_plain_remote.
  std::string web_listen = "127.0.0.1:8080";
  std::string web_tls_certificate;
  std::string web_tls_key;
  bool web_plain_remote = false;
  int web_session_idle_minutes = 30;  // a dashboard session unused so long ends
  // The names and addresses the pages are served under (NAME or NAME:PORT); a request naming
  // another Host is refused. Empty: the web_listen address and localhost.
  std::vector<std::string> web_hosts;
  // The audit file refusing entries so long (they wait in the database meanwhile) stops the
  // board, as a storage failure does.
  int audit_stall_minutes = 10;
  int web_max_connections = 512;  // HTTP connections, WebSockets of callers apart
  int web_idle_seconds = 5;       // waiting for a request to begin
  int web_request_seconds = 10;   // for the whole of a request to arrive
  // Relays in front of the board (addresses or CIDR ranges) whose word on the caller's address
  // is taken: the PROXY protocol header on a listener that asks for it, the forwarded header
  // on the web listener. Empty: nobody's.
  TrustedProxies trusted_proxies;
  bool telnet_proxy_protocol = false;  // every telnet connection begins with a PROXY header
  bool ssh_proxy_protocol = false;     // every SSH connection begins with a PROXY header
  // The header the web proxies add: "X-Forwarded-For" or "Forwarded"; only that one is read, so
  // that a caller's own copy of the other, passed through untouched, is never believed.
  std::string web_forwarded_header = "X-Forwarded-For";
  TwoFactorRule two_factor = TwoFactorRule::kSysop;
  bool two_factor_with_keys = true;
};

// Reads `path`; keys that are absent keep their defaults. Throws std::runtime_error naming the
// file, the key and what is wrong.
ServerConfig read_server_config(const std::filesystem::path& path);

// Writes the default configuration, with comments, to `path`. Throws std::runtime_error.
void write_default_config(const std::filesystem::path& path);

struct ListenAddress {
  std::string host;  // numeric address, without brackets
  std::uint16_t port = 0;
};

// "ADDR:PORT" or "[V6ADDR]:PORT"; port 0 asks for any free port. Throws std::runtime_error.
ListenAddress parse_listen_address(std::string_view text);

}  // namespace bbs

#endif  // BBSHOST_SERVER_CONFIG_H_
