// The sysop sets up a vacation for another user: whom (sub-state 13), replace? (14), the start
// date (15), the end date (16), free when the user cannot pay? (17), does the user pay? (19).
#include <gtest/gtest.h>

#include <string>

#include "tests/support/dialogue_cases.h"

namespace bbs::testing {
namespace {

// Today 05/31/95; prices 100 credits or 10 days.
std::string setup(const std::string& options = "") {
  // The options are spliced in between the accounts and `start`, so they are in force before the
  // module starts. Both raw strings begin with a newline, so a caller needs none at the end:
  // "option 8 0\noption 9 0" still leaves `start` on a line of its own. The accounts differ in
  // what the payment steps turn on: ann holds more than either price, bob holds nothing, and eve
  // differs from bob only by the SYSOP key. Only SYSOP is logged on, so the others are off line
  // until a case logs them on.
  return R"(
today 1995-05-31
class paid counts-days
class plain
account SYSOP class=plain keys=USER,SYSOP
account ann class=paid days=50 credits=500 keys=USER
account bob class=plain keys=USER
account eve class=plain keys=USER,SYSOP
)" + options +
         R"(
start
logon SYSOP
enter SYSOP
)";
}

// Messages are written by number, followed by their arguments. The menu is an entry of its own in
// the expected lists, after a confirmation such as 74, whereas a help text and the question
// repeated after it share one entry, as in <49><47>. The numbers stand in output order and are not
// sorted: 18 follows 20.
const std::string kSysopMenu = "[SYSOP] <14><17><19><20><18><21><22><23>";
// Tomorrow through tomorrow + 999 days: from 06/01/95, 366 days lead to 06/01/96, 365 more to
// 06/01/97 and the last 268 to 02/24/98. The text depends on the day set in setup(), so a case
// that advances the date must spell out its own range.
const std::string kStartRange = "06/01/95 02/24/98";
// The name is the account's own spelling, not the typed one, so the answer ANN brings this same
// text.
const std::string kAskStart = "<69 ann " + kStartRange + ">";
// Counted from the start date 06/01/95 and not from today: the start + 1 day through the start +
// 1000. Another start moves both ends, so 02/24/98 gives 02/25/98 to 11/20/00.
const std::string kEndRange = "06/02/95 02/25/98";
const std::string kAskEnd = "<75 ann " + kEndRange + ">";
// ann's own vacation, made free by the sysop.
const std::string kAnnHasOne =
    "type SYSOP O\ntype SYSOP ann\ntype SYSOP 06/10/95\ntype SYSOP 06/20/95\ntype SYSOP N\n";
// What `show vacations` prints once kAnnHasOne has run. Dates are year first here, unlike in the
// messages, and begun is 0 because 06/10/95 still lies ahead on 05/31/95.
const std::string kAnnsVacation = "vacation ann 1995-06-10 1995-06-20 begun=0 keep=0";

// Through sub-state 16 for `userid`, with the start 06/01/95.
std::string up_to_end_date(const std::string& userid) {
  // Assumes that `userid` has no vacation yet: otherwise the replace question would come first and
  // take 06/01/95 as its answer. The script stops with the end-date question open and ends in a
  // newline, so a caller can append the end date directly.
  return "type SYSOP O\ntype SYSOP " + userid + "\ntype SYSOP 06/01/95\n";
}

// The whole line is taken as the user-ID, so "no body" is echoed in 55 as one name although it has
// a space. A name that is found leads on by whether the account has a vacation: without one to the
// start date in 15, with one to 14, where 52 shows its dates. Letter case does not matter, as ANN
// and Ann both reach ann.
TEST(OtherUserTest, ChoosingTheUser) {
  const std::string o = "type SYSOP O\n";
  // A case is its name, the script that leads up to the point, the script under test, and the
  // lines that the latter must yield; output of the lead-up is not listed. Each typed line ends in
  // a result line, and `show vacations` adds no line when there is nothing to list.
  run_cases(setup(),
            {
                {"X leaves for the main menu",
                 o,
                 "type SYSOP X\nshow substate SYSOP",
                 {kSysopMenu, "result SYSOP 1", "substate SYSOP 1"}},
                {"? gives the help and asks again",
                 o,
                 "type SYSOP ?",
                 {"[SYSOP] <49><47>", "result SYSOP 1"}},
                {"an empty line asks again", o, "type SYSOP", {"[SYSOP] <47>", "result SYSOP 1"}},
                {"no account: 55 as typed, then 47",
                 o,
                 "type SYSOP no body\nshow substate SYSOP",
                 {"[SYSOP] <55 no body><47>", "result SYSOP 1", "substate SYSOP 13"}},
                {"30 characters name no account",
                 o,
                 "type SYSOP 123456789012345678901234567890",
                 {"[SYSOP] <55 123456789012345678901234567890><47>", "result SYSOP 1"}},
                {"a user without a vacation, in other letter case: the start date is asked",
                 o,
                 "type SYSOP ANN\nshow substate SYSOP",
                 {"[SYSOP] " + kAskStart, "result SYSOP 1", "substate SYSOP 15"}},
                {"a user with a vacation: replace it?",
                 kAnnHasOne + o,
                 "type SYSOP Ann\nshow substate SYSOP",
                 {"[SYSOP] <52 ann 06/10/95 06/20/95>", "result SYSOP 1", "substate SYSOP 14"}},
            });
}

// Y removes the old vacation before the new one is known. The case that goes on with X shows this
// by absence: `show vacations` yields no line after the Y, nor after the X that drops back to the
// choice of user, so a sysop who stops there has still deleted it.
TEST(OtherUserTest, ReplaceQuestion) {
  const std::string asked = kAnnHasOne + "type SYSOP O\ntype SYSOP ann\n";
  // In the running case the date advances to 06/01/95, the day the vacation starts. Tomorrow is
  // then 06/02/95, so the question carries a range one day later than kStartRange, ending on
  // 06/02/95 + 999 days = 02/25/98, and kAskStart does not fit.
  run_cases(setup(),
            {
                {"n keeps the vacation and asks for a user again",
                 asked,
                 "type SYSOP n\nshow substate SYSOP\nshow vacations",
                 {"[SYSOP] <47>", "result SYSOP 1", "substate SYSOP 13", kAnnsVacation}},
                {"? gives 53 and the question again",
                 asked,
                 "type SYSOP ?",
                 {"[SYSOP] <53 ann><52 ann 06/10/95 06/20/95>", "result SYSOP 1"}},
                {"X is no answer here",
                 asked,
                 "type SYSOP X\nshow substate SYSOP",
                 {"[SYSOP] <52 ann 06/10/95 06/20/95>", "result SYSOP 1", "substate SYSOP 14"}},
                {"y deletes at once, without an audit entry; gone even when abandoned",
                 asked,
                 "type SYSOP y\nshow vacations\ntype SYSOP X\nshow vacations",
                 {"[SYSOP] " + kAskStart, "result SYSOP 1", "[SYSOP] <47>", "result SYSOP 1"}},
                // Begun on 06/01/95 by the sweep while ann was off line.
                {"Y on a running vacation clears the account's vacation bit",
                 "type SYSOP O\ntype SYSOP ann\ntype SYSOP 06/01/95\ntype SYSOP 06/20/95\n"
                 "type SYSOP N\nadvance 1 days\ntype SYSOP O\ntype SYSOP ann\nshow account ann",
                 "type SYSOP Y\nshow account ann\nshow vacations",
                 {"[SYSOP] <69 ann 06/02/95 02/25/98>", "result SYSOP 1",
                  "account ann class=paid flags=0x0000 days=50 credits=500"}},
            });
}

// Three kinds of bad answer are told apart. One word that is a date outside the range gives 36
// with the range, one word that is no date gives 37, and a line with no word or several gives the
// bare question, even when its first word is a valid date such as 06/01/95.
TEST(OtherUserTest, StartDate) {
  const std::string asked = "type SYSOP O\ntype SYSOP ann\n";
  run_cases(
      setup(),
      {
          {"X asks for the user again",
           asked,
           "type SYSOP X\nshow substate SYSOP",
           {"[SYSOP] <47>", "result SYSOP 1", "substate SYSOP 13"}},
          {"? gives 67 and the question",
           asked,
           "type SYSOP ?",
           {"[SYSOP] <67 ann>" + kAskStart, "result SYSOP 1"}},
          {"tomorrow is the first day: the end date is asked",
           asked,
           "type SYSOP 06/01/95\nshow substate SYSOP",
           {"[SYSOP] " + kAskEnd, "result SYSOP 1", "substate SYSOP 16"}},
          {"tomorrow + 999 days is the last day",
           asked,
           "type SYSOP 02/24/98",
           {"[SYSOP] <75 ann 02/25/98 11/20/00>", "result SYSOP 1"}},
          {"today is refused",
           asked,
           "type SYSOP 05/31/95",
           {"[SYSOP] <36 " + kStartRange + ">" + kAskStart, "result SYSOP 1"}},
          {"tomorrow + 1000 days is refused",
           asked,
           "type SYSOP 02/25/98\nshow substate SYSOP",
           {"[SYSOP] <36 " + kStartRange + ">" + kAskStart, "result SYSOP 1", "substate SYSOP 15"}},
          {"no date", asked, "type SYSOP june", {"[SYSOP] <37>" + kAskStart, "result SYSOP 1"}},
          {"several words or none: the question",
           asked,
           "type SYSOP 06/01/95 06/02/95\ntype SYSOP",
           {"[SYSOP] " + kAskStart, "result SYSOP 1", "[SYSOP] " + kAskStart, "result SYSOP 1"}},
      });
}

// A valid end date settles the payment in one of three ways. eve holds the SYSOP key, so her
// vacation is written free at once, though she has no more means than bob. ann can pay, so 72 asks
// whether she is to. bob cannot, so 71 asks whether to make it free.
TEST(OtherUserTest, EndDate) {
  const std::string asked = up_to_end_date("ann");
  // The shortest vacation a sysop can set up ends one day after its start: with the start
  // 06/01/95, 06/02/95 is taken. 02/25/98, 1000 days on, is the last end date, and 02/26/98 is
  // refused.
  run_cases(
      setup(),
      {
          {"X asks for the start date again, not for the user",
           asked,
           "type SYSOP X\nshow substate SYSOP",
           {"[SYSOP] " + kAskStart, "result SYSOP 1", "substate SYSOP 15"}},
          {"? gives 68 and the question",
           asked,
           "type SYSOP ?",
           {"[SYSOP] <68 ann>" + kAskEnd, "result SYSOP 1"}},
          {"the start date itself is refused",
           asked,
           "type SYSOP 06/01/95",
           {"[SYSOP] <36 " + kEndRange + ">" + kAskEnd, "result SYSOP 1"}},
          {"the start + 1001 days is refused",
           asked,
           "type SYSOP 02/26/98",
           {"[SYSOP] <36 " + kEndRange + ">" + kAskEnd, "result SYSOP 1"}},
          {"no date", asked, "type SYSOP later", {"[SYSOP] <37>" + kAskEnd, "result SYSOP 1"}},
          {"several words: the question",
           asked,
           "type SYSOP 06/02/95 !",
           {"[SYSOP] " + kAskEnd, "result SYSOP 1"}},
          {"a user who can pay: is the user to pay?",
           asked,
           "type SYSOP 06/02/95\nshow substate SYSOP",
           {"[SYSOP] <72 ann>", "result SYSOP 1", "substate SYSOP 19"}},
          {"the start + 1000 days is the last day",
           asked,
           "type SYSOP 02/25/98",
           {"[SYSOP] <72 ann>", "result SYSOP 1"}},
          {"a user who cannot pay: make it free?",
           up_to_end_date("bob"),
           "type SYSOP 06/10/95\nshow substate SYSOP",
           {"[SYSOP] <71 bob>", "result SYSOP 1", "substate SYSOP 17"}},
          {"a holder of the sysop key gets it free without a question",
           up_to_end_date("eve"),
           "type SYSOP 06/10/95\nshow substate SYSOP\nshow vacations",
           {"[SYSOP] <74 eve 06/01/95 06/10/95>", kSysopMenu,
            "audit: Hobrek Free Vacation Created | SYSOP for eve", "result SYSOP 1",
            "substate SYSOP 1", "vacation eve 1995-06-01 1995-06-10 begun=0 keep=0"}},
      });
}

// Account, means and vacation are looked at again when the answer arrives, since others can act
// between question and answer. A deleted account leads back to the choice of user; a Y at 19 with
// too little left turns into question 71 and charges nothing; a vacation made meanwhile gives way
// to the sysop's, so a single record for ann remains.
TEST(OtherUserTest, PaymentQuestions) {
  // Stops at the open question 72, with nothing charged yet. The trailing newline lets a case
  // append what happens meanwhile, such as `delete ann`.
  const std::string pays = up_to_end_date("ann") + "type SYSOP 06/10/95\n";
  // bob has neither credits nor days, so the same answers end at question 71 instead.
  const std::string unpaid = up_to_end_date("bob") + "type SYSOP 06/10/95\n";
  // Means must exceed a price, not just meet it: against 100 credits or 10 days, an account set to
  // credits=100 days=10 counts as unable to pay. The charge for ann takes credits alone: 500
  // becomes 400 and her 50 days stay.
  run_cases(setup(),
            {
                {"17, y: written free",
                 unpaid,
                 "type SYSOP y\nshow vacations\nshow account bob",
                 {"[SYSOP] <74 bob 06/01/95 06/10/95>", kSysopMenu,
                  "audit: Hobrek Free Vacation Created | SYSOP for bob", "result SYSOP 1",
                  "vacation bob 1995-06-01 1995-06-10 begun=0 keep=0",
                  "account bob class=plain flags=0x0000 days=0 credits=0"}},
                {"17, n: nothing written, no audit entry",
                 unpaid,
                 "type SYSOP n\nshow substate SYSOP\nshow vacations",
                 {"[SYSOP] <73 bob>", kSysopMenu, "result SYSOP 1", "substate SYSOP 1"}},
                {"17 knows neither X nor ?",
                 unpaid,
                 "type SYSOP X\ntype SYSOP ?\nshow substate SYSOP",
                 {"[SYSOP] <71 bob>", "result SYSOP 1", "[SYSOP] <71 bob>", "result SYSOP 1",
                  "substate SYSOP 17"}},
                {"19, y: charged, written paid",
                 pays,
                 "type SYSOP y\nshow account ann\nshow vacations",
                 {"[SYSOP] <74 ann 06/01/95 06/10/95>", kSysopMenu,
                  "audit: Hobrek Paid Vacation Created | SYSOP for ann", "result SYSOP 1",
                  "account ann class=paid flags=0x0000 days=50 credits=400",
                  "vacation ann 1995-06-01 1995-06-10 begun=0 keep=0"}},
                {"19, n: written free, nothing charged",
                 pays,
                 "type SYSOP N\nshow account ann",
                 {"[SYSOP] <74 ann 06/01/95 06/10/95>", kSysopMenu,
                  "audit: Hobrek Free Vacation Created | SYSOP for ann", "result SYSOP 1",
                  "account ann class=paid flags=0x0000 days=50 credits=500"}},
                {"19 knows neither X nor ?",
                 pays,
                 "type SYSOP X\ntype SYSOP ?\nshow substate SYSOP",
                 {"[SYSOP] <72 ann>", "result SYSOP 1", "[SYSOP] <72 ann>", "result SYSOP 1",
                  "substate SYSOP 19"}},
                {"19, Y after the user's means ran out: asked whether free",
                 pays + "account ann credits=100 days=10",
                 "type SYSOP Y\nshow substate SYSOP\nshow account ann",
                 {"[SYSOP] <71 ann>", "result SYSOP 1", "substate SYSOP 17",
                  "account ann class=paid flags=0x0000 days=10 credits=100"}},
                // The account is deleted while the sysop answers: no vacation of nobody is written.
                {"17, y after the account was deleted: 55 and 47, nothing written",
                 unpaid + "delete bob",
                 "type SYSOP y\nshow substate SYSOP\nshow vacations",
                 {"[SYSOP] <55 bob><47>", "result SYSOP 1", "substate SYSOP 13"}},
                {"19, n after the account was deleted: 55 and 47, nothing written",
                 pays + "delete ann",
                 "type SYSOP N\nshow substate SYSOP\nshow vacations",
                 {"[SYSOP] <55 ann><47>", "result SYSOP 1", "substate SYSOP 13"}},
                // ann plans her own while the sysop asks about payment: the sysop's replaces it.
                {"a vacation the user made meanwhile is replaced",
                 pays + "logon ann\nenter ann\ntype ann P\ntype ann 07/01/95\ntype ann 07/10/95",
                 "type SYSOP N\nshow vacations",
                 {"[SYSOP] <74 ann 06/01/95 06/10/95>", kSysopMenu,
                  "audit: Hobrek Free Vacation Created | SYSOP for ann", "result SYSOP 1",
                  "vacation ann 1995-06-01 1995-06-10 begun=0 keep=0"}},
            });
}

// Zero prices are the exception to the rule that means must exceed the price: bob has 0 credits
// and 0 days and still counts as able to pay. The audit line tells the paths apart. Y at question
// 71 would write the same record but be audited as Free, so Paid shows that the end date led to
// question 72.
TEST(OtherUserTest, BothPricesZero) {
  run_cases(setup("option 8 0\noption 9 0"),
            {
                {"anyone can afford it and Y takes nothing, audited as paid",
                 up_to_end_date("bob") + "type SYSOP 06/10/95",
                 "type SYSOP Y\nshow account bob",
                 {"[SYSOP] <74 bob 06/01/95 06/10/95>", kSysopMenu,
                  "audit: Hobrek Paid Vacation Created | SYSOP for bob", "result SYSOP 1",
                  "account bob class=plain flags=0x0000 days=0 credits=0"}},
            });
}

}  // namespace
}  // namespace bbs::testing
