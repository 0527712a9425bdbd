// Vacations through the scenario player and the module library, planned in the dialogue and
// carried on by the calendar. Only the lines of the lifecycle are compared: audit entries,
// state shown, and the notices of early return and reminder.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "tests/support/scenario.h"

namespace vacat {
namespace {

std::string lifecycle_lines(const std::string& out) {
  static const std::regex keep(
      R"(^(audit: |account |live |vacation |stamp |\[[^\]]*\] <1[23][ >]).*)");
  std::istringstream in(out);
  std::string line, kept;
  while (std::getline(in, line)) {
    if (std::regex_match(line, keep)) kept += line + "\n";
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

TEST(LifecyclePlayTest, VacationFromPlanningToItsEnd) {
  const auto result = bbs::testing::play(std::string(kPlanned) + R"(show vacations
advance 2 days
show account ann
show account bob
advance 3 days
show account ann
show account bob
advance 4 days
show vacations
show account ann
show account bob
show stamp
)");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(lifecycle_lines(result.out),
            "audit: Hobrek Vacation 1.5 | Vacation module loaded\n"
            "vacation ann 1997-03-03 1997-03-10 begun=0 keep=0\n"
            "vacation bob 1997-03-03 1997-03-10 begun=0 keep=0\n"
            "audit: USER VACATION STARTED | User-ID: ann\n"
            "audit: USER VACATION STARTED | User-ID: bob\n"
            "account ann class=PAID flags=0x0002 days=30 credits=0\n"
            "account bob class=FREE flags=0x0002 days=30 credits=0\n"
            "account ann class=PAID flags=0x0002 days=33 credits=0\n"
            "account bob class=FREE flags=0x0002 days=30 credits=0\n"
            "audit: USER VACATION ENDED | User-ID: ann\n"
            "audit: USER VACATION ENDED | User-ID: bob\n"
            "account ann class=PAID flags=0x0000 days=36 credits=0\n"
            "account bob class=FREE flags=0x0000 days=30 credits=0\n"
            "stamp 0 1997-03-10\n");
}

// bob is on line when the sweep starts his vacation: the user hook after midnight ends it at
// once. ann logs on after that sweep: the day is her own, the bit goes, and the notice comes in
// the same logon.
TEST(LifecyclePlayTest, EarlyReturnFromTheUserHookAndAtLogon) {
  const auto result = bbs::testing::play(std::string(kPlanned) + R"(logon bob
advance 2 days
logon ann
show live ann
show account ann
show account bob
show vacations
)");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(lifecycle_lines(result.out),
            "audit: Hobrek Vacation 1.5 | Vacation module loaded\n"
            "[bob] <13 03/03/97 03/10/97>\n"
            "audit: USER VACATION STARTED | User-ID: ann\n"
            "audit: USER VACATION STARTED | User-ID: bob\n"
            "audit: USER VACATION HALTED BY USER | User-ID: bob\n"
            "[bob] <12>\n"
            "audit: USER VACATION HALTED BY USER | User-ID: ann\n"
            "[ann] <12>\n"
            "live ann class=PAID flags=0x0000 days=29 credits=0\n"
            "account ann class=PAID flags=0x0000 days=29 credits=0\n"
            "account bob class=FREE flags=0x0000 days=30 credits=0\n");
}

// The host was down from 1 to 8 March: the start-up sweeps once, crediting the days since the
// start, and leaves the stamp at today; the reminder shows before the start.
TEST(LifecyclePlayTest, StartUpAfterTheHostWasDown) {
  const auto result = bbs::testing::play(R"(today 1997-03-01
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
logon ann
logoff ann
stop
today 1997-03-08
start
show account ann
show stamp
)");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(lifecycle_lines(result.out),
            "audit: Hobrek Vacation 1.5 | Vacation module loaded\n"
            "[ann] <13 03/04/97 03/20/97>\n"
            "audit: Hobrek Vacation 1.5 | Vacation module loaded\n"
            "audit: USER VACATION STARTED | User-ID: ann\n"
            "account ann class=PAID flags=0x0002 days=34 credits=0\n"
            "stamp 0 1997-03-08\n");
}

}  // namespace
}  // namespace vacat
