// The data directory as a whole: the mark of a board that was set up, transactions that span
// several host operations, and the integrity check.
#include <algorithm>

#include "host/host_impl.h"
#include "host/internal.h"
#include "host/sql.h"
#include "host/store.h"

namespace bbs {

// Answers questions about the data directory as a whole and records that it was set up. Database
// work runs inside Impl::call, as a read or a write, and results are copied to locals that are
// returned once the call is over. A few methods reach the host's state directly, and board_data
// also looks at a file beside the database.
bool Host::is_set_up() {
  bool set_up = false;
  impl_->call(CallKind::kHostRead, kNoChannel, kNoModule, [&] {
    Statement s(*impl_->store, "SELECT value FROM host_meta WHERE name = 'set_up'");
    // A missing row counts as not set up; the value is read only after step() has found one.
    set_up = s.step() && s.int64(0) != 0;
  });
  return set_up;
}

void Host::mark_set_up() {
  impl_->call(CallKind::kHostWrite, kNoChannel, kNoModule, [&] {
    Statement(*impl_->store, "INSERT OR REPLACE INTO host_meta(name, value) VALUES('set_up', 1)")
        .step();
  });
}

void Host::atomically(const std::function<void()>& fn) {
  // The function is the body of a single write call, so the host operations it makes share that
  // call's transaction.
  impl_->call(CallKind::kHostWrite, kNoChannel, kNoModule, fn);
}

bool Host::has_data_file(std::string_view name) {
  bool made = false;
  impl_->call(CallKind::kHostRead, kNoChannel, kNoModule, [&] {
    // A row here means the file was made, even if it holds no records.
    Statement s(*impl_->store, "SELECT 1 FROM host_files WHERE name = ?");
    s.bind(1, name);
    made = s.step();
  });
  return made;
}

std::vector<std::string> Host::check_integrity() {
  std::vector<std::string> problems;
  impl_->call(CallKind::kHostRead, kNoChannel, kNoModule, [&] {
    // The check may name problems and then meet damage it cannot read past: keep both.
    try {
      Statement s(*impl_->store, "PRAGMA integrity_check");
      while (s.step()) {
        std::string line = s.text(0);
        // A sound database yields the single row "ok"; other rows each describe a problem.
        if (line != "ok") problems.push_back(std::move(line));
      }
    } catch (const HostError& e) {
      // The error ends here as one more entry, so the caller still gets the problems found before
      // it. The rollback then drops the transaction the failed read belonged to.
      problems.push_back(e.what());
      impl_->store->rollback();
    }
  });
  return problems;
}

bool Host::failed() const {
  return impl_->failed;
}

void Host::set_audit_stall_seconds(std::int64_t seconds) {
  // Zero and negative values become one second.
  impl_->config.audit_stall_seconds = std::max<std::int64_t>(seconds, 1);
}

bool Host::met_damage() const {
  return impl_->store->met_damage();
}

std::vector<std::string> Host::board_data() {
  std::vector<std::string> found;
  Impl& impl = *impl_;
  impl.call(CallKind::kHostRead, kNoChannel, kNoModule, [&] {
    Store& store = *impl.store;
    const auto any = [&](const char* sql, const char* what) {
      Statement s(store, sql);
      if (s.step()) found.emplace_back(what);
    };
    any("SELECT 1 FROM host_passwords LIMIT 1", "password hashes (host_passwords)");
    any("SELECT 1 FROM host_keys LIMIT 1", "keys of accounts (host_keys)");
    any("SELECT 1 FROM host_pubkeys LIMIT 1", "SSH keys of accounts (host_pubkeys)");
    any("SELECT 1 FROM host_credentials LIMIT 1", "credentials of accounts (host_credentials)");
    any("SELECT 1 FROM host_two_factor LIMIT 1", "two-factor secrets (host_two_factor)");
    any("SELECT 1 FROM host_recovery_codes LIMIT 1", "recovery codes (host_recovery_codes)");
    any("SELECT 1 FROM host_audit_staged LIMIT 1", "audit entries (host_audit_staged)");
    any("SELECT 1 FROM host_quarantine LIMIT 1", "quarantined records (host_quarantine)");
    // The modules' files: vacations and whatever else a module keeps.
    std::vector<std::string> files;
    {
      // accounts.dat is left out, so accounts alone add nothing to the result. The names are
      // gathered first, and the block ends this statement before the files' own tables are
      // queried.
      Statement s(store, "SELECT name FROM host_files WHERE name <> 'accounts.dat'");
      while (s.step()) files.push_back(s.text(0));
    }
    for (const std::string& file : files) {
      const std::string sql = "SELECT 1 FROM " + sql_name(file) + " LIMIT 1";
      sqlite3_stmt* stmt = store.prepare(sql.c_str(), false);
      // Only a row counts: a step that ends in an error leaves the file out, as an empty table
      // does.
      const int rc = sqlite3_step(stmt);
      sqlite3_finalize(stmt);
      if (rc == SQLITE_ROW) found.push_back("records in " + file);
    }
  });
  std::error_code error;
  // On failure file_size returns the largest value, which is above zero, so the error must be
  // tested as well; a missing audit.log then counts as no trail.
  if (std::filesystem::file_size(impl.config.data_dir / "audit.log", error) > 0 && !error) {
    found.emplace_back("the audit trail (audit.log)");
  }
  return found;
}

}  // namespace bbs
