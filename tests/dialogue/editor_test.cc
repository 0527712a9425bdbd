// The sysop's vacation editor: choosing the user (sub-state 8), the vacation view (9), a new
// start date (10) and a new end date (11).
#include <gtest/gtest.h>

#include <string>

#include "tests/support/dialogue_cases.h"

namespace bbs::testing {
namespace {

// Today 01/10/95. The sysop has set up ann's vacation 01/15/95 to 01/20/95 and Cy Young's
// 01/11/95 to 10/07/97 (1000 days), both free; ann and Cy Young are off line.
const std::string kSetup = R"(
today 1995-01-10
class paid counts-days
class plain
account SYSOP class=plain keys=USER,SYSOP
account ann class=paid days=50 credits=500 keys=USER
account bob class=plain keys=USER
account "Cy Young" class=plain keys=USER
start
logon SYSOP
enter SYSOP
type SYSOP O
type SYSOP ann
type SYSOP 01/15/95
type SYSOP 01/20/95
type SYSOP N
type SYSOP O
type SYSOP Cy Young
type SYSOP 01/11/95
type SYSOP 10/07/97
type SYSOP Y
)";

const std::string kSysopMenu = "[SYSOP] <14><17><19><20><18><21><22><23>";
const std::string kAnnView = "<56 ann 01/15/95 01/20/95><58><59><60><61><21><62><23>";
// Takes SYSOP from the main menu through sub-state 8 to ann's view, sub-state 9. It ends in a
// newline so that the cases can append further lines.
const std::string kEditAnn = "type SYSOP E\ntype SYSOP ann\n";
// Past the end date: the sweep has removed ann's vacation.
const std::string kAnnSweptAway = "advance 11 days";

// The typed words are joined with one blank and matched without regard to letter case. Once an
// account is found, the messages use its own spelling: ANN becomes ann and BOB becomes bob.
// Without a match, message 55 repeats the typed text. A failed choice stays in sub-state 8 and
// asks again with 48, so the sysop can try the next name without going through the main menu.
TEST(EditorTest, ChoosingTheUser) {
  const std::string e = "type SYSOP E\n";
  // Both failures end in 48 but differ before it: 55 means that there is no such account, 51 that
  // the account exists and has no vacation. The name "cy   YOUNG" must reach the same record as
  // "Cy Young", or users with two-word names could not be edited.
  run_cases(kSetup,
            {
                {"X leaves for the main menu",
                 e,
                 "type SYSOP X\nshow substate SYSOP",
                 {kSysopMenu, "result SYSOP 1", "substate SYSOP 1"}},
                {"? gives the help and asks again",
                 e,
                 "type SYSOP ?\nshow substate SYSOP",
                 {"[SYSOP] <50><48>", "result SYSOP 1", "substate SYSOP 8"}},
                {"an empty line asks again", e, "type SYSOP", {"[SYSOP] <48>", "result SYSOP 1"}},
                {"a user-ID in other letter case: the view as the account writes it",
                 e,
                 "type SYSOP ANN\nshow substate SYSOP",
                 {"[SYSOP] " + kAnnView, "result SYSOP 1", "substate SYSOP 9"}},
                {"a user-ID of two words, whatever blanks separate them",
                 e,
                 "type SYSOP cy   YOUNG",
                 {"[SYSOP] <56 Cy Young 01/11/95 10/07/97><58><59><60><61><21><62><23>",
                  "result SYSOP 1"}},
                {"no such account: 55 as typed, then 48",
                 e,
                 "type SYSOP Ann Other",
                 {"[SYSOP] <55 Ann Other><48>", "result SYSOP 1"}},
                {"30 characters name no account",
                 e,
                 "type SYSOP abcdefghijklmnopqrstuvwxyz0123",
                 {"[SYSOP] <55 abcdefghijklmnopqrstuvwxyz0123><48>", "result SYSOP 1"}},
                {"an account without a vacation: 51, then 48",
                 e,
                 "type SYSOP BOB\nshow substate SYSOP",
                 {"[SYSOP] <51 bob><48>", "result SYSOP 1", "substate SYSOP 8"}},
            });
}

// The view keeps to the chosen user and looks the vacation up again on the next line, because the
// sweep or the owner may have changed or removed it in between. If it is gone, the answer is 51
// and 48 whatever was typed, and the sysop is back in sub-state 8. If its dates have moved on, a
// command that no longer applies just draws the view again, without the lines that have lapsed.
TEST(EditorTest, VacationView) {
  // The sysop's ranges need one day between start and end, not 7. For ann a start may run from
  // 01/11/95 to 01/19/95, and an end from 01/16/95 to 01/15/95 plus 999 days, 10/10/97. Cy Young's
  // end 10/07/97 less 999 days is 01/12/95, later than tomorrow, so his range begins there and
  // leaves out even his present start, 01/11/95. The audit line of a delete comes before the reply
  // to the sysop.
  run_cases(
      kSetup,
      {
          {"d deletes, audits, and asks for the next user",
           kEditAnn,
           "type SYSOP d\nshow substate SYSOP\nshow vacations",
           {"audit: USER VACATION DELETED BY SYSOP | ann by SYSOP", "[SYSOP] <63 ann><48>",
            "result SYSOP 1", "substate SYSOP 8",
            "vacation Cy Young 1995-01-11 1997-10-07 begun=0 keep=0"}},
          {"s before the start: message 65 with the range from tomorrow to the day before the end",
           kEditAnn,
           "type SYSOP s\nshow substate SYSOP",
           {"[SYSOP] <65 ann 01/15/95 01/20/95 01/11/95 01/19/95>", "result SYSOP 1",
            "substate SYSOP 10"}},
          {"S of a vacation ending 1000 days ahead: from the end less 999 days",
           "type SYSOP E\ntype SYSOP Cy Young",
           "type SYSOP S",
           {"[SYSOP] <65 Cy Young 01/11/95 10/07/97 01/12/95 10/06/97>", "result SYSOP 1"}},
          {"e before the start: from the day after the start to the start + 999 days",
           kEditAnn,
           "type SYSOP e\nshow substate SYSOP",
           {"[SYSOP] <76 ann 01/15/95 01/20/95 01/16/95 10/10/97>", "result SYSOP 1",
            "substate SYSOP 11"}},
          {"S on the start date itself: the view again, without lines 59 and 60",
           kEditAnn + "today 1995-01-15",
           "type SYSOP S\nshow substate SYSOP",
           {"[SYSOP] <56 ann 01/15/95 01/20/95><58><61><21><62><23>", "result SYSOP 1",
            "substate SYSOP 9"}},
          {"E on the end date: the view again, without line 61",
           kEditAnn + "today 1995-01-20",
           "type SYSOP E",
           {"[SYSOP] <56 ann 01/15/95 01/20/95><58><21><62><23>", "result SYSOP 1"}},
          {"x asks for the next user",
           kEditAnn,
           "type SYSOP x\nshow substate SYSOP",
           {"[SYSOP] <48>", "result SYSOP 1", "substate SYSOP 8"}},
          {"? passes 998 to message 64, then the view",
           kEditAnn,
           "type SYSOP ?",
           {"[SYSOP] <64 998>" + kAnnView, "result SYSOP 1"}},
          {"E followed by a date is no command",
           kEditAnn,
           "type SYSOP E 01/30/95\ntype SYSOP V\ntype SYSOP",
           {"[SYSOP] " + kAnnView, "result SYSOP 1", "[SYSOP] " + kAnnView, "result SYSOP 1",
            "[SYSOP] " + kAnnView, "result SYSOP 1"}},
          {"a vacation the sweep has removed: 51 and 48 whatever the line",
           kEditAnn + kAnnSweptAway,
           "type SYSOP D\nshow substate SYSOP",
           {"[SYSOP] <51 ann><48>", "result SYSOP 1", "substate SYSOP 8"}},
          {"a vacation its owner cancelled on another channel",
           kEditAnn + "logon ann\nenter ann\ntype ann C\ntype ann D",
           "type SYSOP S",
           {"[SYSOP] <51 ann><48>", "result SYSOP 1"}},
          {"the owner's change on another channel shows in the next view",
           kEditAnn + "logon ann\nenter ann\ntype ann C\ntype ann E\ntype ann 02/01/95",
           "type SYSOP V",
           {"[SYSOP] <56 ann 01/15/95 02/01/95><58><59><60><61><21><62><23>", "result SYSOP 1"}},
      });
}

// Unlike the user's own start dialogue, X and an accepted date both lead back to the vacation
// view, where the sysop can go on editing the same user. A refused or unreadable date gets the
// short question 69 and stays in sub-state 10; an empty line or several words get the full
// question 65.
TEST(EditorTest, NewStartDate) {
  // Sub-state 10 is reached through the view, so the start date must still lie ahead when S is
  // typed; the cases move the clock afterwards.
  const std::string s = kEditAnn + "type SYSOP S\n";
  // Tomorrow, and the day before the end 01/20/95. Both are accepted, while their neighbours
  // 01/10/95 and 01/20/95 are refused.
  const std::string range = "01/11/95 01/19/95";
  // Help 66 is sent before the vacation is looked up, so it appears even when 51 and 48 follow; X
  // does look it up, because it has to draw the view. In the last case 01/18/95 would fit the
  // range, so it is the begun vacation that stops the write. Advancing the clock runs the sweep,
  // which is why both records read begun=1 there, unlike the cases that set the date with "today".
  run_cases(kSetup,
            {
                {"X goes back to the view",
                 s,
                 "type SYSOP X\nshow substate SYSOP",
                 {"[SYSOP] " + kAnnView, "result SYSOP 1", "substate SYSOP 9"}},
                {"? gives 66 and the question",
                 s,
                 "type SYSOP ?",
                 {"[SYSOP] <66 ann><65 ann 01/15/95 01/20/95 " + range + ">", "result SYSOP 1"}},
                {"tomorrow is accepted: rewritten, audited, 70 and the view",
                 s,
                 "type SYSOP 01/11/95\nshow substate SYSOP\nshow vacations",
                 {"audit: USER VACATION CHANGED BY SYSOP | ann by SYSOP",
                  "[SYSOP] <70 ann 01/11/95><56 ann 01/11/95 01/20/95><58><59><60><61><21><62><23>",
                  "result SYSOP 1", "substate SYSOP 9",
                  "vacation ann 1995-01-11 1995-01-20 begun=0 keep=0",
                  "vacation Cy Young 1995-01-11 1997-10-07 begun=0 keep=0"}},
                {"the day before the end is accepted",
                 s,
                 "type SYSOP 1/19/95",
                 {"audit: USER VACATION CHANGED BY SYSOP | ann by SYSOP",
                  "[SYSOP] <70 ann 01/19/95><56 ann 01/19/95 01/20/95><58><59><60><61><21><62><23>",
                  "result SYSOP 1"}},
                {"today is refused with 36, then 69",
                 s,
                 "type SYSOP 01/10/95\nshow substate SYSOP",
                 {"[SYSOP] <36 " + range + "><69 ann " + range + ">", "result SYSOP 1",
                  "substate SYSOP 10"}},
                {"the end date is refused",
                 s,
                 "type SYSOP 01/20/95",
                 {"[SYSOP] <36 " + range + "><69 ann " + range + ">", "result SYSOP 1"}},
                {"no date: 37, then 69",
                 s,
                 "type SYSOP someday",
                 {"[SYSOP] <37><69 ann " + range + ">", "result SYSOP 1"}},
                {"several words or none: message 65",
                 s,
                 "type SYSOP 01/12/95 please\ntype SYSOP",
                 {"[SYSOP] <65 ann 01/15/95 01/20/95 " + range + ">", "result SYSOP 1",
                  "[SYSOP] <65 ann 01/15/95 01/20/95 " + range + ">", "result SYSOP 1"}},
                {"? on a vacation gone meanwhile: 66, then 51 and 48",
                 s + kAnnSweptAway,
                 "type SYSOP ?\nshow substate SYSOP",
                 {"[SYSOP] <66 ann><51 ann><48>", "result SYSOP 1", "substate SYSOP 8"}},
                {"X on a vacation gone meanwhile: 51 and 48",
                 s + kAnnSweptAway,
                 "type SYSOP X",
                 {"[SYSOP] <51 ann><48>", "result SYSOP 1"}},
                // The sweep began it on 01/15/95 while the sysop was choosing the new start.
                {"a date once the vacation has begun meanwhile: nothing written, the view",
                 s + "advance 5 days",
                 "type SYSOP 01/18/95\nshow substate SYSOP\nshow vacations",
                 {"[SYSOP] <56 ann 01/15/95 01/20/95><58><61><21><62><23>", "result SYSOP 1",
                  "substate SYSOP 9", "vacation ann 1995-01-15 1995-01-20 begun=1 keep=0",
                  "vacation Cy Young 1995-01-11 1997-10-07 begun=1 keep=0"}},
            });
}

// The end can still be moved while the vacation runs, which the start cannot. The earliest end is
// the day after the start or tomorrow, whichever is later: on 01/17/95 that is 01/18/95 and no
// longer 01/16/95. The latest end stays the start plus 999 days. The rewrite must leave begun at
// 1, since the vacation goes on.
TEST(EditorTest, NewEndDate) {
  const std::string e = kEditAnn + "type SYSOP E\n";
  // The start 01/15/95 plus 1 day and plus 999 days. The cases try both ends and the day beyond
  // each: 01/15/95 and 10/11/97 are refused.
  const std::string range = "01/16/95 10/10/97";
  // The two cases of a running vacation advance the clock before typing E, so the question is
  // already asked with the later range. The others type E on 01/10/95, and one of them then lets
  // the sweep remove the record: help 77 still comes first, followed by 51 and 48. After a change
  // both vacations are listed, which shows that Cy Young's record was left alone.
  run_cases(kSetup,
            {
                {"X goes back to the view",
                 e,
                 "type SYSOP x\nshow substate SYSOP",
                 {"[SYSOP] " + kAnnView, "result SYSOP 1", "substate SYSOP 9"}},
                {"? gives 77 and the question",
                 e,
                 "type SYSOP ?",
                 {"[SYSOP] <77><76 ann 01/15/95 01/20/95 " + range + ">", "result SYSOP 1"}},
                {"the day after the start is accepted",
                 e,
                 "type SYSOP 01/16/95\nshow vacations",
                 {"audit: USER VACATION CHANGED BY SYSOP | ann by SYSOP",
                  "[SYSOP] <78 ann 01/16/95><56 ann 01/15/95 01/16/95><58><59><60><61><21><62><23>",
                  "result SYSOP 1", "vacation ann 1995-01-15 1995-01-16 begun=0 keep=0",
                  "vacation Cy Young 1995-01-11 1997-10-07 begun=0 keep=0"}},
                {"the start + 999 days is accepted",
                 e,
                 "type SYSOP 10/10/97",
                 {"audit: USER VACATION CHANGED BY SYSOP | ann by SYSOP",
                  "[SYSOP] <78 ann 10/10/97><56 ann 01/15/95 10/10/97><58><59><60><61><21><62><23>",
                  "result SYSOP 1"}},
                {"the start date is refused with 36, then 75",
                 e,
                 "type SYSOP 01/15/95",
                 {"[SYSOP] <36 " + range + "><75 ann " + range + ">", "result SYSOP 1"}},
                {"the start + 1000 days is refused",
                 e,
                 "type SYSOP 10/11/97",
                 {"[SYSOP] <36 " + range + "><75 ann " + range + ">", "result SYSOP 1"}},
                {"no date: 37, then 75",
                 e,
                 "type SYSOP 00/00/00",
                 {"[SYSOP] <37><75 ann " + range + ">", "result SYSOP 1"}},
                {"several words: message 76",
                 e,
                 "type SYSOP 01/30/95 now",
                 {"[SYSOP] <76 ann 01/15/95 01/20/95 " + range + ">", "result SYSOP 1"}},
                {"? on a vacation gone meanwhile: 77, then 51 and 48",
                 e + kAnnSweptAway,
                 "type SYSOP ?",
                 {"[SYSOP] <77><51 ann><48>", "result SYSOP 1"}},
                // Begun on 01/15/95; today 01/17/95: the end may move, from tomorrow on.
                {"a running vacation: the end range starts tomorrow, begun stays 1",
                 kEditAnn + "advance 7 days\ntype SYSOP E",
                 "type SYSOP 01/25/95\nshow vacations",
                 {"audit: USER VACATION CHANGED BY SYSOP | ann by SYSOP",
                  "[SYSOP] <78 ann 01/25/95><56 ann 01/15/95 01/25/95><58><61><21><62><23>",
                  "result SYSOP 1", "vacation ann 1995-01-15 1995-01-25 begun=1 keep=0",
                  "vacation Cy Young 1995-01-11 1997-10-07 begun=1 keep=0"}},
                {"a running vacation: the day of today is refused",
                 kEditAnn + "advance 7 days\ntype SYSOP E",
                 "type SYSOP 01/17/95",
                 {"[SYSOP] <36 01/18/95 10/10/97><75 ann 01/18/95 10/10/97>", "result SYSOP 1"}},
            });
}

// Deleting a running vacation: the vacation bit would otherwise stay set for good.
TEST(EditorTest, DeletingARunningVacationClearsTheVacationBit) {
  // Five days on, it is 01/15/95 and the sweep has begun ann's vacation, so the delete must also
  // change the stored account; days and credits stay at 50 and 500. In the second case the flags
  // are set by hand while the vacation is still to come. They must survive the delete, because a
  // vacation that has not begun has put nothing into the account to take back.
  run_cases(kSetup,
            {
                {"off line: the stored account loses the bit",
                 kEditAnn + "advance 5 days\nshow account ann",
                 "type SYSOP D\nshow account ann\nshow vacations",
                 {"audit: USER VACATION DELETED BY SYSOP | ann by SYSOP", "[SYSOP] <63 ann><48>",
                  "result SYSOP 1", "account ann class=paid flags=0x0000 days=50 credits=500",
                  "vacation Cy Young 1995-01-11 1997-10-07 begun=1 keep=0"}},
                {"a vacation not yet begun leaves the account alone",
                 kEditAnn + "account ann flags=0x0002",
                 "type SYSOP D\nshow account ann",
                 {"audit: USER VACATION DELETED BY SYSOP | ann by SYSOP", "[SYSOP] <63 ann><48>",
                  "result SYSOP 1", "account ann class=paid flags=0x0002 days=50 credits=500"}},
            });
}

}  // namespace
}  // namespace bbs::testing
