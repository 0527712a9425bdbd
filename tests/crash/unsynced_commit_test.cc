// A commit whose sync fails has already written the whole transaction to the WAL. The host
// reports the call as lost, so a crash right after must not bring it back.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/runtime.h"
#include "host/store.h"
#include "tests/support/fault_vfs.h"

namespace bbs::testing {
namespace {

struct Rec {
  char key[30];
  char payload[6];
};

bool insert(DataFile* f, const char* key) {
  Rec r{};
  std::strncpy(r.key, key, sizeof r.key - 1);
  return f->insert_new(&r);
}

std::vector<std::string> keys(DataFile* f) {
  std::vector<std::string> out;
  Rec r{};
  for (bool found = f->find_first(&r); found; found = f->find_next_greater(&r, r.key)) {
    out.emplace_back(r.key);
  }
  return out;
}

TEST(UnsyncedCommit, ACommitWhoseSyncFailedIsNotBroughtBackByACrash) {
  char tmpl[] = "/tmp/bbs-unsynced-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  const std::filesystem::path crashed = dir / "after-crash";
  {
    Store store(dir / "board", StoreOptions{false, fault_vfs_name()});
    DataFile* f = store.open("v.dat", 36);
    ASSERT_TRUE(insert(f, "kept"));
    store.begin();
    ASSERT_TRUE(insert(f, "lost"));
    arm_fault({IoPoint::kSync, 1, SQLITE_IOERR_FSYNC, false});
    EXPECT_THROW(store.commit(), HostError);
    store.rollback();
    disarm_fault();
    ASSERT_EQ(injected_failures(), 1);
    // The machine stops here: what is on disk is all a restart has.
    std::filesystem::create_directories(crashed);
    for (const char* name : {"bbshost.db", "bbshost.db-wal"}) {
      if (std::filesystem::exists(dir / "board" / name)) {
        std::filesystem::copy_file(dir / "board" / name, crashed / name);
      }
    }
  }
  {
    Store store(crashed);
    EXPECT_EQ(keys(store.open("v.dat", 36)), std::vector<std::string>{"kept"});
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace bbs::testing
