// Reviewing, changing and cancelling one's vacation: the change menu (sub-state 3), a new start
// date (6) and a new end date (7).
#include <gtest/gtest.h>

#include <string>

#include "tests/support/dialogue_cases.h"

namespace bbs::testing {
namespace {

// Today 01/10/97, min_vacation_days 7; ann has planned 02/01/97 to 02/20/97.
const std::string kSetup = R"(
today 1997-01-10
class paid counts-days
class plain
account SYSOP class=plain keys=USER,SYSOP
account ann class=paid days=50 credits=500 keys=USER
start
logon SYSOP
logon ann
enter SYSOP
enter ann
type ann P
type ann 02/01/97
type ann 02/20/97
)";

const std::string kAnnMenu = "[ann] <14><17><21><22><23>";
const std::string kAnnMenuPlanned = "[ann] <14><15><16><21><22><23>";
const std::string kAnnMenuBegun = "[ann] <14><15><21><22><23>";
// The untouched record as "show vacations" prints it, with the year first. A case that expects it
// after a rejected step proves that nothing was written or deleted.
const std::string kPlanned = "vacation ann 1997-02-01 1997-02-20 begun=0 keep=0";
// Played while ann waits inside her own dialogue. SYSOP must be at the main menu, where E opens
// the editor; the name then picks the vacation and D deletes it. There is no newline at the end,
// so further lines need one put before them.
const std::string kSysopDeletes = "type SYSOP E\ntype SYSOP ann\ntype SYSOP D";
// The editor takes a start from tomorrow to the day before the end, here 01/11/97 to 02/19/97, so
// 01/20/97 is written, as is the 02/15/97 below.
const std::string kSysopMovesStart =
    "type SYSOP E\ntype SYSOP ann\ntype SYSOP S\ntype SYSOP 01/20/97";
// 02/15/97 leaves five days to the end on 02/20/97, fewer than the 7 ann must keep herself: the
// sysop's editor does not apply that minimum.
const std::string kSysopMovesStartLater =
    "type SYSOP E\ntype SYSOP ann\ntype SYSOP S\ntype SYSOP 02/15/97";
// The two E lines differ in meaning: at the main menu the letter opens the editor, in the vacation
// view it asks for a new end date.
const std::string kSysopMovesEnd =
    "type SYSOP E\ntype SYSOP ann\ntype SYSOP E\ntype SYSOP 03/10/97";

// A command is one letter alone, in either case; "S now" is none and gets the dates and the menu.
// The record is looked up again when a line arrives, since the sysop or the calendar may have
// changed it. If it is gone, S and ? answer with message 54 before the main menu, while D shows
// the main menu alone.
TEST(ChangeTest, ChangeMenu) {
  const std::string c = "type ann C\n";
  // A case holds its name, the lines that lead up to it, the lines under test and the outputs
  // expected from those last lines, in order; it starts afresh from kSetup. The ranges come from
  // 02/01/97 to 02/20/97: the latest start is the end less 7 days, 02/13/97, and a new end runs
  // from the start plus 7, 02/08/97, to the start plus 999, 10/28/99.
  run_cases(
      kSetup,
      {
          {"d cancels at once; the next C finds nothing",
           c,
           "type ann d\nshow vacations\ntype ann C",
           {"[ann] <42>", kAnnMenu, "result ann 1", kAnnMenu, "result ann 1"}},
          {"D when a sysop has deleted it meanwhile: only the menu",
           c + kSysopDeletes,
           "type ann D",
           {kAnnMenu, "result ann 1"}},
          {"D once the vacation has begun meanwhile: nothing deleted, the menu",
           c + "today 1997-02-01",
           "type ann D\nshow substate ann\nshow vacations",
           {kAnnMenuBegun, "result ann 1", "substate ann 1", kPlanned}},
          {"s offers tomorrow to the end less 7 days",
           c,
           "type ann s\nshow substate ann",
           {"[ann] <24 01/11/97 02/13/97>", "result ann 1", "substate ann 6"}},
          {"e offers the start + 7 to the start + 999 days",
           c,
           "type ann e\nshow substate ann",
           {"[ann] <25 02/08/97 10/28/99>", "result ann 1", "substate ann 7"}},
          {"x leaves for the main menu",
           c,
           "type ann x\nshow substate ann",
           {kAnnMenuPlanned, "result ann 1", "substate ann 1"}},
          {"? gives the help and the menu", c, "type ann ?", {"[ann] <30><29>", "result ann 1"}},
          {"any other line shows the dates and the menu",
           c,
           "type ann S now\ntype ann\ntype ann V",
           {"[ann] <28 02/01/97 02/20/97><29>", "result ann 1", "[ann] <28 02/01/97 02/20/97><29>",
            "result ann 1", "[ann] <28 02/01/97 02/20/97><29>", "result ann 1"}},
          {"the dates are read afresh: a sysop's new end shows",
           c + kSysopMovesEnd,
           "type ann V",
           {"[ann] <28 02/01/97 03/10/97><29>", "result ann 1"}},
          {"S on a vacation gone meanwhile: message 54 and the menu",
           c + kSysopDeletes,
           "type ann S\nshow substate ann",
           {"[ann] <54>", kAnnMenu, "result ann 1", "substate ann 1"}},
          {"? on a vacation gone meanwhile",
           c + kSysopDeletes,
           "type ann ?",
           {"[ann] <54>", kAnnMenu, "result ann 1"}},
      });
}

// Here the end lies more than 999 days after tomorrow, so tomorrow is no longer the earliest
// start. 12/01/99 less 999 days is 03/07/97, which is later than 01/11/97 and takes its place. The
// latest end is 12/01/97 plus 999 days, 08/26/00, a count that includes 02/29/00.
TEST(ChangeTest, RangesOfALongVacation) {
  // The planned vacation must be cancelled first, because P does nothing for a user who already
  // has one. The new start lies within the 365 days that planning allows, and the last C puts ann
  // back in the change menu, ready for S or E.
  const std::string replan =
      "type ann C\ntype ann D\ntype ann P\ntype ann 12/01/97\ntype ann 12/01/99\ntype ann C";
  run_cases(kSetup, {
                        {"S: the start may not make it longer than 999 days",
                         replan,
                         "type ann S",
                         {"[ann] <24 03/07/97 11/24/99>", "result ann 1"}},
                        {"E: up to the start + 999 days",
                         replan,
                         "type ann E",
                         {"[ann] <25 12/08/97 08/26/00>", "result ann 1"}},
                    });
}

// A single word is read as a date and checked against the range, both ends included. An accepted
// date is written at once and leads back to sub-state 3; a refused one leaves ann in sub-state 6
// with the question repeated.
TEST(ChangeTest, NewStartDate) {
  const std::string s = "type ann C\ntype ann S\n";
  // Tomorrow, and the end 02/20/97 less 7 days. Message 24 offers these dates and message 36 names
  // them again on a refusal.
  const std::string range = "01/11/97 02/13/97";
  // Without the "[ann] " prefix, because the question often follows another message within the
  // same output.
  const std::string ask = "<24 " + range + ">";
  // In the last case message 28 still shows the end loaded before the sysop's change, 02/20/97,
  // while the stored record ends on 03/10/97. The write replaces the start in the record as it
  // stands by then; writing back the pending dates would undo the sysop's change.
  run_cases(kSetup, {
                        {"x leaves the change menu too",
                         s,
                         "type ann x\nshow substate ann",
                         {kAnnMenuPlanned, "result ann 1", "substate ann 1"}},
                        {"? gives the help, the dates and the range",
                         s,
                         "type ann ?",
                         {"[ann] <45><28 02/01/97 02/20/97>" + ask, "result ann 1"}},
                        {"tomorrow is accepted and written; back to the change menu",
                         s,
                         "type ann 01/11/97\nshow substate ann\nshow vacations",
                         {"[ann] <43 01/11/97><28 01/11/97 02/20/97><29>", "result ann 1",
                          "substate ann 3", "vacation ann 1997-01-11 1997-02-20 begun=0 keep=0"}},
                        {"the end less 7 days is the last start",
                         s,
                         "type ann 2/13/97\nshow vacations",
                         {"[ann] <43 02/13/97><28 02/13/97 02/20/97><29>", "result ann 1",
                          "vacation ann 1997-02-13 1997-02-20 begun=0 keep=0"}},
                        {"today is refused",
                         s,
                         "type ann 01/10/97\nshow substate ann",
                         {"[ann] <36 " + range + ">" + ask, "result ann 1", "substate ann 6"}},
                        {"the end less 6 days is refused",
                         s,
                         "type ann 02/14/97",
                         {"[ann] <36 " + range + ">" + ask, "result ann 1"}},
                        {"no date", s, "type ann tomorrow", {"[ann] <37>" + ask, "result ann 1"}},
                        {"two words: the question only",
                         s,
                         "type ann 01/11/97 ok",
                         {"[ann] " + ask, "result ann 1"}},
                        {"a date on a vacation gone meanwhile: message 54 and the menu",
                         s + kSysopDeletes,
                         "type ann 01/20/97\nshow substate ann",
                         {"[ann] <54>", kAnnMenu, "result ann 1", "substate ann 1"}},
                        {"? on a vacation gone meanwhile: 45 then 54",
                         s + kSysopDeletes,
                         "type ann ?",
                         {"[ann] <45><54>", kAnnMenu, "result ann 1"}},
                        {"a date once the vacation has begun meanwhile: nothing written, the menu",
                         s + "today 1997-02-01",
                         "type ann 02/05/97\nshow substate ann\nshow vacations",
                         {kAnnMenuBegun, "result ann 1", "substate ann 1", kPlanned}},
                        {"the record is rewritten as read: a sysop's new end survives",
                         s + kSysopMovesEnd,
                         "type ann 01/20/97\nshow vacations",
                         {"[ann] <43 01/20/97><28 01/20/97 02/20/97><29>", "result ann 1",
                          "vacation ann 1997-01-20 1997-03-10 begun=0 keep=0"}},
                    });
}

// An end must fit two starts, the pending one and the one stored by now: 7 to 999 days after both,
// so the range is their overlap. With 02/01/97 pending and 01/20/97 stored it is 02/08/97 to
// 10/16/99, the stored start plus 999. With 02/15/97 stored it is 02/22/97, the stored start plus
// 7, to 10/28/99, the pending start plus 999.
TEST(ChangeTest, NewEndDate) {
  const std::string e = "type ann C\ntype ann E\n";
  const std::string range = "02/08/97 10/28/99";
  // A refused date or a word that is no date is followed by message 26, while help and an empty
  // line bring message 25; the start dialogue repeats message 24 in both situations. Help 46 goes
  // out before the record is looked up, so it appears even when 54 follows. A year of four digits
  // is read as well as one of two.
  run_cases(
      kSetup,
      {
          {"x leaves for the main menu",
           e,
           "type ann X\nshow substate ann",
           {kAnnMenuPlanned, "result ann 1", "substate ann 1"}},
          {"? gives 46 with 998, the dates and message 25",
           e,
           "type ann ?",
           {"[ann] <46 998><28 02/01/97 02/20/97><25 " + range + ">", "result ann 1"}},
          {"the start + 7 days is accepted and written",
           e,
           "type ann 02/08/97\nshow substate ann\nshow vacations",
           {"[ann] <44 02/08/97><28 02/01/97 02/08/97><29>", "result ann 1", "substate ann 3",
            "vacation ann 1997-02-01 1997-02-08 begun=0 keep=0"}},
          {"the start + 999 days is accepted",
           e,
           "type ann 10/28/1999",
           {"[ann] <44 10/28/99><28 02/01/97 10/28/99><29>", "result ann 1"}},
          {"the start + 6 days is refused, then message 26",
           e,
           "type ann 02/07/97",
           {"[ann] <36 " + range + "><26 " + range + ">", "result ann 1"}},
          {"the start + 1000 days is refused",
           e,
           "type ann 10/29/99",
           {"[ann] <36 " + range + "><26 " + range + ">", "result ann 1"}},
          {"no date", e, "type ann 13/01/97", {"[ann] <37><26 " + range + ">", "result ann 1"}},
          {"an empty line: message 25",
           e,
           "type ann",
           {"[ann] <25 " + range + ">", "result ann 1"}},
          {"? on a vacation gone meanwhile: 46 then 54",
           e + kSysopDeletes,
           "type ann ?",
           {"[ann] <46 998><54>", kAnnMenu, "result ann 1"}},
          {"a date on a vacation gone meanwhile",
           e + kSysopDeletes,
           "type ann 03/01/97",
           {"[ann] <54>", kAnnMenu, "result ann 1"}},
          // The sysop moved the start to 01/20/97 after "E": message 28 keeps to the dates
          // loaded by "E", while the rewrite keeps the sysop's start. The range runs from the
          // pending start to 999 days after the start as stored, so that the vacation stored
          // is never longer than the longest.
          {"a sysop's earlier start: an end before the pending start's range is refused",
           e + kSysopMovesStart,
           "type ann 02/05/97",
           {"[ann] <36 02/08/97 10/16/99><26 02/08/97 10/16/99>", "result ann 1"}},
          {"a sysop's earlier start: an end past 999 days from it is refused",
           e + kSysopMovesStart,
           "type ann 10/17/99\nshow vacations",
           {"[ann] <36 02/08/97 10/16/99><26 02/08/97 10/16/99>", "result ann 1",
            "vacation ann 1997-01-20 1997-02-20 begun=0 keep=0"}},
          {"a sysop's earlier start: 999 days from it is written",
           e + kSysopMovesStart,
           "type ann 10/16/99\nshow vacations",
           {"[ann] <44 10/16/99><28 02/01/97 10/16/99><29>", "result ann 1",
            "vacation ann 1997-01-20 1999-10-16 begun=0 keep=0"}},
          {"a sysop's new start: 28 shows the pending dates, the record keeps it",
           e + kSysopMovesStart,
           "type ann 03/01/97\nshow vacations",
           {"[ann] <44 03/01/97><28 02/01/97 03/01/97><29>", "result ann 1",
            "vacation ann 1997-01-20 1997-03-01 begun=0 keep=0"}},
          // Moved later, to 02/15/97: the end must also keep to the start as stored.
          {"a sysop's later start: an end before it is refused",
           e + kSysopMovesStartLater,
           "type ann 02/10/97\nshow vacations",
           {"[ann] <36 02/22/97 10/28/99><26 02/22/97 10/28/99>", "result ann 1",
            "vacation ann 1997-02-15 1997-02-20 begun=0 keep=0"}},
          {"a sysop's later start: an end after both starts is written",
           e + kSysopMovesStartLater,
           "type ann 03/01/97\nshow vacations",
           {"[ann] <44 03/01/97><28 02/01/97 03/01/97><29>", "result ann 1",
            "vacation ann 1997-02-15 1997-03-01 begun=0 keep=0"}},
          {"a date once the vacation has begun meanwhile: nothing written",
           e + "today 1997-02-01",
           "type ann 03/01/97\nshow vacations",
           {kAnnMenuBegun, "result ann 1", kPlanned}},
      });
}

}  // namespace
}  // namespace bbs::testing
