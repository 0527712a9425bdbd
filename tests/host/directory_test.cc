// The data directory as a whole: the check after an unclean stop, a damaged database, files
// kept from other users, and opening only to read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/host/host_env.h"

namespace bbs::testing {
namespace {

using ::testing::HasSubstr;

class Directory : public ::testing::Test {
 protected:
  Directory() : env(utc(2024, 5, 1, 12)) {}

  std::filesystem::path db_path() const { return env.dir / "data" / "bbshost.db"; }

  // Accounts enough to fill many pages, so that a page in the middle can be damaged.
  void make_board() {
    Host& host = env.start();
    for (int i = 0; i < 400; ++i) host.put_account(account(("user" + std::to_string(i)).c_str()));
    env.host.reset();
  }
  void sql(const char* text) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path().c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, text, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  // Overwrites one page in the middle of the database with noise.
  void damage_a_page() {
    std::fstream f(db_path(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(std::filesystem::file_size(db_path()) / 2 / 4096 * 4096));
    const std::string noise(4096, '\x5a');
    f.write(noise.data(), static_cast<std::streamsize>(noise.size()));
  }

  HostEnv env;
};

TEST_F(Directory, AStartAfterAnUncleanStopChecksAndRefusesADamagedDatabase) {
  make_board();
  sql("PRAGMA journal_mode=DELETE");  // everything in the main file, so a page holds records
  damage_a_page();
  // The full check on demand names the damage, also to a reader beside the board, unless
  // opening alone meets it and says so.
  {
    HostConfig config = env.config(false);
    config.read_only = true;
    try {
      Host reader(config);
      EXPECT_FALSE(reader.check_integrity().empty());
    } catch (const HostError& e) {
      EXPECT_THAT(e.what(), HasSubstr("damaged"));
    }
  }
  sql("UPDATE host_meta SET value = 1 WHERE name = 'running'");  // as after a kill
  try {
    env.start();
    FAIL() << "started on a damaged database";
  } catch (const HostError& e) {
    EXPECT_THAT(e.what(), HasSubstr("damaged"));
    EXPECT_THAT(e.what(), HasSubstr("backup"));
  }
}

TEST_F(Directory, ASoundDatabaseStartsAfterAnUncleanStop) {
  make_board();
  sql("UPDATE host_meta SET value = 1 WHERE name = 'running'");
  Host& host = env.start();
  EXPECT_TRUE(host.check_integrity().empty());
  EXPECT_TRUE(host.find_account("USER399"));
}

TEST_F(Directory, FilesThatHoldSecretsAreTheOwnersAlone) {
  make_board();
  env.start().set_password("user1", "a secret");
  env.host.reset();
  for (const auto& name : {"", "bbshost.db", "audit.log"}) {
    const auto path = env.dir / "data" / name;
    if (!std::filesystem::exists(path)) continue;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 077, 0u) << path << " is open to others";
  }
}

// A reader opens nothing for writing and makes nothing: not even a database where there is none.
TEST_F(Directory, OpeningOnlyToReadMakesNothing) {
  HostConfig config = env.config(false);
  config.read_only = true;
  std::filesystem::create_directories(config.data_dir);
  EXPECT_THROW(Host{config}, HostError);
  EXPECT_FALSE(std::filesystem::exists(db_path()));
  make_board();
  Host reader(config);
  EXPECT_TRUE(reader.find_account("user7"));
  EXPECT_THROW(reader.put_account(account("new")), HostError);
}

}  // namespace
}  // namespace bbs::testing
