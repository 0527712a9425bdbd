// What the sysop's tools need of the host beside a running board: the password rule, a
// consistent copy of the database, and when midnight comes.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "host/host_impl.h"

namespace bbs {
namespace {

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;

Database open_database(const std::filesystem::path& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  Database owned(db);
  if (rc != SQLITE_OK) {
    throw HostError("cannot open " + path.string() + ": " +
                    (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
  }
  sqlite3_busy_timeout(db, 5000);
  return owned;
}

}  // namespace

std::string password_problem(std::string_view password) {
  if (password.size() < kMinPasswordLength) {
    return "A password has at least " + std::to_string(kMinPasswordLength) + " characters.";
  }
  return {};
}

void copy_database(const std::filesystem::path& data_dir, const std::filesystem::path& to) {
  const std::filesystem::path source = data_dir / kDatabaseFile;
  if (!std::filesystem::exists(source)) throw HostError("there is no database " + source.string());
  // Written beside the target and renamed over it, so that the target is always a whole copy.
  std::filesystem::path partial = to;
  partial += ".partial";
  std::filesystem::remove(partial);
  // The copy holds the password hashes: owner-only before a byte is in it.
  const int fd = ::open(partial.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw HostError("cannot create " + partial.string() + ": " + error_text(errno));
  ::close(fd);
  try {
    const Database from = open_database(source, SQLITE_OPEN_READONLY);
    const Database into = open_database(partial, SQLITE_OPEN_READWRITE);
    sqlite3_backup* backup = sqlite3_backup_init(into.get(), "main", from.get(), "main");
    if (backup == nullptr) {
      throw HostError("cannot copy " + source.string() + ": " + sqlite3_errmsg(into.get()));
    }
    // All pages in one step: one read transaction of the source, so one commit's state.
    const int rc = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
      throw HostError("cannot copy " + source.string() + ": " + sqlite3_errstr(rc));
    }
    // A copy on its own needs no WAL beside it.
    char* error = nullptr;
    if (sqlite3_exec(into.get(), "PRAGMA journal_mode=DELETE", nullptr, nullptr, &error) !=
        SQLITE_OK) {
      const std::string reason = error != nullptr ? error : "unknown error";
      sqlite3_free(error);
      throw HostError("cannot finish the copy " + partial.string() + ": " + reason);
    }
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    throw;
  }
  std::error_code error;
  std::filesystem::rename(partial, to, error);
  if (error) {
    std::filesystem::remove(partial, error);
    throw HostError("cannot write " + to.string() + ": " + error.message());
  }
}

void Host::adopt_account_class(int channel) {
  impl_->check_channel(channel);
  Channel& ch = impl_->channel_at(channel);
  ch.logon_class = class_name_text(ch.live.class_name);
  ch.class_read_at = 0;
}

std::int64_t Host::rows_changed() const {
  return sqlite3_total_changes64(impl_->store->db());
}

std::int64_t Host::next_midnight() const {
  return impl_->next_midnight;
}

}  // namespace bbs
