// The fault-injecting VFS on a plain SQLite database in WAL mode: it passes everything on, counts
// the I/O points (writes to the WAL among them), and fails the one it is told to with the code
// it is given, which SQLite hands back to the statement.
#include "tests/support/fault_vfs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace bbs::testing {
namespace {

namespace fs = std::filesystem;

class FaultVfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path base = fs::path(BBS_BINARY_DIR) / "test-tmp";
    fs::create_directories(base);
    std::string pattern = (base / "fault-vfs-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "plain.db").string();
    reset_faults();
    db_ = open_faulty();
    ASSERT_NE(db_, nullptr);
    ASSERT_EQ(exec(db_,
                   "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                   "CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB NOT NULL)"),
              SQLITE_OK);
    // A second connection through the default VFS keeps the WAL and its index alive and reads
    // what the first one committed.
    ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &reader_, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  }
  void TearDown() override {
    disarm_fault();
    sqlite3_close(db_);
    sqlite3_close(reader_);
    fs::remove_all(dir_);
  }

  sqlite3* open_faulty() {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                   fault_vfs_name());
    if (rc != SQLITE_OK) {
      sqlite3_close(db);
      return nullptr;
    }
    sqlite3_extended_result_codes(db, 1);
    return db;
  }

  static int exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  }

  // Rows of 1000 bytes, enough for several pages of the WAL; returns the first code that is not
  // OK, after rolling back.
  int insert_rows(int first, int count) {
    int rc = exec(db_, "BEGIN");
    for (int i = first; rc == SQLITE_OK && i < first + count; ++i) {
      const std::string sql =
          "INSERT INTO t(k, v) VALUES(" + std::to_string(i) + ", zeroblob(1000))";
      rc = exec(db_, sql.c_str());
    }
    if (rc == SQLITE_OK) rc = exec(db_, "COMMIT");
    if (rc != SQLITE_OK && !sqlite3_get_autocommit(db_)) exec(db_, "ROLLBACK");
    return rc;
  }

  long rows_seen_by_reader() {
    sqlite3_stmt* stmt = nullptr;
    long n = -1;
    if (sqlite3_prepare_v2(reader_, "SELECT count(*) FROM t", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      n = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
    return n;
  }

  fs::path dir_;
  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3* reader_ = nullptr;
};

TEST_F(FaultVfsTest, PassesEverythingOnAndCountsTheWalWrites) {
  reset_faults();
  ASSERT_EQ(insert_rows(0, 50), SQLITE_OK);
  const IoCounts counts = io_counts();
  EXPECT_GT(counts.writes, 10);
  EXPECT_GE(counts.syncs, 1);  // the commit syncs the WAL
  EXPECT_GT(counts.locks, 0);
  EXPECT_EQ(injected_failures(), 0);
  const IoTrace& trace = io_trace();
  EXPECT_TRUE(std::any_of(trace.begin(), trace.end(), [](const std::string& point) {
    return point.starts_with("write ") && point.ends_with("plain.db-wal");
  }));
  EXPECT_TRUE(std::any_of(trace.begin(), trace.end(), [](const std::string& point) {
    return point.starts_with("lock ") && point.ends_with("plain.db (WAL index)");
  }));
  EXPECT_EQ(rows_seen_by_reader(), 50);

  // Memory-mapped reads and a checkpoint go through the wrapper too.
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(exec(db_, "PRAGMA mmap_size=1048576; PRAGMA wal_checkpoint(TRUNCATE)"), SQLITE_OK);
  ASSERT_EQ(sqlite3_prepare_v2(db_, "SELECT sum(length(v)) FROM t", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(stmt, 0), 50000);
  sqlite3_finalize(stmt);
  char* vfs_name = nullptr;
  ASSERT_EQ(sqlite3_file_control(db_, "main", SQLITE_FCNTL_VFSNAME, &vfs_name), SQLITE_OK);
  EXPECT_EQ(std::string(vfs_name).substr(0, 10), "bbs-fault/");
  sqlite3_free(vfs_name);
  EXPECT_EQ(sqlite3_vfs_find(nullptr), sqlite3_vfs_find("unix")) << "registered as the default";
}

// Each kind of failure at the first, a middle and the last point of the transaction: the code
// comes back to the statement, the reader sees nothing of it, and once the fault is gone the
// same connection writes again.
TEST_F(FaultVfsTest, FailsTheNthPointWithItsCode) {
  // The first transaction of a connection takes locks that later ones keep: count a later one.
  ASSERT_EQ(insert_rows(0, 30), SQLITE_OK);
  reset_faults();
  ASSERT_EQ(insert_rows(30, 30), SQLITE_OK);
  const IoCounts unfailed = io_counts();
  struct Case {
    const char* name;
    IoPoint point;
    int error;
    bool from_then_on;
  } cases[] = {
      {"write full", IoPoint::kWrite, SQLITE_FULL, false},
      {"write error", IoPoint::kWrite, SQLITE_IOERR_WRITE, false},
      {"sync error", IoPoint::kSync, SQLITE_IOERR_FSYNC, false},
      {"disk full from then on", IoPoint::kWrite, SQLITE_FULL, true},
      {"lock error", IoPoint::kLock, SQLITE_IOERR_LOCK, false},
  };
  int next_key = 1000;
  for (const Case& c : cases) {
    const long points = unfailed.of(c.point);
    // How many locks a writer takes depends on what readers did since its last transaction,
    // so the last lock of one transaction is not the last of the next.
    const long last = c.point == IoPoint::kLock ? 1 : points;
    for (long nth : {1L, (points + 1) / 2, last}) {
      SCOPED_TRACE(std::string(c.name) + " at " + io_point_name(c.point) + " " +
                   std::to_string(nth) + " of " + std::to_string(points));
      const long rows = rows_seen_by_reader();
      arm_fault({c.point, nth, c.error, c.from_then_on});
      EXPECT_EQ(insert_rows(next_key, 30), c.error);
      EXPECT_EQ(injected_failures(), c.from_then_on ? io_counts().writes - nth + 1 : 1);
      EXPECT_EQ(rows_seen_by_reader(), rows);
      if (c.from_then_on) {
        EXPECT_NE(insert_rows(next_key, 30), SQLITE_OK) << "the disk is still full";
      }
      disarm_fault();
      EXPECT_EQ(insert_rows(next_key, 30), SQLITE_OK);
      EXPECT_EQ(rows_seen_by_reader(), rows + 30);
      next_key += 30;
    }
  }
}

TEST_F(FaultVfsTest, FailsAnOpen) {
  arm_fault({IoPoint::kOpen, 1, SQLITE_CANTOPEN, false});
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE, fault_vfs_name()),
            SQLITE_CANTOPEN);
  sqlite3_close(db);
  EXPECT_EQ(injected_failures(), 1);
  disarm_fault();
  db = open_faulty();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(exec(db, "SELECT count(*) FROM t"), SQLITE_OK);
  sqlite3_close(db);
}

}  // namespace
}  // namespace bbs::testing
