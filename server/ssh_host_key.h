// ssh_host_key.h: the board's SSH host key, made once in the data directory.
#ifndef BBSHOST_SERVER_SSH_HOST_KEY_H_
#define BBSHOST_SERVER_SSH_HOST_KEY_H_

#include <filesystem>
#include <string>

namespace bbs {

inline constexpr const char* kSshHostKeyName = "ssh_host_ed25519_key";

struct SshHostKey {
  std::filesystem::path path;
  std::string fingerprint;  // "SHA256:...", as the OpenSSH client shows it
  bool made = false;        // generated just now
};

// Reads DIR/ssh_host_ed25519_key, or when there is none makes an Ed25519 key there (mode 0600).
// A key that exists but cannot be read throws std::runtime_error: making a new one silently
// would tell every caller's client that the board is an impostor.
SshHostKey load_or_make_host_key(const std::filesystem::path& data_dir);

}  // namespace bbs

#endif  // BBSHOST_SERVER_SSH_HOST_KEY_H_
