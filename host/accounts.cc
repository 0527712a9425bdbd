// Accounts: records in the account file, the keys they hold and their password hashes.
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "host/host_impl.h"
#include "host/internal.h"
#include "host/sql.h"

namespace bbs {
namespace {

// Keeps the account file's last found record across the host's own reads and writes, so that
// they never disturb a walk a module is making.
class KeepLastFound {
 public:
  // Copies the flag and the key before the guarded code runs, so the guard must be made before the
  // first find and must outlive the last one.
  explicit KeepLastFound(DataFile* file)
      : file_(file), has_(file->has_last_found), key_(file->last_found_key) {}
  ~KeepLastFound() {
    // Runs when a find or write throws as well, so the last found record is put back on every way
    // out of the scope.
    file_->has_last_found = has_;
    file_->last_found_key = key_;
  }
  // A copy would put the same position back a second time, perhaps over a later find's.
  KeepLastFound(const KeepLastFound&) = delete;
  KeepLastFound& operator=(const KeepLastFound&) = delete;

 private:
  DataFile* file_;
  bool has_;
  std::string key_;
};

std::string userid_of(const AccountRecord& record) {
  return field_text(record.userid, sizeof record.userid);
}

// The setters run this inside their host call and before their first write, so no key or password
// row is written for a user-ID without an account record.
void require_account(Host::Impl& impl, std::string_view userid) {
  if (!impl.read_account(userid)) throw HostError("no account " + std::string(userid));
}

// The keys as a set: without blanks around them or empty ones, without letter case.
std::vector<std::string> key_set(const std::vector<std::string>& keys) {
  std::vector<std::string> set;
  for (const std::string& key : keys) {
    if (key.empty()) continue;
    set.push_back(folded_ascii(key));
  }
  // std::unique drops only neighbours that are equal, hence the sort after folding: {"SYSOP", "",
  // "sysop", "Edit"} becomes {"edit", "sysop"}.
  std::sort(set.begin(), set.end());
  set.erase(std::unique(set.begin(), set.end()), set.end());
  return set;
}

}  // namespace

// The first change inserts version 1 and each later one adds 1. It opens no host call of its own:
// the functions here run it inside theirs, together with the change it counts.
void credentials_changed(Host::Impl& host, std::string_view userid) {
  Statement(*host.store,
            "INSERT INTO host_credentials (userid, version) VALUES (?, 1)"
            " ON CONFLICT (userid) DO UPDATE SET version = version + 1")
      .bind(1, userid)
      .step();
}

// Gives 0 for a user-ID whose credentials were never counted as changed. Whoever kept an earlier
// value can tell from a different one that the class, keys or password have changed since.
std::uint64_t Host::credentials_version(std::string_view userid) {
  std::int64_t version = 0;
  impl_->call(CallKind::kHostRead, kNoChannel, kNoModule, [&] {
    Statement s(*impl_->store, "SELECT version FROM host_credentials WHERE userid = ?");
    s.bind(1, userid);
    if (s.step()) version = s.int64(0);
  });
  return static_cast<std::uint64_t>(version);
}

// Returns the time of the logon before this one, or nothing at the first. With logons at 100 and
// then 250, the second call returns 100 and leaves 250 stored.
std::optional<std::int64_t> Host::record_logon(std::string_view userid) {
  std::optional<std::int64_t> before;
  impl_->call(CallKind::kHostWrite, kNoChannel, kNoModule, [&] {
    Store& db = *impl_->store;
    {
      // Must come before the replace below, which overwrites the one time kept for the user.
      Statement s(db, "SELECT at FROM host_logons WHERE userid = ?");
      s.bind(1, userid);
      if (s.step()) before = s.int64(0);
    }
    Statement s(db, "INSERT OR REPLACE INTO host_logons (userid, at) VALUES (?, ?)");
    s.bind(1, userid);
    s.bind_int64(2, impl_->now());
    s.step();
  });
  return before;
}

// Both texts are escaped before they become an event: a newline turns into \x0a and a backslash is
// doubled, so an entry cannot spread over several lines.
void Host::audit(std::string_view brief, std::string_view detail) {
  impl_->call(CallKind::kHostWrite, kNoChannel, kNoModule, [&] {
    impl_->event(
        {HostEvent::kAudit, 0, escape_audit_text(brief), escape_audit_text(detail), impl_->now()});
  });
}

// Opens no host call, so that it can serve inside one. The record is returned as a copy, which
// later finds do not touch.
std::optional<AccountRecord> Host::Impl::read_account(std::string_view userid) {
  KeepLastFound keep(account_file);
  AccountRecord record{};
  if (!account_file->find_equal(&record, userid)) return std::nullopt;
  return record;
}

void Host::Impl::write_account_at(std::string_view key, const AccountRecord& record) {
  KeepLastFound keep(account_file);
  AccountRecord old{};
  // The find does more than choose the branch: it makes the record under `key` the last found one,
  // which is what update_last overwrites. Nothing may search the file between the two. `old` is
  // only a buffer for the find.
  const bool done = account_file->find_equal(&old, key) ? account_file->update_last(&record)
                                                        : account_file->insert_new(&record);
  if (!done) throw HostError("cannot write the account " + userid_of(record));
}

std::optional<AccountRecord> Host::find_account(std::string_view userid) {
  std::optional<AccountRecord> found;
  impl_->call(CallKind::kHostRead, kNoChannel, kNoModule,
              [&] { found = impl_->read_account(userid); });
  return found;
}

// Adds the account or overwrites the one there; create_account is the way that refuses a user-ID
// in use. If the user is on line, the channel's live record is replaced too.
void Host::put_account(const AccountRecord& record) {
  const std::string userid = userid_of(record);
  if (userid.empty()) throw HostError("an account needs a user-ID");
  impl_->call(CallKind::kHostWrite, kNoChannel, kNoModule, [&] {
    // Read before the write, which would otherwise replace the class name to compare with. Only a
    // different class raises the credentials version; a new account or a change to other fields
    // does not.
    const std::optional<AccountRecord> old = impl_->read_account(userid);
    if (old && field_text(old->class_name, sizeof old->class_name) !=
                   field_text(record.class_name, sizeof record.class_name)) {
      credentials_changed(*impl_, userid_of(*old));
    }
    impl_->write_account_at(userid, record);
    const int channel = channel_of(userid);
    if (channel >= 0) {
      // Has to precede the assignment, while `live` still holds the old record.
      impl_->snapshot_channel(channel);
      impl_->channel_at(channel).live = record;
    }
  });
}

// False means there was no such account. A user on line or a failure in any step throws instead.
bool Host::delete_account(std::string_view userid) {
  if (channel_of(userid) >= 0) {
    throw HostError("the account " + std::string(userid) + " is on line and cannot be deleted");
  }
  bool deleted = false;
  // The modules' routines and the removal share one transaction: an account goes with
  // everything the modules keep of it, or not at all. The modules' routines are part of it from
  // the start: a failure anywhere leaves their memory to be trusted no more than after any other
  // call of theirs for no user.
  const bool done = impl_->call(CallKind::kModuleForNoUser, kNoChannel, kNoModule, [&] {
    const std::optional<AccountRecord> record = impl_->read_account(userid);
    // Leaves `deleted` false although the call itself succeeds, so the caller gets false and no
    // error.
    if (!record) return;
    // From here on the user-ID is spelled as the record has it, whatever letter case the caller
    // used.
    const std::string stored_userid = userid_of(*record);
    // The modules go first, while the account record is still in the file for their routines to
    // read.
    for (std::size_t m = 0; m < impl_->modules.size(); ++m) {
      ModuleTable* table = impl_->modules[m].table;
      if (table == nullptr || table->delete_account == nullptr) continue;
      // A nested call under the module's own number; the outer one names no module.
      impl_->call(CallKind::kModuleForNoUser, kNoChannel, static_cast<int>(m),
                  [&] { table->delete_account(stored_userid.c_str()); });
    }
    {
      // Found afresh because delete_last removes the last found record, and the modules' routines
      // above may have moved that. The block puts the walk's position back as soon as the record
      // is gone.
      KeepLastFound keep(account_file);
      AccountRecord scratch{};
      if (!account_file->find_equal(&scratch, stored_userid) || !account_file->delete_last()) {
        throw HostError("cannot delete the account " + stored_userid);
      }
    }
    Store& db = *impl_->store;
    // Makes has_key read its kept keys again.
    ++impl_->stored_version;
    // The version is raised and its row stays, unlike those deleted below. If it was 4, a later
    // account of this name goes on from 5, so a version remembered from the old account does not
    // match the new one.
    credentials_changed(*impl_, stored_userid);
    Statement(db, "DELETE FROM host_keys WHERE userid = ?").bind(1, stored_userid).step();
    Statement(db, "DELETE FROM host_passwords WHERE userid = ?").bind(1, stored_userid).step();
    // A later account of the same name must not log on with the old one's keys.
    Statement(db, "DELETE FROM host_pubkeys WHERE userid = ?").bind(1, stored_userid).step();
    Statement(db, "DELETE FROM host_two_factor WHERE userid = ?").bind(1, stored_userid).step();
    Statement(db, "DELETE FROM host_recovery_codes WHERE userid = ?").bind(1, stored_userid).step();
    Statement(db, "DELETE FROM host_logons WHERE userid = ?").bind(1, stored_userid).step();
    deleted = true;
  });
  // Tells a failed call from an account that was not there.
  if (!done) throw HostError(impl_->call_error);
  return deleted;
}

bool Host::has_accounts() {
  bool any = false;
  impl_->call(CallKind::kHostRead, kNoChannel, kNoModule, [&] {
    // Looking for the first record moves the last found one too, even though only its existence
    // matters here.
    KeepLastFound keep(account_file);
    any = account_file->find_first(nullptr);
  });
  return any;
}

void Host::create_account(const AccountRecord& record, const std::string& password_hash,
                          const std::vector<std::string>& keys) {
  const std::string userid = userid_of(record);
  if (userid.empty()) throw HostError("an account needs a user-ID");
  // The steps below succeed or fail together: a refused hash or key takes the new record back with
  // it.
  atomically([&] {
    if (impl_->read_account(userid)) throw HostError("the user-ID " + userid + " is taken");
    // The record goes first, since both setters after it demand an existing account.
    impl_->write_account_at(userid, record);
    set_password_hash(userid, password_hash);
    set_account_keys(userid, keys);
  });
}

std::vector<std::string> Host::account_keys(std::string_view userid) {
  std::vector<std::string> keys;
  impl_->call(CallKind::kHostRead, kNoChannel, kNoModule, [&] {
    Statement s(*impl_->store, "SELECT key FROM host_keys WHERE userid = ? ORDER BY key");
    s.bind(1, userid);
    while (s.step()) keys.push_back(s.text(0));
  });
  return keys;
}

// Whether anyone else holds the key: `userid`'s own holding does not count.
bool Host::key_held_besides(std::string_view key, std::string_view userid) {
  bool held = false;
  impl_->call(CallKind::kHostRead, kNoChannel, kNoModule, [&] {
    // Keys of an account that is gone are no one's.
    Statement s(*impl_->store,
                "SELECT 1 FROM host_keys k WHERE k.key = ?1 AND k.userid <> ?2 AND EXISTS("
                "SELECT 1 FROM \"accounts.dat\" a WHERE a.key = k.userid) LIMIT 1");
    s.bind(1, key).bind(2, userid);
    held = s.step();
  });
  return held;
}

// Replaces the whole set, so an empty list takes every key away. All keys are checked before the
// host call begins, and one bad key leaves the old set as it was.
void Host::set_account_keys(std::string_view userid, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    if (key.empty()) continue;
    const std::string problem = key_problem(key);
    if (!problem.empty()) throw HostError("\"" + escape_output(key) + "\": " + problem);
  }
  impl_->call(CallKind::kHostWrite, kNoChannel, kNoModule, [&] {
    require_account(*impl_, userid);
    Store& db = *impl_->store;
    // Compared before the delete, and as sets: going from {"EDIT", "SYSOP"} to {"sysop", "edit",
    // ""} does not raise the credentials version.
    if (key_set(account_keys(userid)) != key_set(keys)) credentials_changed(*impl_, userid);
    // Raised even for an equal set, because the rows are written anew and their spelling may
    // differ.
    ++impl_->stored_version;
    Statement(db, "DELETE FROM host_keys WHERE userid = ?").bind(1, userid).step();
    for (const std::string& key : keys) {
      if (key.empty()) continue;
      // A key listed twice gives one row; the repeat is ignored and does not fail the call.
      Statement(db, "INSERT OR IGNORE INTO host_keys (userid, key) VALUES (?, ?)")
          .bind(1, userid)
          .bind(2, key)
          .step();
    }
  });
}

// The result carries its own salt and cost, so hashing one password twice gives two different
// strings. Compare with verify_password_hash, never with ==.
std::string hash_password(std::string_view password) {
  // libsodium returns 1 when it is already initialised, so only a negative result is a failure.
  if (sodium_init() < 0) throw HostError("cannot initialise libsodium");
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    throw HostError("not enough memory to hash a password");
  }
  std::string out(hash);
  // Unlike a plain memset, this is not dropped by the optimiser as a write to a dying buffer.
  sodium_memzero(hash, sizeof hash);
  return out;
}

// Salt and cost are read from the hash itself. An empty hash or a failed initialisation counts as
// a wrong password, not as an error.
bool verify_password_hash(const std::string& hash, std::string_view password) {
  if (hash.empty() || sodium_init() < 0) return false;
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

void Host::set_password(std::string_view userid, std::string_view password) {
  std::string hash = hash_password(password);
  set_password_hash(userid, hash);
  sodium_memzero(hash.data(), hash.size());
}

// Returns an empty text for an acceptable hash. The tests go from coarse to exact, so the message
// names the first thing that is wrong.
std::string password_hash_problem(std::string_view hash) {
  if (sodium_init() < 0) return "The password hash cannot be checked (libsodium).";
  // The board's own cost, as hash_password asks for it; one lane, which is all libsodium makes.
  const std::string form =
      fmt::format("$argon2id$v=19$m={},t={},p=1$", crypto_pwhash_MEMLIMIT_INTERACTIVE / 1024,
                  crypto_pwhash_OPSLIMIT_INTERACTIVE);
  if (!hash.starts_with("$argon2")) {
    return "A password hash must be an argon2id hash in libsodium's form ($argon2id$...).";
  }
  // Catches "$argon2i$...", which passes the test above.
  if (!hash.starts_with("$argon2id$")) return "A password hash must be argon2id, no other kind.";
  // libsodium takes the memory limit in bytes while the string states KiB, hence the division:
  // 67108864 bytes read as m=65536.
  if (!hash.starts_with(form)) {
    return fmt::format("A password hash must have the board's cost, {}...; this one has another.",
                       form);
  }
  const std::string text(hash);
  // crypto_pwhash_STRBYTES includes the terminator, so the text must be shorter. A NUL inside is
  // looked for first because the C function would stop there and judge only the part before it.
  // That function gives 0 for a well-formed hash of this cost; both "other cost" and "invalid" are
  // non-zero.
  if (text.size() >= crypto_pwhash_STRBYTES || text.find('\0') != std::string::npos ||
      crypto_pwhash_str_needs_rehash(text.c_str(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                     crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return "The password hash is damaged: it is not in libsodium's form.";
  }
  return {};
}

void Host::set_password_hash(std::string_view userid, const std::string& hash) {
  // Only what hash_password makes: anything else would lock the account out for good, or make
  // its logons cost what no other account's do.
  const std::string problem = password_hash_problem(hash);
  if (!problem.empty()) throw HostError(problem);
  impl_->call(CallKind::kHostWrite, kNoChannel, kNoModule, [&] {
    require_account(*impl_, userid);
    // Raised each time, even if the same hash is stored again.
    credentials_changed(*impl_, userid);
    Statement(*impl_->store, "INSERT OR REPLACE INTO host_passwords (userid, hash) VALUES (?, ?)")
        .bind(1, userid)
        .bind(2, hash)
        .step();
  });
}

std::optional<std::string> Host::password_hash(std::string_view userid) {
  std::string hash;
  impl_->call(CallKind::kHostRead, kNoChannel, kNoModule, [&] {
    Statement s(*impl_->store, "SELECT hash FROM host_passwords WHERE userid = ?");
    s.bind(1, userid);
    if (s.step()) hash = s.text(0);
  });
  // An empty stored hash counts as no password at all.
  if (hash.empty()) return std::nullopt;
  return hash;
}

bool Host::check_password(std::string_view userid, std::string_view password) {
  const std::optional<std::string> hash = password_hash(userid);
  return hash && verify_password_hash(*hash, password);
}

}  // namespace bbs

// ---- Keys as modules ask about them ----

namespace {

// The channel of the user the running call serves, when `userid` names that user's account.
bbs::Channel* served_channel(bbs::Host::Impl& host, std::string_view userid) {
  // The range is tested because the number is used to pick a channel below.
  if (current_account == nullptr || current_channel < 0 || current_channel >= bbs::kChannelCount) {
    return nullptr;
  }
  bbs::Channel& ch = host.channel_at(current_channel);
  // Compares addresses, not user-IDs: the running call must be working on this channel's own live
  // record, or the kept keys are not used.
  if (!ch.online || current_account != &ch.live) return nullptr;
  return bbs::equal_ignoring_case(bbs::field_text(ch.live.userid, kUseridSize), userid) ? &ch
                                                                                        : nullptr;
}

// Answers 1 or 0 and lets no std::exception out: its callers are noexcept, where one escaping
// would end the process.
int has_key(std::string_view userid, const char* key) {
  bbs::Host::Impl* host = bbs::running_host();
  if (host == nullptr || key == nullptr) return 0;
  try {
    // The user being served is asked about again and again (every menu shows what the keys
    // allow): that user's keys are read once and kept while none may have changed.
    if (bbs::Channel* ch = served_channel(*host, userid)) {
      // The kept keys hold only for the same user and the same stored version. After
      // set_account_keys moves it from 7 to 8, the next question reads the table once more.
      if (ch->keys_read_at != host->stored_version ||
          !bbs::equal_ignoring_case(ch->keys_of, userid)) {
        ch->keys.clear();
        bbs::Statement s(*host->store, "SELECT key FROM host_keys WHERE userid = ?");
        s.bind(1, userid);
        while (s.step()) ch->keys.push_back(s.text(0));
        // Marked only after the whole read: if it throws midway, the marks still do not match and
        // the next question starts over.
        ch->keys_of = userid;
        ch->keys_read_at = host->stored_version;
      }
      for (const std::string& held : ch->keys) {
        if (bbs::equal_ignoring_case(held, key)) return 1;
      }
      return 0;
    }
    // Any other account is asked about in the store each time; nothing is kept.
    bbs::Statement s(*host->store, "SELECT 1 FROM host_keys WHERE userid = ? AND key = ? LIMIT 1");
    s.bind(1, userid).bind(2, key);
    return s.step() ? 1 : 0;
  } catch (const std::exception& e) {
    // A failed read is reported and then answered as "not held", so an error never grants a key.
    bbs::service_failed("cannot read the keys of an account", e.what());
    return 0;
  }
}

}  // namespace

extern "C" {

int user_has_key(const char* key) noexcept {
  if (current_account == nullptr) return 0;
  return has_key(bbs::field_text(current_account->userid, sizeof current_account->userid), key);
}

int userid_has_key(const char* userid, const char* key) noexcept {
  if (userid == nullptr) return 0;
  return has_key(bbs::field_text(userid, kUseridSize), key);
}

}  // extern "C"
