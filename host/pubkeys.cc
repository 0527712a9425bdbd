// The SSH public keys each account may log on with.
#include "host/host_impl.h"
#include "host/sql.h"

namespace bbs {

// A duplicate is judged by user-ID and blob alone: the same blob with another type or comment
// returns false and leaves the stored row as it was.
bool Host::add_public_key(std::string_view userid, const PublicKey& key) {
  bool added = false;
  impl_->call(CallKind::kHostWrite, kNoChannel, kNoModule, [&] {
    if (!impl_->read_account(userid)) throw HostError("no account " + std::string(userid));
    Store& db = *impl_->store;
    {
      Statement s(db, "SELECT 1 FROM host_pubkeys WHERE userid = ? AND blob = ?");
      s.bind(1, userid).bind(2, key.blob);
      if (s.step()) return;
    }
    // Comes after the duplicate check, so offering a key already held does not count as a change
    // of credentials.
    credentials_changed(*impl_, userid);
    Statement(db, "INSERT INTO host_pubkeys (userid, type, blob, comment) VALUES (?, ?, ?, ?)")
        .bind(1, userid)
        .bind(2, key.type)
        .bind(3, key.blob)
        .bind(4, key.comment)
        .step();
    added = true;
  });
  return added;
}

std::vector<Host::PublicKey> Host::public_keys(std::string_view userid) {
  std::vector<PublicKey> keys;
  impl_->call(CallKind::kHostRead, kNoChannel, kNoModule, [&] {
    // Keys come back in order of their blobs, not in the order they were added.
    Statement s(*impl_->store,
                "SELECT type, blob, comment FROM host_pubkeys WHERE userid = ? ORDER BY blob");
    s.bind(1, userid);
    while (s.step()) keys.push_back({s.text(0), s.text(1), s.text(2)});
  });
  return keys;
}

void Host::clear_public_keys(std::string_view userid) {
  impl_->call(CallKind::kHostWrite, kNoChannel, kNoModule, [&] {
    Statement(*impl_->store, "DELETE FROM host_pubkeys WHERE userid = ?").bind(1, userid).step();
    // sqlite3_changes counts the rows of the latest completed write, so it must be read before any
    // other statement writes; deleting nothing gives 0 and leaves the credentials alone.
    if (sqlite3_changes(impl_->store->db()) > 0) credentials_changed(*impl_, userid);
  });
}

}  // namespace bbs
