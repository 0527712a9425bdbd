// The quarantine as the sysop works it: a start moves what is unsound, once, and tells of it;
// a record goes back only once it is sound for its file as the file is then; dropping forgets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "tests/host/host_env.h"

namespace bbs::testing {
namespace {

using ::testing::HasSubstr;

class Quarantine : public ::testing::Test {
 protected:
  Quarantine() : env(utc(2024, 5, 1, 12)) {}

  void sql(const std::string& text) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((env.dir / "data" / "bbshost.db").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  HostEnv env;
};

TEST_F(Quarantine, ARecordGoesBackOnlyOnceItIsSoundForItsFile) {
  Host& host = env.start();
  host.run_call(CallKind::kHostWrite, -1, [] { close_data_file(open_data_file("notes.dat", 4)); });
  env.host.reset();
  sql("INSERT INTO \"notes.dat\" VALUES('abcd', x'6162636400666768')");  // 8 bytes, not 4
  env.events.take();
  Host& again = env.start();
  EXPECT_THAT(env.events.take(),
              ::testing::ElementsAre(HasSubstr("warning: notes.dat: the record under \"abcd\" is "
                                               "unsound (it holds 8 bytes, not the file's 4): "
                                               "moved to the quarantine"),
                                     HasSubstr("record quarantined | notes.dat")));
  const std::vector<Host::QuarantinedRecord> kept = again.quarantined();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].key, "abcd");
  EXPECT_EQ(kept[0].data, std::string("abcd\0fgh", 8));
  EXPECT_EQ(kept[0].data_type, "blob");
  EXPECT_THAT(again.restore_quarantined(kept[0].id), HasSubstr("still unsound"));
  EXPECT_THAT(again.restore_quarantined(kept[0].id + 1), HasSubstr("holds no record"));
  env.host.reset();
  // The file's records are 8 bytes long now (a module of a newer version, say).
  sql("UPDATE host_files SET record_length = 8 WHERE name = 'notes.dat'");
  Host& third = env.start();
  EXPECT_TRUE(env.events.take().empty()) << "told once, when it was moved";
  EXPECT_EQ(third.restore_quarantined(kept[0].id), "");
  EXPECT_TRUE(third.quarantined().empty());
  std::string data;
  third.run_call(CallKind::kHostRead, -1, [&] {
    DataFile* f = open_data_file("notes.dat", 8);
    select_data_file(f);
    char record[8] = {};
    if (query_data_file(record, "abcd", 0, kGetEqual, 0) != 0) data.assign(record, 8);
    restore_data_file();
    close_data_file(f);
  });
  EXPECT_EQ(data, std::string("abcd\0fgh", 8));
  EXPECT_FALSE(third.drop_quarantined(kept[0].id));
}

// A view of the running board reads only: it passes over what it meets unsound and fails
// nothing; the next call that may write moves it.
TEST_F(Quarantine, AReadPassesOverWhatAWriteMoves) {
  Host& host = env.start();
  host.put_account(account("ann"));
  host.put_account(account("bob"));
  sql("INSERT INTO \"accounts.dat\" VALUES('amy', x'01')");  // beside the running host
  env.events.take();
  const auto userids = [&](CallKind kind) {
    std::vector<std::string> seen;
    host.run_call(kind, -1, [&] {
      select_data_file(account_file);
      AccountRecord record{};
      for (int found = query_data_file(&record, nullptr, 0, kGetFirst, 0); found != 0;
           found = query_data_file(&record, record.userid, 0, kGetNextGreater, 0)) {
        seen.emplace_back(record.userid);
      }
      restore_data_file();
    });
    return seen;
  };
  EXPECT_EQ(userids(CallKind::kHostRead), (std::vector<std::string>{"ann", "bob"}));
  EXPECT_THAT(env.events.take(),
              ::testing::ElementsAre(HasSubstr("\"amy\" is unsound (it holds 1 byte, not the "
                                               "file's 338) and was passed over")));
  EXPECT_TRUE(host.quarantined().empty());
  EXPECT_EQ(userids(CallKind::kHostWrite), (std::vector<std::string>{"ann", "bob"}));
  EXPECT_EQ(host.quarantined().size(), 1u);
  EXPECT_TRUE(host.check_records().empty());
}

TEST_F(Quarantine, DroppingForgetsForGoodAndIsAudited) {
  env.start();
  env.host.reset();
  sql("INSERT INTO \"accounts.dat\" VALUES('broken', x'00')");
  Host& host = env.start();
  EXPECT_FALSE(host.find_account("broken"));
  const auto kept = host.quarantined();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].file, "accounts.dat");
  env.events.take();
  EXPECT_TRUE(host.drop_quarantined(kept[0].id));
  EXPECT_THAT(env.events.take(), ::testing::ElementsAre(HasSubstr("quarantined record dropped")));
  EXPECT_TRUE(host.quarantined().empty());
  EXPECT_TRUE(host.check_records().empty());
}

}  // namespace
}  // namespace bbs::testing
