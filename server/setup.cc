#include "server/setup.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace bbs {

namespace {

ClassRecord make_class(const char* name, const char* follow_on, std::uint8_t flags) {
  ClassRecord c{};
  std::strncpy(c.name, name, sizeof c.name - 1);
  std::strncpy(c.follow_on_class, follow_on, sizeof c.follow_on_class - 1);
  c.flags = flags;
  return c;
}

}  // namespace

std::optional<std::string> sysop_password_source(const std::optional<std::filesystem::path>& file) {
  if (file) {
    std::ifstream in(*file, std::ios::binary);
    if (!in) throw std::runtime_error(fmt::format("{}: cannot read", file->string()));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The first line is the password; an editor's final newline is no part of it.
    text = text.substr(0, text.find_first_of("\r\n"));
    if (text.empty()) {
      throw std::runtime_error(fmt::format("{}: holds no password", file->string()));
    }
    return text;
  }
  if (const char* env = std::getenv("BBSHOST_SYSOP_PASSWORD"); env != nullptr && *env != '\0') {
    return std::string(env);
  }
  return std::nullopt;
}

std::string random_password() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  // No look-alike letters: the password is read off a console and typed in.
  static constexpr char kAlphabet[] = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string out;
  for (int i = 0; i < 20; ++i) out += kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)];
  return out;
}

SetupResult set_up_data_dir(Host& host, const ServerConfig& config,
                            const std::optional<std::string>& password) {
  SetupResult r;
  const bool has_accounts = host.has_accounts();
  if (!has_accounts) {
    // A board is known by any of its data, not only by its mark, which may be lost with the
    // accounts: setting it up afresh would make a new Sysop and lock every user out.
    std::vector<std::string> left = host.board_data();
    if (host.is_set_up()) left.insert(left.begin(), "the mark that it was set up (host_meta)");
    if (!left.empty()) {
      const std::string db = (host.config().data_dir / kDatabaseFile).string();
      throw std::runtime_error(fmt::format(
          "{}: the board was set up, but its accounts are gone (\"accounts.dat\" is empty) while "
          "it still holds {}. Restore {} from a backup, with the board stopped, and start again",
          db, fmt::join(left, ", "), db));
    }
  }
  if (host.is_set_up()) return r;
  if (has_accounts) {
    host.mark_set_up();
    r.marked = true;
    return r;
  }
  // Hashed before the transaction, which then holds only quick writes.
  if (!password) r.generated_password = random_password();
  const std::string hash = hash_password(password ? *password : r.generated_password);
  AccountRecord sysop{};
  std::strncpy(sysop.userid, kSysopUserid, sizeof sysop.userid - 1);
  std::strncpy(sysop.class_name, "Sysop", sizeof sysop.class_name - 1);
  bool made_classes = false;
  host.atomically([&] {
    made_classes = host.list_classes().empty();
    if (made_classes) {
      host.put_class(make_class("Member", "Guest", kClassCountsDays));
      host.put_class(make_class("Guest", "", 0));
      host.put_class(make_class("Sysop", "", 0));
    }
    host.create_account(sysop, hash, {config.user_key, config.sysop_key});
    host.mark_set_up();
  });
  r.made_classes = made_classes;
  r.made_sysop = true;
  return r;
}

}  // namespace bbs
