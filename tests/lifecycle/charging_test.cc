// Eligibility and charging, seen through the dialogues that use them: a user's own planning
// (the current user) and the sysop's vacation for another user (by user-ID).
#include <gtest/gtest.h>

#include <string>

#include "tests/support/dialogue_cases.h"

namespace bbs::testing {
namespace {

// Prices 100 credits or 10 days; "paid" counts days, "plain" does not. Each account is named
// after what it holds.
std::string setup(const std::string& options = "") {
  // The options go in before "start", so the board comes up with them. The balances sit on both
  // sides of the prices because a balance must exceed the price, not just reach it: 101 credits or
  // 11 counted days are enough, 100 credits or 10 days are not. SYSOP is logged on and has entered
  // before each case begins, so the cases can type for that user at once.
  return R"(
today 1995-05-31
class paid counts-days
class plain
account SYSOP class=plain credits=500 keys=USER,SYSOP
account rich class=paid days=50 credits=500 keys=USER
account both class=paid days=11 credits=101 keys=USER
account days11 class=paid days=11 credits=100 keys=USER
account days10 class=paid days=10 credits=100 keys=USER
account credits101 class=plain credits=101 keys=USER
account plaindays class=plain days=50 keys=USER
account negative class=paid days=10 credits=-500 keys=USER
account nosuch class=gone days=50 keys=USER
account barred class=paid days=50 credits=500 flags=0x0008 keys=USER
)" + options +
         R"(
start
logon SYSOP
enter SYSOP
)";
}

// The user plans 06/01/95 to 06/10/95 and the accounts are shown.
std::string plans(const std::string& userid) {
  // The same keystrokes serve users who may plan and users who may not; only the expected lines
  // differ. Both the stored account and the live one are shown at the end, so a charge that
  // reached just one of them would be noticed.
  return "logon " + userid + "\nenter " + userid + "\ntype " + userid + " P\ntype " + userid +
         " 06/01/95\ntype " + userid + " 06/10/95\nshow account " + userid + "\nshow live " +
         userid;
}

std::string account(const std::string& userid, const std::string& rest) {
  // Builds the line that "show account" prints. It shadows no state: the balances to expect are
  // always passed in by the case.
  return "account " + userid + " " + rest;
}
std::string live(const std::string& userid, const std::string& rest) {
  // The counterpart for "show live", the copy of the account held while the user is on line.
  return "live " + userid + " " + rest;
}

// The lines of a successful own planning: 11, menu, 24, 26, 38, menu with the vacation.
std::vector<std::string> planned(const std::string& userid, const std::string& menu,
                                 const std::string& after) {
  // The dates in the messages follow from today, 05/31/95, and the chosen start, 06/01/95. Message
  // 24 carries today plus 1 day and plus 365 days, and message 26 the start plus 7 days and plus
  // 999 days. Changing "today" in setup means working these out again. The same balances are
  // expected in the stored and the live account.
  const std::string u = "[" + userid + "] ";
  return {u + "<11>",
          u + menu,
          "result " + userid + " 1",
          u + "<24 06/01/95 05/30/96>",
          "result " + userid + " 1",
          u + "<26 06/08/95 02/24/98>",
          "result " + userid + " 1",
          u + "<38 06/01/95 06/10/95>",
          u + "<14><15><16><21><22><23>",
          "result " + userid + " 1",
          account(userid, after),
          live(userid, after)};
}

// The user is not offered planning, and "P" only shows the menu.
std::vector<std::string> refused(const std::string& userid, const std::string& state) {
  // "P" does not open the dialogue, so the two dates that follow are typed at the menu as well,
  // and each only brings the menu back. That is why it appears four times: once on entering and
  // once for each of the three inputs. Item 17 is absent from it, and the balances must be as they
  // were set up.
  const std::string u = "[" + userid + "] ";
  const std::string menu = u + "<14><21><22><23>";
  return {u + "<11>",
          menu,
          "result " + userid + " 1",
          menu,
          "result " + userid + " 1",
          menu,
          "result " + userid + " 1",
          menu,
          "result " + userid + " 1",
          account(userid, state),
          live(userid, state)};
}

TEST(ChargingTest, CurrentUser) {
  // The menu of a user who may plan: it has item 17, which the menu in refused() lacks.
  const std::string plan_menu = "<14><17><21><22><23>";
  // Each case gives a name, preparatory commands whose output is not among the expected lines, the
  // commands under test, and the lines those must print. Credits are tried before days. For
  // "rich", 500 is more than 100, so 400 credits remain and the 50 days are untouched. For
  // "days11", 100 credits are not more than 100, but 11 days are more than 10, so 1 day remains.
  // "days10" fails both comparisons and is not offered planning.
  run_cases(
      setup(),
      {
          {"enough credits: 100 taken, after message 38", "", plans("rich"),
           planned("rich", plan_menu, "class=paid flags=0x0000 days=50 credits=400")},
          {"one credit more than the price: 1 credit left, the days untouched", "", plans("both"),
           planned("both", plan_menu, "class=paid flags=0x0000 days=11 credits=1")},
          {"credits equal to the price: paid in days, 1 day left", "", plans("days11"),
           planned("days11", plan_menu, "class=paid flags=0x0000 days=1 credits=100")},
          {"credits and days equal to the prices: not eligible", "", plans("days10"),
           refused("days10", "class=paid flags=0x0000 days=10 credits=100")},
          {"credits only: one more than the price is enough", "", plans("credits101"),
           planned("credits101", plan_menu, "class=plain flags=0x0000 days=0 credits=1")},
          {"days in a class that does not count them: not eligible", "", plans("plaindays"),
           refused("plaindays", "class=plain flags=0x0000 days=50 credits=0")},
          {"a negative balance never pays in credits", "", plans("negative"),
           refused("negative", "class=paid flags=0x0000 days=10 credits=-500")},
          {"an unknown class with no class at logon counts no days", "", plans("nosuch"),
           refused("nosuch", "class=gone flags=0x0000 days=50 credits=0")},
          // The class the channel took at logon decides when the account's class is unknown.
          {"an unknown class: the channel's class counts the days",
           "account nosuch class=paid\nlogon nosuch\naccount nosuch class=gone",
           "enter nosuch\ntype nosuch P\ntype nosuch 06/01/95\ntype nosuch 06/10/95\n"
           "show account nosuch",
           {"[nosuch] <11>", "[nosuch] " + plan_menu, "result nosuch 1",
            "[nosuch] <24 06/01/95 05/30/96>", "result nosuch 1", "[nosuch] <26 06/08/95 02/24/98>",
            "result nosuch 1", "[nosuch] <38 06/01/95 06/10/95>",
            "[nosuch] <14><15><16><21><22><23>", "result nosuch 1",
            "account nosuch class=gone flags=0x0000 days=40 credits=0"}},
          {"the sysop key: eligible and never charged",
           "type SYSOP P\ntype SYSOP 06/01/95",
           "type SYSOP 06/10/95\nshow account SYSOP",
           {"[SYSOP] <38 06/01/95 06/10/95>", "[SYSOP] <14><15><16><19><20><18><21><22><23>",
            "result SYSOP 1", "account SYSOP class=plain flags=0x0000 days=0 credits=500"}},
      });
}

// Zero prices do not make planning free. The user "rich" has 500 credits and 50 days, both more
// than 0, and is refused all the same, so this is a rule of its own beside the comparison with the
// price. The sysop key does not depend on prices and still opens the dialogue.
TEST(ChargingTest, CurrentUserWithBothPricesZero) {
  // Options 8 and 9 are the two prices; they are passed to setup so that they are in place before
  // the board starts.
  run_cases(setup("option 8 0\noption 9 0"),
            {
                {"no user is eligible", "", plans("rich"),
                 refused("rich", "class=paid flags=0x0000 days=50 credits=500")},
                {"the sysop still is",
                 "",
                 "type SYSOP P",
                 {"[SYSOP] <24 06/01/95 05/30/96>", "result SYSOP 1"}},
            });
}

// The sysop asks for `userid` to pay for 06/01/95 to 06/10/95.
std::string sysop_charges(const std::string& userid) {
  // The final "Y" answers whichever question the end date leads to: 72 when the user can pay, 71
  // when not. The same keystrokes therefore create a paid vacation in one case and a free one in
  // the other. Only the stored account is shown, because the user need not be on line.
  return "type SYSOP O\ntype SYSOP " + userid +
         "\ntype SYSOP 06/01/95\ntype SYSOP 06/10/95\ntype SYSOP Y\nshow account " + userid;
}

std::vector<std::string> charged(const std::string& userid, const std::string& after) {
  // Here message 69 carries today plus 1 day and plus 1000 days, and message 75 the start plus 1
  // day and plus 1000 days, so the sysop gets other limits than a user planning alone. The audit
  // line is expected after the menu but before the result of the same input.
  return {"[SYSOP] <47>",
          "result SYSOP 1",
          "[SYSOP] <69 " + userid + " 06/01/95 02/24/98>",
          "result SYSOP 1",
          "[SYSOP] <75 " + userid + " 06/02/95 02/25/98>",
          "result SYSOP 1",
          "[SYSOP] <72 " + userid + ">",
          "result SYSOP 1",
          "[SYSOP] <74 " + userid + " 06/01/95 06/10/95>",
          "[SYSOP] <14><17><19><20><18><21><22><23>",
          "audit: Hobrek Paid Vacation Created | SYSOP for " + userid,
          "result SYSOP 1",
          account(userid, after)};
}

// 71 after the end date; "Y" is then the answer to "make it free?".
std::vector<std::string> cannot_pay(const std::string& userid, const std::string& state) {
  // Differs from charged() in two lines, 71 in place of 72 and "Free" in place of "Paid" in the
  // audit. The vacation is still created, with message 74, and the balances passed in are the ones
  // from setup, since nothing is taken.
  return {"[SYSOP] <47>",
          "result SYSOP 1",
          "[SYSOP] <69 " + userid + " 06/01/95 02/24/98>",
          "result SYSOP 1",
          "[SYSOP] <75 " + userid + " 06/02/95 02/25/98>",
          "result SYSOP 1",
          "[SYSOP] <71 " + userid + ">",
          "result SYSOP 1",
          "[SYSOP] <74 " + userid + " 06/01/95 06/10/95>",
          "[SYSOP] <14><17><19><20><18><21><22><23>",
          "audit: Hobrek Free Vacation Created | SYSOP for " + userid,
          "result SYSOP 1",
          account(userid, state)};
}

// The comparisons with the prices are those of CurrentUser, but here the user is usually off line.
// "nosuch" then has no channel class to fall back on, so its 50 days do not count. Flag 0x0008
// blocks payment only off line: "barred" cannot pay from 500 credits until logged on, and then
// pays 100. A user with the sysop key gets neither 71 nor 72, so that case types no "Y" and goes
// from 75 straight to 74, with all 101 credits left.
TEST(ChargingTest, ByUserid) {
  run_cases(
      setup(),
      {
          {"credits first", "", sysop_charges("both"),
           charged("both", "class=paid flags=0x0000 days=11 credits=1")},
          {"credits equal to the price: days", "", sysop_charges("days11"),
           charged("days11", "class=paid flags=0x0000 days=1 credits=100")},
          {"both equal to the prices: cannot pay", "", sysop_charges("days10"),
           cannot_pay("days10", "class=paid flags=0x0000 days=10 credits=100")},
          {"days of a class that does not count them", "", sysop_charges("plaindays"),
           cannot_pay("plaindays", "class=plain flags=0x0000 days=50 credits=0")},
          {"a negative balance", "", sysop_charges("negative"),
           cannot_pay("negative", "class=paid flags=0x0000 days=10 credits=-500")},
          {"an unknown class: no days", "", sysop_charges("nosuch"),
           cannot_pay("nosuch", "class=gone flags=0x0000 days=50 credits=0")},
          {"off line with flag 0x0008: cannot pay", "", sysop_charges("barred"),
           cannot_pay("barred", "class=paid flags=0x0008 days=50 credits=500")},
          {"on line with flag 0x0008: judged without it; live and stored charged", "logon barred",
           sysop_charges("barred") + "\nshow live barred",
           [] {
             // charged() ends with the stored account, so the lambda adds the live line that the
             // extra "show live" prints. Both must show 400 credits with the flag still set:
             // charging the stored copy alone would leave the user's session with the old balance.
             auto lines = charged("barred", "class=paid flags=0x0008 days=50 credits=400");
             lines.push_back(live("barred", "class=paid flags=0x0008 days=50 credits=400"));
             return lines;
           }()},
          {"the sysop key: free without a question",
           "account credits101 keys=USER,SYSOP",
           "type SYSOP O\ntype SYSOP credits101\ntype SYSOP 06/01/95\ntype SYSOP 06/10/95\n"
           "show account credits101",
           {"[SYSOP] <47>", "result SYSOP 1", "[SYSOP] <69 credits101 06/01/95 02/24/98>",
            "result SYSOP 1", "[SYSOP] <75 credits101 06/02/95 02/25/98>", "result SYSOP 1",
            "[SYSOP] <74 credits101 06/01/95 06/10/95>", "[SYSOP] <14><17><19><20><18><21><22><23>",
            "audit: Hobrek Free Vacation Created | SYSOP for credits101", "result SYSOP 1",
            "account credits101 class=plain flags=0x0000 days=0 credits=101"}},
      });
}

}  // namespace
}  // namespace bbs::testing
