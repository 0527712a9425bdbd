#include "host/store.h"

#include <cstring>
#include <string>

#include "host/runtime.h"

namespace bbs {
namespace {

// A plain file name: the data files live in the data directory and nowhere else.
bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

[[noreturn]] void fail(sqlite3* db, const std::string& what) {
  throw HostError(what + ": " + sqlite3_errmsg(db));
}

sqlite3_stmt* prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
      SQLITE_OK) {
    fail(db, "cannot prepare \"" + sql + "\"");
  }
  return stmt;
}

void finalize(sqlite3_stmt*& stmt) {
  sqlite3_finalize(stmt);
  stmt = nullptr;
}

void finalize_statements(DataFile& file) {
  for (sqlite3_stmt** stmt : {&file.get_equal, &file.get_first, &file.get_next, &file.insert,
                              &file.update, &file.remove}) {
    finalize(*stmt);
  }
}

void bind_key(sqlite3_stmt* stmt, int index, std::string_view key) {
  sqlite3_bind_text(stmt, index, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
}

// Steps a query that yields (key, data); copies data into `record` when given.
bool step_found(DataFile* file, sqlite3_stmt* stmt, void* record) {
  sqlite3* db = file->store->db();
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_DONE) {
    sqlite3_reset(stmt);
    file->has_last_found = false;
    return false;
  }
  if (rc != SQLITE_ROW) {
    sqlite3_reset(stmt);
    file->has_last_found = false;
    fail(db, "cannot read " + file->name);
  }
  const auto* key = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  int key_size = sqlite3_column_bytes(stmt, 0);
  const void* data = sqlite3_column_blob(stmt, 1);
  int size = sqlite3_column_bytes(stmt, 1);
  if (size != file->record_length) {
    sqlite3_reset(stmt);
    file->has_last_found = false;
    throw HostError(file->name + " holds a record of " + std::to_string(size) + " bytes, not " +
                    std::to_string(file->record_length));
  }
  file->last_found_key.assign(key ? key : "", key ? key_size : 0);
  file->has_last_found = true;
  if (record) std::memcpy(record, data, size);
  sqlite3_reset(stmt);
  return true;
}

bool step_done(DataFile* file, sqlite3_stmt* stmt, bool* constraint = nullptr) {
  int rc = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  if (rc == SQLITE_DONE) return true;
  if ((rc & 0xff) == SQLITE_CONSTRAINT && constraint) {
    *constraint = true;
    return false;
  }
  fail(file->store->db(), "cannot write " + file->name);
}

}  // namespace
}  // namespace bbs

std::string DataFile::key_of(const void* record) const {
  std::size_t limit = std::min<std::size_t>(record_length, kUseridSize - 1);
  const auto* text = static_cast<const char*>(record);
  return std::string(text, strnlen(text, limit));
}

bool DataFile::find_equal(void* record, std::string_view key) {
  bbs::bind_key(get_equal, 1, key);
  return bbs::step_found(this, get_equal, record);
}

bool DataFile::find_first(void* record) {
  return bbs::step_found(this, get_first, record);
}

bool DataFile::find_next_greater(void* record, std::string_view key) {
  bbs::bind_key(get_next, 1, key);
  return bbs::step_found(this, get_next, record);
}

bool DataFile::update_last(const void* record) {
  if (!has_last_found) return false;
  std::string key = key_of(record);
  if (before_write) before_write(before_write_context, last_found_key);
  bbs::bind_key(update, 1, last_found_key);
  bbs::bind_key(update, 2, key);
  sqlite3_bind_blob(update, 3, record, record_length, SQLITE_TRANSIENT);
  // A rewrite may change the key, but not onto the key of another record.
  bool duplicate = false;
  if (!bbs::step_done(this, update, &duplicate)) return false;
  last_found_key = key;
  return sqlite3_changes(store->db()) == 1;
}

bool DataFile::delete_last() {
  if (!has_last_found) return false;
  if (before_write) before_write(before_write_context, last_found_key);
  bbs::bind_key(remove, 1, last_found_key);
  bool done = bbs::step_done(this, remove);
  has_last_found = false;
  return done && sqlite3_changes(store->db()) == 1;
}

bool DataFile::insert_new(const void* record) {
  if (before_write) before_write(before_write_context, key_of(record));
  bbs::bind_key(insert, 1, key_of(record));
  sqlite3_bind_blob(insert, 2, record, record_length, SQLITE_TRANSIENT);
  bool duplicate = false;
  return bbs::step_done(this, insert, &duplicate);
}

namespace bbs {

Store::Store(const std::filesystem::path& data_dir) : data_dir_(data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir_, ec);
  if (ec)
    throw HostError("cannot create data directory " + data_dir_.string() + ": " + ec.message());
  std::string path = (data_dir_ / "bbshost.db").string();
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    std::string reason = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw HostError("cannot open " + path + ": " + reason);
  }
  sqlite3_busy_timeout(db_, 5000);
  // A rollback journal with full syncs: the only mode in which a commit over several attached
  // files is atomic.
  exec("PRAGMA journal_mode=DELETE");
  exec("PRAGMA synchronous=FULL");
}

Store::~Store() {
  if (in_transaction()) rollback();
  for (auto& file : files_) finalize_statements(*file);
  files_.clear();
  sqlite3_close(db_);
}

void Store::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string reason = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    throw HostError(std::string("\"") + sql + "\" failed: " + reason);
  }
}

DataFile* Store::open(std::string_view name, int record_length) {
  std::string file_name(name);
  if (!is_plain_file_name(name)) throw HostError("\"" + file_name + "\" is no data file name");
  if (record_length <= 0 || record_length > 65535) {
    throw HostError("cannot open " + file_name + ": record length " +
                    std::to_string(record_length));
  }
  for (auto& file : files_) {
    if (file->name == file_name) {
      if (file->record_length != record_length) {
        throw HostError(file_name + " is open with records of " +
                        std::to_string(file->record_length) + " bytes, not " +
                        std::to_string(record_length));
      }
      ++file->open_count;
      return file.get();
    }
  }
  int limit = sqlite3_limit(db_, SQLITE_LIMIT_ATTACHED, -1);
  if (static_cast<int>(files_.size()) >= limit) {
    throw HostError("cannot open " + file_name + ": at most " + std::to_string(limit) +
                    " data files can be open at once");
  }
  // Attaching is refused inside a transaction: commit what came before and carry on in a new one.
  const bool resume = in_transaction();
  if (resume) commit();
  struct Resume {
    Store* store;
    bool on;
    ~Resume() {
      if (on) store->begin();
    }
  } resume_after{this, resume};

  std::string schema = "f" + std::to_string(next_schema_++);
  std::string path = (data_dir_ / file_name).string();
  sqlite3_stmt* attach = prepare(db_, "ATTACH DATABASE ?1 AS " + schema);
  sqlite3_bind_text(attach, 1, path.c_str(), -1, SQLITE_TRANSIENT);
  int rc = sqlite3_step(attach);
  sqlite3_finalize(attach);
  if (rc != SQLITE_DONE) fail(db_, "cannot open data file " + path);

  auto detach_and_throw = [&](const std::string& reason) {
    std::string sql = "DETACH DATABASE " + schema;
    sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
    throw HostError("cannot open data file " + path + ": " + reason);
  };
  std::string setup =
      "PRAGMA " + schema + ".journal_mode=DELETE; PRAGMA " + schema +
      ".synchronous=FULL; CREATE TABLE IF NOT EXISTS " + schema +
      ".meta(name TEXT PRIMARY KEY, value INTEGER NOT NULL); INSERT OR IGNORE INTO " + schema +
      ".meta VALUES('record_length', " + std::to_string(record_length) +
      "); CREATE TABLE IF NOT EXISTS " + schema +
      ".records(key TEXT NOT NULL PRIMARY KEY COLLATE NOCASE, data BLOB NOT NULL) "
      "WITHOUT ROWID;";
  char* message = nullptr;
  if (sqlite3_exec(db_, setup.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string reason = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    detach_and_throw(reason);
  }
  sqlite3_stmt* meta =
      prepare(db_, "SELECT value FROM " + schema + ".meta WHERE name = 'record_length'");
  int stored = sqlite3_step(meta) == SQLITE_ROW ? sqlite3_column_int(meta, 0) : -1;
  sqlite3_finalize(meta);
  if (stored != record_length) {
    detach_and_throw("it holds records of " + std::to_string(stored) + " bytes, not " +
                     std::to_string(record_length));
  }

  auto file = std::make_unique<DataFile>();
  file->store = this;
  file->name = file_name;
  file->schema = schema;
  file->record_length = record_length;
  std::string table = schema + ".records";
  file->get_equal = prepare(db_, "SELECT key, data FROM " + table + " WHERE key = ?1");
  file->get_first = prepare(db_, "SELECT key, data FROM " + table + " ORDER BY key LIMIT 1");
  file->get_next =
      prepare(db_, "SELECT key, data FROM " + table + " WHERE key > ?1 ORDER BY key LIMIT 1");
  file->insert = prepare(db_, "INSERT INTO " + table + "(key, data) VALUES(?1, ?2)");
  file->update = prepare(db_, "UPDATE " + table + " SET key = ?2, data = ?3 WHERE key = ?1");
  file->remove = prepare(db_, "DELETE FROM " + table + " WHERE key = ?1");
  files_.push_back(std::move(file));
  return files_.back().get();
}

void Store::close(DataFile* file) {
  for (auto it = files_.begin(); it != files_.end(); ++it) {
    if (it->get() != file) continue;
    if (--file->open_count > 0) return;
    const bool resume = in_transaction();
    if (resume) commit();
    finalize_statements(*file);
    std::string sql = "DETACH DATABASE " + file->schema;
    sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
    files_.erase(it);
    if (resume) begin();
    return;
  }
}

void Store::begin() {
  if (!in_transaction()) exec("BEGIN");
}

void Store::commit() {
  if (in_transaction()) exec("COMMIT");
}

void Store::rollback() {
  if (in_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

bool Store::in_transaction() const {
  return sqlite3_get_autocommit(db_) == 0;
}

}  // namespace bbs
