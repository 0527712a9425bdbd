/*
 * Loads the SSH host key from the data directory and takes its SHA-256 fingerprint, first
 * generating and storing an Ed25519 key when none is there. A new key goes to disk and is then
 * read back through the same import as an old one, so the fingerprint returned is that of the
 * stored file. Failures in libssh or in writing the file are thrown as std::runtime_error.
 */
#include "server/ssh_host_key.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

namespace bbs {

namespace {

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using Key = std::unique_ptr<ssh_key_struct, KeyFree>;

std::string fingerprint_of(ssh_key key) {
  unsigned char* hash = nullptr;
  std::size_t length = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) != SSH_OK) {
    throw std::runtime_error("cannot take the SSH host key's fingerprint");
  }
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
  // Freed before the null test, so the throw below does not leak the hash.
  ssh_clean_pubkey_hash(&hash);
  if (text == nullptr) throw std::runtime_error("cannot take the SSH host key's fingerprint");
  std::string result(text);
  ssh_string_free_char(text);
  return result;
}

void write_new_key(const std::filesystem::path& path, ssh_key key) {
  char* text = nullptr;
  if (ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &text) != SSH_OK) {
    throw std::runtime_error("cannot export the new SSH host key");
  }
  const std::string body(text);
  ssh_string_free_char(text);
  // Made with its final mode, never readable by others for a moment.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(fmt::format("{}: cannot be created", path.string()));
  // A short write counts as a failure, since part of a key is of no use.
  const bool written = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!written || !synced) {
    // A partial file left here would be found by the next start, which would then fail to import
    // it instead of generating a key.
    std::filesystem::remove(path);
    throw std::runtime_error(fmt::format("{}: cannot be written", path.string()));
  }
}

}  // namespace

SshHostKey load_or_make_host_key(const std::filesystem::path& data_dir) {
  SshHostKey result;
  result.path = data_dir / kSshHostKeyName;
  std::error_code ec;
  if (!std::filesystem::exists(result.path, ec)) {
    ssh_key raw = nullptr;
    if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &raw) != SSH_OK) {
      throw std::runtime_error("cannot generate an SSH host key");
    }
    Key key(raw);
    write_new_key(result.path, key.get());
    result.made = true;
  }
  // Runs for a key made just now too, which proves that the stored file can be read.
  ssh_key raw = nullptr;
  if (ssh_pki_import_privkey_file(result.path.c_str(), nullptr, nullptr, nullptr, &raw) != SSH_OK) {
    throw std::runtime_error(fmt::format(
        "the SSH host key {} cannot be read; restore it from a backup, or remove it to make a "
        "new one (every caller's client will then warn that the host key changed)",
        result.path.string()));
  }
  Key key(raw);
  result.fingerprint = fingerprint_of(key.get());
  return result;
}

}  // namespace bbs
