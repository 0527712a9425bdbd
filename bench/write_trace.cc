/*
 * Counts the statements and rows an SQLite connection runs, grouped by verb and table. While a
 * WriteTrace lives, SQLite calls on_trace, which labels each statement's SQL and adds to the read
 * or write tallies; take() hands those over, and describe() and within() print and compare them.
 */
#include "bench/write_trace.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace bbs_bench {

namespace {

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// "UPDATE \"accounts.dat\" SET ..." -> "UPDATE accounts.dat": the verb and the table.
std::string verb_and_table(const char* sql) {
  std::istringstream in(sql);
  std::string verb;
  in >> verb;
  verb = upper(verb);
  std::string word;
  std::string table;
  bool from = verb != "SELECT";  // a read names its table after FROM
  while (in >> word) {
    const std::string w = upper(word);
    if (w == "FROM") {
      from = true;
      continue;
    }
    if (!from || w == "OR" || w == "IGNORE" || w == "REPLACE" || w == "INTO") continue;
    // Cuts a column list written against the name: `INSERT INTO t(k, v)` gives "INSERT t".
    table = word.substr(0, word.find('('));
    break;
  }
  table.erase(std::remove(table.begin(), table.end(), '"'), table.end());
  return verb + " " + table;
}

}  // namespace

WriteTrace::WriteTrace(sqlite3* db) : db_(db) {
  // SQLite keeps this pointer and one trace callback per connection, so a second trace on db_
  // would replace this one.
  sqlite3_trace_v2(db_, SQLITE_TRACE_PROFILE | SQLITE_TRACE_ROW, &WriteTrace::on_trace, this);
}

WriteTrace::~WriteTrace() {
  // Must run while db_ is still open; otherwise SQLite could call into a destroyed object.
  sqlite3_trace_v2(db_, 0, nullptr, nullptr);
}

int WriteTrace::on_trace(unsigned type, void* self, void* p, void*) {
  auto* trace = static_cast<WriteTrace*>(self);
  auto* stmt = static_cast<sqlite3_stmt*>(p);
  const std::string what = verb_and_table(sqlite3_sql(stmt));
  if (sqlite3_stmt_readonly(stmt)) {
    if (what.rfind("SELECT ", 0) != 0) return 0;  // BEGIN, COMMIT, PRAGMA
    Tally& t = trace->traced_.reads[what];
    // A read's rows arrive one event each, its end as one PROFILE event.
    if (type == SQLITE_TRACE_ROW) {
      ++t.rows;
    } else {
      ++t.statements;
    }
    return 0;
  }
  if (type != SQLITE_TRACE_PROFILE) return 0;
  // Whichever way each begins and ends its transaction, the rows are what is compared.
  for (const char* control : {"BEGIN ", "COMMIT ", "END ", "ROLLBACK ", "SAVEPOINT ", "RELEASE "}) {
    // BEGIN IMMEDIATE gets here because SQLite does not count it as read-only.
    if (what.rfind(control, 0) == 0) return 0;
  }
  Tally& t = trace->traced_.writes[what];
  ++t.statements;
  t.rows += sqlite3_changes(trace->db_);
  return 0;
}

Traced WriteTrace::take() {
  Traced out;
  // Leaves empty tallies behind, so the next take() covers only what ran since.
  std::swap(out, traced_);
  return out;
}

std::string describe(const Tallies& tallies) {
  std::string out;
  for (const auto& [what, t] : tallies) {
    out += (out.empty() ? "" : "; ") + what + ": " + std::to_string(t.statements) + " statement" +
           (t.statements == 1 ? "" : "s") + ", " + std::to_string(t.rows) + " row" +
           (t.rows == 1 ? "" : "s");
  }
  return out.empty() ? "nothing" : out;
}

bool within(const Tallies& floor, const Tallies& board) {
  for (const auto& [what, t] : floor) {
    const auto b = board.find(what);
    // Tables only in `board` are ignored, and an empty `floor` always passes.
    if (b == board.end() || t.statements > b->second.statements || t.rows > b->second.rows) {
      return false;
    }
  }
  return true;
}

}  // namespace bbs_bench
