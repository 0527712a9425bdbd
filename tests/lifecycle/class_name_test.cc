// A class name read out of an account: a field of 20 bytes without a terminator names the
// class of its first 19 characters, for charging, for the logon and for the sweep alike.
#include <gtest/gtest.h>

#include <cstring>

#include "data/dates.h"
#include "data/texts.h"
#include "lifecycle/lifecycle.h"
#include "tests/support/module_host.h"

namespace vacat {
namespace {

using bbs::testing::ModuleHost;

constexpr char kNineteen[] = "ABCDEFGHIJKLMNOPQRS";

TEST(ClassNameTest, TextKeepsAtMostNineteenCharacters) {
  static const struct {
    const char* field;  // kClassNameSize bytes
    const char* expect;
  } cases[] = {
      {"PAID\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", "PAID"},
      {"ABCDEFGHIJKLMNOPQRS", kNineteen},
      {"ABCDEFGHIJKLMNOPQRST", kNineteen},  // no terminator: the 20th byte is dropped
  };
  for (const auto& c : cases) {
    char field[kClassNameSize];
    std::memcpy(field, c.field, kClassNameSize);
    EXPECT_STREQ(ClassNameText(field).text, c.expect) << c.field;
  }
}

// ann's account names the counting class of 19 characters, with a 20th byte after it.
struct UnterminatedClass {
  ModuleHost h{1997, 3, 1};

  UnterminatedClass() {
    h.add_class(kNineteen, true);
    AccountRecord ann{};
    std::strcpy(ann.userid, "ann");
    std::memcpy(ann.class_name, "ABCDEFGHIJKLMNOPQRST", kClassNameSize);
    ann.days = 50;
    h.host().put_account(ann);
    h.start();
    h.take_audits();
  }
};

TEST(ClassNameTest, ChargingFindsTheClassOfTheFirstNineteenCharacters) {
  UnterminatedClass u;
  int affords = 0;
  u.h.call([&] {
    affords = user_can_afford("ann");
    charge_user("ann");
  });
  EXPECT_EQ(affords, 1);
  EXPECT_EQ(u.h.account("ann").days, 40);  // the day price of the numbered messages

  const int channel = u.h.host().logon("ann");
  ASSERT_GE(channel, 0);
  int counts = 0;
  int may = 0;
  u.h.host().run_call(bbs::CallKind::kModuleForUser, channel, [&] {
    counts = class_counts_days();
    may = user_may_create();
  });
  EXPECT_EQ(counts, 1);
  EXPECT_EQ(may, 1);
}

TEST(ClassNameTest, TheSweepCreditsTheSameClass) {
  UnterminatedClass u;
  u.h.seed_vacation("ann", pack_date(1997, 3, 2), pack_date(1997, 3, 10));
  u.h.advance_days(3);  // started on 2 March, credited for 3 and 4 March
  EXPECT_EQ(u.h.account("ann").days, 52);
  EXPECT_EQ(u.h.account("ann").flags & kFlagVacation, kFlagVacation);
}

}  // namespace
}  // namespace vacat
