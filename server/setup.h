// setup.h: what a fresh data directory gets at the server's first start.
#ifndef BBSHOST_SERVER_SETUP_H_
#define BBSHOST_SERVER_SETUP_H_

#include <filesystem>
#include <optional>
#include <string>

#include "host/runtime.h"
#include "server/config.h"

namespace bbs {

inline constexpr const char* kSysopUserid = "Sysop";

struct SetupResult {
  bool made_classes = false;
  bool made_sysop = false;
  bool marked = false;             // a directory from before the set-up mark, now marked
  std::string generated_password;  // set when the sysop's password was made up here
};

// Where the sysop's password comes from: the file when given, else the environment variable
// BBSHOST_SYSOP_PASSWORD, else none (one is generated). Throws std::runtime_error for a file
// that cannot be read or holds no password.
std::optional<std::string> sysop_password_source(const std::optional<std::filesystem::path>& file);

// A random password from libsodium.
std::string random_password();

// Sets the board up once, as the mark in the database records. A directory never set up gets
// the default classes (when it has none), the sysop account (holding the user key and the sysop
// key of `config`, its password `password` or, without one, a generated one that is returned)
// and the mark, in one transaction; one that holds accounts from before the mark existed is
// only marked. A directory that was set up and has lost every account is refused with
// std::runtime_error saying what to do: setting it up afresh would lock every user out.
SetupResult set_up_data_dir(Host& host, const ServerConfig& config,
                            const std::optional<std::string>& password);

}  // namespace bbs

#endif  // BBSHOST_SERVER_SETUP_H_
