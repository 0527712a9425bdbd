// What the server's first start makes of a data directory, and what later starts leave alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "host/runtime.h"
#include "server/serve.h"
#include "server/setup.h"
#include "tests/support/fault_vfs.h"
#include "tests/support/scratch_dir.h"

namespace bbs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class SetupTest : public ::testing::Test {
 protected:
  void TearDown() override { testing::disarm_fault(); }

  HostConfig config(const std::string& vfs = "") {
    HostConfig c;
    c.data_dir = dir_;
    c.module_dir = BBS_MODULE_DIR;
    c.clock = &clock_;
    c.vfs = vfs;
    return c;
  }

  static std::vector<std::string> class_names(Host& host) {
    std::vector<std::string> names;
    for (const ClassRecord& c : host.list_classes()) names.emplace_back(c.name);
    return names;
  }

  testing::ScratchDir scratch_{"setup"};
  const std::filesystem::path& dir_ = scratch_.path();
  ManualClock clock_{1700000000};
  ServerConfig server_;
};

TEST_F(SetupTest, AFreshDirectoryIsSetUpOnceAndThenLeftAlone) {
  {
    Host host(config());
    const SetupResult r = set_up_data_dir(host, server_, std::string("first password"));
    EXPECT_TRUE(r.made_classes);
    EXPECT_TRUE(r.made_sysop);
    EXPECT_FALSE(r.marked);
    EXPECT_TRUE(r.generated_password.empty());
    EXPECT_TRUE(host.is_set_up());
    EXPECT_THAT(class_names(host), ElementsAre("Guest", "Member", "Sysop"));
    EXPECT_TRUE(host.check_password("sysop", "first password"));
    EXPECT_THAT(host.account_keys(kSysopUserid), ElementsAre("SYSOP", "USER"));
  }
  Host host(config());
  const SetupResult again = set_up_data_dir(host, server_, std::string("other password"));
  EXPECT_FALSE(again.made_classes || again.made_sysop || again.marked);
  EXPECT_TRUE(host.check_password(kSysopUserid, "first password"));
}

TEST_F(SetupTest, WithoutAPasswordOneIsMadeUpAndReturned) {
  Host host(config());
  const SetupResult r = set_up_data_dir(host, server_, std::nullopt);
  ASSERT_GE(r.generated_password.size(), 16u);
  EXPECT_TRUE(host.check_password(kSysopUserid, r.generated_password));
}

// Accounts from before the set-up mark existed: the directory is marked, nothing is added.
TEST_F(SetupTest, ADirectoryWithAccountsButNoMarkIsOnlyMarked) {
  Host host(config());
  AccountRecord mary{};
  std::strcpy(mary.userid, "Mary");
  host.create_account(mary, hash_password("mary password"), {"USER"});
  const SetupResult r = set_up_data_dir(host, server_, std::string("sysop password"));
  EXPECT_TRUE(r.marked);
  EXPECT_FALSE(r.made_classes || r.made_sysop);
  EXPECT_TRUE(host.is_set_up());
  EXPECT_FALSE(host.find_account(kSysopUserid));
  EXPECT_TRUE(host.list_classes().empty());
  EXPECT_TRUE(host.check_password("Mary", "mary password"));
}

// An account table emptied under a board that was set up must not bring a fresh sysop back and
// lock every user out: the start is refused, and says what to do.
TEST_F(SetupTest, ASetUpBoardWhoseAccountsAreGoneIsRefused) {
  {
    Host host(config());
    set_up_data_dir(host, server_, std::string("sysop password"));
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "bbshost.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DELETE FROM \"accounts.dat\"", nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
  {
    Host host(config());
    try {
      set_up_data_dir(host, server_, std::string("sysop password"));
      ADD_FAILURE() << "a board without its accounts was set up again";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr("accounts are gone"));
      EXPECT_THAT(e.what(), HasSubstr("bbshost.db from a backup"));
    }
    EXPECT_FALSE(host.has_accounts());
  }
  // The server says so and exits non-zero.
  ::testing::internal::CaptureStderr();
  ServeOptions options;
  options.data_dir = dir_;
  options.listen = "127.0.0.1:0";
  options.ssh_listen = "";
  options.module_dir = BBS_MODULE_DIR;
  const int status = serve(options);
  const std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(status, 0);
  EXPECT_THAT(console, HasSubstr("accounts are gone"));
}

// The classes, the sysop account and the mark are one transaction: failing the last sync of a
// set-up (counted on a directory of its own) leaves nothing half made, and the next start sets
// the directory up in full.
TEST_F(SetupTest, ASetUpThatFailsLeavesNothingHalfMade) {
  long syncs = 0;
  {
    const std::filesystem::path probe = dir_ / "probe";
    HostConfig c = config(testing::fault_vfs_name());
    c.data_dir = probe;
    Host host(c);
    testing::reset_faults();
    set_up_data_dir(host, server_, std::string("sysop password"));
    syncs = testing::io_counts().syncs;
  }
  ASSERT_GT(syncs, 0);
  {
    Host host(config(testing::fault_vfs_name()));
    testing::arm_fault({testing::IoPoint::kSync, syncs, SQLITE_IOERR_FSYNC, true});
    EXPECT_ANY_THROW(set_up_data_dir(host, server_, std::string("sysop password")));
    EXPECT_GT(testing::injected_failures(), 0);
    testing::disarm_fault();
    EXPECT_FALSE(host.is_set_up());
    EXPECT_FALSE(host.has_accounts());
    EXPECT_TRUE(host.list_classes().empty());
  }
  Host host(config());
  const SetupResult r = set_up_data_dir(host, server_, std::string("sysop password"));
  EXPECT_TRUE(r.made_classes && r.made_sysop);
  EXPECT_TRUE(host.check_password(kSysopUserid, "sysop password"));
}

}  // namespace
}  // namespace bbs
