// Dropping a running vacation: the sysop's delete (sub-state 9) and replace (sub-state 14) clear
// the account's vacation bit, stored and live, unless the record asks for it to be kept
// (keep_flag).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/dates.h"
#include "host/runtime.h"
#include "tests/support/module_host.h"

namespace bbs::testing {
namespace {

struct Case {
  const char* name;
  std::uint8_t keep_flag;
  bool on_line;                    // bob is on line, his live copy with the bit set
  std::vector<std::string> lines;  // typed by the sysop from the main menu
  std::uint16_t flags_after;
};

TEST(KeptFlagTest, DroppingARunningVacation) {
  const Case cases[] = {
      {"delete, keep_flag set", 1, false, {"E", "bob", "D"}, kFlagVacation},
      {"replace, keep_flag set", 1, false, {"O", "bob", "Y"}, kFlagVacation},
      {"delete, keep_flag clear", 0, false, {"E", "bob", "D"}, 0},
      {"replace, keep_flag clear", 0, false, {"O", "bob", "Y"}, 0},
      {"delete, on line, keep_flag clear", 0, true, {"E", "bob", "D"}, 0},
      {"replace, on line, keep_flag set", 1, true, {"O", "bob", "Y"}, kFlagVacation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleHost h(1996, 12, 20);
    h.add_class("plain", false);
    h.add_account("SYSOP", "plain");
    h.host().set_account_keys("SYSOP", {"USER", "SYSOP"});
    h.add_account("bob", "plain", 7, kFlagVacation | 0x0100, 3);
    h.start();
    // Seeded after bob's logon, which would otherwise end the running vacation at once.
    const int bob_channel = c.on_line ? h.host().logon("bob") : -1;
    h.seed_vacation("bob", vacat::pack_date(1996, 12, 1), vacat::pack_date(1997, 1, 5), 1,
                    c.keep_flag);
    const int channel = h.host().logon("SYSOP");
    ASSERT_EQ(h.host().enter_module(channel, 0), 1);
    for (const std::string& line : c.lines) EXPECT_EQ(h.host().input(channel, line), 1);
    EXPECT_FALSE(h.vacation("bob").has_value());
    const AccountRecord bob = h.account("bob");
    EXPECT_EQ(bob.flags, c.flags_after | 0x0100);
    EXPECT_EQ(bob.days, 7);
    EXPECT_EQ(bob.credits, 3);
    if (c.on_line) {
      EXPECT_EQ(h.live(bob_channel).flags, c.flags_after | 0x0100);
    }
    h.take_outputs();
    h.take_audits();
  }
}

}  // namespace
}  // namespace bbs::testing
