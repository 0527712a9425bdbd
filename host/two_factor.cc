// Two-factor log-on: each account's one-time-code secret, sealed with the data directory's own
// key, and its recovery codes, kept only as keyed hashes.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "host/host_impl.h"
#include "host/internal.h"
#include "host/sql.h"

namespace bbs {
namespace {

// Keeps a secret for time-based codes and a set of one-use recovery codes for an account, and
// checks what a user types against both. A secret starts as pending, sealed under a key derived
// from the master key file, and comes into force only when a code made from it is confirmed; that
// step also issues the recovery codes. A check tries the time-based code first and the recovery
// hashes after it. The public methods do their work inside the host's call wrapper and pass
// results out through captured locals.
constexpr const char* kKeyFileName = "two_factor.key";
constexpr std::size_t kSecretBytes = 20;  // 160 bits, as RFC 4226 recommends for HMAC-SHA-1
constexpr std::size_t kRecoveryCodes = 10;
constexpr std::size_t kRecoveryCodeChars = 16;  // base32: 80 bits
// Eight characters and the closing NUL. The context goes into each derived key, so changing it
// would make the stored secrets and recovery hashes useless.
constexpr char kKdfContext[crypto_kdf_CONTEXTBYTES + 1] = "2factor_";
// The two ids derive unrelated keys from one master, one for sealing and one for hashing. They
// must keep their values for as long as stored data depends on them.
constexpr std::uint64_t kSealingKeyId = 1;
constexpr std::uint64_t kRecoveryKeyId = 2;

using Key = std::array<unsigned char, crypto_kdf_KEYBYTES>;

// Wipes a key when it goes out of scope.
struct KeyHolder {
  Key key{};
  ~KeyHolder() { sodium_memzero(key.data(), key.size()); }
};

// Reads errno, so call it before anything else that may change errno.
std::string system_error_text(const std::string& what, const std::filesystem::path& path) {
  return "cannot " + what + " " + path.string() + ": " + error_text(errno);
}

// Returns false only when the file does not exist. Any other failure to open throws, so that
// derived_key cannot take an unreadable key for a missing one and make another.
bool read_key(const std::filesystem::path& path, Key& key) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    throw HostError(system_error_text("read", path));
  }
  const ssize_t n = ::read(fd, key.data(), key.size());
  ::close(fd);
  // Catches a failed read (-1) as well as a file shorter than the key.
  if (n != static_cast<ssize_t>(key.size())) {
    throw HostError("the two-factor key " + path.string() +
                    " is damaged: restore it from a backup");
  }
  return true;
}

// Made once, owner-only, and synced with its directory before any secret is sealed with it.
void make_key(const std::filesystem::path& path, Key& key) {
  randombytes_buf(key.data(), key.size());
  // O_EXCL makes the open fail if the file already exists: overwriting a key would leave
  // everything sealed under it unreadable.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw HostError(system_error_text("make", path));
  bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  // Syncing the file does not make its name durable; the directory that holds the entry has to be
  // synced as well.
  if (ok) {
    const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = dir >= 0 && ::fsync(dir) == 0;
    if (dir >= 0) ::close(dir);
  }
  // A partly written file is removed, since the next read_key would find it and report a damaged
  // key.
  if (!ok) {
    const std::string reason = system_error_text("write", path);
    ::unlink(path.c_str());
    throw HostError(reason);
  }
}

// A row counts even if its secret is still pending, because that secret was sealed with the key
// too.
bool any_sealed_secret(Store& db) {
  Statement s(db, "SELECT 1 FROM host_two_factor LIMIT 1");
  return s.step();
}

// The key that `id` derives from the data directory's two-factor key. A directory whose secrets
// outlived their key is not given a new one: the accounts would be locked out without a word.
void derived_key(Host::Impl& impl, std::uint64_t id, Key& out) {
  // sodium_init returns 1 when the library is already initialised, so calling it each time is
  // harmless and only a negative result is a failure.
  if (sodium_init() < 0) throw HostError("cannot initialise libsodium");
  const std::filesystem::path path = impl.config.data_dir / kKeyFileName;
  KeyHolder master;
  if (!read_key(path, master.key)) {
    if (any_sealed_secret(*impl.store)) {
      throw HostError("the two-factor key " + path.string() +
                      " is missing: restore it from a backup, or turn two-factor log-on off for "
                      "the accounts that have it (bbshost account 2fa USERID off)");
    }
    // Reached when no row depends on a key, as at the first enrolment: begin_two_factor seals the
    // secret before it inserts the row.
    make_key(path, master.key);
  }
  crypto_kdf_derive_from_key(out.data(), out.size(), id, kKdfContext, master.key.data());
}

// The account's user-ID as the additional data of its sealed secret, folded as the tables'
// NOCASE collation folds, so that a secret cannot be moved to another account.
std::string sealing_name(std::string_view userid) {
  return folded_ascii(userid);
}

// The result is nonce, ciphertext and tag in one string. A 20-byte secret gives 24 + 20 + 16 = 60
// bytes, and unseal relies on this layout.
std::string seal(Host::Impl& impl, std::string_view userid, const std::string& secret) {
  KeyHolder key;
  derived_key(impl, kSealingKeyId, key.key);
  const std::string ad = sealing_name(userid);
  std::string sealed(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + secret.size() +
                         crypto_aead_xchacha20poly1305_ietf_ABYTES,
                     '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  // One key seals the secrets of all accounts, so each sealing needs its own nonce. At 24 random
  // bytes a repeat is not a practical concern.
  randombytes_buf(out, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
  unsigned long long length = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      out + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, &length,
      reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
      reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr, out, key.key.data());
  return sealed;
}

std::string unseal(Host::Impl& impl, std::string_view userid, const void* data, int size) {
  const auto bytes = static_cast<std::size_t>(size);
  constexpr std::size_t kOverhead =
      crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + crypto_aead_xchacha20poly1305_ietf_ABYTES;
  const std::string damaged = "the two-factor secret of " + std::string(userid) +
                              " cannot be read: turn two-factor log-on off for it and on again";
  // Checked before the subtraction below, which would wrap round to a huge size for a blob shorter
  // than nonce and tag.
  if (data == nullptr || bytes < kOverhead) throw HostError(damaged);
  KeyHolder key;
  derived_key(impl, kSealingKeyId, key.key);
  const std::string ad = sealing_name(userid);
  const auto* in = static_cast<const unsigned char*>(data);
  std::string secret(bytes - kOverhead, '\0');
  unsigned long long length = 0;
  // Decryption fails if the key, the bytes or the user-ID differ from those used in sealing. The
  // ID may be given in any case, since sealing_name folds it on both sides.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(secret.data()), &length, nullptr,
          in + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES,
          bytes - crypto_aead_xchacha20poly1305_ietf_NPUBBYTES,
          reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), in, key.key.data()) != 0) {
    throw HostError(damaged);
  }
  return secret;
}

// A recovery code as typed: blanks and dashes dropped, any case.
std::string normal_recovery_code(std::string_view typed) {
  // Other characters are kept, so a mistyped code fails on its length or its hash.
  std::string code;
  for (char c : typed) {
    if (c == '-' || c == ' ') continue;
    code.push_back(fold_ascii(c));
  }
  return code;
}

// The same key and code give the same hash, which lets check_two_factor find a code by equality in
// SQL. The key stops guesses being tested with the table alone.
std::string recovery_hash(const Key& key, std::string_view code) {
  std::string hash(crypto_generichash_BYTES, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(hash.data()), hash.size(),
                     reinterpret_cast<const unsigned char*>(code.data()), code.size(), key.data(),
                     key.size());
  return hash;
}

// Ten fresh codes in place of the account's old ones; the codes themselves are only returned.
std::vector<std::string> replace_recovery_codes(Host::Impl& impl, std::string_view userid) {
  KeyHolder key;
  // Derived before the DELETE, so that a missing or damaged key throws while the old codes are
  // still in place.
  derived_key(impl, kRecoveryKeyId, key.key);
  Store& db = *impl.store;
  Statement(db, "DELETE FROM host_recovery_codes WHERE userid = ?").bind(1, userid).step();
  std::vector<std::string> codes;
  for (std::size_t i = 0; i < kRecoveryCodes; ++i) {
    // Base32 carries 5 bits a character, so 16 characters take 16 * 5 / 8 = 10 random bytes and
    // need no padding.
    std::string raw(kRecoveryCodeChars * 5 / 8, '\0');
    randombytes_buf(raw.data(), raw.size());
    std::string code = base32_text(raw);
    sodium_memzero(raw.data(), raw.size());
    // Puts the code in the form check_two_factor gives a typed one; without this the two hashes
    // would not match.
    code = normal_recovery_code(code);
    const std::string hash = recovery_hash(key.key, code);
    Statement(db, "INSERT INTO host_recovery_codes (userid, hash) VALUES (?, ?)")
        .bind(1, userid)
        .bind_blob(2, hash.data(), static_cast<int>(hash.size()))
        .step();
    // The hash covers the 16 bare characters. The dashes are only for reading: four groups of
    // four, 19 characters in all.
    std::string shown;
    for (std::size_t c = 0; c < code.size(); ++c) {
      if (c > 0 && c % 4 == 0) shown.push_back('-');
      shown.push_back(code[c]);
    }
    sodium_memzero(code.data(), code.size());
    codes.push_back(std::move(shown));
  }
  return codes;
}

std::string uri_escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // Made unsigned because a negative char would give a negative index into kHex below. A space,
    // 0x20, comes out as %20.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A directory of an older version opened only to read has not gained the tables yet.
bool has_two_factor_tables(Store& db) {
  Statement s(db, "SELECT 1 FROM sqlite_master WHERE name = 'host_two_factor'");
  return s.step();
}

// The user-ID as stored of an account that has two-factor log-on on, nullopt for none.
std::optional<std::string> userid_with_two_factor(Host::Impl& impl, std::string_view userid) {
  if (!has_two_factor_tables(*impl.store)) return std::nullopt;
  Statement s(*impl.store,
              "SELECT userid FROM host_two_factor WHERE userid = ? AND sealed IS NOT NULL");
  s.bind(1, userid);
  if (!s.step()) return std::nullopt;
  return s.text(0);
}

void audit_two_factor(Host::Impl& impl, const char* brief, std::string_view userid) {
  impl.event({HostEvent::kAudit, 0, brief, escape_audit_text(userid), impl.now()});
}

}  // namespace

// Starts an enrolment and returns the secret as text and as a URI. Nothing changes at log-on until
// confirm_two_factor accepts a code.
Host::TwoFactorEnrolment Host::begin_two_factor(std::string_view userid, std::string_view issuer) {
  TwoFactorEnrolment enrolment;
  impl_->call(CallKind::kHostWrite, kNoChannel, kNoModule, [&] {
    const std::optional<AccountRecord> account = impl_->read_account(userid);
    if (!account) throw HostError("no account " + std::string(userid));
    // The ID as the account record spells it, not as the caller typed it, goes into the row and
    // the label.
    const std::string stored = field_text(account->userid, sizeof account->userid);
    if (sodium_init() < 0) throw HostError("cannot initialise libsodium");
    std::string secret(kSecretBytes, '\0');
    randombytes_buf(secret.data(), secret.size());
    const std::string sealed = seal(*impl_, stored, secret);
    Store& db = *impl_->store;
    // Only pending is written. An account that already has a sealed secret keeps using it until
    // the new one is confirmed, and beginning again replaces the earlier pending secret.
    Statement(db,
              "INSERT INTO host_two_factor (userid, pending) VALUES (?, ?)"
              " ON CONFLICT (userid) DO UPDATE SET pending = excluded.pending")
        .bind(1, stored)
        .bind_blob(2, sealed.data(), static_cast<int>(sealed.size()))
        .step();
    enrolment.secret = base32_text(secret);
    sodium_memzero(secret.data(), secret.size());
    // The parts are escaped separately so that the colon between them stays a separator; one
    // inside the issuer becomes %3A.
    const std::string label = uri_escaped(issuer) + ":" + uri_escaped(stored);
    enrolment.uri = "otpauth://totp/" + label + "?secret=" + enrolment.secret +
                    "&issuer=" + uri_escaped(issuer) + "&algorithm=SHA1&digits=6&period=30";
  });
  return enrolment;
}

// Returns the new recovery codes, or nullopt for a wrong code. It throws when no enrolment is
// pending.
std::optional<std::vector<std::string>> Host::confirm_two_factor(std::string_view userid,
                                                                 std::string_view code) {
  std::optional<std::vector<std::string>> codes;
  impl_->call(CallKind::kHostWrite, kNoChannel, kNoModule, [&] {
    Store& db = *impl_->store;
    std::string secret;
    std::string stored;
    {
      Statement s(db, "SELECT pending, userid FROM host_two_factor WHERE userid = ?");
      s.bind(1, userid);
      if (!s.step() || s.blob(0) == nullptr) {
        throw HostError("no two-factor log-on is being set up for " + std::string(userid));
      }
      secret = unseal(*impl_, userid, s.blob(0), s.bytes(0));
      stored = s.text(1);
    }
    const std::optional<std::uint64_t> step = one_time_code_step(secret, code, impl_->now());
    sodium_memzero(secret.data(), secret.size());
    // The pending secret stays in its row, so the user can try again with another code.
    if (!step) return;
    // Storing the step of this code means that check_two_factor will refuse the same code at
    // log-on.
    Statement(db,
              "UPDATE host_two_factor SET sealed = pending, pending = NULL, last_step = ?"
              " WHERE userid = ?")
        .bind_int64(1, static_cast<std::int64_t>(*step))
        .bind(2, userid)
        .step();
    codes = replace_recovery_codes(*impl_, stored);
    credentials_changed(*impl_, stored);
    audit_two_factor(*impl_, "two-factor log-on on", stored);
  });
  return codes;
}

Host::CodeCheck Host::check_two_factor(std::string_view userid, std::string_view code) {
  CodeCheck result = CodeCheck::kNotOn;
  impl_->call(CallKind::kHostWrite, kNoChannel, kNoModule, [&] {
    Store& db = *impl_->store;
    std::string secret;
    std::int64_t last_step = -1;
    std::string stored;
    {
      Statement s(db, "SELECT sealed, last_step, userid FROM host_two_factor WHERE userid = ?");
      s.bind(1, userid);
      // A row without a sealed secret is an enrolment not yet confirmed, so the result stays
      // kNotOn.
      if (!s.step() || s.blob(0) == nullptr) return;
      secret = unseal(*impl_, userid, s.blob(0), s.bytes(0));
      last_step = s.int64(1);
      stored = s.text(2);
    }
    const std::optional<std::uint64_t> step = one_time_code_step(secret, code, impl_->now());
    sodium_memzero(secret.data(), secret.size());
    if (step) {
      // A code is good once: whoever saw it typed cannot use it within its window.
      if (static_cast<std::int64_t>(*step) <= last_step) {
        // With last_step at 100, a code for step 99 or 100 ends here and one for step 101 is
        // accepted. Returning now also keeps a replayed code from being tried as a recovery code.
        result = CodeCheck::kReplayed;
        return;
      }
      Statement(db, "UPDATE host_two_factor SET last_step = ? WHERE userid = ?")
          .bind_int64(1, static_cast<std::int64_t>(*step))
          .bind(2, userid)
          .step();
      result = CodeCheck::kAccepted;
      return;
    }
    // Set first, so that each early return below reports a wrong code.
    result = CodeCheck::kWrong;
    const std::string typed = normal_recovery_code(code);
    // A mistyped six-digit code stops here, without the key file being read or a hash made.
    if (typed.size() != kRecoveryCodeChars) return;
    KeyHolder key;
    derived_key(*impl_, kRecoveryKeyId, key.key);
    const std::string hash = recovery_hash(key.key, typed);
    {
      Statement s(db, "SELECT 1 FROM host_recovery_codes WHERE userid = ? AND hash = ?");
      s.bind(1, userid).bind_blob(2, hash.data(), static_cast<int>(hash.size()));
      if (!s.step()) return;
    }
    // Deleting the hash is what makes a recovery code good only once.
    Statement(db, "DELETE FROM host_recovery_codes WHERE userid = ? AND hash = ?")
        .bind(1, userid)
        .bind_blob(2, hash.data(), static_cast<int>(hash.size()))
        .step();
    result = CodeCheck::kRecoveryCode;
    audit_two_factor(*impl_, "recovery code used", stored);
  });
  return result;
}

bool Host::two_factor_on(std::string_view userid) {
  bool on = false;
  impl_->call(CallKind::kHostRead, kNoChannel, kNoModule,
              [&] { on = userid_with_two_factor(*impl_, userid).has_value(); });
  return on;
}

std::size_t Host::recovery_codes_left(std::string_view userid) {
  std::size_t left = 0;
  impl_->call(CallKind::kHostRead, kNoChannel, kNoModule, [&] {
    // Without the tables there is nothing to count, and the query below would fail, so the answer
    // is 0.
    if (!has_two_factor_tables(*impl_->store)) return;
    Statement s(*impl_->store, "SELECT count(*) FROM host_recovery_codes WHERE userid = ?");
    s.bind(1, userid);
    if (s.step()) left = static_cast<std::size_t>(s.int64(0));
  });
  return left;
}

// The account's earlier codes stop working, used or not. It throws unless a confirmed secret
// exists; a pending one is not enough.
std::vector<std::string> Host::new_recovery_codes(std::string_view userid) {
  std::vector<std::string> codes;
  impl_->call(CallKind::kHostWrite, kNoChannel, kNoModule, [&] {
    const std::optional<std::string> stored = userid_with_two_factor(*impl_, userid);
    if (!stored) throw HostError("two-factor log-on is not on for " + std::string(userid));
    codes = replace_recovery_codes(*impl_, *stored);
    audit_two_factor(*impl_, "new recovery codes", *stored);
  });
  return codes;
}

// Needs no key, so it still works when the key file is lost, as the message in derived_key
// advises.
bool Host::turn_off_two_factor(std::string_view userid) {
  bool was_on = false;
  impl_->call(CallKind::kHostWrite, kNoChannel, kNoModule, [&] {
    Store& db = *impl_->store;
    // Read before the rows are deleted, since afterwards nothing would show whether it was on.
    const std::optional<std::string> stored = userid_with_two_factor(*impl_, userid);
    // Also drops an enrolment that was never confirmed; in that case the method returns false and
    // writes no audit event.
    Statement(db, "DELETE FROM host_two_factor WHERE userid = ?").bind(1, userid).step();
    Statement(db, "DELETE FROM host_recovery_codes WHERE userid = ?").bind(1, userid).step();
    was_on = stored.has_value();
    if (was_on) {
      credentials_changed(*impl_, *stored);
      audit_two_factor(*impl_, "two-factor log-on off", *stored);
    }
  });
  return was_on;
}

}  // namespace bbs
