#include "host/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "host/ascii.h"
#include "host/runtime.h"

namespace bbs {
namespace {

void finalize(sqlite3_stmt*& stmt) {
  sqlite3_finalize(stmt);
  stmt = nullptr;
}

void finalize_statements(DataFile& file) {
  file.stop_walk();
  for (sqlite3_stmt** stmt : {&file.get_equal, &file.get_first, &file.walk, &file.walk_piece,
                              &file.insert, &file.update_data, &file.update_key, &file.remove}) {
    finalize(*stmt);
  }
}

// Moves the prepared statements of `from` to `to`, leaving `from` with none.
void move_statements(DataFile& from, DataFile& to) {
  for (auto member :
       {&DataFile::get_equal, &DataFile::get_first, &DataFile::walk, &DataFile::walk_piece,
        &DataFile::insert, &DataFile::update_data, &DataFile::update_key, &DataFile::remove}) {
    to.*member = std::exchange(from.*member, nullptr);
  }
}

void reset_statements(DataFile& file) {
  file.stop_walk();
  // Only a statement left part way holds anything: every commit passes here for every file.
  for (sqlite3_stmt* stmt : {file.get_equal, file.get_first, file.walk, file.walk_piece,
                             file.insert, file.update_data, file.update_key, file.remove}) {
    if (stmt != nullptr && sqlite3_stmt_busy(stmt)) {
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    }
  }
}

// Both bind without a copy: every statement bound here is run and reset before what it was bound
// to changes or goes, and bound again before it runs again.
void bind_key(Store& store, sqlite3_stmt* stmt, int index, std::string_view key) {
  if (sqlite3_bind_text(stmt, index, key.data(), static_cast<int>(key.size()), SQLITE_STATIC) !=
      SQLITE_OK) {
    store.fail("cannot bind a key");
  }
}

void bind_record(Store& store, sqlite3_stmt* stmt, int index, const void* record, int size) {
  if (sqlite3_bind_blob(stmt, index, record, size, SQLITE_STATIC) != SQLITE_OK) {
    store.fail("cannot bind a record");
  }
}

// Whether the text `key` comes after `than` in the order of a data file's keys: SQLite's NOCASE,
// by the same comparison (ASCII letters folded, up to a NUL, then the shorter first).
bool key_after(std::string_view key, std::string_view than) {
  const std::size_t common = std::min(key.size(), than.size());
  const int order = sqlite3_strnicmp(key.data(), than.data(), static_cast<int>(common));
  return order != 0 ? order > 0 : key.size() > than.size();
}

// The row a data file's statement stands on, as stored: its key (NUL bytes and all, a BLOB key
// as its bytes) and its data, each with its type. Valid until the statement steps or resets.
struct StoredRow {
  int key_type;
  std::string_view key;
  int data_type;
  const void* data;
  std::size_t size;
};

StoredRow stored_row(sqlite3_stmt* stmt) {
  // Read through the values: fewer calls than a column at a time, for every row of a walk.
  sqlite3_value* key = sqlite3_column_value(stmt, 0);
  sqlite3_value* data = sqlite3_column_value(stmt, 1);
  StoredRow row{sqlite3_value_type(key), {}, sqlite3_value_type(data), nullptr, 0};
  if (const auto* bytes = static_cast<const char*>(sqlite3_value_blob(key))) {
    row.key = {bytes, static_cast<std::size_t>(sqlite3_value_bytes(key))};
  }
  row.data = sqlite3_value_blob(data);
  row.size = static_cast<std::size_t>(sqlite3_value_bytes(data));
  return row;
}

}  // namespace

std::string record_problem(int record_length, int key_type, std::string_view key, int data_type,
                           std::size_t data_size) {
  const std::size_t key_room =
      std::min(static_cast<std::size_t>(record_length), static_cast<std::size_t>(kUseridSize - 1));
  if (key_type != SQLITE_TEXT) return "its key is stored as no text";
  // A module sees a key up to its first NUL: "Mary\0" would come back to it as "Mary", and a
  // walk asking for the record after "Mary" would get it again, for ever.
  if (key.find('\0') != std::string_view::npos) return "its key holds a NUL byte";
  if (key.size() > key_room) {
    return "its key of " + std::to_string(key.size()) + " bytes does not fit the key field of " +
           std::to_string(key_room);
  }
  if (data_type != SQLITE_BLOB) {
    return std::string("it is stored as ") + (data_type == SQLITE_TEXT ? "text" : "a number") +
           ", not as a record's bytes";
  }
  if (data_size != static_cast<std::size_t>(record_length)) {
    return "it holds " + std::to_string(data_size) + (data_size == 1 ? " byte" : " bytes") +
           ", not the file's " + std::to_string(record_length);
  }
  return {};
}

std::string no_board_text(const std::filesystem::path& data_dir) {
  return "there is no board in " + data_dir.string() +
         " (no bbshost.db; a first `bbshost serve --data " + data_dir.string() + "` sets one up)";
}

std::string passed_over_text(const UnsoundRecord& record) {
  return record.file + ": the record under \"" + escape_output(record.key) + "\" is unsound (" +
         record.reason +
         ") and was passed over; the board moves it to the quarantine when it next starts or "
         "reads it";
}

std::string damaged_record_text(std::string_view file, std::string_view key,
                                std::string_view field) {
  return std::string(file) + ": the record stored under \"" + escape_output(key) + "\" says \"" +
         escape_output(field) + "\" in its key field; \"" + escape_output(key) + "\" is used";
}

namespace {

// Hands out the sound record `data` stored under `key`: copies it into `record` when given,
// with the stored key in the key field.
void hand_out(DataFile* file, const void* data, void* record, std::string_view key) {
  Store& store = *file->store;
  if (record) {
    std::memcpy(record, data, static_cast<std::size_t>(file->record_length));
    if (file->key_of(record) != key) {
      const std::string field(file->key_of(record));  // before the stored key overwrites it
      // A walk goes on from the key field of what it found: handing out the stored key keeps
      // every walk moving, whatever a damaged or hand-edited record holds.
      const std::size_t width =
          std::min<std::size_t>(static_cast<std::size_t>(file->record_length), kUseridSize);
      auto* bytes = static_cast<char*>(record);
      std::memset(bytes, 0, width);
      key.copy(bytes, width == kUseridSize ? width - 1 : width);
      if (file->reported_keys.emplace(key).second && store.on_damaged_record) {
        store.on_damaged_record(*file, std::string(key), field);
      }
    }
  }
  file->last_found_key.assign(key);
  file->has_last_found = true;
}

// Runs a write; false when it broke a key's uniqueness (`constraint` then set).
bool step_done(DataFile* file, sqlite3_stmt* stmt, bool* constraint = nullptr) {
  const int rc = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  if (rc == SQLITE_DONE) return true;
  if (rc == SQLITE_CONSTRAINT_PRIMARYKEY && constraint) {
    *constraint = true;
    return false;
  }
  file->store->fail("cannot write " + file->name);
}

}  // namespace

std::string sql_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

bool is_data_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  // The host's own tables share the database, and no module may reach them.
  return !starts_with_ignoring_case(name, "host_") && !starts_with_ignoring_case(name, "sqlite_");
}

}  // namespace bbs

std::string_view DataFile::key_of(const void* record) const {
  const std::size_t limit =
      std::min(static_cast<std::size_t>(record_length), static_cast<std::size_t>(kUseridSize - 1));
  const auto* text = static_cast<const char*>(record);
  return {text, strnlen(text, limit)};
}

bool DataFile::find_equal(void* record, std::string_view key) {
  store->check_usable();
  // The key handed in may lie in `record`, which the record found overwrites.
  probe_key.assign(key);
  bbs::bind_key(*store, get_equal, 1, probe_key);
  return step_sound(get_equal, record, false);
}

bool DataFile::find_first(void* record) {
  store->check_usable();
  stop_walk();
  return step_sound(get_first, record, false);
}

bool DataFile::find_next_greater(void* record, std::string_view key) {
  store->check_usable();
  if (!walking || key != walk_key) {
    stop_walk();
    walk_key.assign(key);
  }
  walking = false;
  has_last_found = false;
  if (ahead_next < ahead_keys.size() || read_ahead()) {
    const AheadKey& next = ahead_keys[ahead_next];
    bbs::hand_out(this, ahead_data.data() + ahead_next * static_cast<std::size_t>(record_length),
                  record, std::string_view(next.text, next.size));
    ++ahead_next;
  } else {
    if (!unsound_ahead) return false;
    // The one-row walk moves the unsound row out of the way (or passes over it) and goes on.
    bbs::bind_key(*store, walk, 1, walk_key);
    const bool found = step_sound(walk, record, true);
    sqlite3_reset(walk);
    sqlite3_clear_bindings(walk);
    if (!found) return false;
  }
  walking = true;
  walk_key = last_found_key;
  return true;
}

bool DataFile::read_ahead() {
  constexpr int kFirstPiece = 16;  // a short walk reads little more than it needs
  constexpr int kLastPiece = 256;
  ahead_keys.clear();
  ahead_data.clear();
  ahead_next = 0;
  unsound_ahead = false;
  piece_rows = piece_rows == 0 ? kFirstPiece : std::min(piece_rows * 2, kLastPiece);
  bbs::bind_key(*store, walk_piece, 1, walk_key);
  if (sqlite3_bind_int(walk_piece, 2, piece_rows) != SQLITE_OK) store->fail("cannot bind a key");
  for (;;) {
    const int rc = sqlite3_step(walk_piece);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      sqlite3_reset(walk_piece);
      store->fail("cannot read " + name);
    }
    const bbs::StoredRow row = bbs::stored_row(walk_piece);
    if (!bbs::record_problem(record_length, row.key_type, row.key, row.data_type, row.size)
             .empty()) {
      unsound_ahead = true;
      break;
    }
    AheadKey& kept = ahead_keys.emplace_back();
    kept.size = static_cast<std::uint8_t>(row.key.copy(kept.text, sizeof kept.text));
    ahead_data.append(static_cast<const char*>(row.data), row.size);
  }
  sqlite3_reset(walk_piece);
  return !ahead_keys.empty();
}

void DataFile::written(std::string_view key) {
  if (ahead_next < ahead_keys.size() && bbs::key_after(key, walk_key)) {
    ahead_keys.clear();
    ahead_data.clear();
    ahead_next = 0;
    unsound_ahead = false;
  }
}

bool DataFile::step_sound(sqlite3_stmt* stmt, void* record, bool keep_open) {
  has_last_found = false;
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) {
      sqlite3_reset(stmt);
      return false;
    }
    if (rc != SQLITE_ROW) {
      sqlite3_reset(stmt);
      store->fail("cannot read " + name);
    }
    const bbs::StoredRow row = bbs::stored_row(stmt);
    const std::string problem =
        bbs::record_problem(record_length, row.key_type, row.key, row.data_type, row.size);
    if (problem.empty()) {
      bbs::hand_out(this, row.data, record, row.key);
      if (!keep_open) sqlite3_reset(stmt);
      return true;
    }
    const std::string key(row.key);  // outlives the reset
    const bbs::UnsoundRecord unsound{name, key, problem};
    // The value outlives the reset: the query goes on from it.
    sqlite3_value* key_value = sqlite3_value_dup(sqlite3_column_value(stmt, 0));
    try {
      if (store->may_quarantine()) {
        sqlite3_value* data_value = sqlite3_value_dup(sqlite3_column_value(stmt, 1));
        sqlite3_reset(stmt);
        if (stmt != walk) stop_walk();  // every write ends the walk
        try {
          store->quarantine_row(name, key_value, data_value, problem,
                                store->time_now ? store->time_now() : 0);
        } catch (...) {
          sqlite3_value_free(data_value);
          throw;
        }
        sqlite3_value_free(data_value);
        if (store->on_unsound_record) store->on_unsound_record(*this, unsound, true);
      } else {
        // A reader passes it over, and tells of it once.
        sqlite3_reset(stmt);
        if (reported_keys.insert(key).second && store->on_unsound_record) {
          store->on_unsound_record(*this, unsound, false);
        }
      }
      if (stmt == get_equal) {
        sqlite3_value_free(key_value);
        return false;  // a look-up by key finds nothing
      }
      // On from the stored key of the record met, which strictly advances in the table's order
      // whatever the key holds; a statement reset would start again from the top.
      stmt = walk;
      keep_open = true;
      if (sqlite3_bind_value(walk, 1, key_value) != SQLITE_OK) store->fail("cannot bind a key");
    } catch (...) {
      sqlite3_value_free(key_value);
      throw;
    }
    sqlite3_value_free(key_value);
  }
}

void DataFile::stop_walk() {
  if (walk != nullptr) {
    sqlite3_reset(walk);
    sqlite3_clear_bindings(walk);
  }
  walking = false;
  ahead_keys.clear();
  ahead_data.clear();
  ahead_next = 0;
  unsound_ahead = false;
  piece_rows = 0;
}

bool DataFile::update_last(const void* record) {
  store->check_usable();
  if (!has_last_found) return false;
  const std::string_view key = key_of(record);
  written(last_found_key);
  written(key);
  if (before_write) before_write(before_write_context, last_found_key);
  bool done = false;
  if (key == last_found_key) {
    // The usual rewrite leaves the key as it is: only the data changes.
    bbs::bind_key(*store, update_data, 1, last_found_key);
    bbs::bind_record(*store, update_data, 2, record, record_length);
    done = bbs::step_done(this, update_data);
  } else {
    // A rewrite may change the key, but not onto the key of another record.
    bbs::bind_key(*store, update_key, 1, last_found_key);
    bbs::bind_key(*store, update_key, 2, key);
    bbs::bind_record(*store, update_key, 3, record, record_length);
    bool duplicate = false;
    done = bbs::step_done(this, update_key, &duplicate);
  }
  if (!done) return false;
  last_found_key = key;
  return sqlite3_changes(store->db()) == 1;
}

bool DataFile::delete_last() {
  store->check_usable();
  if (!has_last_found) return false;
  written(last_found_key);
  if (before_write) before_write(before_write_context, last_found_key);
  bbs::bind_key(*store, remove, 1, last_found_key);
  has_last_found = false;
  bbs::step_done(this, remove);
  return sqlite3_changes(store->db()) == 1;
}

bool DataFile::insert_new(const void* record) {
  store->check_usable();
  const std::string_view key = key_of(record);
  written(key);
  if (before_write) before_write(before_write_context, std::string(key));
  bbs::bind_key(*store, insert, 1, key);
  bbs::bind_record(*store, insert, 2, record, record_length);
  bool duplicate = false;
  return bbs::step_done(this, insert, &duplicate);
}

namespace bbs {

Store::Store(const std::filesystem::path& data_dir, StoreOptions options)
    : data_dir_(data_dir), options_(std::move(options)) {
  if (!options_.read_only) {
    std::error_code ec;
    std::filesystem::create_directories(data_dir_, ec);
    if (ec) {
      throw HostError("cannot create data directory " + data_dir_.string() + ": " + ec.message());
    }
  }
  try {
    open_database(data_dir_ / kDatabaseFile);
    if (!options_.read_only) convert_old_layout();
  } catch (...) {
    for (auto& [sql, kept] : prepared_) sqlite3_finalize(kept.stmt);
    prepared_.clear();
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

Store::~Store() {
  try {
    rollback();
  } catch (const std::exception&) {
    // closing the connection undoes it all the same
  }
  for (auto& file : files_) finalize_statements(*file);
  files_.clear();
  for (auto& [table, statements] : closed_) finalize_statements(statements);
  closed_.clear();
  for (auto& [sql, kept] : prepared_) sqlite3_finalize(kept.stmt);
  prepared_.clear();
  sqlite3_close(db_);
}

void Store::open_database(const std::filesystem::path& path) {
  if (!options_.read_only && options_.vfs.empty()) {
    // The database holds password hashes: owner-only from the start, and its WAL and shared
    // memory files, which SQLite gives the database's mode, with it.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      throw HostError("cannot open " + path.string() + ": " + error_text(errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
    ::close(fd);
  }
  if (options_.read_only && options_.vfs.empty() && !std::filesystem::exists(path)) {
    throw HostError(no_board_text(data_dir_));
  }
  const int flags =
      options_.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  const char* vfs = options_.vfs.empty() ? nullptr : options_.vfs.c_str();
  const int rc = sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, vfs);
  if (rc != SQLITE_OK) {
    std::string reason = db_ ? sqlite3_errmsg(db_) + damage_advice() : sqlite3_errstr(rc);
    const bool passes = db_ ? failure_passes() : (rc & 0xff) == SQLITE_NOMEM;
    throw HostError("cannot open " + path.string() + ": " + reason, passes);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, 5000);
  if (options_.read_only) {
    exec("PRAGMA query_only=ON");
    // Reading the schema tells a damaged or foreign file at once.
    exec("SELECT count(*) FROM sqlite_schema");
    return;
  }
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA synchronous=FULL");
  // The WAL and its index stay when the board stops, so that a reader that may not create files
  // (a read-only directory) can still open the database.
  int persist = 1;
  sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  exec(
      "CREATE TABLE IF NOT EXISTS host_files ("
      " name TEXT PRIMARY KEY COLLATE NOCASE, record_length INTEGER NOT NULL) WITHOUT ROWID");
  exec(
      "CREATE TABLE IF NOT EXISTS host_meta ("
      " name TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID");
  create_quarantine();
}

// Every call begins and commits: those two are prepared once, not parsed each time.
void Store::run_kept(const char* sql) {
  sqlite3_stmt* stmt = prepared(sql);
  const int rc = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  if (rc != SQLITE_DONE) {
    std::string reason = std::string(sqlite3_errmsg(db_)) + damage_advice();
    if (began_) poison_ = reason;
    throw HostError(std::string("\"") + sql + "\" failed: " + reason, failure_passes());
  }
}

void Store::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string reason = (message ? message : sqlite3_errmsg(db_)) + damage_advice();
    sqlite3_free(message);
    if (began_) poison_ = reason;
    throw HostError(std::string("\"") + sql + "\" failed: " + reason, failure_passes());
  }
}

std::string Store::damage_advice() {
  const int code = sqlite3_errcode(db_) & 0xff;
  if (code != SQLITE_CORRUPT && code != SQLITE_NOTADB) return {};
  met_damage_ = true;
  return "; " + (data_dir_ / kDatabaseFile).string() +
         " is damaged: restore it from a backup (`bbshost check` names every problem)";
}

bool Store::failure_passes() const {
  switch (sqlite3_errcode(db_) & 0xff) {
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
      return true;
    default:
      return false;
  }
}

void Store::check_usable() {
  if (!poison_.empty()) {
    throw HostError("the call was stopped after a failed statement: " + poison_);
  }
  if (began_ && !in_transaction()) {
    // SQLite rolled the transaction back itself (a full disk, some I/O errors): nothing more of
    // this call may run, let alone on its own.
    poison_ = "the transaction was rolled back";
    // SQLite does so after a full disk or an I/O error.
    throw HostError("the call's transaction was rolled back by the database", true);
  }
}

void Store::fail(const std::string& what) {
  std::string reason = what + ": " + sqlite3_errmsg(db_) + damage_advice();
  if (began_) poison_ = reason;
  throw HostError(reason, failure_passes());
}

sqlite3_stmt* Store::prepare(const char* sql, bool keep) {
  if (keep) {
    auto it = prepared_.find(sql);
    if (it != prepared_.end() && it->second.stmt != nullptr) {
      sqlite3_reset(it->second.stmt);
      sqlite3_clear_bindings(it->second.stmt);
      return it->second.stmt;
    }
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, keep ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr) !=
      SQLITE_OK) {
    fail(std::string("cannot prepare \"") + sql + "\"");
  }
  if (keep) prepared_[sql].stmt = stmt;
  return stmt;
}

bool Store::take_statement(const char* sql) {
  Kept& kept = prepared_[sql];
  if (kept.in_use) return false;
  kept.in_use = true;
  return true;
}

void Store::give_back_statement(const char* sql) {
  if (auto it = prepared_.find(sql); it != prepared_.end()) it->second.in_use = false;
}

sqlite3_stmt* Store::prepared(const char* sql) {
  return prepare(sql, true);
}

void Store::make_table(DataFile& file) {
  const std::string create = "CREATE TABLE IF NOT EXISTS " + file.table +
                             "(key TEXT NOT NULL PRIMARY KEY COLLATE NOCASE, data BLOB NOT NULL)"
                             " WITHOUT ROWID";
  exec(create.c_str());
  sqlite3_stmt* known = prepared("INSERT INTO host_files(name, record_length) VALUES(?1, ?2)");
  bind_key(*this, known, 1, file.name);
  const int rc = sqlite3_bind_int(known, 2, file.record_length) == SQLITE_OK ? sqlite3_step(known)
                                                                             : SQLITE_ERROR;
  sqlite3_reset(known);
  if (rc != SQLITE_DONE) fail("cannot record the data file " + file.name);
  watch_for_unsound_records(file.name);
}

void Store::prepare_statements(DataFile& file) {
  auto prepare = [&](const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
        SQLITE_OK) {
      fail("cannot open the data file " + file.name);
    }
    return stmt;
  };
  const std::string& t = file.table;
  file.get_equal = prepare("SELECT key, data FROM " + t + " WHERE key = ?1");
  file.get_first = prepare("SELECT key, data FROM " + t + " ORDER BY key LIMIT 1");
  file.walk = prepare("SELECT key, data FROM " + t + " WHERE key > ?1 ORDER BY key");
  file.walk_piece = prepare("SELECT key, data FROM " + t + " WHERE key > ?1 ORDER BY key LIMIT ?2");
  file.insert = prepare("INSERT INTO " + t + "(key, data) VALUES(?1, ?2)");
  file.update_data = prepare("UPDATE " + t + " SET data = ?2 WHERE key = ?1");
  file.update_key = prepare("UPDATE " + t + " SET key = ?2, data = ?3 WHERE key = ?1");
  file.remove = prepare("DELETE FROM " + t + " WHERE key = ?1");
}

DataFile* Store::open(std::string_view name, int record_length, bool create) {
  std::string file_name(name);
  if (!is_data_file_name(name)) throw HostError("\"" + file_name + "\" is no data file name");
  if (record_length <= 0 || record_length > 65535) {
    throw HostError("cannot open " + file_name + ": record length " +
                    std::to_string(record_length));
  }
  for (auto& file : files_) {
    if (equal_ignoring_case(file->name, file_name)) {
      if (file->record_length != record_length) {
        throw HostError(file_name + " is open with records of " +
                        std::to_string(file->record_length) + " bytes, not " +
                        std::to_string(record_length));
      }
      ++file->open_count;
      return file.get();
    }
  }
  check_usable();
  auto file = std::make_unique<DataFile>();
  file->store = this;
  file->name = file_name;
  file->table = sql_name(file_name);
  file->record_length = record_length;

  sqlite3_stmt* known = prepared("SELECT record_length FROM host_files WHERE name = ?1");
  bind_key(*this, known, 1, file_name);
  const int rc = sqlite3_step(known);
  const int stored = rc == SQLITE_ROW ? sqlite3_column_int(known, 0) : 0;
  sqlite3_reset(known);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail("cannot open the data file " + file_name);
  if (rc == SQLITE_DONE) {
    if (options_.read_only || !create) {
      throw HostError("there is no data file " + file_name + " yet");
    }
    make_table(*file);
    file->created_uncommitted = in_transaction();
  } else if (stored != record_length) {
    throw HostError("cannot open the data file " + file_name + ": it holds records of " +
                    std::to_string(stored) + " bytes, not " + std::to_string(record_length));
  }
  if (auto kept = closed_.find(file->table); kept != closed_.end()) {
    move_statements(kept->second, *file);
    closed_.erase(kept);
  } else {
    prepare_statements(*file);
  }
  files_.push_back(std::move(file));
  return files_.back().get();
}

void Store::close(DataFile* file) {
  for (auto it = files_.begin(); it != files_.end(); ++it) {
    if (it->get() != file) continue;
    if (--file->open_count > 0) return;
    reset_statements(*file);
    DataFile& kept = closed_[file->table];
    finalize_statements(kept);
    move_statements(*file, kept);
    files_.erase(it);
    return;
  }
}

void Store::begin() {
  if (began_) {
    check_usable();
    return;
  }
  // A file made by a call that was rolled back has lost its table: make it again.
  for (auto& file : files_) {
    if (!file->needs_create) continue;
    finalize_statements(*file);
    exec("BEGIN");
    try {
      make_table(*file);
      prepare_statements(*file);
      exec("COMMIT");
    } catch (...) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
    file->needs_create = false;
  }
  run_kept("BEGIN");
  began_ = true;
}

void Store::commit() {
  if (!poison_.empty()) throw HostError("cannot commit after a failed statement: " + poison_);
  if (began_ && !in_transaction()) {
    poison_ = "the transaction was rolled back";
    throw HostError("the call's transaction was rolled back by the database", true);
  }
  if (in_transaction()) {
    for (auto& file : files_) reset_statements(*file);
    try {
      run_kept("COMMIT");
    } catch (const HostError&) {
      commit_failed_ = true;
      throw;
    }
  }
  began_ = false;
  for (auto& file : files_) file->created_uncommitted = false;
}

void Store::rollback() {
  for (auto& file : files_) {
    reset_statements(*file);
    file->has_last_found = false;
    if (file->created_uncommitted) {
      file->created_uncommitted = false;
      file->needs_create = true;
    }
  }
  for (auto& [sql, kept] : prepared_) sqlite3_reset(kept.stmt);
  const bool open = in_transaction();
  began_ = false;
  poison_.clear();
  if (open) {
    const int rc = sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK && in_transaction()) {
      throw HostError(std::string("cannot roll back: ") + sqlite3_errmsg(db_));
    }
  }
  if (commit_failed_) {
    commit_failed_ = false;
    forget_unsynced_commit();
  }
}

// A commit whose sync failed has already written its frames to the WAL, whole and with valid
// checksums: a crash before anything overwrote them would let recovery bring back a call the
// host reported as lost. Emptying the WAL (after moving what was committed into the database)
// takes them away; when readers keep it from being emptied, the next commit overwrites them.
void Store::forget_unsynced_commit() {
  if (options_.read_only) return;
  sqlite3_exec(db_, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
}

bool Store::in_transaction() const {
  return sqlite3_get_autocommit(db_) == 0;
}

}  // namespace bbs
