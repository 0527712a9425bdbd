// Ending a vacation at logon and from the user hook, and the logon reminder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "data/dates.h"
#include "data/records.h"
#include "lifecycle/lifecycle.h"
#include "module/module.h"
#include "tests/support/module_host.h"

namespace vacat {
namespace {

using bbs::testing::ModuleHost;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char kHalted[] = "USER VACATION HALTED BY USER | User-ID: ann";
constexpr const char kClassError[] = "Hobrek Vacation ERROR | Could not find class data for ann";

// A module running since 1 March, whose sweep has started ann's vacation of 3 to 20 March.
// Today is 5 March; the sweep of `swept_today` has run or not.
struct Running {
  ModuleHost h{1997, 3, 1};

  Running(const std::string& class_name, std::uint16_t days, bool swept_today) {
    h.add_class("PAID", true, "BASIC");
    h.add_class("FREE", false, "BASIC");
    h.add_class("BASIC", false);
    h.add_account("ann", class_name, 0, kFlagVacation);
    h.start();
    h.seed_vacation("ann", pack_date(1997, 3, 3), pack_date(1997, 3, 20), 1);
    h.set_today(1997, 3, 4);
    h.call(vacation_midnight);
    h.set_today(1997, 3, 5);
    if (swept_today) h.call(vacation_midnight);
    // The counter as the test wants it, whatever the sweeps credited.
    h.add_account("ann", class_name, days, kFlagVacation);
    h.take_audits();
  }
};

TEST(LogonTest, ReturnAfterTodaysSweepInACountingClass) {
  static const struct {
    std::uint16_t days;
    std::uint16_t live_days;
    const char* stored_class;
  } cases[] = {
      {5, 4, "PAID"},
      {2, 1, "PAID"},
      {1, 1, "BASIC"},  // below 2: the stored account moves on to the follow-on class
      {0, 0, "BASIC"},
  };
  for (const auto& c : cases) {
    Running r("PAID", c.days, true);
    const int channel = r.h.host().logon("ann");
    ASSERT_GE(channel, 0);
    EXPECT_THAT(r.h.take_audits(), ElementsAre(kHalted)) << c.days;
    EXPECT_THAT(r.h.take_outputs(), ElementsAre("[0] <12>")) << c.days;
    EXPECT_THAT(r.h.vacations(), IsEmpty());
    const AccountRecord stored = r.h.account("ann");
    EXPECT_EQ(r.h.live(channel).days, c.live_days) << c.days;
    EXPECT_STREQ(stored.class_name, c.stored_class) << c.days;
    EXPECT_EQ(stored.flags & kFlagVacation, 0) << c.days;
    EXPECT_EQ(r.h.live(channel).flags & kFlagVacation, 0) << c.days;
    EXPECT_EQ(halted_notice[channel], 0);
  }
}

// Before today's sweep the day is not the user's own yet: the counter stays. The vacation bit
// goes all the same, and so it does in a class that counts no days or that does not exist.
TEST(LogonTest, ReturnClearsTheVacationBitInEveryCase) {
  static const struct {
    const char* class_name;
    bool swept_today;
    std::uint16_t days;
  } cases[] = {
      {"PAID", false, 5}, {"PAID", false, 1}, {"FREE", true, 5},
      {"GONE", true, 5},  {"GONE", false, 0},
  };
  for (const auto& c : cases) {
    Running r(c.class_name, c.days, c.swept_today);
    const int channel = r.h.host().logon("ann");
    ASSERT_GE(channel, 0);
    const std::string label = std::string(c.class_name) + (c.swept_today ? " swept" : " unswept");
    if (std::string(c.class_name) == "GONE") {
      EXPECT_THAT(r.h.take_audits(), ElementsAre(kClassError, kHalted)) << label;
    } else {
      EXPECT_THAT(r.h.take_audits(), ElementsAre(kHalted)) << label;
    }
    EXPECT_THAT(r.h.take_outputs(), ElementsAre("[0] <12>")) << label;
    EXPECT_THAT(r.h.vacations(), IsEmpty()) << label;
    const AccountRecord stored = r.h.account("ann");
    EXPECT_EQ(stored.days, c.days) << label;
    EXPECT_EQ(r.h.live(channel).days, c.days) << label;
    EXPECT_STREQ(stored.class_name, c.class_name) << label;
    EXPECT_EQ(stored.flags & kFlagVacation, 0) << label;
    EXPECT_EQ(r.h.live(channel).flags & kFlagVacation, 0) << label;
  }
}

// Starting today, before the sweep: the record goes and the user is told; nothing else changes.
TEST(LogonTest, ReturnOnTheStartDateBeforeTheSweep) {
  ModuleHost h(1997, 3, 2);
  h.add_class("PAID", true);
  h.add_account("ann", "PAID", 5);
  h.start();
  h.seed_vacation("ann", pack_date(1997, 3, 3), pack_date(1997, 3, 20));
  h.set_today(1997, 3, 3);
  h.take_audits();
  const int channel = h.host().logon("ann");
  EXPECT_THAT(h.take_audits(), ElementsAre(kHalted));
  EXPECT_THAT(h.take_outputs(), ElementsAre("[0] <12>"));
  EXPECT_THAT(h.vacations(), IsEmpty());
  EXPECT_EQ(h.account("ann").days, 5);
  EXPECT_EQ(h.live(channel).flags, 0);
}

TEST(LogonTest, RecordPastItsEndNotYetSweptIsEnded) {
  Running r("PAID", 5, true);
  r.h.set_today(1997, 3, 25);
  r.h.host().logon("ann");
  EXPECT_THAT(r.h.take_audits(), ElementsAre(kHalted));
  EXPECT_THAT(r.h.take_outputs(), ElementsAre("[0] <12>"));
  EXPECT_THAT(r.h.vacations(), IsEmpty());
  EXPECT_EQ(r.h.account("ann").flags & kFlagVacation, 0);
}

int refuse_everyone(std::int32_t) {
  return 0;
}

int g_admitted = 0;
std::int32_t g_argument_seen = -1;
int admit_and_count(std::int32_t argument) {
  ++g_admitted;
  g_argument_seen = argument;
  return 1;
}

TEST(LogonTest, RefusingSavedHookStopsEverything) {
  ModuleHost h(1997, 3, 2);
  h.add_class("PAID", true);
  h.add_account("ann", "PAID", 5, kFlagVacation);
  h.previous_logon_hook(refuse_everyone);
  h.start();
  EXPECT_EQ(saved_logon_hook, &refuse_everyone);
  h.seed_vacation("ann", pack_date(1997, 3, 1), pack_date(1997, 3, 20), 1);
  h.take_audits();
  EXPECT_EQ(h.host().logon("ann"), -1);
  EXPECT_THAT(h.take_audits(), IsEmpty());
  EXPECT_THAT(h.take_outputs(), IsEmpty());
  ASSERT_TRUE(h.vacation("ann").has_value());
  EXPECT_EQ(h.account("ann").flags, kFlagVacation);
}

TEST(LogonTest, SavedHookIsCalledFirstWithTheArgument) {
  g_admitted = 0;
  ModuleHost h(1997, 3, 2);
  h.add_account("ann", "FREE");
  h.previous_logon_hook(admit_and_count);
  h.start();
  EXPECT_EQ(logon_hook_vector, &vacation_logon_check);
  EXPECT_EQ(h.host().logon("ann"), 0);
  EXPECT_EQ(g_admitted, 1);
  g_admitted = 0;
  int result = -1;
  h.host().run_call(bbs::CallKind::kModuleForUser, 0, [&] { result = vacation_logon_check(1234); });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(g_admitted, 1);
  EXPECT_EQ(g_argument_seen, 1234);
}

TEST(LogonTest, NothingOwedNothingPrinted) {
  ModuleHost h(1997, 3, 2);
  h.add_account("ann", "FREE");
  h.start();
  h.take_audits();
  h.host().logon("ann");
  EXPECT_THAT(h.take_outputs(), IsEmpty());
  EXPECT_THAT(h.take_audits(), IsEmpty());
}

// Message 13 from reminder_days before the start up to the day before it; on the start date
// itself the vacation is ended instead.
TEST(LogonTest, ReminderWindowEdges) {
  static const struct {
    int reminder_days;
    PackedDate start, end, logon;
    const char* output;  // nullptr: nothing
  } cases[] = {
      {6, pack_date(1997, 3, 1), pack_date(1997, 3, 9), pack_date(1997, 2, 22), nullptr},
      {6, pack_date(1997, 3, 1), pack_date(1997, 3, 9), pack_date(1997, 2, 23),
       "[0] <13 03/01/97 03/09/97>"},
      {6, pack_date(1997, 3, 1), pack_date(1997, 3, 9), pack_date(1997, 2, 28),
       "[0] <13 03/01/97 03/09/97>"},
      {6, pack_date(1997, 3, 1), pack_date(1997, 3, 9), pack_date(1997, 3, 1), "[0] <12>"},
      // A leap year.
      {6, pack_date(1996, 3, 1), pack_date(1996, 3, 9), pack_date(1996, 2, 23), nullptr},
      {6, pack_date(1996, 3, 1), pack_date(1996, 3, 9), pack_date(1996, 2, 24),
       "[0] <13 03/01/96 03/09/96>"},
      {6, pack_date(1996, 3, 1), pack_date(1996, 3, 9), pack_date(1996, 2, 29),
       "[0] <13 03/01/96 03/09/96>"},
      // Across the end of a year.
      {6, pack_date(1997, 1, 3), pack_date(1997, 1, 12), pack_date(1996, 12, 27), nullptr},
      {6, pack_date(1997, 1, 3), pack_date(1997, 1, 12), pack_date(1996, 12, 28),
       "[0] <13 01/03/97 01/12/97>"},
      {6, pack_date(1997, 1, 3), pack_date(1997, 1, 12), pack_date(1997, 1, 2),
       "[0] <13 01/03/97 01/12/97>"},
      // No reminders at all.
      {0, pack_date(1997, 3, 1), pack_date(1997, 3, 9), pack_date(1997, 2, 28), nullptr},
  };
  for (const auto& c : cases) {
    ModuleHost h(1980 + (c.logon >> 9), (c.logon >> 5) & 0x0f, c.logon & 0x1f);
    h.add_account("ann", "FREE");
    h.add_class("FREE", false);
    h.option(6, std::to_string(c.reminder_days));
    h.start();
    h.seed_vacation("ann", c.start, c.end);
    h.host().logon("ann");
    const auto outputs = h.take_outputs();
    if (c.output == nullptr) {
      EXPECT_THAT(outputs, IsEmpty()) << c.logon;
    } else {
      EXPECT_THAT(outputs, ElementsAre(c.output)) << c.logon;
    }
  }
}

// The sweep starts a vacation while its owner is on line: the user hooks after midnight end it
// at once, with the notice delivered straight away.
TEST(LogonTest, UserHookEndsAVacationTheSweepStartedWhileOnLine) {
  ModuleHost h(1997, 3, 2);
  h.add_class("PAID", true, "BASIC");
  h.add_account("zed", "PAID", 9);  // on line first, so ann is not on channel 0
  h.add_account("ann", "PAID", 5);
  h.start();
  h.seed_vacation("ann", pack_date(1997, 3, 3), pack_date(1997, 3, 20));
  h.host().logon("zed");
  const int channel = h.host().logon("ann");
  ASSERT_EQ(channel, 1);
  h.take_audits();
  h.take_outputs();
  h.advance_days(1);
  EXPECT_THAT(h.take_audits(), ElementsAre("USER VACATION STARTED | User-ID: ann", kHalted));
  EXPECT_THAT(h.take_outputs(), ElementsAre("[1] <12>"));
  EXPECT_THAT(h.vacations(), IsEmpty());
  EXPECT_EQ(h.live(channel).days, 4);
  EXPECT_EQ(h.live(channel).flags & kFlagVacation, 0);
  EXPECT_EQ(h.account("ann").flags & kFlagVacation, 0);
  EXPECT_EQ(halted_notice[channel], 0);
}

TEST(LogonTest, UserHookLeavesAFutureVacationAndClearsTheNotice) {
  ModuleHost h(1997, 3, 2);
  h.add_account("ann", "FREE");
  h.start();
  h.seed_vacation("ann", pack_date(1997, 3, 10), pack_date(1997, 3, 20));
  const int channel = h.host().logon("ann");
  h.take_audits();
  halted_notice[channel] = 1;
  h.host().run_user_hooks(channel);
  EXPECT_EQ(halted_notice[channel], 0);
  EXPECT_THAT(h.take_outputs(), IsEmpty());
  EXPECT_THAT(h.take_audits(), IsEmpty());
  EXPECT_TRUE(h.vacation("ann").has_value());
}

}  // namespace
}  // namespace vacat
