// bbshost vacations --on: the preview on a copy agrees with the real sweep, day after day.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "host/runtime.h"
#include "tests/support/scratch_dir.h"
#include "tools/admin.h"
#include "tools/play.h"
#include "views/views.h"

namespace bbs {
namespace {

using ::testing::HasSubstr;

// Plays a scenario into a scratch data folder, then compares, date by date, the text preview_sweep
// prints with a report built from a real tick past midnight on the same folder. The preview has to
// run first each time, because the real sweep changes the data both of them start from. Recorder
// gathers the audit entries that go into the real report, and the fixture holds the folder, the
// output streams and the AdminContext the tests share. A second test covers refused dates and
// checks that previewing leaves the database file's write time alone.
class Recorder final : public HostEvents {
 public:
  void on_audit(std::string_view brief, std::string_view detail) override {
    if (listening) audit.push_back(std::string(brief) + " | " + std::string(detail));
  }
  // Off except around the tick, so audit entries made while the host is built and the module
  // loaded stay out of the report.
  bool listening = false;
  std::vector<std::string> audit;
};

// The result is dereferenced unchecked, so the parts must name a local time that exists.
std::int64_t local_time(int year, int month, int day, int hour, int minute = 0, int second = 0) {
  return *local_time_at(year, month, day, hour, minute, second);
}

class PreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.data_dir = dir_;
    context_.module_dir = BBS_MODULE_DIR;
    context_.out = &out_;
    context_.err = &err_;
  }

  // The real sweep of the day after `noon`'s, told as the preview tells it.
  std::string real_sweep(std::int64_t noon, std::int64_t next_midnight) {
    // Declared ahead of the host, which is given pointers to the clock and the recorder, so both
    // outlive it.
    ManualClock clock(noon);
    Recorder events;
    HostConfig config;
    config.data_dir = dir_;
    config.module_dir = BBS_MODULE_DIR;
    config.clock = &clock;
    config.events = &events;
    Host host(config);
    host.load_module("HBKVACAT.MDF");
    // Two readers are needed: `before` stays on its snapshot while the tick commits, and `after`,
    // outside it, sees the swept data.
    DatabaseReader before(dir_);
    DatabaseReader after(dir_);
    std::string report;
    before.snapshot([&] {
      events.listening = true;
      // The host started at noon, so moving its clock into the next day is what gives the tick a
      // sweep to do.
      clock.set(next_midnight);
      host.tick();
      events.listening = false;
      // Built inside the callback, while `before` still shows the state ahead of the sweep.
      report = sweep_report(before, after, host.list_classes(), events.audit);
    });
    return report;
  }

  // Must come before dir_, a reference initialised from it; members are initialised in the order
  // they are declared.
  testing::ScratchDir scratch_{"preview"};
  const std::filesystem::path& dir_ = scratch_.path();
  std::ostringstream out_;
  std::ostringstream err_;
  AdminContext context_;
};

TEST_F(PreviewTest, AgreesWithTheNextRealSweepOverAMonth) {
  // Vacations that begin and end on various days of June, a day-counting class and one that
  // does not, and an account whose class does not exist.
  std::istringstream script(R"(class Guest
class Member counts-days follow=Guest
account Sysop class=Member days=365 keys=USER,SYSOP
account Mary class=Member days=30 credits=250 keys=USER
account Bob class=Member days=40 credits=20 keys=USER
account Carol class=Guest credits=500 keys=USER
account Dan class=Gold credits=500 keys=USER
today 2024-06-01 09:00
start
logon Mary
enter Mary
type Mary P
type Mary 06/03/24
type Mary 06/10/24
logoff Mary
logon Bob
enter Bob
type Bob P
type Bob 06/12/24
type Bob 06/20/24
logoff Bob
logon Carol
enter Carol
type Carol P
type Carol 06/05/24
type Carol 06/25/24
logoff Carol
logon Dan
enter Dan
type Dan P
type Dan 06/04/24
type Dan 06/09/24
logoff Dan
stop
)");
  std::ostringstream played, problems;
  PlayOptions options;
  options.module_dir = BBS_MODULE_DIR;
  options.data_dir = dir_;
  ASSERT_EQ(play_scenario(script, played, problems, options), 0) << problems.str();

  // Two reports that both lacked a kind of line would still agree, so these flags gather over the
  // month which kinds really turned up.
  bool began = false;
  bool ended = false;
  bool credited = false;
  bool missing_class = false;
  // Each real sweep is committed, so a day starts from what the last one left. Day 1 stands at
  // noon on 1 June and sweeps 2 June; day 29 sweeps 30 June.
  for (int day = 1; day < 30; ++day) {
    const std::int64_t noon = local_time(2024, 6, day, 12);
    const std::int64_t midnight = local_time(2024, 6, day + 1, 0, 0, 1);
    ManualClock now(noon);
    context_.clock = &now;
    // Pads to two digits: day 8 gives 2024-06-09, day 9 gives 2024-06-10.
    const std::string date =
        "2024-06-" + std::string(day + 1 < 10 ? "0" : "") + std::to_string(day + 1);
    out_.str("");
    ASSERT_EQ(preview_sweep(context_, date), 0) << err_.str();
    const std::string preview = out_.str();
    const std::string header = "the sweep of " + date + ":\n";
    ASSERT_EQ(preview.substr(0, header.size()), header);
    const std::string real = real_sweep(noon, midnight);
    // Only the preview prints the header, so it is cut off before the two are compared.
    EXPECT_EQ(preview.substr(header.size()), real) << "on " << date;
    began = began || real.find("begins") != std::string::npos;
    ended = ended || real.find("ends") != std::string::npos;
    credited = credited || real.find("credited") != std::string::npos;
    missing_class = missing_class || real.find("missing   class \"Gold\"") != std::string::npos;
  }
  // The month went through every kind of line.
  EXPECT_TRUE(began);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(credited);
  EXPECT_TRUE(missing_class);
}

TEST_F(PreviewTest, RefusesWhatIsNoFutureDateAndLeavesTheDataAsTheyWere) {
  std::istringstream script(
      "class Guest\naccount Ann class=Guest keys=USER\ntoday 2024-06-01\n"
      "start\nstop\n");
  std::ostringstream played, problems;
  PlayOptions options;
  options.module_dir = BBS_MODULE_DIR;
  options.data_dir = dir_;
  ASSERT_EQ(play_scenario(script, played, problems, options), 0) << problems.str();
  ManualClock now(local_time(2024, 6, 10, 12));
  context_.clock = &now;
  // Taken after the scenario has written its data and before any preview, so it covers the refused
  // calls and the accepted one.
  const auto before = std::filesystem::last_write_time(dir_ / "bbshost.db");
  // With today at 10 June: a past day, a month that does not exist, a word, and a date with a
  // stray character after it.
  for (const char* date : {"2024-06-09", "2024-13-01", "tomorrow", "2024-06-10x"}) {
    // Emptied each time, so an earlier date's message cannot satisfy the check.
    err_.str("");
    EXPECT_EQ(preview_sweep(context_, date), 1) << date;
    EXPECT_THAT(err_.str(), HasSubstr("bbshost: ")) << date;
  }
  out_.str("");
  ASSERT_EQ(preview_sweep(context_, "2024-06-11"), 0) << err_.str();
  EXPECT_EQ(out_.str(), "the sweep of 2024-06-11:\nnothing changes\n");
  EXPECT_EQ(std::filesystem::last_write_time(dir_ / "bbshost.db"), before);
}

}  // namespace
}  // namespace bbs
