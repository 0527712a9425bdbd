// Two-factor log-on: one-time codes, their replay, recovery codes, and what is kept of them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

#include "tests/host/host_env.h"

namespace bbs::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// RFC 6238's SHA-1 key and test vectors; a 6-digit code is the last six digits of the 8-digit
// one the RFC gives.
constexpr std::string_view kRfcSecret = "12345678901234567890";

// one_time_code_step returns the step the code belongs to, not the step of the time it was asked
// at. The code for time 59 belongs to step 59 / 30 = 1. Asked at 29 (step 0), 59 (step 1) or 89
// (step 2) it gives 1, and at 119 (step 3) it gives nothing.
TEST(OneTimeCodes, MatchTheRfcVectorsWithOneStepOfDriftEitherSide) {
  struct Row {
    std::int64_t time;
    const char* code;
  };
  for (const Row& row :
       {Row{59, "287082"}, Row{1111111109, "081804"}, Row{1111111111, "050471"},
        Row{1234567890, "005924"}, Row{2000000000, "279037"}, Row{20000000000, "353130"}}) {
    SCOPED_TRACE(row.time);
    EXPECT_EQ(one_time_code_at(kRfcSecret, row.time), row.code);
    const std::uint64_t step = static_cast<std::uint64_t>(row.time / 30);
    EXPECT_EQ(one_time_code_step(kRfcSecret, row.code, row.time), step);
    EXPECT_EQ(one_time_code_step(kRfcSecret, row.code, row.time - 30), step);
    EXPECT_EQ(one_time_code_step(kRfcSecret, row.code, row.time + 30), step);
    EXPECT_EQ(one_time_code_step(kRfcSecret, row.code, row.time + 60), std::nullopt);
    // Row 59 is left out here because 59 - 60 would be a time before zero.
    if (row.time >= 60) {
      EXPECT_EQ(one_time_code_step(kRfcSecret, row.code, row.time - 60), std::nullopt);
    }
  }
  // Length alone does not settle these: "28708a" and "-28708" have six characters and must still
  // be refused, so each character has to be a digit.
  for (const char* bad : {"", "28708", "2870822", "28708a", " 287082", "-28708"}) {
    EXPECT_EQ(one_time_code_step(kRfcSecret, bad, 59), std::nullopt) << bad;
  }
  // Twenty bytes are 160 bits, which is exactly 32 base32 characters of five bits, so no padding
  // is involved in either direction.
  EXPECT_EQ(base32_text(kRfcSecret), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  EXPECT_EQ(base32_bytes("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"), std::string(kRfcSecret));
}

// An account with two-factor log-on on, and the secret and recovery codes it was given.
struct Enrolled {
  // The raw bytes that one_time_code_at takes, not the base32 text that begin_two_factor returns.
  std::string secret;
  std::vector<std::string> recovery;
};

// Goes through both halves of setting up: begin_two_factor hands out a secret that is not yet in
// force, and confirm_two_factor turns it on once given a code made from it. The code used is the
// one for the clock's current step, and confirming spends it, so a caller that wants an accepted
// code afterwards must move the clock on or use a later step. The checks are EXPECT because
// gtest's ASSERT macros cannot be used in a function that returns a value.
Enrolled enrol(HostEnv& env, const char* userid) {
  Host& host = *env.host;
  const Host::TwoFactorEnrolment e = host.begin_two_factor(userid, "Test Board");
  const std::optional<std::string> secret = base32_bytes(e.secret);
  EXPECT_TRUE(secret);
  EXPECT_FALSE(host.two_factor_on(userid));
  auto codes = host.confirm_two_factor(userid, one_time_code_at(*secret, env.clock.now()));
  EXPECT_TRUE(codes);
  return {secret.value_or(""), codes.value_or(std::vector<std::string>{})};
}

TEST(TwoFactor, SettingUpNeedsACodeOfTheNewSecretAndGivesTenRecoveryCodes) {
  HostEnv env(utc(2026, 12, 25, 12));
  Host& host = env.start();
  host.put_account(account("Alice"));
  EXPECT_THROW(host.begin_two_factor("nobody", "Board"), HostError);
  // Confirming with no set-up begun throws, whereas a wrong code during a set-up gives an empty
  // result.
  EXPECT_THROW(host.confirm_two_factor("Alice", "123456"), HostError);

  // The name is matched without regard to case, yet the URI below carries "Alice", the spelling
  // the account was stored with.
  const Host::TwoFactorEnrolment e = host.begin_two_factor("alice", "My Board");
  EXPECT_EQ(e.uri, "otpauth://totp/My%20Board:Alice?secret=" + e.secret +
                       "&issuer=My%20Board&algorithm=SHA1&digits=6&period=30");
  const std::string secret = base32_bytes(e.secret).value();
  EXPECT_EQ(secret.size(), 20u);
  const std::string now_code = one_time_code_at(secret, env.clock.now());
  // Chosen so that it can never equal the current code, even if that code happens to be 000000.
  const std::string wrong = now_code == "000000" ? "000001" : "000000";
  // A wrong code leaves the set-up pending: two-factor log-on stays off and check_two_factor says
  // kNotOn even for the right code, but the same secret can still be confirmed below without
  // beginning again.
  EXPECT_EQ(host.confirm_two_factor("Alice", wrong), std::nullopt);
  EXPECT_FALSE(host.two_factor_on("Alice"));
  EXPECT_EQ(host.check_two_factor("Alice", now_code), Host::CodeCheck::kNotOn);

  const auto codes = host.confirm_two_factor("ALICE", now_code);
  ASSERT_TRUE(codes);
  EXPECT_EQ(codes->size(), 10u);
  // Sixteen characters in four groups, from the base32 alphabet in lower case, which has no 0, 1,
  // 8 or 9.
  EXPECT_THAT((*codes)[0],
              ::testing::MatchesRegex("[a-z2-7]{4}-[a-z2-7]{4}-[a-z2-7]{4}-[a-z2-7]{4}"));
  EXPECT_TRUE(host.two_factor_on("Alice"));
  EXPECT_EQ(host.recovery_codes_left("Alice"), 10u);
  // The code that confirmed it is used.
  EXPECT_EQ(host.check_two_factor("Alice", now_code), Host::CodeCheck::kReplayed);
  EXPECT_THAT(env.events.take(), ::testing::Contains("two-factor log-on on | Alice"));
}

TEST(TwoFactor, EachStepsCodeIsGoodOnceAndRecoveryCodesAreUsedUp) {
  HostEnv env(utc(2026, 12, 25, 12));
  Host& host = env.start();
  host.put_account(account("Alice"));
  host.put_account(account("Bob"));
  const Enrolled alice = enrol(env, "Alice");

  // Enrolling spent the code of the current step, so the clock moves one step of 30 seconds to get
  // an unused one.
  env.clock.set(env.clock.now() + 30);
  const std::string code = one_time_code_at(alice.secret, env.clock.now());
  EXPECT_EQ(host.check_two_factor("Alice", code), Host::CodeCheck::kAccepted);
  EXPECT_EQ(host.check_two_factor("Alice", code), Host::CodeCheck::kReplayed);
  // With two-factor log-on off, the answer is kNotOn whatever the code is.
  EXPECT_EQ(host.check_two_factor("Bob", code), Host::CodeCheck::kNotOn);
  // A phone a step behind: its code is one the board has seen go by, so it is no longer good.
  const std::string behind = one_time_code_at(alice.secret, env.clock.now() - 30);
  EXPECT_EQ(host.check_two_factor("Alice", behind), Host::CodeCheck::kReplayed);
  // A phone a step ahead is let in, once.
  const std::string ahead = one_time_code_at(alice.secret, env.clock.now() + 30);
  EXPECT_EQ(host.check_two_factor("Alice", ahead), Host::CodeCheck::kAccepted);
  EXPECT_EQ(host.check_two_factor("Alice", "12345"), Host::CodeCheck::kWrong);

  // Recovery codes: any case, with or without the dashes, each once.
  std::string typed = alice.recovery[3];
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : typed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  typed.erase(std::remove(typed.begin(), typed.end(), '-'), typed.end());
  EXPECT_EQ(host.check_two_factor("alice", typed), Host::CodeCheck::kRecoveryCode);
  // A spent recovery code is reported as kWrong, not kReplayed, and typing it in its original form
  // does not bring it back.
  EXPECT_EQ(host.check_two_factor("Alice", alice.recovery[3]), Host::CodeCheck::kWrong);
  EXPECT_EQ(host.recovery_codes_left("Alice"), 9u);
  EXPECT_THAT(env.events.take(), ::testing::Contains("recovery code used | Alice"));

  // A new set replaces the old one whole: the count goes from 9 back to 10, and recovery[0], which
  // had not been used, stops working.
  const std::vector<std::string> fresh = host.new_recovery_codes("Alice");
  EXPECT_EQ(host.recovery_codes_left("Alice"), 10u);
  EXPECT_EQ(host.check_two_factor("Alice", alice.recovery[0]), Host::CodeCheck::kWrong);
  EXPECT_EQ(host.check_two_factor("Alice", fresh[0]), Host::CodeCheck::kRecoveryCode);
  EXPECT_THROW(host.new_recovery_codes("Bob"), HostError);

  // Turning it off is a change of credentials: the account's open sessions end.
  const std::uint64_t version = host.credentials_version("Alice");
  EXPECT_TRUE(host.turn_off_two_factor("Alice"));
  EXPECT_NE(host.credentials_version("Alice"), version);
  // The second call finds nothing to turn off and says so by returning false.
  EXPECT_FALSE(host.turn_off_two_factor("Alice"));
  EXPECT_FALSE(host.two_factor_on("Alice"));
  EXPECT_EQ(host.recovery_codes_left("Alice"), 0u);
  // fresh[1] was still unused, so it is the turned-off state that refuses it, not an earlier use.
  EXPECT_EQ(host.check_two_factor("Alice", fresh[1]), Host::CodeCheck::kNotOn);
}

TEST(TwoFactor, NoSecretOrCodeIsKeptInClearAndTheKeyIsTheOwnersOnly) {
  HostEnv env(utc(2026, 12, 25, 12));
  Host& host = env.start();
  host.put_account(account("Alice"));
  const Host::TwoFactorEnrolment e = host.begin_two_factor("Alice", "Board");
  const std::string secret = base32_bytes(e.secret).value();
  const std::vector<std::string> codes =
      host.confirm_two_factor("Alice", one_time_code_at(secret, env.clock.now())).value();
  // The host is closed before its files are read, so what it writes while shutting down is
  // searched as well.
  env.host.reset();

  struct stat st {};
  ASSERT_EQ(::stat((env.dir / "data" / "two_factor.key").c_str(), &st), 0);
  // The mask drops the file-type bits and leaves the permissions: read and write for the owner,
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The secret is looked for both as raw bytes and as base32 text, and each recovery code with and
  // without its dashes, because any of these forms would give it away. Ten codes make 2 + 10 * 2 =
  // 22 strings.
  std::vector<std::string> secrets = {secret, e.secret};
  for (const std::string& code : codes) {
    secrets.push_back(code);
    std::string bare = code;
    bare.erase(std::remove(bare.begin(), bare.end(), '-'), bare.end());
    secrets.push_back(bare);
  }
  for (const auto& entry : std::filesystem::directory_iterator(env.dir / "data")) {
    std::ifstream in(entry.path(), std::ios::binary);
    // Files are read whole and in binary, and std::string::find compares by length, so zero bytes
    // in a file or in the raw secret do not cut the search short.
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    for (const std::string& s : secrets)
      EXPECT_EQ(bytes.find(s), std::string::npos) << entry.path();
  }
  // The event log gets the same search, since enrolling writes to it.
  for (const std::string& line : env.events.lines) {
    for (const std::string& s : secrets) EXPECT_EQ(line.find(s), std::string::npos) << line;
  }
}

TEST(TwoFactor, ALostKeyFileIsNamedAndNotSilentlyReplaced) {
  HostEnv env(utc(2026, 12, 25, 12));
  env.start().put_account(account("Alice"));
  enrol(env, "Alice");
  env.host.reset();
  std::filesystem::remove(env.dir / "data" / "two_factor.key");
  // Starting without the key file works; the loss is reported only when a secret has to be opened.
  Host& host = env.start();
  try {
    host.check_two_factor("Alice", "123456");
    // Reached only if the call above did not throw. It records a failure without ending the test,
    // so the checks below still run.
    ADD_FAILURE() << "no error";
  } catch (const HostError& error) {
    EXPECT_THAT(error.what(), HasSubstr("two_factor.key is missing"));
  }
  // The failed check must not create a key: a new one could not open the secret already sealed,
  // and its presence would hide the loss.
  EXPECT_FALSE(std::filesystem::exists(env.dir / "data" / "two_factor.key"));
  // The way out the message names.
  EXPECT_TRUE(host.turn_off_two_factor("Alice"));
  host.put_account(account("Bob"));
  // Once Alice's two-factor log-on is off, the missing key no longer stands in the way of a new
  // enrolment.
  enrol(env, "Bob");
  EXPECT_TRUE(host.two_factor_on("Bob"));
}

TEST(TwoFactor, ASecretGoesWithItsAccountAndCannotBeMovedToAnother) {
  HostEnv env(utc(2026, 12, 25, 12));
  Host& host = env.start();
  host.put_account(account("Alice"));
  host.put_account(account("Mallory"));
  const Enrolled alice = enrol(env, "Alice");
  // Mallory enrols too, so that there is a row for the UPDATE below to change.
  enrol(env, "Mallory");
  // Alice's sealed secret copied onto Mallory's row does not open there.
  env.host.reset();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((env.dir / "data" / "bbshost.db").c_str(), &db), SQLITE_OK);
    // last_step is set to -1 so that no step counts as used on the changed row. The refusal below
    // then has to come from the sealed secret itself and not from the replay check.
    EXPECT_EQ(sqlite3_exec(db,
                           "UPDATE host_two_factor SET last_step = -1, sealed = (SELECT sealed "
                           "FROM host_two_factor WHERE userid = 'Alice') WHERE userid = 'Mallory'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  Host& again = env.start();
  // Two steps past the enrolment, so the code is one that neither account has used.
  env.clock.set(env.clock.now() + 60);
  // The copied secret gives an error, not kWrong: it cannot be opened for this account, so no code
  // is ever compared with it.
  EXPECT_THROW(again.check_two_factor("Mallory", one_time_code_at(alice.secret, env.clock.now())),
               HostError);
  EXPECT_TRUE(again.delete_account("Alice"));
  EXPECT_FALSE(again.two_factor_on("Alice"));
  // An account created again under the same name must start without two-factor log-on, which shows
  // that the old row went with the deleted account.
  again.put_account(account("Alice"));
  EXPECT_FALSE(again.two_factor_on("Alice"));
}

}  // namespace
}  // namespace bbs::testing
