/*
 * Turns a data directory's SQLite database and audit log into plain strings that tests can compare
 * and print. A dump opens the database read-only, lists its tables and renders each row as one
 * line of text, so comparing two states comes down to comparing string vectors. Given a dump taken
 * now and two reference dumps, the difference report says for each table which reference it
 * matches, and shows sample rows where it matches neither. Database read errors in a dump are
 * raised as non-fatal test failures, so the caller still gets a result, possibly empty or partial.
 */
#include "tests/support/db_dump.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "module/module.h"

namespace bbs::testing {
namespace {

// Doubles embedded quotes so that any table name is a valid SQL identifier: a"b becomes "a""b".
std::string quoted(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

// Renders a value so that its storage type stays visible: integer 1 gives 1, text 1 gives "1" in
// quotes, and a blob gives x'..'. Without the marks, a change of type alone would not show up in a
// comparison.
std::string column_text(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_NULL:
      return "NULL";
    case SQLITE_INTEGER:
      return std::to_string(sqlite3_column_int64(stmt, column));
    case SQLITE_FLOAT:
      return std::to_string(sqlite3_column_double(stmt, column));
    case SQLITE_TEXT:
      // The length comes from the byte count, not from a terminator, so text with an embedded NUL
      // is kept whole.
      return "\"" +
             std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, column)),
                         static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))) +
             "\"";
    default: {
      const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, column));
      const int size = sqlite3_column_bytes(stmt, column);
      std::string out = "x'";
      // Two hex digits plus the terminating NUL that snprintf writes.
      char hex[3];
      for (int i = 0; i < size; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
        out += hex;
      }
      return out + "'";
    }
  }
}

// The rows of `table`, ordered by every column so that any table's order is fixed.
std::vector<std::string> table_rows(sqlite3* db, const std::string& table) {
  std::vector<std::string> rows;
  // Prepared but never stepped: it only supplies the column count needed to build the ORDER BY
  // list.
  sqlite3_stmt* probe = nullptr;
  const std::string all = "SELECT * FROM " + quoted(table);
  if (sqlite3_prepare_v2(db, all.c_str(), -1, &probe, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot read " << table << ": " << sqlite3_errmsg(db);
    return rows;
  }
  const int columns = sqlite3_column_count(probe);
  sqlite3_finalize(probe);
  std::string sql = all + " ORDER BY ";
  // Sorts by column position, which avoids looking up names: three columns give ORDER BY 1,2,3.
  for (int c = 1; c <= columns; ++c) sql += (c > 1 ? "," : "") + std::to_string(c);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot read " << table << ": " << sqlite3_errmsg(db);
    return rows;
  }
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::string row;
    for (int c = 0; c < columns; ++c) row += (c > 0 ? " | " : "") + column_text(stmt, c);
    rows.push_back(std::move(row));
  }
  // The message has to be read before the finalize and close calls that follow. Rows read before
  // the error are still returned.
  if (rc != SQLITE_DONE) ADD_FAILURE() << "cannot read " << table << ": " << sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  return rows;
}

// Keeps the order of `rows` but compares by membership, not by count: a row held twice in `rows`
// and once in `other` is not reported.
std::vector<std::string> rows_missing_from(const std::vector<std::string>& rows,
                                           const std::vector<std::string>& other) {
  const std::set<std::string> known(other.begin(), other.end());
  std::vector<std::string> out;
  for (const auto& row : rows) {
    if (!known.count(row)) out.push_back(row);
  }
  return out;
}

}  // namespace

TableDump dump_tables(const std::filesystem::path& data_dir) {
  TableDump dump;
  const std::string path = (data_dir / "bbshost.db").string();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db);
    // SQLite usually hands back a handle even when opening fails, and it must still be closed.
    sqlite3_close(db);
    return dump;
  }
  // Waits up to five seconds for a lock held by another connection before a read gives up as busy.
  sqlite3_busy_timeout(db, 5000);
  std::vector<std::string> tables;
  sqlite3_stmt* stmt = nullptr;
  // An underscore is a wildcard in LIKE, so it is escaped to match only names that really begin
  // with sqlite_, SQLite's own tables.
  if (sqlite3_prepare_v2(db,
                         "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE "
                         "'sqlite\\_%' ESCAPE '\\' ORDER BY name",
                         -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot list the tables of " << path << ": " << sqlite3_errmsg(db);
  } else {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
  }
  sqlite3_finalize(stmt);
  // One read transaction, so that every table is seen at the same commit.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (const std::string& table : tables) {
    if (table == "host_audit_staged" || table == "host_audit_base") continue;
    std::vector<std::string> rows = table_rows(db, table);
    // Whether a Host has the directory open, which no call changes: a killed process leaves it
    // set where a clean stop clears it.
    if (table == "host_meta") {
      // The prefix depends on the quotes added by column_text and the " | " separator in
      // table_rows; change either format and this must follow.
      std::erase_if(rows, [](const std::string& row) { return row.starts_with("\"running\" |"); });
    }
    dump[table] = std::move(rows);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return dump;
}

// Returns -1 if opening, preparing or stepping fails, which keeps failure distinct from an empty
// table's 0. The && chain stops at the first failure, leaving `stmt` null if nothing was prepared;
// finalizing null is harmless.
long staged_audit_entries(const std::filesystem::path& data_dir) {
  const std::string path = (data_dir / "bbshost.db").string();
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  long n = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT count(*) FROM host_audit_staged", -1, &stmt, nullptr) ==
          SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    n = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return n;
}

std::string describe_difference(const TableDump& got, const TableDump& before,
                                const TableDump& after) {
  std::ostringstream out;
  std::set<std::string> names;
  // Takes names from all three dumps, so a table present in just one of them is still considered.
  for (const auto* dump : {&got, &before, &after}) {
    for (const auto& [name, rows] : *dump) names.insert(name);
  }
  for (const std::string& name : names) {
    auto rows_of = [&](const TableDump& d) {
      auto it = d.find(name);
      // An absent table counts as one with no rows, so the two compare equal.
      return it == d.end() ? std::vector<std::string>{} : it->second;
    };
    const auto g = rows_of(got);
    const bool is_before = g == rows_of(before);
    const bool is_after = g == rows_of(after);
    if (is_before && is_after) continue;  // unchanged by the call: nothing to tell
    out << name << (is_before ? " = before" : "") << (is_after ? " = after" : "");
    if (!is_before && !is_after) {
      out << " = neither (" << g.size() << " rows; before " << rows_of(before).size() << ", after "
          << rows_of(after).size() << ")";
      // Rows found in neither reference; at most three are printed, each cut to 160 bytes.
      const auto extra = rows_missing_from(rows_missing_from(g, rows_of(before)), rows_of(after));
      for (std::size_t i = 0; i < std::min<std::size_t>(extra.size(), 3); ++i) {
        out << "\n    only here: " << extra[i].substr(0, 160);
      }
      const auto lost = rows_missing_from(rows_missing_from(rows_of(before), g), rows_of(after));
      for (std::size_t i = 0; i < std::min<std::size_t>(lost.size(), 3); ++i) {
        out << "\n    missing: " << lost[i].substr(0, 160);
      }
    }
    out << "\n";
  }
  return out.str();
}

// A log that is absent or can't be opened yields no lines rather than an error, because the first
// getline fails.
std::vector<std::string> audit_lines(const std::filesystem::path& data_dir) {
  std::vector<std::string> lines;
  std::ifstream in(data_dir / "audit.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> audit_without_startups(const std::filesystem::path& data_dir) {
  const std::string title = std::string(vacat::kTitleText) + " " + vacat::kVersionText;
  std::vector<std::string> lines = audit_lines(data_dir);
  // Drops a line if the title and version occur anywhere in it, not just at its start.
  std::erase_if(lines, [&](const std::string& line) { return line.find(title) != line.npos; });
  return lines;
}

void copy_dir(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Clearing the target first removes stale files and keeps copy from failing on files that
  // already exist. `from` must therefore not lie inside `to`.
  std::filesystem::remove_all(to);
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
}

}  // namespace bbs::testing
