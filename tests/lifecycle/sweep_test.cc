// The daily sweep with its three triggers, on a host whose clock the tests move.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

constexpr std::uint16_t kOtherFlags = 0x0011;  // bits of the host's that the sweep leaves alone

// Follows two vacations through a sweep at every midnight, equal but for the class. ann gains a
// day on each of 4 to 9 March, 30 + 6 = 36, while bob stays at 30; start and end are audited for
// both.
TEST(SweepTest, VacationFromStartToEndCreditsOnlyInACountingClass) {
  ModuleHost h(1997, 3, 1);
  h.add_class("PAID", true);
  h.add_class("FREE", false);
  h.add_account("ann", "PAID", 30, kOtherFlags);
  h.add_account("bob", "FREE", 30, kOtherFlags);
  h.start();
  h.seed_vacation("ann", pack_date(1997, 3, 3), pack_date(1997, 3, 10));
  h.seed_vacation("bob", pack_date(1997, 3, 3), pack_date(1997, 3, 10));
  h.take_audits();

  h.advance_days(1);  // 2 March: nothing has begun
  EXPECT_THAT(h.take_audits(), IsEmpty());
  EXPECT_EQ(h.account("ann").flags, kOtherFlags);
  EXPECT_EQ(h.vacation("ann")->begun, 0);

  h.advance_days(1);  // 3 March: both start, no day credited yet
  EXPECT_THAT(h.take_audits(), ElementsAre("USER VACATION STARTED | User-ID: ann",
                                           "USER VACATION STARTED | User-ID: bob"));
  for (const char* userid : {"ann", "bob"}) {
    // The vacation bit is added to the bits already there, not written over them: 0x0011 with
    // 0x0002 gives 0x0013.
    EXPECT_EQ(h.account(userid).flags, kOtherFlags | kFlagVacation) << userid;
    EXPECT_EQ(h.account(userid).days, 30) << userid;
    EXPECT_EQ(h.vacation(userid)->begun, 1) << userid;
  }

  // Credit runs from the later of the previous sweep and the start date up to today. On 3 March
  // that span was empty; on 4 March it is one day, giving 31.
  for (int day = 4; day <= 9; ++day) {
    h.advance_days(1);
    EXPECT_EQ(h.account("ann").days, 30 + (day - 3)) << "on day " << day;
    EXPECT_EQ(h.account("bob").days, 30) << "on day " << day;
    // The stamp in the file has to move with every sweep, since a restart counts from it and would
    // otherwise credit the same days again.
    EXPECT_EQ(h.stamp()->sweep_date, pack_date(1997, 3, day));
  }
  // Crediting days writes no audit entry; only the start and the end do.
  EXPECT_THAT(h.take_audits(), IsEmpty());

  h.advance_days(1);  // 10 March: both end, nothing credited on the last run
  EXPECT_THAT(h.take_audits(), ElementsAre("USER VACATION ENDED | User-ID: ann",
                                           "USER VACATION ENDED | User-ID: bob"));
  EXPECT_THAT(h.vacations(), IsEmpty());
  EXPECT_EQ(h.account("ann").days, 36);
  EXPECT_EQ(h.account("bob").days, 30);
  EXPECT_EQ(h.account("ann").flags, kOtherFlags);
  EXPECT_EQ(h.account("bob").flags, kOtherFlags);
  EXPECT_EQ(last_sweep_date, pack_date(1997, 3, 10));
  EXPECT_EQ(h.stamp()->sweep_date, pack_date(1997, 3, 10));
}

// The host was down from 10 to 14 March: the start-up catch-up credits all days at once, from
// the previous sweep or from the start, whichever is later.
TEST(SweepTest, HostDownSeveralDaysCreditsAllDaysAtOnce) {
  ModuleHost h(1997, 3, 10);
  h.add_class("PAID", true);
  h.add_account("ann", "PAID", 100, kFlagVacation);
  h.add_account("bob", "PAID", 100);
  // Stands for the last sweep before the host went down. It has to be in place before start, which
  // reads it to find the days to catch up.
  h.seed_stamp(pack_date(1997, 3, 10));
  h.seed_vacation("ann", pack_date(1997, 3, 3), pack_date(1997, 3, 30), 1);
  h.seed_vacation("bob", pack_date(1997, 3, 12), pack_date(1997, 3, 30));
  h.set_today(1997, 3, 14);
  h.start();
  EXPECT_THAT(h.take_audits(), ElementsAre("Hobrek Vacation 1.5 | Vacation module loaded",
                                           "USER VACATION STARTED | User-ID: bob"));
  // ann began before the stamp, so her days count from 10 March: 14 - 10 = 4. bob began after it,
  // so his count from 12 March: 14 - 12 = 2, credited by the same sweep that starts him.
  EXPECT_EQ(h.account("ann").days, 104);
  EXPECT_EQ(h.account("bob").days, 102);
  EXPECT_EQ(h.account("bob").flags, kFlagVacation);
  EXPECT_EQ(last_sweep_date, pack_date(1997, 3, 14));
  EXPECT_EQ(h.stamp()->sweep_date, pack_date(1997, 3, 14));
}

// The end date is tested before the start, so a record that never began goes straight to its end:
// one ENDED entry, no STARTED, and none of the missed days credited.
TEST(SweepTest, WholeSpanPassedWhileDownEndsWithoutStarting) {
  static const struct {
    std::uint8_t keep_flag;
    std::uint16_t flags_after;
  } cases[] = {{0, kOtherFlags}, {1, kOtherFlags | kFlagVacation}};
  for (const auto& c : cases) {
    ModuleHost h(1997, 3, 1);
    h.add_class("PAID", true);
    // The bit is set beforehand although the record has not begun. This shows that clearing it at
    // the end depends on the keep flag and not on begun.
    h.add_account("ann", "PAID", 20, kOtherFlags | kFlagVacation);
    h.seed_stamp(pack_date(1997, 3, 1));
    h.seed_vacation("ann", pack_date(1997, 3, 3), pack_date(1997, 3, 8), 0, c.keep_flag);
    h.set_today(1997, 3, 12);
    h.start();
    EXPECT_THAT(h.take_audits(), ElementsAre("Hobrek Vacation 1.5 | Vacation module loaded",
                                             "USER VACATION ENDED | User-ID: ann"))
        << "keep " << int{c.keep_flag};
    EXPECT_THAT(h.vacations(), IsEmpty());
    EXPECT_EQ(h.account("ann").days, 20);
    EXPECT_EQ(h.account("ann").flags, c.flags_after) << "keep " << int{c.keep_flag};
  }
}

// The keep flag spares only the bit in the account; the record is deleted and the end audited as
// usual. The day since the sweep of 9 March is not credited either, so the counter stays at 20.
TEST(SweepTest, KeepFlagLeavesTheVacationBitAtTheEnd) {
  ModuleHost h(1997, 3, 9);
  h.add_class("PAID", true);
  h.add_account("ann", "PAID", 20, kFlagVacation);
  h.start();
  h.seed_vacation("ann", pack_date(1997, 3, 3), pack_date(1997, 3, 10), 1, 1);
  h.take_audits();
  h.advance_days(1);
  EXPECT_THAT(h.take_audits(), ElementsAre("USER VACATION ENDED | User-ID: ann"));
  EXPECT_THAT(h.vacations(), IsEmpty());
  EXPECT_EQ(h.account("ann").flags, kFlagVacation);
  EXPECT_EQ(h.account("ann").days, 20);
}

// A second trigger on the same day (the timer an hour after midnight, the midnight routine
// called again) finds today's sweep done and writes nothing.
TEST(SweepTest, SecondTriggerOnTheSameDayDoesNothing) {
  ModuleHost h(1997, 3, 4);
  h.add_class("PAID", true);
  h.add_account("ann", "PAID", 20, kFlagVacation);
  h.option(4, "3600");
  h.start();
  h.seed_vacation("ann", pack_date(1997, 3, 3), pack_date(1997, 3, 20), 1);
  // At 23:00 one more hour crosses midnight. The credit counts from the sweep date of 4 March, not
  // from the start on 3 March, so the counter goes from 20 to 21 and not to 22.
  h.set_today(1997, 3, 4, 23);
  h.advance(3600);  // midnight: one day credited
  EXPECT_EQ(h.account("ann").days, 21);
  h.take_audits();
  h.advance(3600);  // 01:00, the timer
  h.call(vacation_midnight);
  EXPECT_EQ(h.account("ann").days, 21);
  EXPECT_THAT(h.take_audits(), IsEmpty());
}

// The counter has 16 bits and must stop at its top instead of wrapping: 65530 + 10 would otherwise
// come out as 4, and 65535 + 1 as 0. The case 65500 + 35 reaches the limit exactly.
TEST(SweepTest, DayCounterStopsAt65535) {
  static const struct {
    std::uint16_t days;
    int credit;
    std::uint16_t expect;
  } cases[] = {
      {65530, 10, 65535}, {65500, 35, 65535}, {65535, 1, 65535}, {65534, 1, 65535}, {0, 3, 3},
  };
  for (const auto& c : cases) {
    ModuleHost h(1997, 3, 1);
    h.add_class("PAID", true);
    h.add_account("ann", "PAID", c.days, kFlagVacation);
    h.seed_stamp(pack_date(1997, 3, 1));
    // The start lies before the stamp, so the days credited are exactly those between the stamp
    // and the new date, which is the credit of the case.
    h.seed_vacation("ann", pack_date(1997, 2, 1), pack_date(1997, 6, 1), 1);
    const PackedDate later =
        date_add_days(static_cast<std::int16_t>(c.credit), pack_date(1997, 3, 1));
    // Takes the packed date apart: years since 1980 above bit 9, the month in four bits, the day
    // in the low five. A credit of 10 gives 11 March 1997, packed as 8811, and 8811 >> 9 is 17.
    h.set_today(1980 + (later >> 9), (later >> 5) & 0x0f, later & 0x1f);
    h.start();
    EXPECT_EQ(h.account("ann").days, c.expect) << c.days << " + " << c.credit;
  }
}

TEST(SweepTest, UnknownClassIsAuditedAtEverySweepUntilItExists) {
  ModuleHost h(1997, 3, 2);
  h.add_account("ann", "GONE", 20);
  h.start();
  h.seed_vacation("ann", pack_date(1997, 3, 3), pack_date(1997, 3, 20));
  h.take_audits();
  for (int day = 3; day <= 4; ++day) {
    h.advance_days(1);
    EXPECT_THAT(h.take_audits(),
                ElementsAre("Hobrek Vacation ERROR | Could not find class data for ann"))
        << "day " << day;
    // begun must stay 0 when the class is missing, because that is what lets a later sweep still
    // start the vacation.
    EXPECT_EQ(h.vacation("ann")->begun, 0);
    EXPECT_EQ(h.account("ann").flags, 0);
    EXPECT_EQ(h.account("ann").days, 20);
  }
  h.add_class("GONE", true);
  // The failed sweeps still moved the sweep date on. The credit therefore counts from 4 March and
  // not from the start on 3 March: 20 + 1 = 21.
  h.advance_days(1);  // 5 March: starts now, one day since the last sweep credited
  EXPECT_THAT(h.take_audits(), ElementsAre("USER VACATION STARTED | User-ID: ann"));
  EXPECT_EQ(h.account("ann").days, 21);
  EXPECT_EQ(h.account("ann").flags, kFlagVacation);
}

// Without an account the start is put off silently, with no audit entry and begun left at 0. The
// end needs only the record, so it is audited and the record removed all the same.
TEST(SweepTest, MissingAccountLeavesTheRunningVacationAndStillEndsIt) {
  ModuleHost h(1997, 3, 2);
  h.start();
  h.seed_vacation("ghost", pack_date(1997, 3, 3), pack_date(1997, 3, 5));
  h.take_audits();
  h.advance_days(1);
  EXPECT_THAT(h.take_audits(), IsEmpty());
  EXPECT_EQ(h.vacation("ghost")->begun, 0);
  h.advance_days(2);
  EXPECT_THAT(h.take_audits(), ElementsAre("USER VACATION ENDED | User-ID: ghost"));
  EXPECT_THAT(h.vacations(), IsEmpty());
}

// Deleting the records of a walk does not disturb it: every record is visited once.
TEST(SweepTest, WalkVisitsEveryRecordWhileEndingSome) {
  ModuleHost h(1997, 3, 9);
  h.add_class("PAID", true);
  const std::vector<std::string> users = {"amy", "Bea", "carl", "Dora", "ed"};
  for (const auto& u : users) h.add_account(u, "PAID", 10);
  h.start();
  // Records that end stand both before one that stays and next to each other. A walk that stepped
  // one too far after a deletion would miss the start of Bea or the end of Dora.
  h.seed_vacation("amy", pack_date(1997, 3, 1), pack_date(1997, 3, 10), 1);
  h.seed_vacation("Bea", pack_date(1997, 3, 10), pack_date(1997, 3, 20));
  h.seed_vacation("carl", pack_date(1997, 3, 1), pack_date(1997, 3, 10), 1);
  h.seed_vacation("Dora", pack_date(1997, 3, 2), pack_date(1997, 3, 9), 1);
  h.seed_vacation("ed", pack_date(1997, 4, 1), pack_date(1997, 4, 20));
  h.take_audits();
  h.advance_days(1);
  // The expected order ignores case; comparing plain bytes would put Bea and Dora ahead of amy.
  EXPECT_THAT(
      h.take_audits(),
      ElementsAre("USER VACATION ENDED | User-ID: amy", "USER VACATION STARTED | User-ID: Bea",
                  "USER VACATION ENDED | User-ID: carl", "USER VACATION ENDED | User-ID: Dora"));
  std::vector<std::string> left;
  for (const auto& v : h.vacations()) left.emplace_back(v.userid);
  EXPECT_THAT(left, ElementsAre("Bea", "ed"));
}

// The clock was set back: the previous sweep lies after today. Nothing is credited for it, and
// from then on each day is credited again.
TEST(SweepTest, PreviousSweepAfterTodayCreditsNothing) {
  ModuleHost h(1997, 3, 15);
  h.add_class("PAID", true);
  h.add_account("ann", "PAID", 2, kFlagVacation);
  h.seed_stamp(pack_date(1997, 3, 20));
  h.seed_vacation("ann", pack_date(1997, 3, 1), pack_date(1997, 4, 30), 1);
  h.start();
  // Start-up does not sweep when the stamp lies after today, so the later date is still in force
  // here.
  EXPECT_EQ(last_sweep_date, pack_date(1997, 3, 20));
  h.advance_days(1);  // 16 March: swept, nothing credited
  // From 20 back to 16 March is -4 days, which must count as none. Taken from a counter of 2 it
  // would fall below zero. The sweep date moves back to 16 March, so the next midnight credits one
  // day again.
  EXPECT_EQ(h.account("ann").days, 2);
  EXPECT_EQ(last_sweep_date, pack_date(1997, 3, 16));
  EXPECT_EQ(h.stamp()->sweep_date, pack_date(1997, 3, 16));
  h.advance_days(1);
  EXPECT_EQ(h.account("ann").days, 3);
}

// The date is recorded even when there is no record to visit, so that later credits and the test
// for a sweep already done rest on the current day.
TEST(SweepTest, EmptyVacationFileStillRecordsTheSweep) {
  ModuleHost h(1997, 3, 1);
  h.start();
  h.advance_days(1);
  EXPECT_EQ(last_sweep_date, pack_date(1997, 3, 2));
  EXPECT_EQ(h.stamp()->sweep_date, pack_date(1997, 3, 2));
}

// The timer sweeps once the date has changed, also when no midnight routine ran (the clock was
// moved), and arms itself again every time.
TEST(SweepTest, TimerSweepsAfterTheDateChanged) {
  ModuleHost h(1997, 3, 1);
  h.add_class("PAID", true);
  h.add_account("ann", "PAID", 10);
  h.add_account("bob", "PAID", 10);
  h.option(4, "3600");
  h.start();
  h.seed_vacation("ann", pack_date(1997, 3, 2), pack_date(1997, 3, 20));
  h.seed_vacation("bob", pack_date(1997, 3, 3), pack_date(1997, 3, 20));
  h.take_audits();
  // Setting the clock runs no midnight routine, and the hour from 10:00 crosses none, so only the
  // timer can have started ann's vacation.
  h.set_today(1997, 3, 2, 10);
  h.advance(3600);
  EXPECT_THAT(h.take_audits(), ElementsAre("USER VACATION STARTED | User-ID: ann"));
  h.set_today(1997, 3, 3, 10);
  h.advance(3600);
  EXPECT_THAT(h.take_audits(), ElementsAre("USER VACATION STARTED | User-ID: bob"));
  // The second firing credits ann with 3 - 2 = 1 day, while bob, who starts in it, gets none.
  EXPECT_EQ(h.account("ann").days, 11);
}

// An interval of 0 switches the timer off and leaves midnight as the trigger. The clock runs from
// 00:00 to 23:00 on 2 March without a sweep, and the last hour brings the start a day late.
TEST(SweepTest, NoTimerWithZeroSeconds) {
  ModuleHost h(1997, 3, 1);
  h.add_class("PAID", true);
  h.add_account("ann", "PAID", 10);
  h.option(4, "0");
  h.start();
  h.seed_vacation("ann", pack_date(1997, 3, 2), pack_date(1997, 3, 20));
  h.take_audits();
  h.set_today(1997, 3, 2, 0);
  h.advance(23 * 3600);  // a whole day without a midnight: nothing sweeps
  EXPECT_THAT(h.take_audits(), IsEmpty());
  EXPECT_EQ(h.vacation("ann")->begun, 0);
  h.advance(3600);  // midnight
  EXPECT_THAT(h.take_audits(), ElementsAre("USER VACATION STARTED | User-ID: ann"));
}

}  // namespace
}  // namespace vacat
