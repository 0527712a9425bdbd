// Every routine of the lifecycle, on every path, leaves the host's data-file and message-file
// selections as it found them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "data/dates.h"
#include "data/records.h"
#include "lifecycle/lifecycle.h"
#include "module/module.h"
#include "tests/support/module_host.h"

namespace vacat {
namespace {

using bbs::testing::ModuleHost;

// Gives one sweep a record for each of its branches: an end that clears the bit, an end that keeps
// it, a start, an unknown class, a missing account and a date still ahead.
TEST(SelectionTest, SweepOnEveryKindOfRecord) {
  ModuleHost h(1997, 3, 9);
  h.add_class("PAID", true);
  h.add_account("ended", "PAID", 5, kFlagVacation);
  h.add_account("kept", "PAID", 5, kFlagVacation);
  h.add_account("running", "PAID", 5);
  h.add_account("noclass", "GONE", 5);
  h.start();
  h.seed_vacation("ended", pack_date(1997, 3, 1), pack_date(1997, 3, 10), 1);
  h.seed_vacation("kept", pack_date(1997, 3, 1), pack_date(1997, 3, 10), 1, 1);
  h.seed_vacation("running", pack_date(1997, 3, 2), pack_date(1997, 3, 20));
  h.seed_vacation("noclass", pack_date(1997, 3, 2), pack_date(1997, 3, 20));
  h.seed_vacation("noaccount", pack_date(1997, 3, 2), pack_date(1997, 3, 20));
  h.seed_vacation("future", pack_date(1997, 4, 2), pack_date(1997, 4, 20));
  h.set_today(1997, 3, 10);
  // Selects a file without restoring it, which must be reported as a change. Without this the
  // checks below could pass even if the helper noticed nothing.
  ASSERT_FALSE(h.leaves_selections(-1, [] { select_data_file(vacation_file); }));  // the probe
  EXPECT_TRUE(h.leaves_selections(-1, daily_sweep));
  EXPECT_EQ(last_sweep_date, pack_date(1997, 3, 10));
  EXPECT_TRUE(h.leaves_selections(-1, daily_sweep));  // already swept today
  // This record outlived the sweep, as it ends on 20 March, so there is one to delete; the next
  // line takes the path where none is found.
  EXPECT_TRUE(h.leaves_selections(-1, [] { vacation_delete_account("running"); }));
  EXPECT_TRUE(h.leaves_selections(-1, [] { vacation_delete_account("nobody"); }));
}

TEST(SelectionTest, LogonRoutinesOnEveryPath) {
  static const struct {
    const char* class_name;
    std::uint16_t days;
    bool swept_today;
    PackedDate start;
  } cases[] = {
      {"PAID", 5, true, pack_date(1997, 3, 3)},   // running: counter lowered
      {"PAID", 1, true, pack_date(1997, 3, 3)},   // running: class switched
      {"PAID", 5, false, pack_date(1997, 3, 3)},  // running, before the sweep
      {"GONE", 5, true, pack_date(1997, 3, 3)},   // running, unknown class
      {"PAID", 5, true, pack_date(1997, 3, 7)},   // reminder
      {"PAID", 5, true, pack_date(1997, 4, 7)},   // far ahead
  };
  // Each pair of case and routine gets a new host, because a routine may end the vacation and so
  // leave nothing for the next one to find.
  for (const auto& c : cases) {
    for (int routine = 0; routine < 3; ++routine) {
      ModuleHost h(1997, 3, 1);
      h.add_class("PAID", true, "BASIC");
      h.add_class("BASIC", false);
      h.add_account("ann", c.class_name, c.days, kFlagVacation);
      h.start();
      // ann logs on before her vacation is seeded. The logon itself therefore has nothing to end
      // or to announce, and the record is still there for the routine under test.
      const int channel = h.host().logon("ann");
      ASSERT_GE(channel, 0);
      h.seed_vacation("ann", c.start, pack_date(1997, 4, 30));
      h.set_today(1997, 3, 5);
      if (c.swept_today) h.call(vacation_midnight);
      h.take_outputs();
      bool balanced = false;
      switch (routine) {
        case 0:
          balanced = h.leaves_selections(channel, [] {
            vacation_logon_check(0);
            vacation_logon();
          });
          break;
        case 1:
          balanced = h.leaves_selections(channel, vacation_user_hook);
          break;
        case 2:
          // end_vacation_now is called with the vacation file selected. The restore undoes the
          // selection made here, so any imbalance left over comes from the routine itself.
          balanced = h.leaves_selections(channel, [] {
            select_data_file(vacation_file);
            end_vacation_now();
            restore_data_file();
          });
          break;
      }
      EXPECT_TRUE(balanced) << "routine " << routine << ", class " << c.class_name << ", days "
                            << c.days << ", start " << c.start;
    }
  }
}

}  // namespace
}  // namespace vacat
