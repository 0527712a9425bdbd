// Damaged data, one row of the table each, on a board set up by a real start and stopped: what
// the readers say with the damage in place, what the next start does and with which exit status,
// what `bbshost check` says after it, and that every other record is still there byte for byte.
// A walk that met the damage and spun would never let the board serve nor a reader end.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "data/dates.h"
#include "data/records.h"
#include "tests/server/server_harness.h"
#include "tests/support/fault_vfs.h"

namespace bbs::testing {
namespace {

using ::testing::HasSubstr;

// A record's bytes as hex for SQL.
template <class Record>
std::string hex_of(const Record& record) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
  std::string hex;
  for (std::size_t i = 0; i < sizeof record; ++i) hex += fmt::format("{:02x}", bytes[i]);
  return hex;
}

// A vacation record of `userid` in 2090.
std::string vacation_hex(const std::string& userid) {
  vacat::VacationRecord v{};
  userid.copy(v.userid, sizeof v.userid - 1);
  v.start_date = vacat::pack_date(2090, 1, 1);
  v.end_date = vacat::pack_date(2090, 2, 1);
  return hex_of(v);
}

// The sweep stamp of `date`.
std::string stamp_hex(PackedDate date) {
  vacat::SweepStamp stamp{};
  stamp.sweep_date = date;
  return hex_of(stamp);
}

void sql(const std::filesystem::path& db, const std::string& text) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(handle, text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << text << ": " << sqlite3_errmsg(handle);
  sqlite3_close(handle);
}

// The rows of `sql_text` (one text column each); nullopt when it cannot be read.
std::optional<std::vector<std::string>> rows_of(sqlite3* handle, const std::string& sql_text) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(handle, sql_text.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    return std::nullopt;
  }
  std::vector<std::string> found;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    found.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) return std::nullopt;
  return found;
}

// The board's records, each row as "typeof key hex | typeof data hex", by table; a table that
// cannot be read is left out. The quarantine's rows are under "host_quarantine".
using Rows = std::map<std::string, std::vector<std::string>>;
Rows records(const std::filesystem::path& db) {
  Rows rows;
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    const struct {
      const char* table;
      const char* key;
      const char* data;
    } tables[] = {{"accounts.dat", "key", "data"},
                  {"hbkvacat.dat", "key", "data"},
                  {"host_passwords", "userid", "hash"},
                  {"host_keys", "userid", "key"},
                  {"host_quarantine", "key", "data"}};
    for (const auto& t : tables) {
      const std::string text = fmt::format(
          "SELECT typeof({0}) || ' ' || hex({0}) || ' | ' || typeof({1}) || ' ' || hex({1}) "
          "FROM \"{2}\" ORDER BY 1",
          t.key, t.data, t.table);
      if (auto found = rows_of(handle, text)) rows[t.table] = std::move(*found);
    }
  }
  sqlite3_close(handle);
  return rows;
}

// What is in `after` and not in `before`.
std::vector<std::string> added(const std::vector<std::string>& after,
                               const std::vector<std::string>& before) {
  std::vector<std::string> out;
  for (const std::string& r : after) {
    if (std::find(before.begin(), before.end(), r) == before.end()) out.push_back(r);
  }
  return out;
}

struct Ran {
  int status;
  std::string out;
  std::string err;
};

Ran bbshost(const std::filesystem::path& dir, const std::string& args) {
  const auto out = dir / "command.out";
  const auto err = dir / "command.err";
  // A walk that spins ends here as status 124.
  const int status =
      std::system(fmt::format("timeout 60 {}/bin/bbshost {} --data {} >{} 2>{}", BBS_BINARY_DIR,
                              args, (dir / "data").string(), out.string(), err.string())
                      .c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_all(out), read_all(err)};
}

// Overwrites the vacation table's root page with noise, after moving everything out of the WAL.
void overwrite_vacation_page(const std::filesystem::path& db) {
  sql(db, "PRAGMA journal_mode=DELETE");
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(handle,
                               "SELECT rootpage, (SELECT page_size FROM pragma_page_size) FROM "
                               "sqlite_schema WHERE name = 'hbkvacat.dat'",
                               -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  const long page = sqlite3_column_int64(stmt, 0);
  const long size = sqlite3_column_int64(stmt, 1);
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp((page - 1) * size);
  const std::string noise(static_cast<std::size_t>(size), '\x5a');
  f.write(noise.data(), static_cast<std::streamsize>(noise.size()));
}

constexpr const char* kPageOverwritten = "<page>";
constexpr const char* kPageOverwrittenUnclean = "<page, unclean>";
constexpr const char* kDiskFull = "<full>";

struct Row {
  const char* name;
  std::string damage;  // SQL on the stopped board's database, or one of the k... above
  bool moved;          // one record that the start moves to the quarantine, bytes and all
  int start;           // the start's exit status; 0: it serves
  const char* start_says;
  int vacations, list, show;  // `vacations`, `account list`, `account show Sysop` before it
  const char* readers_say;    // on their error output
  int check;                  // `bbshost check` after the start
  const char* check_says;
};

TEST(DamagedDataTest, EveryDamageIsKeptNamedAndWorkedAroundWithAStatusAServiceCanActOn) {
  const std::string mary = vacation_hex("Mary");
  const std::string put = "INSERT INTO \"hbkvacat.dat\" VALUES";
  const Row rows[] = {
      {"1-byte record", put + "('Cy', x'01')", true, 0, "moved to the quarantine", 0, 0, 0,
       "damaged: hbkvacat.dat: the record under \"Cy\" is unsound (it holds 1 byte,", 1,
       "quarantine 1: hbkvacat.dat \"Cy\", 1 byte (blob): it holds 1 byte, not the file's 36"},
      {"empty record", put + "('Cy', x'')", true, 0, "moved to the quarantine", 0, 0, 0,
       "(it holds 0 bytes", 1, "quarantine 1: hbkvacat.dat \"Cy\", 0 bytes"},
      {"TEXT record", put + "('Cy', printf('%-36s', 'Cy'))", true, 0, "stored as text", 0, 0, 0,
       "(it is stored as text", 1, "36 bytes (text): it is stored as text"},
      {"100-byte record", put + "('Cy', zeroblob(100))", true, 0, "moved to the quarantine", 0, 0,
       0, "(it holds 100 bytes", 1, "\"Cy\", 100 bytes (blob)"},
      {"NUL at the end of a key", put + "(CAST(x'4d61727900' AS TEXT), x'" + mary + "')", true, 0,
       "\"Mary\\x00\" is unsound (its key holds a NUL byte)", 0, 0, 0,
       "\"Mary\\x00\" is unsound (its key holds a NUL byte) and was passed over", 1,
       "hbkvacat.dat \"Mary\\x00\", 36 bytes (blob): its key holds a NUL byte"},
      {"NUL in the middle of a key", put + "(CAST(x'4d61004279' AS TEXT), x'" + mary + "')", true,
       0, "\"Ma\\x00By\" is unsound", 0, 0, 0, "\"Ma\\x00By\" is unsound", 1,
       "hbkvacat.dat \"Ma\\x00By\""},
      {"record changed in place by hand",
       "UPDATE \"hbkvacat.dat\" SET data = x'01' WHERE key = 'Bob'", false, 0, "", 0, 0, 0,
       "\"Bob\" is unsound (it holds 1 byte", 1,
       "\"Bob\" is unsound (it holds 1 byte, not the file's 36); the board moves it to the "
       "quarantine when it next starts or reads it"},
      {"account whose key field differs",
       "INSERT INTO \"accounts.dat\" SELECT 'Ann', data FROM \"accounts.dat\" WHERE key = 'Sysop'",
       false, 0, "", 0, 0, 0,
       "damaged: accounts.dat: the record stored under \"Ann\" says \"Sysop\"", 0, ": ok"},
      {"vacation whose key field differs",
       "INSERT INTO \"hbkvacat.dat\" SELECT 'Amy', data FROM \"hbkvacat.dat\" WHERE key = 'Ann'",
       false, 0, "", 0, 0, 0, "damaged: hbkvacat.dat: the record stored under \"Amy\" says \"Ann\"",
       0, ": ok"},
      {"dropped table", "DROP TABLE \"hbkvacat.dat\"", false, 1, "its table is gone", 1, 0, 0,
       "hbkvacat.dat", 1, "hbkvacat.dat: its table is gone"},
      {"page overwritten after a clean stop", kPageOverwritten, false, 1,
       "stopped because the database is damaged", 1, 0, 0, "malformed", 1,
       "restore it from a backup"},
      {"page overwritten after an unclean stop", kPageOverwrittenUnclean, false, 1,
       "is damaged: restore it from a backup", 1, 0, 0, "malformed", 1, "restore it from a backup"},
      {"accounts and mark emptied", "DELETE FROM \"accounts.dat\"; DELETE FROM host_meta", false, 1,
       "its accounts are gone (\"accounts.dat\" is empty) while it still holds password hashes", 0,
       0, 1, "no account", 0, ": ok"},
      {"full disk at start", kDiskFull, false, 75, "a restart can succeed", 0, 0, 0, "", 0, ": ok"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServerProcess board;
    ASSERT_NE(board.port(), 0) << board.console();
    ASSERT_EQ(board.stop(), 0) << board.console();
    const std::filesystem::path db = board.dir() / "data" / "bbshost.db";
    for (const char* userid : {"Ann", "Bob", "Zoe"}) {
      sql(db, put + "('" + userid + "', x'" + vacation_hex(userid) + "')");
    }
    const Rows before = records(db);
    if (row.damage == kPageOverwritten || row.damage == kPageOverwrittenUnclean) {
      // A clean start reads no more than it needs: a sweep missed since makes its catch-up
      // walk the vacations, and meet the page.
      sql(db,
          "UPDATE \"hbkvdate.dat\" SET data = x'" + stamp_hex(vacat::pack_date(2024, 1, 1)) + "'");
      overwrite_vacation_page(db);
      // As a kill would leave it.
      if (row.damage == kPageOverwrittenUnclean) {
        sql(db, "UPDATE host_meta SET value = 1 WHERE name = 'running'");
      }
    } else if (row.damage != kDiskFull) {
      sql(db, row.damage);
    }
    const Rows damaged = records(db);

    const Ran vacations = bbshost(board.dir(), "vacations");
    const Ran list = bbshost(board.dir(), "account list");
    const Ran show = bbshost(board.dir(), "account show Sysop");
    EXPECT_EQ(vacations.status, row.vacations) << vacations.err;
    EXPECT_EQ(list.status, row.list) << list.err;
    EXPECT_EQ(show.status, row.show) << show.err;
    EXPECT_THAT(vacations.err + list.err + show.err, HasSubstr(row.readers_say));
    if (row.vacations == 0 && row.damage != kDiskFull && row.list == 0) {
      EXPECT_THAT(vacations.out, HasSubstr("Zoe"));
    }

    if (row.damage == kDiskFull) {
      arm_fault({IoPoint::kWrite, 1, SQLITE_FULL, true});
      board.restart(fault_vfs_name());
      disarm_fault();
    } else {
      board.restart();
    }
    if (row.start == 0) {
      EXPECT_NE(board.port(), 0) << board.console();
      EXPECT_EQ(board.stop(), 0) << board.console();
    } else {
      EXPECT_EQ(board.start_status(), row.start) << board.console();
    }
    EXPECT_THAT(board.console(), HasSubstr(row.start_says));

    const Ran check = bbshost(board.dir(), "check");
    EXPECT_EQ(check.status, row.check) << check.out << check.err;
    EXPECT_THAT(check.out, HasSubstr(row.check_says)) << check.err;

    // Nothing else changed: the moved record is gone from its file into the quarantine, as it
    // was stored; whatever the start refused to run on is as the damage left it.
    Rows now = records(db);
    const std::vector<std::string> quarantined = now["host_quarantine"];
    now.erase("host_quarantine");
    if (row.moved) {
      Rows expected = before;
      expected.erase("host_quarantine");
      EXPECT_EQ(now, expected);
      EXPECT_EQ(quarantined, added(damaged.at("hbkvacat.dat"), before.at("hbkvacat.dat")));
      EXPECT_EQ(bbshost(board.dir(), "vacations").err, "");
    } else {
      Rows expected = damaged;
      expected.erase("host_quarantine");
      EXPECT_EQ(now, expected);
      EXPECT_EQ(quarantined.size(), 0u);
    }
    if (row.damage == kDiskFull) {
      board.restart();  // the space is back
      EXPECT_NE(board.port(), 0) << board.console();
      EXPECT_EQ(board.stop(), 0) << board.console();
    }
  }
}

}  // namespace
}  // namespace bbs::testing
