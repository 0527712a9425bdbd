#include "host/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "host/runtime.h"
#include "tests/host/host_env.h"

namespace bbs {
namespace {

struct Rec {
  char key[30];
  char payload[6];
};
static_assert(sizeof(Rec) == 36);

Rec rec(const char* key, const char* payload = "") {
  Rec r{};
  std::strncpy(r.key, key, sizeof r.key - 1);
  std::strncpy(r.payload, payload, sizeof r.payload - 1);
  return r;
}

bool insert(DataFile* f, Rec r) {
  return f->insert_new(&r);
}
bool update(DataFile* f, Rec r) {
  return f->update_last(&r);
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bbs-store-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::vector<std::string> walk(DataFile* file) {
    std::vector<std::string> keys;
    Rec r{};
    for (bool found = file->find_first(&r); found; found = file->find_next_greater(&r, r.key)) {
      keys.emplace_back(r.key);
    }
    return keys;
  }

  std::filesystem::path dir_;
};

TEST_F(StoreTest, KeysIgnoreCaseAndTrailingBytes) {
  Store store(dir_);
  DataFile* f = store.open("v.dat", 36);
  ASSERT_TRUE(insert(f, rec("Bob Smith", "one")));

  Rec found{};
  EXPECT_TRUE(f->find_equal(&found, "bOB sMITH"));
  EXPECT_STREQ(found.key, "Bob Smith");
  EXPECT_STREQ(found.payload, "one");

  // A key buffer holding a shorter user-ID with leftovers of a longer one behind its terminator.
  Rec stale = rec("Bob Smithers");
  stale.key[3] = '\0';
  ASSERT_TRUE(f->insert_new(&stale));
  EXPECT_TRUE(f->find_equal(&found, std::string_view(stale.key)));
  EXPECT_STREQ(found.key, "Bob");

  EXPECT_FALSE(f->find_equal(&found, "Bob Smit"));

  // A key field with no terminator holds 29 characters of key; its last byte takes no part.
  Rec full = rec("", "tail");
  std::memset(full.key, 'x', sizeof full.key);
  ASSERT_TRUE(f->insert_new(&full));
  EXPECT_TRUE(f->find_equal(&found, std::string(29, 'x')));
  EXPECT_STREQ(found.payload, "tail");
}

TEST_F(StoreTest, DuplicateInsertIsRefusedAndChangesNothing) {
  Store store(dir_);
  DataFile* f = store.open("v.dat", 36);
  ASSERT_TRUE(insert(f, rec("alice", "first")));
  EXPECT_FALSE(insert(f, rec("ALICE", "second")));
  Rec found{};
  ASSERT_TRUE(f->find_equal(&found, "alice"));
  EXPECT_STREQ(found.payload, "first");
  EXPECT_EQ(walk(f), std::vector<std::string>{"alice"});
}

TEST_F(StoreTest, WalkInNocaseOrderSurvivesDeletingTheCurrentRecord) {
  Store store(dir_);
  DataFile* f = store.open("v.dat", 36);
  for (const char* k : {"carol", "Alice", "bob", "Dave", "_under", "Zed"}) {
    ASSERT_TRUE(insert(f, rec(k)));
  }
  // NOCASE folds letters to lower case, so "_" (0x5f) sorts before the letters.
  EXPECT_EQ(walk(f), (std::vector<std::string>{"_under", "Alice", "bob", "carol", "Dave", "Zed"}));

  std::vector<std::string> seen;
  Rec r{};
  for (bool found = f->find_first(&r); found; found = f->find_next_greater(&r, r.key)) {
    seen.emplace_back(r.key);
    if (seen.size() % 2 == 0) {
      ASSERT_TRUE(f->delete_last());
    }
  }
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_EQ(walk(f), (std::vector<std::string>{"_under", "bob", "Dave"}));
}

TEST_F(StoreTest, UpdateAndDeleteActOnTheLastFoundRecordOnly) {
  Store store(dir_);
  DataFile* f = store.open("v.dat", 36);
  ASSERT_TRUE(insert(f, rec("alice", "a")));
  ASSERT_TRUE(insert(f, rec("bob", "b")));

  EXPECT_FALSE(update(f, rec("alice", "x"))) << "nothing found yet";
  Rec r{};
  ASSERT_TRUE(f->find_equal(&r, "ALICE"));
  EXPECT_FALSE(update(f, rec("bob", "x"))) << "a rewrite onto another record's key";
  EXPECT_TRUE(update(f, rec("alice", "new")));
  ASSERT_TRUE(f->find_equal(&r, "alice"));
  EXPECT_STREQ(r.payload, "new");
  EXPECT_TRUE(update(f, rec("Alicia", "moved"))) << "a rewrite may change the key";
  EXPECT_FALSE(f->find_equal(&r, "alice"));
  ASSERT_TRUE(f->find_equal(&r, "ALICIA"));
  EXPECT_STREQ(r.payload, "moved");

  EXPECT_FALSE(f->find_equal(&r, "nobody"));
  EXPECT_FALSE(f->delete_last()) << "a failed query leaves nothing to delete";
  EXPECT_EQ(walk(f), (std::vector<std::string>{"Alicia", "bob"}));
}

// A walk that rewrites, deletes, inserts and looks elsewhere as it goes sees each record once,
// and every record a fresh seek from the last key would find.
TEST_F(StoreTest, AWalkThatWritesAsItGoesVisitsEachRecordOnce) {
  Store store(dir_);
  DataFile* f = store.open("v.dat", 36);
  for (const char* key : {"a", "b", "c", "d", "e", "f"}) insert(f, rec(key));
  store.begin();
  std::vector<std::string> seen;
  Rec r{};
  for (bool found = f->find_first(&r); found; found = f->find_next_greater(&r, r.key)) {
    const std::string key = r.key;
    seen.push_back(key);
    if (key == "c") {
      f->delete_last();
    } else if (key == "d") {
      insert(f, rec("dd"));
    } else if (key == "e") {
      Rec other{};
      f->find_equal(&other, "a");
    } else {
      std::strcpy(r.payload, "seen");
      update(f, r);
    }
  }
  store.commit();
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "d", "dd", "e", "f"}));
}

// The rows the walk's statements return (those that read on from a key), as SQLite reports them.
int walk_rows_traced(unsigned type, void* rows, void* stmt, void*) {
  if (type == SQLITE_TRACE_ROW &&
      std::strstr(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)), "WHERE key >") != nullptr) {
    ++*static_cast<int*>(rows);
  }
  return 0;
}

// A walk that rewrites or deletes each record it finds, and rewrites records behind it, reads
// each row once: it never meets the row it stood on again.
TEST_F(StoreTest, AWalkThatWritesWhereItStandsReadsEachRowOnce) {
  Store store(dir_);
  DataFile* f = store.open("v.dat", 36);
  constexpr int kRecords = 700;  // several pieces of the walk
  std::vector<std::string> keys;
  store.begin();
  for (int i = 0; i < kRecords; ++i) {
    keys.push_back("user " + std::to_string(1000 + i));
    ASSERT_TRUE(insert(f, rec(keys.back().c_str())));
  }
  int rows = 0;
  sqlite3_trace_v2(store.db(), SQLITE_TRACE_ROW, walk_rows_traced, &rows);
  std::vector<std::string> seen;
  Rec r{};
  for (bool found = f->find_first(&r); found; found = f->find_next_greater(&r, r.key)) {
    seen.emplace_back(r.key);
    std::strcpy(r.payload, "seen");
    ASSERT_TRUE(update(f, r));
    if (seen.size() % 3 == 0) {
      ASSERT_TRUE(f->delete_last());
    }
    if (seen.size() % 7 == 0) {
      Rec behind{};
      ASSERT_TRUE(f->find_equal(&behind, seen.front()));
      ASSERT_TRUE(update(f, rec(behind.key, "again")));
    }
  }
  sqlite3_trace_v2(store.db(), 0, nullptr, nullptr);
  store.commit();
  EXPECT_EQ(seen, keys);
  EXPECT_EQ(rows, kRecords - 1);  // the first came from the look-up of the first record
}

// Keys of a data file in its order (SQLite's NOCASE).
struct NocaseLess {
  bool operator()(const std::string& a, const std::string& b) const {
    const int order =
        sqlite3_strnicmp(a.c_str(), b.c_str(), static_cast<int>(std::min(a.size(), b.size())));
    return order != 0 ? order < 0 : a.size() < b.size();
  }
};

// Walks that write at random as they go (rewrites, renames either way, deletes, inserts before
// and after, records damaged ahead and behind, rewrites and deletes elsewhere), each step checked
// against a model of the file: every answer is the record a fresh seek from the asked key finds, so
// no record comes twice and none is skipped, and each damaged record the walk passes over goes to
// the quarantine.
TEST_F(StoreTest, AWalkThatWritesAtRandomFindsWhatAFreshSeekWould) {
  Store store(dir_);
  DataFile* f = store.open("v.dat", 36);
  std::mt19937 random(20261225);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const std::string letters = "aAbBcCdD_z";
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::map<std::string, std::string, NocaseLess> model;  // sound records: key, payload
    std::set<std::string, NocaseLess> damaged;             // rows of the wrong length
    std::set<std::string, NocaseLess> passed;              // damaged rows the walk went past
    const auto fresh_key = [&] {
      for (;;) {
        std::string key;
        for (std::size_t i = 0, n = 1 + pick(5); i < n; ++i) key += letters[pick(letters.size())];
        if (model.count(key) == 0 && damaged.count(key) == 0) return key;
      }
    };
    const auto damage = [&] {
      const std::string key = fresh_key();
      sqlite3_stmt* stmt = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(store.db(), "INSERT INTO \"v.dat\" VALUES(?1, x'01')", -1, &stmt,
                                   nullptr),
                SQLITE_OK);
      sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
      sqlite3_finalize(stmt);
      // A write beside the files' own statements ends their walks, as the host's own do.
      store.stop_walks();
      damaged.insert(key);
    };
    // The walk went from `from` (nullopt: the start) to `to` (nullopt: the end): the model's
    // answer, and the damaged records met between.
    const auto step = [&](const std::optional<std::string>& from,
                          const std::optional<std::string>& to) -> std::optional<std::string> {
      const auto next = from ? model.upper_bound(*from) : model.begin();
      for (const std::string& key : damaged) {
        if ((!from || NocaseLess()(*from, key)) && (!to || NocaseLess()(key, *to))) {
          passed.insert(key);
        }
      }
      return next == model.end() ? std::nullopt : std::optional<std::string>(next->first);
    };
    const auto found_key = [](bool found, const Rec& r) {
      return found ? std::optional<std::string>(r.key) : std::nullopt;
    };

    store.begin();
    for (std::size_t i = 0, n = pick(30); i < n; ++i) {
      const std::string key = fresh_key();
      const std::string payload = std::to_string(pick(100));
      ASSERT_TRUE(insert(f, rec(key.c_str(), payload.c_str())));
      model[key] = payload;
    }
    for (std::size_t i = 0, n = pick(4); i < n; ++i) damage();
    Rec r{};
    bool found = f->find_first(&r);
    ASSERT_EQ(found_key(found, r), step(std::nullopt, found_key(found, r)));
    while (found) {
      ASSERT_EQ(std::string(r.payload), model.at(r.key));
      const std::string at = r.key;
      std::string asked = at;
      Rec last{};
      for (std::size_t op = 0, n = pick(4); op < n; ++op) {
        const bool here = model.count(at) != 0;  // the walk's record is still there
        switch (pick(8)) {
          case 0:  // a rewrite of the walk's record
            if (!here) break;
            ASSERT_TRUE(f->find_equal(&last, at));
            model[at] = std::to_string(pick(100));
            ASSERT_TRUE(update(f, rec(at.c_str(), model[at].c_str())));
            break;
          case 1: {  // a rename, to before or after the walk's place
            if (!here) break;
            const std::string to = fresh_key();
            ASSERT_TRUE(f->find_equal(&last, at));
            ASSERT_TRUE(update(f, rec(to.c_str(), model.at(at).c_str())));
            model[to] = model.at(at);
            model.erase(at);
            if (pick(2) == 0) asked = to;  // the walk goes on from the new name
            break;
          }
          case 2:
            if (!here) break;
            ASSERT_TRUE(f->find_equal(&last, at));
            ASSERT_TRUE(f->delete_last());
            model.erase(at);
            break;
          case 3: {
            const std::string key = fresh_key();
            ASSERT_TRUE(insert(f, rec(key.c_str(), "new")));
            model[key] = "new";
            break;
          }
          case 4:
            damage();
            break;
          case 5: {  // another record rewritten
            if (model.empty()) break;
            auto other = std::next(model.begin(), static_cast<std::ptrdiff_t>(pick(model.size())));
            ASSERT_TRUE(f->find_equal(&last, other->first));
            other->second = "other";
            ASSERT_TRUE(update(f, rec(other->first.c_str(), "other")));
            break;
          }
          case 6: {  // another record deleted
            if (model.empty()) break;
            auto other = std::next(model.begin(), static_cast<std::ptrdiff_t>(pick(model.size())));
            ASSERT_TRUE(f->find_equal(&last, other->first));
            ASSERT_TRUE(f->delete_last());
            model.erase(other);
            break;
          }
          default:
            break;
        }
      }
      found = f->find_next_greater(&r, asked);
      ASSERT_EQ(found_key(found, r), step(asked, found_key(found, r))) << "after " << asked;
    }
    store.commit();
    for (const std::string& key : damaged) {
      sqlite3_stmt* stmt = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(store.db(),
                                   "SELECT (SELECT count(*) FROM host_quarantine WHERE key = ?1),"
                                   " (SELECT count(*) FROM \"v.dat\" WHERE key = ?1)",
                                   -1, &stmt, nullptr),
                SQLITE_OK);
      sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
      const bool moved = passed.count(key) != 0;
      EXPECT_EQ(sqlite3_column_int(stmt, 0), moved ? 1 : 0) << key;
      EXPECT_EQ(sqlite3_column_int(stmt, 1), moved ? 0 : 1) << key;
      sqlite3_finalize(stmt);
    }
    store.exec("DELETE FROM \"v.dat\"; DELETE FROM host_quarantine");
  }
}

TEST_F(StoreTest, FilesOfAnotherRecordLengthOrNoDataFileNamesAreRefusedByName) {
  {
    Store store(dir_);
    store.open("v.dat", 36);
  }
  Store store(dir_);
  try {
    store.open("v.dat", 4);
    FAIL() << "wrong length accepted";
  } catch (const HostError& e) {
    EXPECT_NE(std::string(e.what()).find("v.dat"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("36"), std::string::npos) << e.what();
  }
  // Neither a path nor one of the host's own tables, which share the database.
  for (const char* name :
       {"../escape.dat", "a/b.dat", "host_passwords", "HOST_keys", "sqlite_schema", ""}) {
    EXPECT_THROW(store.open(name, 36), HostError) << name;
  }
  EXPECT_NO_THROW(store.open("v.dat", 36));
}

TEST_F(StoreTest, OpeningAndClosingInsideATransactionSplitNothing) {
  Store store(dir_);
  DataFile* a = store.open("a.dat", 36);
  EXPECT_EQ(store.open("a.dat", 36), a);
  store.close(a);
  EXPECT_TRUE(insert(a, rec("still open")));

  store.begin();
  EXPECT_TRUE(insert(a, rec("a")));
  DataFile* b = store.open("b.dat", 36);
  EXPECT_TRUE(insert(b, rec("b")));
  store.close(b);
  EXPECT_TRUE(insert(a, rec("after close")));
  store.rollback();
  EXPECT_EQ(walk(a), (std::vector<std::string>{"still open"}));

  // A file whose table was made by a rolled-back transaction is made again when next used.
  store.begin();
  DataFile* c = store.open("c.dat", 36);
  EXPECT_TRUE(insert(c, rec("gone")));
  store.rollback();
  store.begin();
  EXPECT_EQ(walk(c), std::vector<std::string>{});
  EXPECT_TRUE(insert(c, rec("kept")));
  store.commit();
  EXPECT_EQ(walk(c), std::vector<std::string>{"kept"});
}

// After a failed statement nothing more runs in the transaction, not even on its own, until it
// is rolled back.
TEST_F(StoreTest, AFailedStatementPoisonsTheTransactionUntilRollback) {
  Store store(dir_);
  DataFile* f = store.open("v.dat", 36);
  store.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON \"v.dat\" WHEN NEW.key = 'boom'"
      " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  store.begin();
  EXPECT_TRUE(insert(f, rec("first")));
  EXPECT_THROW(insert(f, rec("boom")), HostError);
  EXPECT_TRUE(store.poisoned());
  EXPECT_THROW(insert(f, rec("second")), HostError);
  EXPECT_THROW(walk(f), HostError);
  EXPECT_THROW(store.commit(), HostError);
  store.rollback();
  EXPECT_FALSE(store.poisoned());
  EXPECT_EQ(walk(f), std::vector<std::string>{});
}

// A record whose key field differs from its key (damaged, or edited by hand) comes out with the
// key it is stored under, so that a walk that goes on from the field moves on; it is reported
// once.
TEST_F(StoreTest, ARecordWhoseKeyFieldDiffersIsHandedOutWithItsKey) {
  Store store(dir_);
  DataFile* f = store.open("v.dat", 36);
  for (const char* key : {"Ann", "Bob", "Cid"}) insert(f, rec(key, "x"));
  const Rec wrong = rec("Al", "y");  // sorts before Bob: a walk from it would find Bob again
  sqlite3_stmt* edit = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(store.db(), "UPDATE \"v.dat\" SET data = ?1 WHERE key = 'Bob'", -1,
                               &edit, nullptr),
            SQLITE_OK);
  sqlite3_bind_blob(edit, 1, &wrong, sizeof wrong, SQLITE_TRANSIENT);
  ASSERT_EQ(sqlite3_step(edit), SQLITE_DONE);
  sqlite3_finalize(edit);

  std::vector<std::string> reported;
  store.on_damaged_record = [&](const DataFile&, const std::string& key, const std::string& field) {
    reported.push_back(key + "<-" + field);
  };
  EXPECT_EQ(walk(f), (std::vector<std::string>{"Ann", "Bob", "Cid"}));
  EXPECT_EQ(walk(f), (std::vector<std::string>{"Ann", "Bob", "Cid"}));
  EXPECT_EQ(reported, std::vector<std::string>{"Bob<-Al"});
  Rec r{};
  ASSERT_TRUE(f->find_equal(&r, "bob"));
  EXPECT_STREQ(r.key, "Bob");
  EXPECT_STREQ(r.payload, "y") << "the rest of the record is as stored";
}

// Keys with a NUL (which a module reads shortened) and records of another length or type,
// before, between and after sound ones: a walk as a module makes it returns each sound record
// once and ends. A reader passes over them and tells of each once; a writer moves them, bytes
// and all, to the quarantine, and the next walk meets nothing of them.
TEST_F(StoreTest, AWalkNeverMeetsARecordTwiceWhateverTheKeysHold) {
  {
    Store store(dir_);
    DataFile* f = store.open("v.dat", 36);
    for (const char* key : {"Ann", "Mary", "Zoe"}) insert(f, rec(key));
    const Rec mary = rec("Mary");
    const char* damage[] = {
        "INSERT INTO \"v.dat\" VALUES(CAST(x'00' AS TEXT), ?1)",          // a key of one NUL
        "INSERT INTO \"v.dat\" VALUES(CAST(x'4d61727900' AS TEXT), ?1)",  // "Mary\0"
        "INSERT INTO \"v.dat\" VALUES(CAST(x'4d61004279' AS TEXT), ?1)",  // "Ma\0By"
        "INSERT INTO \"v.dat\" VALUES('Nil', x'01')",
        "INSERT INTO \"v.dat\" VALUES('Tex', printf('%-36s', 'Tex'))",
        "INSERT INTO \"v.dat\" VALUES(x'5a7a', ?1)",  // a key stored as a BLOB
        "INSERT INTO \"v.dat\" VALUES('a key far longer than the key field', ?1)",
    };
    for (const char* sql : damage) {
      sqlite3_stmt* stmt = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(store.db(), sql, -1, &stmt, nullptr), SQLITE_OK) << sql;
      sqlite3_bind_blob(stmt, 1, &mary, sizeof mary, SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sql;
      sqlite3_finalize(stmt);
    }
  }
  const std::vector<std::string> sound{"Ann", "Mary", "Zoe"};
  {
    Store reader(dir_, {.read_only = true, .vfs = {}});
    std::vector<std::string> told;
    reader.on_unsound_record = [&](const DataFile&, const UnsoundRecord& r, bool moved) {
      EXPECT_FALSE(moved);
      told.push_back(r.reason);
    };
    DataFile* f = reader.open("v.dat", 36);
    EXPECT_EQ(walk(f), sound);
    EXPECT_EQ(walk(f), sound);
    EXPECT_EQ(told.size(), 7u);
    Rec r{};
    EXPECT_FALSE(f->find_equal(&r, "Nil"));
    EXPECT_EQ(reader.unsound_records().size(), 7u);
  }
  Store writer(dir_);
  std::vector<std::string> moved;
  writer.on_unsound_record = [&](const DataFile&, const UnsoundRecord& r, bool was_moved) {
    EXPECT_TRUE(was_moved);
    moved.push_back(r.key);
  };
  DataFile* f = writer.open("v.dat", 36);
  writer.begin();
  EXPECT_EQ(walk(f), sound);
  writer.commit();
  EXPECT_EQ(moved.size(), 7u);
  EXPECT_EQ(walk(f), sound);
  EXPECT_TRUE(writer.unsound_records().empty());
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(writer.db(),
                               "SELECT count(*) FROM host_quarantine WHERE file = 'v.dat' AND "
                               "(data = ?1 OR data = x'01' OR typeof(data) = 'text')",
                               -1, &stmt, nullptr),
            SQLITE_OK);
  const Rec mary = rec("Mary");
  sqlite3_bind_blob(stmt, 1, &mary, sizeof mary, SQLITE_TRANSIENT);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 7) << "every record kept with its bytes";
  sqlite3_finalize(stmt);
}

// A directory of the older layout, one database per data file beside the host's own, is moved
// into the one database once, keeping every record and the old files renamed.
TEST_F(StoreTest, AnOlderDirectoryIsConvertedOnceKeepingTheOldFiles) {
  auto old_file = [&](const char* name, int length, const std::vector<Rec>& records) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / name).c_str(), &db), SQLITE_OK);
    std::string sql =
        "CREATE TABLE meta(name TEXT PRIMARY KEY, value INTEGER NOT NULL);"
        "INSERT INTO meta VALUES('record_length', " +
        std::to_string(length) +
        ");CREATE TABLE records(key TEXT NOT NULL PRIMARY KEY COLLATE NOCASE, data BLOB NOT NULL)"
        " WITHOUT ROWID;";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    for (const Rec& r : records) {
      sqlite3_stmt* stmt = nullptr;
      sqlite3_prepare_v2(db, "INSERT INTO records VALUES(?1, ?2)", -1, &stmt, nullptr);
      sqlite3_bind_text(stmt, 1, r.key, -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(stmt, 2, &r, length, SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
  };
  old_file("v.dat", 36, {rec("Zoe", "z"), rec("amy", "a")});
  old_file("w.dat", 36, {});
  std::ofstream(dir_ / "notes.txt") << "not a data file";
  {
    Store store(dir_);
    ASSERT_EQ(store.notices().size(), 1u);
    EXPECT_NE(store.notices()[0].find("converted 2"), std::string::npos) << store.notices()[0];
    EXPECT_EQ(walk(store.open("v.dat", 36)), (std::vector<std::string>{"amy", "Zoe"}));
    EXPECT_EQ(walk(store.open("w.dat", 36)), std::vector<std::string>{});
    EXPECT_THROW(store.open("v.dat", 40), HostError) << "the record length came along";
  }
  for (const char* name : {"v.dat.old", "w.dat.old", "notes.txt"}) {
    EXPECT_TRUE(std::filesystem::exists(dir_ / name)) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "v.dat"));
  Store again(dir_);
  EXPECT_TRUE(again.notices().empty());
  EXPECT_EQ(walk(again.open("v.dat", 36)), (std::vector<std::string>{"amy", "Zoe"}));
}

// As modules reach the files: a close never unbalances the selection stack, and a file opened
// twice stays open, and selected, until its second close.
TEST(DataFileServices, ClosingKeepsTheSelectionBalanced) {
  testing::HostEnv env(testing::utc(2024, 5, 1, 12));
  Host& host = env.start();
  host.run_call(CallKind::kModuleForNoUser, -1, [&] {
    DataFile* a = open_data_file("a.dat", 36);
    DataFile* b = open_data_file("b.dat", 36);
    const Rec r = rec("in a");
    select_data_file(a);
    EXPECT_EQ(insert_record(&r), 1);
    EXPECT_EQ(open_data_file("a.dat", 36), a);
    close_data_file(a);
    EXPECT_EQ(query_data_file(nullptr, nullptr, 0, kGetFirst, 0), 1);
    select_data_file(b);
    close_data_file(b);
    EXPECT_EQ(query_data_file(nullptr, nullptr, 0, kGetFirst, 0), 0) << "b is gone";
    restore_data_file();
    EXPECT_EQ(query_data_file(nullptr, nullptr, 0, kGetFirst, 0), 1) << "a is current again";
    restore_data_file();
    close_data_file(a);
  });
}

// A process killed in the middle of a transaction over several files leaves every file as it
// was before; one killed after the commit leaves them all changed.
TEST_F(StoreTest, TransactionOverSeveralFilesIsAtomicWhenKilled) {
  {
    Store store(dir_);
    insert(store.open("a.dat", 36), rec("before"));
    insert(store.open("b.dat", 36), rec("before"));
  }
  for (bool commit : {false, true}) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Store store(dir_);
      DataFile* a = store.open("a.dat", 36);
      DataFile* b = store.open("b.dat", 36);
      store.begin();
      for (int i = 0; i < 200; ++i) {
        insert(a, rec(("a" + std::to_string(i)).c_str()));
        insert(b, rec(("b" + std::to_string(i)).c_str()));
      }
      Rec r{};
      a->find_equal(&r, "before");
      a->delete_last();
      if (commit) store.commit();
      kill(getpid(), SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));

    Store store(dir_);
    auto a = walk(store.open("a.dat", 36));
    auto b = walk(store.open("b.dat", 36));
    if (commit) {
      EXPECT_EQ(a.size(), 200u);
      EXPECT_EQ(b.size(), 201u);
    } else {
      EXPECT_EQ(a, std::vector<std::string>{"before"});
      EXPECT_EQ(b, std::vector<std::string>{"before"});
    }
  }
}

}  // namespace
}  // namespace bbs
