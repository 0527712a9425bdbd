// Entry into the module (sub-state 0), the main menu (sub-state 1) and the unused sub-states.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/dialogue_cases.h"

namespace bbs::testing {
namespace {

// Today 12/20/96; ann pays in credits (500, price 100), bob cannot pay, SYSOP holds both keys,
// dan holds no key at all.
std::string setup(const std::string& options = "", const std::string& entered = "ann SYSOP") {
  // The options are spliced in before "start", so that they are in place when the module starts.
  // They need no newline of their own, as the text after them begins with one. SYSOP and ann are
  // logged on here; a case that uses bob or dan must log him on itself.
  std::string script = R"(
today 1996-12-20
class paid counts-days
class plain
account SYSOP class=plain keys=USER,SYSOP
account ann class=paid days=50 credits=500 keys=USER
account bob class=plain keys=USER
account "Cy Young" class=plain keys=USER
account dan class=plain
)" + options + R"(
start
logon SYSOP
logon ann
)";
  // The names are searched for within the text, so their order there does not matter and SYSOP
  // goes in first. With an empty text both stay logged on but outside the module, as the entry
  // cases need.
  if (entered.find("SYSOP") != std::string::npos) script += "enter SYSOP\n";
  if (entered.find("ann") != std::string::npos) script += "enter ann\n";
  return script;
}

// The earliest start, tomorrow, with the shortest length, 7 days. Setting the clock one day on is
// then enough to reach the start date.
const std::string kAnnPlans = "type ann P\ntype ann 12/21/96\ntype ann 12/28/96";
const std::string kAnnMenu = "[ann] <14><17><21><22><23>";
const std::string kAnnMenuPlanned = "[ann] <14><15><16><21><22><23>";
const std::string kSysopMenu = "[SYSOP] <14><17><19><20><18><21><22><23>";

// The key is checked before anything else is shown: without it there is neither introduction nor
// menu, and the result 0 keeps the user outside in sub-state 0.
TEST(EntryTest, KeyDecidesWhoComesIn) {
  run_cases(setup("", ""), {
                               {"holder of the user key: introduction, menu, sub-state 1",
                                "",
                                "enter ann\nshow substate ann",
                                {"[ann] <11>", kAnnMenu, "result ann 1", "substate ann 1"}},
                               {"no user key: message 27, result 0, sub-state stays 0",
                                "logon dan",
                                "enter dan\nshow substate dan",
                                {"[dan] <27>", "result dan 0", "substate dan 0"}},
                               {"the sysop's menu adds its three lines",
                                "",
                                "enter SYSOP",
                                {"[SYSOP] <11>", kSysopMenu, "result SYSOP 1"}},
                           });
}

// A number that no dialogue uses must not trap the user: the next line ends the visit with result
// 0.
TEST(EntryTest, UnusedSubstatesLeaveTheModuleSilently) {
  std::vector<DialogueCase> cases;
  for (const char* state : {"5", "12", "18", "20", "65535"}) {
    // The number is forced on ann after she has entered. No "[ann]" output is expected, and the
    // number must still be there afterwards, so this way out does not reset it as X does.
    cases.push_back({std::string("sub-state ") + state,
                     "",
                     std::string("substate ann ") + state + "\ntype ann V\nshow substate ann",
                     {"result ann 0", std::string("substate ann ") + state}});
  }
  run_cases(setup(), cases);
}

// A command that the user may not give, or that does not fit the state of the vacation, shows the
// menu again without an error message, and the sub-state stays 1.
TEST(MainMenuTest, Commands) {
  // The menu arrives as an output of its own after a message, so it is a separate entry in the
  // expected list. The start window runs from tomorrow, 12/21/96, to today plus 365 days,
  // 12/20/97. X sets the sub-state back to 0, which is why entering again runs the key check and
  // the introduction.
  run_cases(
      setup(),
      {
          {"V without a vacation: the menu only", "", "type ann V", {kAnnMenu, "result ann 1"}},
          {"v with a vacation: its dates, then the menu",
           kAnnPlans,
           "type ann v",
           {"[ann] <28 12/21/96 12/28/96>", kAnnMenuPlanned, "result ann 1"}},
          {"V followed by another word is no command",
           kAnnPlans,
           "type ann V now",
           {kAnnMenuPlanned, "result ann 1"}},
          {"an empty line shows the menu", "", "type ann", {kAnnMenu, "result ann 1"}},
          {"c on a vacation still to come opens the change menu",
           kAnnPlans,
           "type ann c\nshow substate ann",
           {"[ann] <28 12/21/96 12/28/96><29>", "result ann 1", "substate ann 3"}},
          {"C on the start date itself: the menu only (no line 16)",
           kAnnPlans + "\ntoday 1996-12-21",
           "type ann C\nshow substate ann",
           {"[ann] <14><15><21><22><23>", "result ann 1", "substate ann 1"}},
          {"C without a vacation: the menu only", "", "type ann C", {kAnnMenu, "result ann 1"}},
          {"p by a user who may: the start window from tomorrow to today + 365",
           "",
           "type ann p\nshow substate ann",
           {"[ann] <24 12/21/96 12/20/97>", "result ann 1", "substate ann 2"}},
          {"P by a user who has a vacation: the menu only",
           kAnnPlans,
           "type ann P",
           {kAnnMenuPlanned, "result ann 1"}},
          {"P by a user who cannot pay: the menu only, without line 17",
           "logon bob\nenter bob",
           "type bob P\nshow substate bob",
           {"[bob] <14><21><22><23>", "result bob 1", "substate bob 1"}},
          {"e by the sysop asks whose vacation to edit",
           "",
           "type SYSOP e\nshow substate SYSOP",
           {"[SYSOP] <48>", "result SYSOP 1", "substate SYSOP 8"}},
          {"o by the sysop asks for whom to create one",
           "",
           "type SYSOP o\nshow substate SYSOP",
           {"[SYSOP] <47>", "result SYSOP 1", "substate SYSOP 13"}},
          {"E, O and D are no commands for a user without the sysop key",
           "",
           "type ann E\ntype ann O\ntype ann D\ntype ann D ann\nshow substate ann",
           {kAnnMenu, "result ann 1", kAnnMenu, "result ann 1", kAnnMenu, "result ann 1", kAnnMenu,
            "result ann 1", "substate ann 1"}},
          {"? by a user: limits and prices",
           "",
           "type ann ?",
           {"[ann] <31 365 7 999><32 100 10>", kAnnMenu, "result ann 1"}},
          {"? by the sysop: limits only",
           "",
           "type SYSOP ?",
           {"[SYSOP] <31 365 7 999>", kSysopMenu, "result SYSOP 1"}},
          {"x says farewell with the user-ID and leaves the module",
           "",
           "type ann x\nshow substate ann",
           {"[ann] <79 ann>", "result ann 0", "substate ann 0"}},
          {"X then entering again starts with the key check and the introduction",
           "",
           "type ann X\nenter ann",
           {"[ann] <79 ann>", "result ann 0", "[ann] <11>", kAnnMenu, "result ann 1"}},
      });
}

TEST(MainMenuTest, FreePricesChangeHelpAndEligibility) {
  run_cases(setup("option 8 0\noption 9 0"),
            {
                {"? with both prices 0: limits only, and no plan line for a user",
                 "",
                 "type ann ?",
                 {"[ann] <31 365 7 999>", "[ann] <14><21><22><23>", "result ann 1"}},
                {"the sysop may still plan",
                 "",
                 "type SYSOP P",
                 {"[SYSOP] <24 12/21/96 12/20/97>", "result SYSOP 1"}},
            });
}

TEST(MainMenuTest, OnePriceZero) {
  run_cases(setup("option 8 0"), {
                                     {"? shows the prices while one of them is not 0",
                                      "",
                                      "type ann ?",
                                      {"[ann] <31 365 7 999><32 0 10>", kAnnMenu, "result ann 1"}},
                                 });
}

TEST(MainMenuTest, SysopListAndLookUp) {
  // Gives SYSOP a vacation of his own, so that the list has two entries.
  const std::string sysop_plans = "type SYSOP P\ntype SYSOP 01/05/97\ntype SYSOP 01/20/97";
  const std::string sysop_menu_planned = "[SYSOP] <14><15><16><19><20><18><21><22><23>";
  const std::string thirty(30, 'z');
  // Well below the 255 characters that join_words keeps, so the reply must repeat the text uncut.
  const std::string long_text(200, 'q');
  // The list puts ann before SYSOP, although a capital S sorts before a small a by character code:
  // the key order ignores letter case. Heading 39 comes once, and an empty file gives 41 in its
  // place. Looking up one user tells three results apart: 56 with the dates, 57 for an account
  // without a vacation, and 55 for no account.
  run_cases(setup(), {
                         {"D on an empty file: message 41, no heading",
                          "",
                          "type SYSOP D",
                          {"[SYSOP] <41>", kSysopMenu, "result SYSOP 1"}},
                         {"d lists every vacation in key order, in one output",
                          kAnnPlans + "\n" + sysop_plans,
                          "type SYSOP d",
                          {"[SYSOP] <39><40 ann 12/21/96 12/28/96><40 SYSOP 01/05/97 01/20/97>",
                           sysop_menu_planned, "result SYSOP 1"}},
                         {"D with a user-ID in other letter case shows it as the account writes it",
                          kAnnPlans,
                          "type SYSOP D ANN",
                          {"[SYSOP] <56 ann 12/21/96 12/28/96>", kSysopMenu, "result SYSOP 1"}},
                         {"D with a two-word user-ID joins the words with one blank",
                          "",
                          "type SYSOP D cy    young",
                          {"[SYSOP] <57 Cy Young>", kSysopMenu, "result SYSOP 1"}},
                         {"D with a user-ID of no account: message 55 as typed",
                          "",
                          "type SYSOP D no such user",
                          {"[SYSOP] <55 no such user>", kSysopMenu, "result SYSOP 1"}},
                         {"D with 30 characters names no account",
                          "",
                          "type SYSOP D " + thirty,
                          {"[SYSOP] <55 " + thirty + ">", kSysopMenu, "result SYSOP 1"}},
                         {"D with a long text: message 55 with all of it",
                          "",
                          "type SYSOP D " + long_text,
                          {"[SYSOP] <55 " + long_text + ">", kSysopMenu, "result SYSOP 1"}},
                     });
}

}  // namespace
}  // namespace bbs::testing
