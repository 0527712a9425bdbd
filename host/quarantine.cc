// The quarantine: records the host found unsound, moved out of their data files into
// host_quarantine with their bytes and the reason, so that no walk meets them again and nothing
// of them is lost until the sysop restores or drops them.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "host/host_impl.h"
#include "host/internal.h"
#include "host/sql.h"
#include "host/store.h"

namespace bbs {
namespace {

// A statement made at run time (on a data file's table), finalized when it goes.
class TableStatement {
 public:
  TableStatement(Store& store, const std::string& sql)
      : store_(store), stmt_(store.prepare(sql.c_str(), false)) {}
  ~TableStatement() { sqlite3_finalize(stmt_); }
  TableStatement(const TableStatement&) = delete;
  TableStatement& operator=(const TableStatement&) = delete;

  sqlite3_stmt* get() const { return stmt_; }
  bool step(const std::string& what) {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) store_.fail(what);
    return false;
  }

 private:
  Store& store_;
  sqlite3_stmt* stmt_;
};

struct FileEntry {
  std::string name;
  int record_length = 0;
  bool has_table = false;
};

std::vector<FileEntry> data_files(Store& store) {
  std::vector<FileEntry> files;
  Statement s(store,
              "SELECT f.name, f.record_length, EXISTS(SELECT 1 FROM sqlite_schema"
              " WHERE type = 'table' AND name = f.name) FROM host_files f ORDER BY f.name");
  while (s.step()) files.push_back({s.text(0), static_cast<int>(s.int64(1)), s.int64(2) != 0});
  return files;
}

std::string lost_table(const std::string& file) {
  return file +
         ": its table is gone from bbshost.db (the data file is listed in host_files); "
         "restore bbshost.db from a backup";
}

std::string bytes_of(const sqlite3_value* value) {
  auto* v = const_cast<sqlite3_value*>(value);  // SQLite's reads take no const
  const auto* bytes = static_cast<const char*>(sqlite3_value_blob(v));
  return bytes ? std::string(bytes, static_cast<std::size_t>(sqlite3_value_bytes(v)))
               : std::string();
}

// Reads the unsound records of one file: the file, then each with its stored values.
struct Met {
  UnsoundRecord record;
  sqlite3_value* key;
  sqlite3_value* data;
};

template <class Each>
void each_unsound(Store& store, const FileEntry& file, Each each) {
  TableStatement scan(store, "SELECT key, data FROM " + sql_name(file.name));
  while (scan.step("cannot read " + file.name)) {
    sqlite3_stmt* row = scan.get();
    const std::string key = bytes_of(sqlite3_column_value(row, 0));
    std::string problem = record_problem(file.record_length, sqlite3_column_type(row, 0), key,
                                         sqlite3_column_type(row, 1),
                                         static_cast<std::size_t>(sqlite3_column_bytes(row, 1)));
    if (!problem.empty()) {
      each(UnsoundRecord{file.name, key, std::move(problem)}, sqlite3_column_value(row, 0),
           sqlite3_column_value(row, 1));
    }
  }
}

bool has_quarantine(Store& store) {
  Statement s(store,
              "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'host_quarantine'");
  return s.step();
}

std::string type_name(int type) {
  switch (type) {
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "blob";
    case SQLITE_INTEGER:
      return "integer";
    case SQLITE_FLOAT:
      return "real";
    default:
      return "null";
  }
}

// host_meta's mark that some record may be unsound: set by the triggers below, cleared by a
// check of every record.
constexpr const char* kMarkDue =
    "INSERT OR REPLACE INTO host_meta(name, value) VALUES('records_unchecked', 1)";

}  // namespace

void Store::create_quarantine() {
  // Records the host found unsound, kept as they were (key and data of any type) until the
  // sysop restores or drops them.
  exec(
      "CREATE TABLE IF NOT EXISTS host_quarantine ("
      " id INTEGER PRIMARY KEY, file TEXT NOT NULL, key NOT NULL, data, reason TEXT NOT NULL,"
      " moved_at INTEGER NOT NULL)");
  // A file's record length changed by hand may make its every record unsound.
  exec((std::string("CREATE TRIGGER IF NOT EXISTS host_files_changed AFTER UPDATE ON host_files "
                    "BEGIN ") +
        kMarkDue + "; END")
           .c_str());
}

// The judge of a record stays record_problem; the trigger only notices an insert (the host's, or
// anyone's with the sqlite3 shell) of a record it might find unsound, in the same terms, so that
// the next start knows to check without reading every record each time. Updates are left to the
// walks and to `bbshost check`: a trigger on them would slow every rewrite of the sweep.
void Store::watch_for_unsound_records(const std::string& file) {
  std::string quoted_name = "'";
  for (const char c : file) {
    quoted_name += c;
    if (c == '\'') quoted_name += '\'';
  }
  quoted_name += "'";
  const std::string length =
      "(SELECT record_length FROM host_files WHERE name = " + quoted_name + ")";
  const std::string unsound =
      "typeof(NEW.key) <> 'text' OR instr(CAST(NEW.key AS BLOB), x'00') > 0"
      " OR length(CAST(NEW.key AS BLOB)) > min(" +
      length + ", " + std::to_string(kUseridSize - 1) +
      ") OR typeof(NEW.data) <> 'blob' OR length(NEW.data) <> " + length;
  const std::string sql = "CREATE TRIGGER IF NOT EXISTS " + sql_name("host_unsound " + file) +
                          " AFTER INSERT ON " + sql_name(file) + " WHEN " + unsound + " BEGIN " +
                          kMarkDue + "; END";
  exec(sql.c_str());
}

void Store::quarantine_row(const std::string& file, const sqlite3_value* key,
                           const sqlite3_value* data, const std::string& reason, std::int64_t now) {
  Statement keep(*this,
                 "INSERT INTO host_quarantine(file, key, data, reason, moved_at)"
                 " VALUES(?1, ?2, ?3, ?4, ?5)");
  keep.bind(1, file).bind_value(2, key).bind_value(3, data).bind(4, reason).bind_int64(5, now);
  keep.step();
  TableStatement remove(*this, "DELETE FROM " + sql_name(file) + " WHERE key = ?1");
  if (sqlite3_bind_value(remove.get(), 1, key) != SQLITE_OK) fail("cannot bind a key");
  remove.step("cannot move a record of " + file + " to the quarantine");
}

void Store::stop_walks() {
  for (auto& file : files_) file->stop_walk();
}

std::vector<UnsoundRecord> Store::quarantine_unsound_records(std::int64_t now, bool every_record) {
  std::vector<UnsoundRecord> moved;
  const std::vector<FileEntry> files = data_files(*this);
  for (const FileEntry& file : files) {
    if (!file.has_table) throw HostError(lost_table(file.name));
    watch_for_unsound_records(file.name);  // data files made before the watch
  }
  {
    Statement due(*this, "SELECT value FROM host_meta WHERE name = 'records_unchecked'");
    if (!every_record && due.step() && due.int64(0) == 0) return moved;
  }
  for (const FileEntry& file : files) {
    // Collected first: the scan must not run over rows it deletes.
    std::vector<Met> met;
    try {
      each_unsound(*this, file, [&](UnsoundRecord record, sqlite3_value* key, sqlite3_value* data) {
        met.push_back({std::move(record), sqlite3_value_dup(key), sqlite3_value_dup(data)});
      });
      for (const Met& m : met) quarantine_row(file.name, m.key, m.data, m.record.reason, now);
    } catch (...) {
      for (const Met& m : met) {
        sqlite3_value_free(m.key);
        sqlite3_value_free(m.data);
      }
      throw;
    }
    for (Met& m : met) {
      sqlite3_value_free(m.key);
      sqlite3_value_free(m.data);
      moved.push_back(std::move(m.record));
    }
  }
  run_kept("INSERT OR REPLACE INTO host_meta(name, value) VALUES('records_unchecked', 0)");
  return moved;
}

std::vector<std::string> Store::unsound_records() {
  std::vector<std::string> problems;
  for (const FileEntry& file : data_files(*this)) {
    if (!file.has_table) {
      problems.push_back(lost_table(file.name));
      continue;
    }
    each_unsound(*this, file, [&](const UnsoundRecord& r, sqlite3_value*, sqlite3_value*) {
      problems.push_back(r.file + ": the record under \"" + escape_output(r.key) +
                         "\" is unsound (" + r.reason +
                         "); the board moves it to the quarantine when it next starts or reads it");
    });
  }
  return problems;
}

// ---- What the sysop's commands ask of the host ----

std::vector<Host::QuarantinedRecord> Host::quarantined() {
  std::vector<QuarantinedRecord> records;
  impl_->call(CallKind::kHostRead, kNoChannel, kNoModule, [&] {
    Store& store = *impl_->store;
    // A database no writer has opened since the quarantine came holds none.
    if (!has_quarantine(store)) return;
    Statement s(store,
                "SELECT id, file, key, data, reason, moved_at FROM host_quarantine ORDER BY id");
    while (s.step()) {
      records.push_back({s.int64(0), s.text(1), bytes_of(s.value(2)), bytes_of(s.value(3)),
                         type_name(s.type(2)), type_name(s.type(3)), s.text(4), s.int64(5)});
    }
  });
  return records;
}

std::vector<std::string> Host::check_records() {
  std::vector<std::string> problems;
  impl_->call(CallKind::kHostRead, kNoChannel, kNoModule,
              [&] { problems = impl_->store->unsound_records(); });
  return problems;
}

std::string Host::restore_quarantined(std::int64_t id) {
  std::string refusal;
  Impl& impl = *impl_;
  impl.call(CallKind::kHostWrite, kNoChannel, kNoModule, [&] {
    Store& store = *impl.store;
    if (!has_quarantine(store)) {
      refusal = "the quarantine holds no record " + std::to_string(id);
      return;
    }
    Statement entry(store, "SELECT file, key, data FROM host_quarantine WHERE id = ?1");
    entry.bind_int64(1, id);
    if (!entry.step()) {
      refusal = "the quarantine holds no record " + std::to_string(id);
      return;
    }
    const std::string file = entry.text(0);
    const std::string key = bytes_of(entry.value(1));
    const std::string shown = file + " \"" + escape_output(key) + "\"";
    std::optional<FileEntry> target;
    for (FileEntry& f : data_files(store)) {
      if (equal_ignoring_case(f.name, file)) target = f;
    }
    if (!target || !target->has_table) {
      refusal = "there is no data file " + file + " on this board to put it back into";
      return;
    }
    const std::string problem =
        record_problem(target->record_length, entry.type(1), key, entry.type(2),
                       static_cast<std::size_t>(entry.bytes(2)));
    if (!problem.empty()) {
      refusal = shown + " is still unsound for its file as the file is now (" + problem +
                "); it stays in the quarantine";
      return;
    }
    const std::string table = sql_name(target->name);
    TableStatement taken(store, "SELECT 1 FROM " + table + " WHERE key = ?1");
    sqlite3_bind_value(taken.get(), 1, entry.value(1));
    if (taken.step("cannot read " + file)) {
      refusal = file + " holds a record under \"" + escape_output(key) +
                "\" again; drop one of the two first";
      return;
    }
    store.stop_walks();
    TableStatement put(store, "INSERT INTO " + table + "(key, data) VALUES(?1, ?2)");
    sqlite3_bind_value(put.get(), 1, entry.value(1));
    sqlite3_bind_value(put.get(), 2, entry.value(2));
    put.step("cannot write " + file);
    Statement forget(store, "DELETE FROM host_quarantine WHERE id = ?1");
    forget.bind_int64(1, id).step();
    impl.event({HostEvent::kAudit, 0, "quarantined record restored",
                escape_audit_text(shown + " put back"), impl.now()});
  });
  return refusal;
}

bool Host::drop_quarantined(std::int64_t id) {
  bool dropped = false;
  Impl& impl = *impl_;
  impl.call(CallKind::kHostWrite, kNoChannel, kNoModule, [&] {
    Store& store = *impl.store;
    if (!has_quarantine(store)) return;
    std::string shown;
    {
      Statement entry(store, "SELECT file, key FROM host_quarantine WHERE id = ?1");
      entry.bind_int64(1, id);
      if (!entry.step()) return;
      shown = entry.text(0) + " \"" + escape_output(bytes_of(entry.value(1))) + "\"";
    }
    Statement forget(store, "DELETE FROM host_quarantine WHERE id = ?1");
    forget.bind_int64(1, id).step();
    dropped = true;
    impl.event({HostEvent::kAudit, 0, "quarantined record dropped",
                escape_audit_text(shown + " dropped for good"), impl.now()});
  });
  return dropped;
}

}  // namespace bbs
