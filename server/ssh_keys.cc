/*
 * Parses public key lines and adds the keys of a file to an account. The whole file is parsed
 * before a host is opened or an account looked up, so one bad line stops the command with nothing
 * added. Errors travel as exceptions up to account_key_add, which prints them and turns them into
 * exit status 1.
 */
#include "server/ssh_keys.h"

#include <libssh/libssh.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace bbs {

std::vector<Host::PublicKey> parse_authorized_keys(std::string_view text) {
  std::vector<Host::PublicKey> keys;
  std::istringstream in{std::string(text)};
  std::string line;
  // Counts skipped lines too, so the number in an error matches the line in an editor.
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    Host::PublicKey key;
    if (!(words >> key.type) || key.type.front() == '#') continue;
    words >> key.blob;
    std::getline(words >> std::ws, key.comment);
    const enum ssh_keytypes_e type = ssh_key_type_from_name(key.type.c_str());
    ssh_key parsed = nullptr;
    if (type == SSH_KEYTYPE_UNKNOWN || key.blob.empty() ||
        ssh_pki_import_pubkey_base64(key.blob.c_str(), type, &parsed) != SSH_OK) {
      throw std::runtime_error(fmt::format(
          "line {}: not a public key (TYPE BASE64 [COMMENT]; options before the key are not "
          "supported)",
          number));
    }
    // The import only proves that the blob decodes as the named type; what is kept is the text.
    ssh_key_free(parsed);
    // Printed on the sysop's terminal later: no control byte in the comment.
    for (char& c : key.comment) {
      if (c < ' ' || c > '~') c = '?';
    }
    keys.push_back(std::move(key));
  }
  return keys;
}

int account_key_add(const std::filesystem::path& data_dir, const std::filesystem::path& module_dir,
                    Host* running, const std::string& userid, const std::filesystem::path& file,
                    std::ostream& out, std::ostream& err) {
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error(fmt::format("{}: cannot read", file.string()));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Host::PublicKey> keys;
    try {
      keys = parse_authorized_keys(text);
    } catch (const std::runtime_error& e) {
      throw std::runtime_error(fmt::format("{}: {}", file.string(), e.what()));
    }
    if (keys.empty()) throw std::runtime_error(fmt::format("{}: holds no key", file.string()));
    // Declared before `own`, so that it outlives the host whose config points to it.
    SystemClock clock;
    std::optional<Host> own;
    Host* host = running;
    if (host == nullptr) {
      HostConfig config;
      config.data_dir = data_dir;
      config.module_dir = module_dir;
      config.clock = &clock;
      own.emplace(config);
      host = &*own;
    }
    const std::optional<AccountRecord> account = host->find_account(userid);
    if (!account) throw std::runtime_error(fmt::format("no account \"{}\"", userid));
    // The length is bounded by the field, which need not end in a NUL when full. The account's own
    // spelling of the name is used from here on, not the one typed.
    const std::string stored(account->userid, strnlen(account->userid, sizeof account->userid));
    int added = 0;
    host->atomically([&] {
      for (const Host::PublicKey& key : keys) added += host->add_public_key(stored, key) ? 1 : 0;
    });
    // With 3 keys in the file and 1 added, this reports 2 as held already.
    out << fmt::format("added {} key(s) to {} ({} held already)\n", added, stored,
                       keys.size() - static_cast<std::size_t>(added));
    return 0;
  } catch (const std::exception& e) {
    err << "bbshost: " << e.what() << '\n';
    return 1;
  }
}

}  // namespace bbs
