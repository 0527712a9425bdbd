// Vacations through the scenario player and the module library, planned in the dialogue and
// carried on by the calendar. Each behaviour is one test, played after a shared prelude and
// compared only on the lines of the lifecycle that it produces: audit entries, state shown, and
// the notices of early return and reminder.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/dialogue_cases.h"

namespace vacat {
namespace {

using Lines = std::vector<std::string>;

// The lines of `steps`, played after `prelude` and then `prepare`, that belong to the
// lifecycle; what the prelude and `prepare` print is not compared.
Lines lifecycle_lines(const std::string& prelude, const std::string& prepare,
                      const std::string& steps) {
  static const std::regex keep(
      R"(^(audit: |account |live |vacation |stamp |\[[^\]]*\] <1[23][ >]).*)");
  Lines kept;
  for (const std::string& line : bbs::testing::play_steps(prelude + prepare, steps)) {
    if (std::regex_match(line, keep)) kept.push_back(line);
  }
  return kept;
}

// ann and bob plan a vacation of 3 to 10 March on 1 March; ann's class counts days.
constexpr const char kPlanned[] = R"(today 1997-03-01
class PAID counts-days follow=BASIC
class FREE
class BASIC
account ann class=PAID days=30 keys=USER,SYSOP
account bob class=FREE days=30 keys=USER,SYSOP
start
logon ann
enter ann
type ann P
type ann 03/03/97
type ann 03/10/97
type ann X
logoff ann
logon bob
enter bob
type bob P
type bob 03/03/97
type bob 03/10/97
type bob X
logoff bob
)";

// ---- From planning to the end, with nobody on line ----

TEST(LifecyclePlayTest, PlanningWritesVacationsNotYetBegun) {
  EXPECT_EQ(lifecycle_lines(kPlanned, "", "show vacations"),
            (Lines{"vacation ann 1997-03-03 1997-03-10 begun=0 keep=0",
                   "vacation bob 1997-03-03 1997-03-10 begun=0 keep=0"}));
}

TEST(LifecyclePlayTest, SweepStartsVacationsOnTheirFirstDayWithoutCredit) {
  EXPECT_EQ(lifecycle_lines(kPlanned, "", "advance 2 days\nshow account ann\nshow account bob"),
            (Lines{"audit: USER VACATION STARTED | User-ID: ann",
                   "audit: USER VACATION STARTED | User-ID: bob",
                   "account ann class=PAID flags=0x0002 days=30 credits=0",
                   "account bob class=FREE flags=0x0002 days=30 credits=0"}));
}

TEST(LifecyclePlayTest, SweepCreditsEachDayOnlyInACountingClass) {
  EXPECT_EQ(lifecycle_lines(kPlanned, "advance 2 days\n",
                            "advance 3 days\nshow account ann\nshow account bob"),
            (Lines{"account ann class=PAID flags=0x0002 days=33 credits=0",
                   "account bob class=FREE flags=0x0002 days=30 credits=0"}));
}

TEST(LifecyclePlayTest, SweepEndsVacationsOnTheirEndDayWithoutCredit) {
  EXPECT_EQ(lifecycle_lines(kPlanned, "advance 5 days\n",
                            "advance 4 days\nshow vacations\nshow account ann\nshow account bob\n"
                            "show stamp"),
            (Lines{"audit: USER VACATION ENDED | User-ID: ann",
                   "audit: USER VACATION ENDED | User-ID: bob",
                   "account ann class=PAID flags=0x0000 days=36 credits=0",
                   "account bob class=FREE flags=0x0000 days=30 credits=0", "stamp 0 1997-03-10"}));
}

// ---- Coming back early ----

TEST(LifecyclePlayTest, LogonWithinTheReminderDaysIsReminded) {
  EXPECT_EQ(lifecycle_lines(kPlanned, "", "logon bob"), (Lines{"[bob] <13 03/03/97 03/10/97>"}));
}

// bob is on line when the sweep starts his vacation: the user hook after midnight ends it at
// once.
TEST(LifecyclePlayTest, UserHookEndsTheVacationOfAnOnLineUser) {
  EXPECT_EQ(lifecycle_lines(kPlanned, "logon bob\n", "advance 2 days\nshow account bob"),
            (Lines{"audit: USER VACATION STARTED | User-ID: ann",
                   "audit: USER VACATION STARTED | User-ID: bob",
                   "audit: USER VACATION HALTED BY USER | User-ID: bob", "[bob] <12>",
                   "account bob class=FREE flags=0x0000 days=30 credits=0"}));
}

// ann logs on after that sweep: the day is her own, the bit goes, and the notice comes in the
// same logon.
TEST(LifecyclePlayTest, LogonAfterTheSweepEndsTheVacationAndTakesTheDay) {
  EXPECT_EQ(lifecycle_lines(kPlanned, "logon bob\nadvance 2 days\n",
                            "logon ann\nshow live ann\nshow account ann\nshow vacations"),
            (Lines{"audit: USER VACATION HALTED BY USER | User-ID: ann", "[ann] <12>",
                   "live ann class=PAID flags=0x0000 days=29 credits=0",
                   "account ann class=PAID flags=0x0000 days=29 credits=0"}));
}

// ---- The host was down ----

// ann plans 4 to 20 March on 1 March.
constexpr const char kPlannedAhead[] = R"(today 1997-03-01
class PAID counts-days
account ann class=PAID days=30 keys=USER,SYSOP
start
logon ann
enter ann
type ann P
type ann 03/04/97
type ann 03/20/97
type ann X
logoff ann
)";

TEST(LifecyclePlayTest, LogonOnTheFirstReminderDayIsReminded) {
  EXPECT_EQ(lifecycle_lines(kPlannedAhead, "", "logon ann"),
            (Lines{"[ann] <13 03/04/97 03/20/97>"}));
}

// The host was down from 1 to 8 March: the start-up sweeps once, crediting the days since the
// start, and leaves the stamp at today.
TEST(LifecyclePlayTest, StartUpAfterTheHostWasDownSweepsOnce) {
  EXPECT_EQ(lifecycle_lines(kPlannedAhead, "logon ann\nlogoff ann\nstop\ntoday 1997-03-08\n",
                            "start\nshow account ann\nshow stamp"),
            (Lines{"audit: Hobrek Vacation 1.5 | Vacation module loaded",
                   "audit: USER VACATION STARTED | User-ID: ann",
                   "account ann class=PAID flags=0x0002 days=34 credits=0", "stamp 0 1997-03-08"}));
}

}  // namespace
}  // namespace vacat
