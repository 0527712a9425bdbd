// Start-up and shutdown of the module: the routine table, the start-up audit entry, the sweep
// stamp catch-up, the timer and the logon hook.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <stdlib.h>

#include "data/dates.h"
#include "data/records.h"
#include "dialogue/dialogue.h"
#include "lifecycle/lifecycle.h"
#include "module/module.h"
#include "tests/support/module_host.h"
#include "tests/support/scenario.h"

namespace vacat {
namespace {

using bbs::testing::ModuleHost;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char kLoaded[] = "Hobrek Vacation 1.5 | Vacation module loaded";

TEST(StartupTest, TableHoldsTheModulesRoutines) {
  EXPECT_EQ(module_table.logon, &vacation_logon);
  EXPECT_EQ(module_table.input, &vacation_input);
  EXPECT_EQ(module_table.status, &host_default_status);
  EXPECT_EQ(module_table.slot_4, nullptr);
  EXPECT_EQ(module_table.slot_5, nullptr);
  EXPECT_EQ(module_table.slot_6, nullptr);
  EXPECT_EQ(module_table.midnight, &vacation_midnight);
  EXPECT_EQ(module_table.delete_account, &vacation_delete_account);
  EXPECT_EQ(module_table.shutdown, &vacation_shutdown);
}

TEST(StartupTest, ReadsTheSettingsAndInstallsTheHooks) {
  ModuleHost h(1997, 3, 1);
  h.option(4, "600");
  h.start();
  EXPECT_STREQ(module_table.description, "Vacations");
  EXPECT_EQ(h.host().module_display_name(0), "Vacations");
  EXPECT_THAT(h.take_audits(), ElementsAre(kLoaded));
  EXPECT_STREQ(config.user_key, "USER");
  EXPECT_STREQ(config.sysop_key, "SYSOP");
  EXPECT_EQ(config.timer_seconds, 600);
  EXPECT_EQ(config.reminder_days, 3);
  EXPECT_EQ(config.min_vacation_days, 7);
  EXPECT_EQ(config.credit_price, 100);
  EXPECT_EQ(config.day_price, 10);
  EXPECT_EQ(logon_hook_vector, &vacation_logon_check);
  EXPECT_NE(saved_logon_hook, nullptr);
  EXPECT_NE(saved_logon_hook, &vacation_logon_check);
  EXPECT_EQ(h.host().next_event_time(), h.clock().now() + 600);
}

// The definition file's bounds hold whatever the settings say: a value beyond them is taken at
// the nearer bound, with a warning.
TEST(StartupTest, NumericSettingsAreKeptWithinTheDefinitionsBounds) {
  ModuleHost h(1997, 3, 1);
  h.option(4, "99999");
  h.option(6, "-1");
  h.option(7, "1");
  h.option(8, "30001");
  h.option(9, "1000");
  h.start();
  EXPECT_THAT(h.take_warnings(),
              ElementsAre(HasSubstr("option 4 = 99999 is outside 0 to 28800; 28800 is used"),
                          HasSubstr("option 6 = -1 is outside 0 to 14; 0 is used"),
                          HasSubstr("option 7 = 1 is outside 2 to 14; 2 is used"),
                          HasSubstr("option 8 = 30001 is outside 0 to 30000; 30000 is used"),
                          HasSubstr("option 9 = 1000 is outside 0 to 999; 999 is used")));
  EXPECT_EQ(config.timer_seconds, 28800);
  EXPECT_EQ(config.reminder_days, 0);
  EXPECT_EQ(config.min_vacation_days, 2);
  EXPECT_EQ(config.credit_price, 30000);
  EXPECT_EQ(config.day_price, 999);
}

TEST(StartupTest, DescriptionHoldsAtMost24Characters) {
  const std::filesystem::path base = std::filesystem::path(BBS_BINARY_DIR) / "test-tmp";
  std::filesystem::create_directories(base);
  std::string pattern = (base / "long-mdf-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  // The shipped definition under a longer name: its declarations hold the options' bounds.
  std::ifstream shipped(std::filesystem::path(BBS_SOURCE_DIR) / "module/HBKVACAT.MDF");
  std::ofstream mdf(dir / "HBKVACAT.MDF");
  for (std::string line; std::getline(shipped, line);) {
    mdf << (line.starts_with("name = ") ? "name = \"Vacations for everyone on this board\"" : line)
        << '\n';
  }
  mdf.close();
  ModuleHost h(1997, 3, 1, dir);
  h.start();
  EXPECT_STREQ(module_table.description, "Vacations for everyone o");
  h.stop();
  std::filesystem::remove_all(dir);
}

// The stamp at start-up: an empty file gets today's date and no sweep; an equal or later date
// runs nothing; an earlier one runs exactly one sweep, which leaves the stamp at today.
TEST(StartupTest, SweepStampCatchUp) {
  static const struct {
    const char* label;
    bool has_stamp;
    PackedDate stored;
    bool sweeps;
    PackedDate last_sweep_after;
  } cases[] = {
      {"empty", false, 0, false, pack_date(1997, 3, 10)},
      {"equal", true, pack_date(1997, 3, 10), false, pack_date(1997, 3, 10)},
      {"yesterday", true, pack_date(1997, 3, 9), true, pack_date(1997, 3, 10)},
      {"days ago", true, pack_date(1997, 3, 5), true, pack_date(1997, 3, 10)},
      {"later", true, pack_date(1997, 3, 12), false, pack_date(1997, 3, 12)},
  };
  for (const auto& c : cases) {
    ModuleHost h(1997, 3, 10);
    h.add_class("PAID", true);
    h.add_account("ann", "PAID", 10);
    if (c.has_stamp) h.seed_stamp(c.stored);
    h.seed_vacation("ann", pack_date(1997, 3, 1), pack_date(1997, 3, 20));
    h.start();
    if (c.sweeps) {
      EXPECT_THAT(h.take_audits(), ElementsAre(kLoaded, "USER VACATION STARTED | User-ID: ann"))
          << c.label;
      EXPECT_EQ(
          h.account("ann").days,
          10 + date_days_between(std::max(c.stored, pack_date(1997, 3, 1)), pack_date(1997, 3, 10)))
          << c.label;
    } else {
      EXPECT_THAT(h.take_audits(), ElementsAre(kLoaded)) << c.label;
      EXPECT_EQ(h.vacation("ann")->begun, 0) << c.label;
    }
    EXPECT_EQ(last_sweep_date, c.last_sweep_after) << c.label;
    ASSERT_TRUE(h.stamp().has_value()) << c.label;
    EXPECT_EQ(h.stamp()->stamp_key, 0) << c.label;
    EXPECT_EQ(h.stamp()->sweep_date, c.has_stamp && !c.sweeps ? c.stored : pack_date(1997, 3, 10))
        << c.label;
  }
}

TEST(StartupTest, RestartAfterShutdownReopensTheFiles) {
  ModuleHost h(1997, 3, 1);
  h.start();
  h.seed_vacation("ann", pack_date(1997, 3, 5), pack_date(1997, 3, 20));
  h.stop();
  h.start();
  EXPECT_EQ(h.vacations().size(), 1u);
  EXPECT_EQ(h.stamp()->sweep_date, pack_date(1997, 3, 1));
}

// The same through the scenario player and the module library: a first start, a restart on the
// same day, one after the host was down (it sweeps and moves the stamp), and one with the
// clock set back (the stamp keeps its later date).
TEST(StartupTest, StampThroughThePlayer) {
  const auto result = bbs::testing::play(R"(today 1997-03-01
start
show stamp
stop
start
show stamp
stop
today 1997-03-05
start
show stamp
stop
today 1997-03-02
start
show stamp
)");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "$ today 1997-03-01\n"
            "$ start\n"
            "audit: Hobrek Vacation 1.5 | Vacation module loaded\n"
            "$ show stamp\n"
            "stamp 0 1997-03-01\n"
            "$ stop\n"
            "$ start\n"
            "audit: Hobrek Vacation 1.5 | Vacation module loaded\n"
            "$ show stamp\n"
            "stamp 0 1997-03-01\n"
            "$ stop\n"
            "$ today 1997-03-05\n"
            "$ start\n"
            "audit: Hobrek Vacation 1.5 | Vacation module loaded\n"
            "$ show stamp\n"
            "stamp 0 1997-03-05\n"
            "$ stop\n"
            "$ today 1997-03-02\n"
            "$ start\n"
            "audit: Hobrek Vacation 1.5 | Vacation module loaded\n"
            "$ show stamp\n"
            "stamp 0 1997-03-05\n");
}

}  // namespace
}  // namespace vacat
