// config.h: the server's configuration file, bbshost.toml in the data directory.
#ifndef BBSHOST_SERVER_CONFIG_H_
#define BBSHOST_SERVER_CONFIG_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace bbs {

inline constexpr const char* kConfigFileName = "bbshost.toml";

struct ServerConfig {
  std::string listen = "127.0.0.1:2323";
  std::vector<std::string> modules = {"HBKVACAT.MDF"};  // module-definition files, in menu order
  double idle_timeout_minutes = 15;                     // 0: never
  int output_stall_seconds = 60;  // a client that takes none of its waiting output so long: dropped
  bool allow_signup = true;
  std::string signup_class = "Member";
  int signup_days = 30;             // days on the counter of a new account
  int signup_credits = 0;           // credits of a new account
  std::string user_key = "USER";    // given to every new user
  std::string sysop_key = "SYSOP";  // held by the sysop account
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
