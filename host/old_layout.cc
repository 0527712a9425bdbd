// old_layout.cc: the conversion of a data directory of the older layout, one database per data
// file, into the one database of the store. It runs once, when the store is first opened under
// this version.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "host/runtime.h"
#include "host/store.h"

namespace bbs {
namespace {

bool is_old_data_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  char header[16] = {};
  in.read(header, sizeof header);
  return in && std::memcmp(header, "SQLite format 3", 16) == 0;
}

}  // namespace

// The older layout kept every data file in a database of its own (tables `meta` and `records`)
// beside bbshost.db. Their records move into tables of bbshost.db in one transaction; the old
// files stay beside it, renamed NAME.old, so that nothing is lost if the move is ever doubted.
void Store::convert_old_layout() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir_, ec)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || !is_data_file_name(name) || name.starts_with("bbshost.") ||
        name.ends_with(".old") || name.ends_with("-journal") || name.ends_with("-wal") ||
        name.ends_with("-shm")) {
      continue;
    }
    if (is_old_data_file(entry.path())) names.push_back(name);
  }
  if (ec) throw HostError("cannot list data directory " + data_dir_.string() + ": " + ec.message());
  std::sort(names.begin(), names.end());

  struct Old {
    std::string name;
    std::string schema;
    bool done;  // copied by an earlier start that stopped before renaming it
  };
  std::vector<Old> old;
  for (const std::string& name : names) {
    sqlite3_stmt* known = prepared("SELECT 1 FROM host_files WHERE name = ?1");
    if (sqlite3_bind_text(known, 1, name.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK) {
      fail("cannot bind a key");
    }
    const int rc = sqlite3_step(known);
    sqlite3_reset(known);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail("cannot read host_files");
    old.push_back({name, "old" + std::to_string(old.size()), rc == SQLITE_ROW});
  }
  if (old.empty()) return;

  std::vector<std::string> attached;
  // Quietly on the way out of a failure, which is what gets reported.
  auto detach_all = [&](bool quietly) {
    std::vector<std::string> schemas = std::move(attached);
    attached.clear();
    for (const std::string& schema : schemas) {
      const std::string sql = "DETACH DATABASE " + schema;
      if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK && !quietly) {
        fail("cannot let go of a converted data file");
      }
    }
  };
  try {
    for (const Old& o : old) {
      if (o.done) continue;
      const std::string path = (data_dir_ / o.name).string();
      sqlite3_stmt* attach = nullptr;
      const std::string sql = "ATTACH DATABASE ?1 AS " + o.schema;
      if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &attach, nullptr) != SQLITE_OK)
        fail("cannot convert " + o.name);
      const int rc = sqlite3_bind_text(attach, 1, path.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK
                         ? sqlite3_step(attach)
                         : SQLITE_ERROR;
      sqlite3_finalize(attach);
      if (rc != SQLITE_DONE) fail("cannot open the data file " + path + " to convert it");
      attached.push_back(o.schema);
    }
    exec("BEGIN IMMEDIATE");
    int converted = 0;
    for (const Old& o : old) {
      if (o.done) continue;
      sqlite3_stmt* meta = nullptr;
      const std::string sql =
          "SELECT value FROM " + o.schema + ".meta WHERE name = 'record_length'";
      if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &meta, nullptr) != SQLITE_OK) {
        // No data file of the older layout, only some other database: leave it alone.
        continue;
      }
      const int rc = sqlite3_step(meta);
      const int length = rc == SQLITE_ROW ? sqlite3_column_int(meta, 0) : 0;
      sqlite3_finalize(meta);
      if (length <= 0 || length > 65535) continue;
      DataFile file;
      file.name = o.name;
      file.table = sql_name(o.name);
      file.record_length = length;
      make_table(file);
      const std::string copy = "INSERT INTO " + file.table + "(key, data) SELECT key, data FROM " +
                               o.schema + ".records";
      exec(copy.c_str());
      ++converted;
    }
    commit();
    detach_all(false);
    for (const Old& o : old) {
      std::error_code rename_error;
      const auto from = data_dir_ / o.name;
      std::filesystem::rename(from, data_dir_ / (o.name + ".old"), rename_error);
      if (rename_error) {
        throw HostError("converted " + from.string() +
                        " but cannot rename it: " + rename_error.message());
      }
    }
    if (converted > 0) {
      notices_.push_back(
          "converted " + std::to_string(converted) + " data file(s) of the older layout into " +
          (data_dir_ / kDatabaseFile).string() + "; the old files are kept beside it as NAME.old");
    }
  } catch (...) {
    if (in_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    poison_.clear();
    detach_all(true);
    throw;
  }
}

}  // namespace bbs
