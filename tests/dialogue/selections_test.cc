// Every step of the dialogues, and the charging routines, leave the host's data-file and
// message-file selections as they found them. A walk through every sub-state and its branches,
// each line one host call, checked for balance and for the sub-state it leads to.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "data/dates.h"
#include "dialogue/dialogue.h"
#include "host/bbshost.h"
#include "host/runtime.h"
#include "lifecycle/lifecycle.h"
#include "tests/support/module_host.h"

namespace bbs::testing {
namespace {

// One line typed by one user. Steps of different users can be mixed in one list, which lets a user
// act while another is in the middle of a dialogue. Only pointers are kept, so the text must
// outlive the call to play().
struct Step {
  const char* user;
  const char* line;  // "<enter>": the user enters the module (sub-state 0, no words)
  int substate;      // the sub-state the line leads to
};

// Plays steps against a single host whose state carries over from step to step and from one play()
// to the next. A step's expected sub-state therefore depends on what went before, and inserting or
// moving a step can change those expected later.
class Walk {
 public:
  // The users open different branches: ann's 5000 credits cover repeated charges of 100, bob has
  // nothing to pay with, and with two sysops one can delete the record that the other is editing.
  // All four are logged on here because play() needs a channel for each user it meets.
  Walk() : host_(1996, 12, 20) {
    host_.add_class("paid", true);
    host_.add_class("plain", false);
    for (const char* sysop : {"SYSOP", "root"}) {
      host_.add_account(sysop, "plain");
      host_.host().set_account_keys(sysop, {"USER", "SYSOP"});
    }
    host_.add_account("ann", "paid", 50, 0, 5000);
    host_.host().set_account_keys("ann", {"USER"});
    host_.add_account("bob", "plain");
    host_.host().set_account_keys("bob", {"USER"});
    host_.start();
    for (const char* user : {"SYSOP", "root", "ann", "bob"}) host_.host().logon(user);
  }

  ModuleHost& host() { return host_; }

  // Returns void because ASSERT_GE can be used only in such a function. When it fails it leaves
  // play() alone, and the calling test goes on with its next statement.
  void play(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      SCOPED_TRACE(std::string(step.user) + ": " + step.line);
      const int channel = host_.host().channel_of(step.user);
      ASSERT_GE(channel, 0);
      std::string line = step.line;
      // The marker becomes sub-state 0 and an empty line; it must not reach the module as a typed
      // word.
      if (line == "<enter>") {
        host_.host().set_substate(channel, 0);
        line.clear();
      }
      std::vector<std::string> words;
      std::istringstream split(line);
      for (std::string word; split >> word;) words.push_back(word);
      // Pointers are taken only once `words` is complete. While it grows, its strings may move,
      // and a short string can keep its characters inside the object, so an earlier data() would
      // dangle. An empty line gives a count of 0.
      std::vector<char*> pointers;
      pointers.reserve(words.size());
      for (std::string& word : words) pointers.push_back(word.data());
      // The word globals are set inside the measured call, right before the routine that reads
      // them. Its return value is not used.
      EXPECT_TRUE(host_.leaves_selections(channel, [&] {
        input_word_count = static_cast<int>(pointers.size());
        input_words = pointers.data();
        vacat::vacation_input();
      }));
      // Shows that the step took the intended branch; balanced selections on another branch would
      // say nothing about this one. After a failure the walk goes on, so later failures may only
      // follow from the first.
      EXPECT_EQ(host_.host().substate(channel), step.substate);
    }
    // Output and audit entries are dropped unread, as a walk judges selections and sub-states
    // only.
    host_.take_outputs();
    host_.take_audits();
  }

 private:
  ModuleHost host_;
};

TEST(SelectionsTest, EverySubstateLeavesThemAsFound) {
  Walk walk;
  const std::string forty(40, 'x');
  const std::string d_forty = "D " + forty;
  // The sections lean on each other. ann's closing D removes her vacation, so the sysop's first
  // "ann" goes to 15 and, once that one is written, the next goes to 14. The Y there deletes it
  // even though X follows twice, which is why ann leads to 15 again. bob's N at 17 writes nothing,
  // so he too starts at 15 the second time. At the end one user deletes what another has open:
  // ann's S then lands in 1, and SYSOP's date for bob in 8 instead of 9.
  walk.play({
      // Main menu and planning.
      {"ann", "<enter>", 1},
      {"ann", "V", 1},
      {"ann", "?", 1},
      {"ann", "C", 1},
      {"ann", "E", 1},
      {"ann", "P", 2},
      {"ann", "x", 1},
      {"ann", "P", 2},
      {"ann", "?", 2},
      {"ann", "bad", 2},
      {"ann", "12/20/96", 2},
      {"ann", "two words", 2},
      {"ann", "12/21/96", 4},
      {"ann", "?", 4},
      {"ann", "bad", 4},
      {"ann", "12/21/96", 4},
      {"ann", "", 4},
      {"ann", "x", 2},
      {"ann", "12/21/96", 4},
      {"ann", "12/28/96", 1},
      {"ann", "V", 1},
      {"ann", "P", 1},
      // Changing and cancelling.
      {"ann", "C", 3},
      {"ann", "?", 3},
      {"ann", "other", 3},
      {"ann", "S", 6},
      {"ann", "?", 6},
      {"ann", "bad", 6},
      {"ann", "01/01/90", 6},
      {"ann", "", 6},
      {"ann", "12/21/96", 3},
      {"ann", "E", 7},
      {"ann", "?", 7},
      {"ann", "bad", 7},
      {"ann", "12/22/96", 7},
      {"ann", "", 7},
      {"ann", "12/29/96", 3},
      {"ann", "X", 1},
      {"ann", "C", 3},
      {"ann", "S", 6},
      {"ann", "X", 1},
      {"ann", "C", 3},
      {"ann", "E", 7},
      {"ann", "X", 1},
      {"ann", "C", 3},
      {"ann", "D", 1},
      // The sysop's list, look-up and help.
      {"SYSOP", "<enter>", 1},
      {"SYSOP", "D", 1},
      {"SYSOP", "D ann", 1},
      {"SYSOP", "D no body", 1},
      {"SYSOP", d_forty.c_str(), 1},
      {"SYSOP", "?", 1},
      // A vacation for another user: paid, replaced, free, refused, for a sysop.
      {"SYSOP", "O", 13},
      {"SYSOP", "?", 13},
      {"SYSOP", "", 13},
      {"SYSOP", "no body", 13},
      {"SYSOP", forty.c_str(), 13},
      {"SYSOP", "ann", 15},
      {"SYSOP", "?", 15},
      {"SYSOP", "bad", 15},
      {"SYSOP", "12/20/96", 15},
      {"SYSOP", "", 15},
      {"SYSOP", "12/21/96", 16},
      {"SYSOP", "?", 16},
      {"SYSOP", "bad", 16},
      {"SYSOP", "12/21/96", 16},
      {"SYSOP", "", 16},
      {"SYSOP", "X", 15},
      {"SYSOP", "12/21/96", 16},
      {"SYSOP", "12/31/96", 19},
      {"SYSOP", "?", 19},
      {"SYSOP", "Y", 1},
      {"SYSOP", "O", 13},
      {"SYSOP", "ann", 14},
      {"SYSOP", "?", 14},
      {"SYSOP", "maybe", 14},
      {"SYSOP", "N", 13},
      {"SYSOP", "ann", 14},
      {"SYSOP", "Y", 15},
      {"SYSOP", "X", 13},
      {"SYSOP", "X", 1},
      {"SYSOP", "O", 13},
      {"SYSOP", "ann", 15},
      {"SYSOP", "12/22/96", 16},
      {"SYSOP", "12/30/96", 19},
      {"SYSOP", "N", 1},
      {"SYSOP", "O", 13},
      {"SYSOP", "bob", 15},
      {"SYSOP", "12/22/96", 16},
      {"SYSOP", "12/30/96", 17},
      {"SYSOP", "?", 17},
      {"SYSOP", "N", 1},
      {"SYSOP", "O", 13},
      {"SYSOP", "bob", 15},
      {"SYSOP", "12/22/96", 16},
      {"SYSOP", "12/30/96", 17},
      {"SYSOP", "Y", 1},
      {"SYSOP", "O", 13},
      {"SYSOP", "root", 15},
      {"SYSOP", "12/22/96", 16},
      {"SYSOP", "12/30/96", 1},
      {"SYSOP", "D", 1},
      // The editor.
      {"SYSOP", "E", 8},
      {"SYSOP", "?", 8},
      {"SYSOP", "", 8},
      {"SYSOP", "no body", 8},
      {"SYSOP", forty.c_str(), 8},
      {"SYSOP", "SYSOP", 8},
      {"SYSOP", "ANN", 9},
      {"SYSOP", "?", 9},
      {"SYSOP", "other", 9},
      {"SYSOP", "S", 10},
      {"SYSOP", "?", 10},
      {"SYSOP", "bad", 10},
      {"SYSOP", "12/20/96", 10},
      {"SYSOP", "", 10},
      {"SYSOP", "X", 9},
      {"SYSOP", "S", 10},
      {"SYSOP", "12/23/96", 9},
      {"SYSOP", "E", 11},
      {"SYSOP", "?", 11},
      {"SYSOP", "bad", 11},
      {"SYSOP", "12/23/96", 11},
      {"SYSOP", "", 11},
      {"SYSOP", "X", 9},
      {"SYSOP", "E", 11},
      {"SYSOP", "01/05/97", 9},
      {"SYSOP", "X", 8},
      {"SYSOP", "X", 1},
      // ann changes while the sysop works on the same vacation, and the other way round.
      {"ann", "C", 3},
      {"SYSOP", "E", 8},
      {"SYSOP", "ann", 9},
      {"SYSOP", "D", 8},
      {"ann", "S", 1},
      {"SYSOP", "bob", 9},
      {"SYSOP", "S", 10},
      {"root", "<enter>", 1},
      {"root", "E", 8},
      {"root", "bob", 9},
      {"root", "D", 8},
      {"SYSOP", "12/23/96", 8},
      {"SYSOP", "X", 1},
      {"SYSOP", "X", 0},
  });
}

// The guarded paths: own creation meeting a vacation made meanwhile, a cancel or change after the
// start, and dropping a running vacation.
TEST(SelectionsTest, GuardedPathsLeaveThemAsFound) {
  Walk walk;
  // ann waits at her end date while the sysop writes a free vacation for her from 12/22/96 to
  // 12/30/96. Her 12/28/96 is a valid end, the start + 7 days, but now meets that record.
  walk.play({
      {"ann", "<enter>", 1},
      {"ann", "P", 2},
      {"ann", "12/21/96", 4},
      {"SYSOP", "<enter>", 1},
      {"SYSOP", "O", 13},
      {"SYSOP", "ann", 15},
      {"SYSOP", "12/22/96", 16},
      {"SYSOP", "12/30/96", 19},
      {"SYSOP", "N", 1},
      {"ann", "12/28/96", 1},
      {"ann", "C", 3},
  });
  // The vacation reaches its start while ann is still in sub-state 3. Her D leads to 1, just as a
  // successful cancel does, but the C further down reaching 3 shows that the record is still
  // there.
  walk.host().set_today(1996, 12, 22);
  walk.play({{"ann", "D", 1}});
  // Back before the start, so that C and S open the change again. The date then moves once more
  // between question and answer, and 12/23/96 ends in 1 instead of 3, where an accepted change
  // leads.
  walk.host().set_today(1996, 12, 20);
  walk.play({{"ann", "C", 3}, {"ann", "S", 6}});
  walk.host().set_today(1996, 12, 22);
  walk.play({{"ann", "12/23/96", 1}});
  // Seeded directly because the dialogues take no start date in the past, and 12/01/96 lies before
  // the current 12/22/96.
  walk.host().seed_vacation("bob", vacat::pack_date(1996, 12, 1), vacat::pack_date(1997, 1, 5), 1,
                            0);
  walk.play({{"SYSOP", "E", 8}, {"SYSOP", "bob", 9}, {"SYSOP", "D", 8}, {"SYSOP", "X", 1}});
  // The D above removed the record, so it is seeded again for the other way to drop it, the
  // replace question. The X before this left SYSOP at the main menu, where O is understood.
  walk.host().seed_vacation("bob", vacat::pack_date(1996, 12, 1), vacat::pack_date(1997, 1, 5), 1,
                            0);
  walk.play({{"SYSOP", "O", 13}, {"SYSOP", "bob", 14}, {"SYSOP", "Y", 15}});
}

// The routines without a user-ID act on the user whose channel is given, so they run on ann's;
// those that take a user-ID run on the sysop's channel and name someone else.
TEST(SelectionsTest, ChargingRoutinesLeaveThemAsFound) {
  Walk walk;
  ModuleHost& h = walk.host();
  const int ann = h.host().channel_of("ann");
  const int sysop = h.host().channel_of("SYSOP");
  EXPECT_TRUE(h.leaves_selections(ann, [] { EXPECT_NE(vacat::user_may_create(), 0); }));
  EXPECT_TRUE(h.leaves_selections(ann, [] { vacat::charge_current_user(); }));
  EXPECT_TRUE(h.leaves_selections(ann, [] { EXPECT_NE(vacat::class_counts_days(), 0); }));
  // On line with means, without means, no such account, and a sysop. Only the selections are
  // checked, and charge_user runs whether or not the user can afford it.
  for (const char* userid : {"ann", "bob", "nobody", "root"}) {
    SCOPED_TRACE(userid);
    EXPECT_TRUE(h.leaves_selections(sysop, [&] { vacat::user_can_afford(userid); }));
    EXPECT_TRUE(h.leaves_selections(sysop, [&] { vacat::charge_user(userid); }));
  }
  // From here the same two calls meet an account whose user has no channel. ann must still count
  // as able to pay, and the charge must still reach her credits.
  h.host().logoff(ann);
  EXPECT_TRUE(h.leaves_selections(sysop, [] { EXPECT_NE(vacat::user_can_afford("ann"), 0); }));
  EXPECT_TRUE(h.leaves_selections(sysop, [] { vacat::charge_user("ann"); }));
  // 5000, less 100 for ann herself, less 100 on line and 100 off line by user-ID.
  EXPECT_EQ(h.account("ann").credits, 4700);
}

}  // namespace
}  // namespace bbs::testing
