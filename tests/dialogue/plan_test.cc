// Planning one's own vacation: the start date (sub-state 2) and the end date (sub-state 4).
#include <gtest/gtest.h>

#include <string>

#include "tests/support/dialogue_cases.h"

namespace bbs::testing {
namespace {

// Today 12/20/96, min_vacation_days 7, prices 100 credits or 10 days. ann pays in credits.
const std::string kSetup = R"(
today 1996-12-20
class paid counts-days
class plain
account SYSOP class=plain keys=USER,SYSOP
account ann class=paid days=50 credits=500 keys=USER
start
logon SYSOP
logon ann
enter SYSOP
enter ann
)";

// The menu follows ann's state: 17 is there while she has no vacation and can pay for one, 15 and
// 16 take its place once she has one, and 14, 21, 22 and 23 are left when she has none and cannot
// pay. A case that ends at the menu thus also checks which state she is in.
const std::string kAnnMenu = "[ann] <14><17><21><22><23>";
const std::string kAnnMenuPlanned = "[ann] <14><15><16><21><22><23>";
const std::string kAnnMenuBroke = "[ann] <14><21><22><23>";
// Today + 1 through today + 365 days; no 29 February lies between, so the end falls on 12/20
// again. A sysop planning for another user gets 1000 days to choose from instead.
const std::string kWindow = "12/21/96 12/20/97";
// Exactly the two prices, which is still too little: the means have to be above a price.
const std::string kBroke = "account ann credits=100 days=10";

// X is looked at first, then the means, then the date. A user whose credits are gone can therefore
// leave with X without seeing 35, while a good date such as 12/21/96 ends in 35 and the menu. The
// window is worked out anew for each answer: when midnight passes after the question, the 12/21/96
// it offered is refused.
TEST(PlanTest, StartDate) {
  // Where the question follows another message in the same entry, substr(6) cuts off the six
  // characters of "[ann] ", since the prefix appears once per entry.
  const std::string ask = "[ann] <24 " + kWindow + ">";
  // An accepted start brings 26 with the range for the end: the start + 7 days, from
  // min_vacation_days, through the start + 999. For 12/21/96 that is 12/28/96 to 09/16/99. The
  // year may be typed with two digits or four.
  run_cases(kSetup,
            {
                {"x goes back to the main menu",
                 "type ann P",
                 "type ann x\nshow substate ann",
                 {kAnnMenu, "result ann 1", "substate ann 1"}},
                {"? gives the help and the window",
                 "type ann P",
                 "type ann ?\nshow substate ann",
                 {"[ann] <33>" + ask.substr(6), "result ann 1", "substate ann 2"}},
                {"tomorrow is the first day: the end date is asked with its range",
                 "type ann P",
                 "type ann 12/21/96\nshow substate ann",
                 {"[ann] <26 12/28/96 09/16/99>", "result ann 1", "substate ann 4"}},
                {"today + 365 is the last day",
                 "type ann P",
                 "type ann 12/20/1997",
                 {"[ann] <26 12/27/97 09/14/00>", "result ann 1"}},
                {"today is refused with the window",
                 "type ann P",
                 "type ann 12/20/96\nshow substate ann",
                 {"[ann] <36 " + kWindow + ">" + ask.substr(6), "result ann 1", "substate ann 2"}},
                {"today + 366 is refused",
                 "type ann P",
                 "type ann 12/21/97",
                 {"[ann] <36 " + kWindow + ">" + ask.substr(6), "result ann 1"}},
                {"a word that is no date",
                 "type ann P",
                 "type ann soon",
                 {"[ann] <37>" + ask.substr(6), "result ann 1"}},
                {"a day the calendar does not have",
                 "type ann P",
                 "type ann 2/30/97",
                 {"[ann] <37>" + ask.substr(6), "result ann 1"}},
                {"a date and another word is no date: the question only",
                 "type ann P",
                 "type ann 12/21/96 please",
                 {ask, "result ann 1"}},
                {"an empty line asks again", "type ann P", "type ann", {ask, "result ann 1"}},
                {"means spent meanwhile: message 35 and the main menu",
                 "type ann P\n" + kBroke,
                 "type ann 12/21/96\nshow substate ann\nshow vacations",
                 {"[ann] <35 100 100 10 10>", kAnnMenuBroke, "result ann 1", "substate ann 1"}},
                {"X is taken before the means are tested",
                 "type ann P\n" + kBroke,
                 "type ann X",
                 {kAnnMenuBroke, "result ann 1"}},
                {"the window moves on at midnight",
                 "type ann P\ntoday 1996-12-21",
                 "type ann 12/21/96",
                 {"[ann] <36 12/22/96 12/21/97><24 12/22/96 12/21/97>", "result ann 1"}},
            });
}

// Means and existing vacations are checked again before anything is written. A vacation that a
// sysop made meanwhile stands: ann gets the menu for a planned vacation, keeps her 500 credits and
// sees no 38. When a sysop finishes second it goes the other way, and the sysop's vacation
// replaces the user's.
TEST(PlanTest, EndDate) {
  // Has no newline at the end, so a case that appends further lines must begin them with one.
  const std::string start = "type ann P\ntype ann 03/10/97";
  // 03/10/97 + 7 and + 999 days. The refused 03/16/97 and 12/05/99 lie one day outside at either
  // end.
  const std::string range = "03/17/97 12/04/99";
  // Two messages ask for the same date. 26 comes after an accepted start date and after a refusal
  // by 36 or 37; 25 comes after the help and after a line that is not exactly one word.
  run_cases(
      kSetup,
      {
          {"x goes back to the start date, not to the menu",
           start,
           "type ann x\nshow substate ann",
           {"[ann] <24 " + kWindow + ">", "result ann 1", "substate ann 2"}},
          {"? gives the help and message 25",
           start,
           "type ann ?",
           {"[ann] <34><25 " + range + ">", "result ann 1"}},
          {"start + 6 days is refused, followed by message 26",
           start,
           "type ann 03/16/97\nshow substate ann",
           {"[ann] <36 " + range + "><26 " + range + ">", "result ann 1", "substate ann 4"}},
          {"start + 1000 days is refused",
           start,
           "type ann 12/05/99",
           {"[ann] <36 " + range + "><26 " + range + ">", "result ann 1"}},
          {"the start date itself is refused",
           start,
           "type ann 3/10/97",
           {"[ann] <36 " + range + "><26 " + range + ">", "result ann 1"}},
          {"no date", start, "type ann never", {"[ann] <37><26 " + range + ">", "result ann 1"}},
          {"two words: message 25 only",
           start,
           "type ann 03/17/97 ok",
           {"[ann] <25 " + range + ">", "result ann 1"}},
          {"empty line: message 25",
           start,
           "type ann",
           {"[ann] <25 " + range + ">", "result ann 1"}},
          {"start + 7 days: created after message 38, charged 100 credits",
           start,
           "type ann 03/17/97\nshow substate ann\nshow account ann\nshow vacations",
           {"[ann] <38 03/10/97 03/17/97>", kAnnMenuPlanned, "result ann 1", "substate ann 1",
            "account ann class=paid flags=0x0000 days=50 credits=400",
            "vacation ann 1997-03-10 1997-03-17 begun=0 keep=0"}},
          {"start + 999 days is the last day",
           start,
           "type ann 12/04/99\nshow vacations",
           {"[ann] <38 03/10/97 12/04/99>", kAnnMenuPlanned, "result ann 1",
            "vacation ann 1997-03-10 1999-12-04 begun=0 keep=0"}},
          {"means spent meanwhile: message 35, nothing written",
           start + "\n" + kBroke,
           "type ann 03/17/97\nshow vacations\nshow account ann",
           {"[ann] <35 100 100 10 10>", kAnnMenuBroke, "result ann 1",
            "account ann class=paid flags=0x0000 days=10 credits=100"}},
          // A sysop set up a vacation for ann while she was choosing her end date: it stands, and
          // she is neither charged nor told that hers was made.
          {"a vacation made meanwhile by a sysop: nothing charged or written",
           start + "\ntype SYSOP O\ntype SYSOP ann\ntype SYSOP 04/01/97\ntype SYSOP 04/30/97" +
               "\ntype SYSOP N",
           "type ann 03/17/97\nshow substate ann\nshow account ann\nshow vacations",
           {kAnnMenuPlanned, "result ann 1", "substate ann 1",
            "account ann class=paid flags=0x0000 days=50 credits=500",
            "vacation ann 1997-04-01 1997-04-30 begun=0 keep=0"}},
      });
}

}  // namespace
}  // namespace bbs::testing
