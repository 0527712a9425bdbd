// reader.cc: DatabaseReader, a read-only connection of its own beside the board's writer.
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <string>

#include "host/data_order.h"
#include "host/runtime.h"
#include "host/store.h"

namespace bbs {

struct DatabaseReader::Impl {
  sqlite3* db = nullptr;
  std::filesystem::path path;
  int depth = 0;  // snapshot() calls running
  std::int64_t rows_read = 0;
  // The record lengths of the data files read in the running snapshot, which holds them still.
  std::map<std::string, int, std::less<>> lengths;
  // Statements by their text, prepared once for the connection's life.
  std::map<std::string, sqlite3_stmt*, std::less<>> statements;

  [[noreturn]] void fail(const std::string& what) const {
    throw HostError(what + " in " + path.string() + ": " + sqlite3_errmsg(db),
                    (sqlite3_extended_errcode(db) & 0xff) == SQLITE_BUSY ||
                        (sqlite3_extended_errcode(db) & 0xff) == SQLITE_IOERR ||
                        (sqlite3_extended_errcode(db) & 0xff) == SQLITE_NOMEM);
  }

  void exec(const char* sql) const {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sql);
  }

  sqlite3_stmt* statement(const std::string& sql) {
    if (auto it = statements.find(sql); it != statements.end()) return it->second;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
        SQLITE_OK) {
      fail("cannot read");
    }
    statements.emplace(sql, stmt);
    return stmt;
  }

  // The statements of a walk of a data file in the order of fields of its records, with the
  // order's expression as the index has it, so that the database seeks through the index: the
  // rest of the records of the cursor's values after its key, then those of later values (one
  // statement of both would not seek), or all from the first. Made once for each order, as a
  // month's page may seek hundreds of times.
  struct Order {
    sqlite3_stmt* same = nullptr;
    sqlite3_stmt* later = nullptr;
    sqlite3_stmt* from_first = nullptr;
  };
  std::map<std::string, Order, std::less<>> orders;  // by the file's name and the fields
  const Order& order(std::string_view name, const std::vector<RecordField>& fields) {
    std::string id(name);
    for (const RecordField& f : fields)
      id += "/" + std::to_string(f.offset) + "+" + std::to_string(f.width);
    if (auto it = orders.find(id); it != orders.end()) return it->second;
    const std::string by = order_expression(fields);
    const std::string select = "SELECT key, data FROM " + sql_name(name) + " WHERE " + by;
    Order made;
    made.same = statement(select + " = ?1 AND key > ?2 ORDER BY key");
    made.later = statement(select + " > ?1 ORDER BY " + by + ", key");
    made.from_first = statement(select + " >= ?1 ORDER BY " + by + ", key");
    return orders.emplace(std::move(id), made).first->second;
  }

  // Steps `stmt` (key, data) over the records of the file `name` of records `length` bytes long,
  // handing the sound ones to `visit` and telling the others to `damage`: false when `visit`
  // stopped the walk, true when the rows ended.
  bool hand_out(sqlite3_stmt* stmt, std::string_view name, int length,
                const std::function<void(std::string_view)>& damage,
                const std::function<bool(std::string_view key, std::string_view data)>& visit);

  // Whether the one row of `sql` (with `text` bound to ?1) is there.
  bool has_row(const std::string& sql, std::string_view text, const char* what) {
    sqlite3_stmt* stmt = statement(sql);
    sqlite3_reset(stmt);
    sqlite3_bind_text(stmt, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail(what);
    return rc == SQLITE_ROW;
  }
};

namespace {

// Resets a kept statement however its use ends.
class Use {
 public:
  explicit Use(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Use() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

 private:
  sqlite3_stmt* stmt_;
};

std::string_view column_text(sqlite3_stmt* stmt, int column) {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, column));
  return p == nullptr
             ? std::string_view()
             : std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

}  // namespace

DatabaseReader::DatabaseReader(const std::filesystem::path& data_dir, const std::string& vfs)
    : impl_(std::make_unique<Impl>()) {
  impl_->path = data_dir / kDatabaseFile;
  if (vfs.empty() && !std::filesystem::exists(impl_->path)) {
    throw HostError(no_board_text(data_dir));
  }
  const int rc =
      sqlite3_open_v2(impl_->path.c_str(), &impl_->db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                      vfs.empty() ? nullptr : vfs.c_str());
  if (rc != SQLITE_OK) {
    const std::string reason = impl_->db ? sqlite3_errmsg(impl_->db) : sqlite3_errstr(rc);
    sqlite3_close(impl_->db);
    throw HostError("cannot open " + impl_->path.string() + ": " + reason, true);
  }
  sqlite3_extended_result_codes(impl_->db, 1);
  // A WAL reader waits only while the writer resets the log, a moment.
  sqlite3_busy_timeout(impl_->db, 5000);
  try {
    impl_->exec("PRAGMA query_only=ON");
  } catch (...) {
    sqlite3_close(impl_->db);
    throw;
  }
}

DatabaseReader::~DatabaseReader() {
  for (auto& [sql, stmt] : impl_->statements) sqlite3_finalize(stmt);
  sqlite3_close(impl_->db);
}

void DatabaseReader::snapshot(const std::function<void()>& fn) {
  if (impl_->depth > 0) {
    fn();
    return;
  }
  impl_->exec("BEGIN");
  ++impl_->depth;
  try {
    // The snapshot is taken here, at the first read, not at the first read fn makes.
    impl_->exec("SELECT 1 FROM sqlite_schema LIMIT 1");
    fn();
  } catch (...) {
    --impl_->depth;
    impl_->lengths.clear();
    sqlite3_exec(impl_->db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  --impl_->depth;
  impl_->lengths.clear();
  // Ending a read transaction cannot fail in a way that changes what was read.
  sqlite3_exec(impl_->db, "COMMIT", nullptr, nullptr, nullptr);
}

bool DatabaseReader::two_factor_on(std::string_view userid) {
  bool on = false;
  snapshot([&] {
    // A directory of an older version has not gained the table yet.
    on = impl_->has_row("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1",
                        "host_two_factor", "cannot read the two-factor log-ons") &&
         impl_->has_row("SELECT 1 FROM host_two_factor WHERE userid = ?1 AND sealed IS NOT NULL",
                        userid, "cannot read the two-factor log-ons");
  });
  return on;
}

std::uint64_t DatabaseReader::credentials_version(std::string_view userid) {
  std::int64_t version = 0;
  snapshot([&] {
    sqlite3_stmt* stmt = impl_->statement("SELECT version FROM host_credentials WHERE userid = ?1");
    const Use use(stmt);
    sqlite3_bind_text(stmt, 1, userid.data(), static_cast<int>(userid.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      version = sqlite3_column_int64(stmt, 0);
    } else if (rc != SQLITE_DONE) {
      impl_->fail("cannot read the credentials of accounts");
    }
  });
  return static_cast<std::uint64_t>(version);
}

std::int64_t DatabaseReader::rows_read() const {
  return impl_->rows_read;
}

int DatabaseReader::record_length(std::string_view name) {
  if (auto known = impl_->lengths.find(name); known != impl_->lengths.end()) return known->second;
  int length = 0;
  snapshot([&] {
    // A board that never made a data file may not even have host_files yet.
    if (!impl_->has_row("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1",
                        "host_files", "cannot read the list of data files")) {
      return;
    }
    sqlite3_stmt* stmt = impl_->statement("SELECT record_length FROM host_files WHERE name = ?1");
    const Use use(stmt);
    sqlite3_bind_text(stmt, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) length = sqlite3_column_int(stmt, 0);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) impl_->fail("cannot read the list of data files");
    impl_->lengths.emplace(name, length);
  });
  return length;
}

namespace {

// The record length of the data file `name` that a walk expects to be `length_expected` (0: a
// file never made, which holds nothing); HostError for a name that is no data file's and for a
// file of another length.
int walked_length(DatabaseReader& reader, std::string_view name, int length_expected) {
  if (!is_data_file_name(name)) throw HostError("\"" + std::string(name) + "\" is no data file");
  const int length = reader.record_length(name);
  if (length != 0 && length != length_expected) {
    throw HostError("cannot open the data file " + std::string(name) + ": it holds records of " +
                    std::to_string(length) + " bytes, not " + std::to_string(length_expected));
  }
  return length;
}

}  // namespace

bool DatabaseReader::Impl::hand_out(
    sqlite3_stmt* stmt, std::string_view name, int length,
    const std::function<void(std::string_view)>& damage,
    const std::function<bool(std::string_view key, std::string_view data)>& visit) {
  // Rows the database stepped over in a scan of its own (a sort, a walk no index serves) count
  // as read as much as those handed out.
  struct Scanned {
    sqlite3_stmt* stmt;
    std::int64_t& rows;
    ~Scanned() { rows += sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_FULLSCAN_STEP, 1); }
  } scanned{stmt, rows_read};
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return true;
    if (rc != SQLITE_ROW) fail("cannot read " + std::string(name));
    ++rows_read;
    // The types first: reading a column as bytes may convert it.
    const int key_type = sqlite3_column_type(stmt, 0);
    const int data_type = sqlite3_column_type(stmt, 1);
    const std::string_view key = column_text(stmt, 0);
    const std::string_view data = column_text(stmt, 1);
    const std::string problem = record_problem(length, key_type, key, data_type, data.size());
    if (!problem.empty()) {
      if (damage) damage(passed_over_text({std::string(name), std::string(key), problem}));
      continue;
    }
    // Handed out under its stored key, as the host hands it to a module.
    std::string_view field = data.substr(0, std::min<std::size_t>(data.size(), kUseridSize - 1));
    field = field.substr(0, std::min(field.size(), field.find('\0')));
    if (field != key && damage) damage(damaged_record_text(name, key, field));
    if (!visit(key, data)) return false;
  }
}

void DatabaseReader::walk(
    std::string_view name, int length_expected, const From& from,
    const std::function<bool(std::string_view key, std::string_view data)>& visit) {
  snapshot([&] {
    const int length = walked_length(*this, name, length_expected);
    if (length == 0) return;
    // The key column orders by NOCASE: the seek and the order are the table's own index.
    sqlite3_stmt* stmt =
        impl_->statement("SELECT key, data FROM " + sql_name(name) + " WHERE key " +
                         (from.after ? ">" : ">=") + " ?1 ORDER BY key");
    const Use use(stmt);
    sqlite3_bind_text(stmt, 1, from.key.data(), static_cast<int>(from.key.size()),
                      SQLITE_TRANSIENT);
    impl_->hand_out(stmt, name, length, on_damage, visit);
  });
}

void DatabaseReader::walk_in_order(
    std::string_view name, int length_expected, const std::vector<RecordField>& fields,
    const OrderFrom& from,
    const std::function<bool(std::string_view key, std::string_view data)>& visit) {
  snapshot([&] {
    const int length = walked_length(*this, name, length_expected);
    if (length == 0) return;
    const std::string problem = order_problem(length, fields);
    if (!problem.empty()) throw HostError("cannot order " + std::string(name) + ": " + problem);
    if (!from.values.empty() && from.values.size() != fields.size()) {
      throw HostError("a walk of " + std::string(name) + " starts at a value for each field");
    }
    const Impl::Order& statements = impl_->order(name, fields);
    const std::string at = order_text(fields, from.values);
    if (from.after_key && !from.values.empty()) {
      sqlite3_stmt* same = statements.same;
      const Use use(same);
      sqlite3_bind_text(same, 1, at.data(), static_cast<int>(at.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(same, 2, from.after_key->data(), static_cast<int>(from.after_key->size()),
                        SQLITE_TRANSIENT);
      if (!impl_->hand_out(same, name, length, on_damage, visit)) return;
    }
    sqlite3_stmt* later = from.values.empty() ? statements.from_first : statements.later;
    const Use use(later);
    sqlite3_bind_text(later, 1, at.data(), static_cast<int>(at.size()), SQLITE_TRANSIENT);
    impl_->hand_out(later, name, length, on_damage, visit);
  });
}

std::vector<std::string> DatabaseReader::account_keys(std::string_view userid) {
  std::vector<std::string> keys;
  snapshot([&] {
    if (!impl_->has_row("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1",
                        "host_keys", "cannot read the accounts' keys")) {
      return;
    }
    sqlite3_stmt* stmt =
        impl_->statement("SELECT key FROM host_keys WHERE userid = ?1 ORDER BY key");
    const Use use(stmt);
    sqlite3_bind_text(stmt, 1, userid.data(), static_cast<int>(userid.size()), SQLITE_TRANSIENT);
    for (;;) {
      const int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) return;
      if (rc != SQLITE_ROW) impl_->fail("cannot read the keys of " + std::string(userid));
      keys.emplace_back(column_text(stmt, 0));
    }
  });
  return keys;
}

}  // namespace bbs
