// Passwords, keys and the data directory's lock.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "tests/host/host_env.h"

namespace bbs::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(Accounts, PasswordsAreCheckedAndNeverStoredInClear) {
  HostEnv env(utc(2024, 5, 1, 12));
  Host& host = env.start();
  host.put_account(account("Alice"));
  EXPECT_THROW(host.set_password("nobody", "x"), HostError);
  host.set_password("Alice", "correct horse");
  EXPECT_TRUE(host.check_password("ALICE", "correct horse"));
  EXPECT_FALSE(host.check_password("Alice", "correct hors"));
  EXPECT_FALSE(host.check_password("Alice", ""));
  EXPECT_FALSE(host.check_password("Bob", "correct horse"));
  host.set_password("alice", "battery");
  EXPECT_FALSE(host.check_password("Alice", "correct horse"));
  EXPECT_TRUE(host.check_password("Alice", "battery"));
  env.host.reset();
  for (const auto& entry : std::filesystem::directory_iterator(env.dir / "data")) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes.find("battery"), std::string::npos) << entry.path();
    EXPECT_EQ(bytes.find("correct horse"), std::string::npos) << entry.path();
  }
}

TEST(Accounts, KeysAreMatchedWithoutRegardToCase) {
  HostEnv env(utc(2024, 5, 1, 12));
  Host& host = env.start();
  host.put_account(account("Alice"));
  host.set_account_keys("alice", {"Sysop", "USER", "user"});
  EXPECT_THAT(host.account_keys("ALICE"), ElementsAre("Sysop", "USER"));
  EXPECT_TRUE(userid_has_key("aLiCe", "SYSOP"));
  EXPECT_FALSE(userid_has_key("Alice", "SYSOPS"));
  EXPECT_FALSE(userid_has_key("Bob", "USER"));
  const int c = host.logon("Alice");
  int held = -1;
  host.run_call(c, [&] { held = user_has_key("sysop") + user_has_key("other"); });
  EXPECT_EQ(held, 1);
  host.run_call(-1, [&] { held = user_has_key("sysop"); });
  EXPECT_EQ(held, 0);
  EXPECT_THROW(host.set_account_keys("Bob", {"USER"}), HostError);

  // Keys changed while the user is on line count from the next call; a change undone does not.
  host.set_account_keys("Alice", {"OTHER"});
  host.run_call(c, [&] { held = user_has_key("sysop") + 2 * user_has_key("other"); });
  EXPECT_EQ(held, 2);
  EXPECT_THROW(host.atomically([&] {
    host.set_account_keys("Alice", {"SYSOP"});
    host.run_call(c, [&] { held = user_has_key("sysop"); });
    throw HostError("undone");
  }),
               HostError);
  host.run_call(c, [&] { held = user_has_key("sysop") + 2 * user_has_key("other"); });
  EXPECT_EQ(held, 2);
}

TEST(Accounts, TheDataDirectoryIsRefusedWhileLocked) {
  HostEnv env(utc(2024, 5, 1, 12));
  const auto data = env.dir / "data";
  std::filesystem::create_directories(data);
  const int fd = ::open((data / "bbshost.lock").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  try {
    env.start();
    ADD_FAILURE() << "a locked data directory was used";
  } catch (const HostError& e) {
    EXPECT_THAT(e.what(), HasSubstr("data directory " + data.string() +
                                    " is in use by another bbshost process"));
  }
  // Reading needs no lock.
  env.host = std::make_unique<Host>(env.config(false));
  EXPECT_FALSE(env.host->find_account("Alice"));
  env.host.reset();
  ::close(fd);
  env.start();
}

}  // namespace
}  // namespace bbs::testing
