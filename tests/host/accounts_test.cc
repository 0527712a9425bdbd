// Passwords, keys and the data directory's lock.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/host/host_env.h"

namespace bbs::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::string_literals;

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
  host.run_call(CallKind::kModuleForUser, c,
                [&] { held = user_has_key("sysop") + user_has_key("other"); });
  EXPECT_EQ(held, 1);
  host.run_call(CallKind::kModuleForNoUser, -1, [&] { held = user_has_key("sysop"); });
  EXPECT_EQ(held, 0);
  EXPECT_THROW(host.set_account_keys("Bob", {"USER"}), HostError);

  // Keys changed while the user is on line count from the next call; a change undone does not.
  host.set_account_keys("Alice", {"OTHER"});
  host.run_call(CallKind::kModuleForUser, c,
                [&] { held = user_has_key("sysop") + 2 * user_has_key("other"); });
  EXPECT_EQ(held, 2);
  EXPECT_THROW(host.atomically([&] {
    host.set_account_keys("Alice", {"SYSOP"});
    host.run_call(CallKind::kModuleForUser, c, [&] { held = user_has_key("sysop"); });
    throw HostError("undone");
  }),
               HostError);
  host.run_call(CallKind::kModuleForUser, c,
                [&] { held = user_has_key("sysop") + 2 * user_has_key("other"); });
  EXPECT_EQ(held, 2);
}

TEST(Accounts, TheCredentialsVersionMovesWithEveryChangeOfRightsAndOnlyThen) {
  HostEnv env(utc(2024, 5, 1, 12));
  Host& host = env.start();
  host.put_account(account("Alice", "Member"));
  host.set_account_keys("Alice", {"USER"});
  std::vector<std::uint64_t> seen = {host.credentials_version("alice")};
  const auto moved = [&](const char* what) {
    const std::uint64_t now = host.credentials_version("ALICE");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), now), 0) << what << ": an earlier version again";
    seen.push_back(now);
  };
  const auto stayed = [&](const char* what) {
    EXPECT_EQ(host.credentials_version("Alice"), seen.back()) << what;
  };
  host.set_password("Alice", "correct horse");
  moved("password set");
  host.set_account_keys("Alice", {"user", ""});
  stayed("the same keys, told otherwise");
  host.set_account_keys("Alice", {"USER", "SYSOP"});
  moved("a key added");
  AccountRecord record = account("Alice", "Member");
  record.credits = 500;
  host.put_account(record);
  stayed("credits changed");
  host.put_account(account("Alice", "Sysop"));
  moved("class changed");
  EXPECT_TRUE(host.add_public_key("Alice", {"ssh-ed25519", "AAAA", "laptop"}));
  moved("an SSH key added");
  host.clear_public_keys("Alice");
  moved("the SSH keys removed");
  // Undone with its call: nothing of it counts.
  EXPECT_THROW(host.atomically([&] {
    host.set_password("Alice", "battery staple");
    throw HostError("undone");
  }),
               HostError);
  stayed("a change rolled back");
  EXPECT_TRUE(host.delete_account("Alice"));
  moved("deleted");
  host.put_account(account("alice", "Member"));
  host.set_password("alice", "correct horse");
  moved("made again under the name");
  EXPECT_EQ(host.credentials_version("Bob"), 0u);
}

TEST(Accounts, OnlyHashesOfTheBoardsOwnKindAndCostAreStored) {
  HostEnv env(utc(2024, 5, 1, 12));
  Host& host = env.start();
  host.put_account(account("Alice"));
  ASSERT_EQ(sodium_init() >= 0, true);
  const auto made = [](int alg, unsigned long long ops, std::size_t mem) {
    char out[crypto_pwhash_STRBYTES];
    EXPECT_EQ(crypto_pwhash_str_alg(out, "pw", 2, ops, mem, alg), 0);
    return std::string(out);
  };
  const std::string own = hash_password("pw");
  std::string two_lanes = own;
  two_lanes.replace(two_lanes.find(",p=1$"), 5, ",p=2$");
  static const char* const kDamaged = "$argon2id$v=19$m=65536,t=2,p=1$bm90$aGFzaA";
  const struct {
    const char* what;
    std::string hash;
    const char* says;
  } cases[] = {
      {"dearer", made(crypto_pwhash_ALG_ARGON2ID13, 6, crypto_pwhash_MEMLIMIT_INTERACTIVE), "cost"},
      {"cheaper", made(crypto_pwhash_ALG_ARGON2ID13, 1, 8u << 20), "cost"},
      {"argon2i", made(crypto_pwhash_ALG_ARGON2I13, 4, crypto_pwhash_MEMLIMIT_INTERACTIVE),
       "argon2id"},
      {"two lanes", two_lanes, "cost"},
      {"bcrypt", "$2y$10$abcdefghijklmnopqrstuuMZbmHc7cqxjlPzi4e4XWm9D0Ja7Mj2", "argon2id"},
      {"damaged", kDamaged, "damaged"},
      {"a NUL inside",
       own.substr(0, own.size() - 3) + std::string(1, '\0') + own.substr(own.size() - 2),
       "damaged"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(password_hash_problem(c.hash), HasSubstr(c.says)) << c.what;
    try {
      host.set_password_hash("Alice", c.hash);
      ADD_FAILURE() << c.what << " was stored";
    } catch (const HostError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.says)) << c.what;
    }
  }
  EXPECT_EQ(host.password_hash("Alice"), std::nullopt);
  EXPECT_EQ(password_hash_problem(own), "");
  host.set_password_hash("Alice", own);
  EXPECT_TRUE(host.check_password("Alice", "pw"));
}

TEST(Accounts, KeysFollowARuleOfTheirOwn) {
  HostEnv env(utc(2024, 5, 1, 12));
  Host& host = env.start();
  host.put_account(account("Alice"));
  for (const std::string& key : {"US\0ER"s, "A B"s, "A,B"s, "\x1b[2J"s, "caf\xc3\xa9"s,
                                 std::string(kMaxKeyLength + 1, 'K')}) {
    EXPECT_NE(key_problem(key), "") << ::testing::PrintToString(key);
    EXPECT_THROW(host.set_account_keys("Alice", {"USER", key}), HostError)
        << ::testing::PrintToString(key);
  }
  EXPECT_TRUE(host.account_keys("Alice").empty());
  for (const char* key : {"USER", "VAC-SYSOP_2", "--force"}) EXPECT_EQ(key_problem(key), "") << key;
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
