// ssh_keys.h: the public keys users log on with over SSH, as OpenSSH writes them.
#ifndef BBSHOST_SERVER_SSH_KEYS_H_
#define BBSHOST_SERVER_SSH_KEYS_H_

#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "host/runtime.h"

namespace bbs {

// The keys of an authorized_keys file (or one .pub file): one a line, "TYPE BASE64 [COMMENT]";
// blank lines and # comments are skipped. Throws std::runtime_error naming the line of one that
// is no key libssh can read (options before the key are not supported).
std::vector<Host::PublicKey> parse_authorized_keys(std::string_view text);

// bbshost account key add USERID FILE: adds every key of FILE to the account, on `running`
// (the board's host, when the command runs inside it) or on the data directory. Returns the
// exit status; what went wrong goes to `err`.
int account_key_add(const std::filesystem::path& data_dir, const std::filesystem::path& module_dir,
                    Host* running, const std::string& userid, const std::filesystem::path& file,
                    std::ostream& out, std::ostream& err);

}  // namespace bbs

#endif  // BBSHOST_SERVER_SSH_KEYS_H_
