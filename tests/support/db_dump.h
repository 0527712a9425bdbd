// db_dump.h: what a data directory holds, as text to compare: every table of bbshost.db and the
// audit trail.
#ifndef BBSHOST_TESTS_SUPPORT_DB_DUMP_H_
#define BBSHOST_TESTS_SUPPORT_DB_DUMP_H_

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace bbs::testing {

// Table name -> its rows in order, each row's columns as "text" | 123 | x'hex' | NULL.
using TableDump = std::map<std::string, std::vector<std::string>>;

// Every table of DATA/bbshost.db (data files and host tables) except the audit staging, which
// only holds entries on their way to the audit file, and the mark of a running Host. Read through a
// read-only connection of its own, which recovers a WAL that a killed process left behind; it may
// run beside an open Host. A database that cannot be read is a test failure (and an empty dump).
TableDump dump_tables(const std::filesystem::path& data_dir);

// How many audit entries wait in the database for the audit file (-1: cannot tell).
long staged_audit_entries(const std::filesystem::path& data_dir);

// Per table, whether `got` is as `before`, as `after` or neither; for neither, the first rows
// that are in neither.
std::string describe_difference(const TableDump& got, const TableDump& before,
                                const TableDump& after);

// The lines of DATA/audit.log.
std::vector<std::string> audit_lines(const std::filesystem::path& data_dir);
// The same without the vacation module's start-up entries, which every start writes once more.
std::vector<std::string> audit_without_startups(const std::filesystem::path& data_dir);

// Replaces `to` with a copy of `from`.
void copy_dir(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace bbs::testing

#endif  // BBSHOST_TESTS_SUPPORT_DB_DUMP_H_
