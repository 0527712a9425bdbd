// The scenario player's own rules, played with the real module library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <istream>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "host/runtime.h"
#include "tests/support/fault_vfs.h"
#include "tests/support/scenario.h"
#include "tests/support/scratch_dir.h"
#include "tools/play.h"
#include "tools/show.h"

namespace bbs {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Dates in these scenarios are local; pin the zone so that no machine's rules move a midnight.
class PlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_tz_;
};

// Position of `needle` in `text`, failing the test when it is missing.
std::size_t position(const std::string& text, const std::string& needle) {
  const std::size_t at = text.find(needle);
  EXPECT_NE(at, std::string::npos) << "missing: " << needle << "\nin:\n" << text;
  return at;
}

// A sysop (free vacations) plans a vacation from 2024-01-11 to 2024-01-20 on 2024-01-10.
constexpr const char kPlanned[] = R"(
class Basic counts-days
account alice class=Basic days=30 keys=USER,SYSOP
today 2024-01-10
start
logon alice
enter alice
type alice P
type alice 01/11/24
type alice 01/20/24
)";

TEST_F(PlayerTest, RefusedLinesStopWithTheirNumberAndStatus2) {
  static const struct {
    const char* script;
    int line;
    const char* message;
  } cases[] = {
      {"today 2024-01-10\nfrobnicate now\n", 2, "unknown command"},
      {"# a comment\n\nlogon nobody\n", 3, "unknown user"},
      {"account alice\nenter alice\n", 2, "not on line"},
      {"account alice\nlogon alice\nenter alice\n", 3, "not loaded"},
      {"account alice\nlogon alice\ntype alice P\n", 3, "not loaded"},
      {"account alice keys=USER\nstart\nlogon alice\ntype alice P\n", 4, "not in the module"},
      {"account alice\nlogon alice\nlogon ALICE\n", 3, "already on line"},
      {"account alice\nlogon alice\ndelete alice\n", 3, "on line"},
      {"delete nobody\n", 1, "unknown user"},
      {"show account nobody\n", 1, "unknown user"},
      {"account alice\nshow live alice\n", 2, "not on line"},
      {"advance 3 weeks\n", 1, "unit"},
      {"advance many days\n", 1, "number"},
      {"advance 1000000001 seconds\n", 1, "0 to 1000000000"},
      {"today 2107-12-30\nadvance 2 days\n", 2, "2107"},
      {"today 2024-02-30\n", 1, "calendar"},
      {"today 10.01.2024\n", 1, "YYYY-MM-DD"},
      {"account alice days=70000\n", 1, "days"},
      {"account alice colour=red\n", 1, "colour"},
      {"account \"alice smith\n", 1, "quote"},
      {"class Basic weekly\n", 1, "weekly"},
      {"show everything\n", 1, "everything"},
      {"start\nstart\n", 2, "already loaded"},
  };
  for (const auto& c : cases) {
    const testing::PlayResult r = testing::play(c.script);
    EXPECT_EQ(r.status, 2) << c.script;
    EXPECT_THAT(r.err, HasSubstr("scenario:" + std::to_string(c.line) + ": ")) << c.script;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.script;
  }
}

// Long spans of time in one line, up to a billion of any unit the calendar can hold.
TEST_F(PlayerTest, AdvanceTakesLargeCounts) {
  for (const char* script : {"today 2024-01-10\nadvance 100860 seconds\n",
                             "today 2024-01-10\nadvance 1000000000 seconds\n",
                             "today 1990-01-10\nadvance 30000 days\n"}) {
    EXPECT_EQ(testing::play(script).status, 0) << script;
  }
}

TEST_F(PlayerTest, NothingAfterARefusedLineRuns) {
  const testing::PlayResult r = testing::play("bogus\naccount alice\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "$ bogus\n");

  // A message source that cannot be read stops the player before the first line.
  const auto missing = std::filesystem::path(BBS_BINARY_DIR) / "no-such-texts.msg";
  const testing::PlayResult unread = testing::play("start\n", missing.string());
  EXPECT_EQ(unread.status, 1);
  EXPECT_EQ(unread.out, "");
  EXPECT_THAT(unread.err, HasSubstr(missing.string() + ": the message source cannot be read"));
}

TEST_F(PlayerTest, EchoQuotingAndAccountFields) {
  const testing::PlayResult r = testing::play(R"(
# comments and blank lines are not echoed
account "Ann Lee" class=Basic keys=user   # a trailing comment
   
account "ann lee" flags=0x12 credits=-5
account "ANN LEE" days=0x10
show account "ann lee"
)");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "$ account \"Ann Lee\" class=Basic keys=user   # a trailing comment\n"
            "$ account \"ann lee\" flags=0x12 credits=-5\n"
            "$ account \"ANN LEE\" days=0x10\n"
            "$ show account \"ann lee\"\n"
            "account Ann Lee class=Basic flags=0x0012 days=16 credits=-5\n");
}

TEST_F(PlayerTest, ResultsFollowEachInputCallAndOutputNamesTheAccount) {
  const testing::PlayResult r =
      testing::play(std::string(kPlanned) + "show substate ALICE\nshow vacations\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::size_t intro = position(r.out, "$ enter alice\n[alice] <11>\n");
  const std::size_t entered = position(r.out, "result alice 1\n$ type alice P\n");
  EXPECT_LT(intro, entered);
  EXPECT_THAT(r.out, HasSubstr("substate alice 1\n"));
  EXPECT_THAT(r.out, HasSubstr("vacation alice 2024-01-11 2024-01-20 begun=0 keep=0\n"));
}

TEST_F(PlayerTest, OutputIsEscapedOntoOneLine) {
  static const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"a\nb", "a\\nb"},
      {"\r\n", "\\r\\n"},
      {"tab\there", "tab\\there"},
      {"back\\slash", "back\\\\slash"},
      {"\x01\x1b[1m\x7f", "\\x01\\x1b[1m\\x7f"},
      {"plain text", "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_output(c.text), c.shown) << c.shown;

  // The same through the module: the intro text of a message source of our own.
  const auto dir = std::filesystem::path(BBS_BINARY_DIR) / "player_test_messages";
  std::filesystem::create_directories(dir);
  const auto source = dir / "escapes.msg";
  {
    std::ifstream in(testing::numbered_messages_path());
    std::ofstream out(source);
    std::string line;
    while (std::getline(in, line)) {
      out << (line.starts_with("11 = ") ? R"(11 = "Hi\r\n\tthere\\ \u0001")" : line) << '\n';
    }
  }
  const testing::PlayResult r =
      testing::play("account bob keys=USER\nstart\nlogon bob\nenter bob\n", source.string());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("[bob] Hi\\r\\n\\tthere\\\\ \\x01\n"));
  std::filesystem::remove_all(dir);
}

TEST_F(PlayerTest, StampIsEmptyUntilTheFirstStart) {
  const testing::PlayResult r = testing::play("today 2024-01-10\nshow stamp\nstart\nshow stamp\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("$ show stamp\n$ start\n"));
  EXPECT_THAT(r.out, HasSubstr("$ show stamp\nstamp 0 2024-01-10\n"));
}

TEST_F(PlayerTest, MidnightRunsTheSweepAndThenTheUserHooks) {
  // 23:00 plus one hour reaches midnight exactly, which counts as crossed. Over three days the
  // routines must run at the midnight itself: a sweep that saw the later date would start the
  // vacation with two days credited, and the return would leave 31 days instead of 29.
  static const char* const advances[] = {"today 2024-01-10 23:00\nadvance 1 hours\n",
                                         "advance 3 days\n"};
  for (const char* advance : advances) {
    const testing::PlayResult r = testing::play(std::string(kPlanned) + advance +
                                                "show stamp\nshow vacations\nshow account alice\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::size_t advanced = position(r.out, "$ advance ");
    const std::size_t started = position(r.out, "audit: USER VACATION STARTED | ");
    const std::size_t halted = position(r.out, "audit: USER VACATION HALTED BY USER | ");
    const std::size_t told = position(r.out, "[alice] <12>\n");
    EXPECT_LT(advanced, started) << advance;
    EXPECT_LT(started, halted) << advance;
    EXPECT_LT(halted, told) << advance;
    EXPECT_THAT(r.out, Not(HasSubstr("\nvacation alice"))) << advance;
    EXPECT_THAT(r.out, HasSubstr("account alice class=Basic flags=0x0000 days=29 ")) << advance;
  }
}

TEST_F(PlayerTest, TimersThatFellDueDuringTodayFireAtTheNextAdvance) {
  static const struct {
    const char* timer_seconds;
    bool swept;
  } cases[] = {{"60", true}, {"0", false}};
  for (const auto& c : cases) {
    const testing::PlayResult r = testing::play(
        std::string("option 4 ") + c.timer_seconds + "\n" + kPlanned +
        "logoff alice\ntoday 2024-01-11 12:00\nshow stamp\nadvance 1 seconds\nshow stamp\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::size_t jumped = position(r.out,
                                        "$ today 2024-01-11 12:00\n$ show stamp\n"
                                        "stamp 0 2024-01-10\n$ advance 1 seconds\n");
    const std::size_t started = r.out.find("audit: USER VACATION STARTED");
    if (c.swept) {
      EXPECT_GT(started, jumped) << r.out;
      EXPECT_NE(started, std::string::npos) << r.out;
      EXPECT_THAT(r.out, HasSubstr("$ show stamp\nstamp 0 2024-01-11\n"));
    } else {
      EXPECT_EQ(started, std::string::npos) << r.out;
    }
  }
}

TEST_F(PlayerTest, StopForgetsHooksAndTimersAndStartBeginsAfresh) {
  const testing::PlayResult r = testing::play(
      std::string("option 4 60\n") + kPlanned +
      "logoff alice\nstop\nadvance 2 days\nlogon alice\nshow vacations\nlogoff alice\n"
      "start\nshow vacations\nshow account alice\nlogon alice\nshow vacations\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // Unloaded, the module neither sweeps nor sees the logon.
  const std::size_t stopped = position(r.out, "$ stop\n");
  const std::size_t restarted = position(r.out, "$ start\naudit: Hobrek Vacation 1.5 | ");
  EXPECT_EQ(r.out.find("audit: USER VACATION", stopped),
            r.out.find("audit: USER VACATION", restarted));
  EXPECT_THAT(r.out, HasSubstr("$ logon alice\n$ show vacations\n"
                               "vacation alice 2024-01-11 2024-01-20 begun=0 keep=0\n"));
  // Back again, it catches up on the missed sweep and then ends the vacation at logon.
  EXPECT_THAT(r.out, HasSubstr("vacation alice 2024-01-11 2024-01-20 begun=1 keep=0\n"));
  const std::size_t halted = position(r.out, "audit: USER VACATION HALTED BY USER");
  EXPECT_GT(halted, restarted);
  EXPECT_THAT(r.out.substr(halted), HasSubstr("[alice] <12>\n$ show vacations\n"));
}

// Hands the player its script one line at a time and, when it asks for a line "#! arm" or
// "#! disarm" (comments to the player), arms or disarms the fault VFS: the fault then hits
// exactly the lines that follow.
class FaultingScript : public std::streambuf {
 public:
  explicit FaultingScript(std::string_view script) {
    for (std::size_t at = 0; at < script.size();) {
      const std::size_t end = std::min(script.find('\n', at), script.size());
      lines_.emplace_back(script.substr(at, end - at));
      lines_.back() += '\n';
      at = end + 1;
    }
  }

 protected:
  int_type underflow() override {
    if (next_ == lines_.size()) return traits_type::eof();
    std::string& line = lines_[next_++];
    if (line.starts_with("#! arm")) {
      testing::arm_fault({testing::IoPoint::kWrite, 1, SQLITE_FULL, true});
    } else if (line.starts_with("#! disarm")) {
      testing::disarm_fault();
    }
    setg(line.data(), line.data(), line.data() + line.size());
    return traits_type::to_int_type(line.front());
  }

 private:
  std::vector<std::string> lines_;
  std::size_t next_ = 0;
};

testing::PlayResult play_with_faults(std::string_view script, const std::filesystem::path& dir) {
  FaultingScript lines(script);
  std::istream in(&lines);
  std::ostringstream out, err;
  PlayOptions options;
  options.module_dir = BBS_MODULE_DIR;
  options.messages = testing::numbered_messages_path();
  options.data_dir = dir;
  options.vfs = testing::fault_vfs_name();
  testing::PlayResult r;
  r.status = play_scenario(in, out, err, options);
  testing::disarm_fault();
  r.out = out.str();
  r.err = err.str();
  return r;
}

class PlayerFailureTest : public PlayerTest {
 protected:
  testing::ScratchDir scratch_{"player-failure"};
  const std::filesystem::path& dir_ = scratch_.path();
};

// The step that would save the vacation cannot be written: the user sees the one line the server
// shows, is logged off, and the scenario goes on with nothing of the step kept.
TEST_F(PlayerFailureTest, AUsersLostStepIsShownAndTheUserLoggedOff) {
  const std::string script = R"(
class Basic counts-days
account alice class=Basic days=30 keys=USER,SYSOP
today 2024-01-10
start
logon alice
enter alice
type alice P
type alice 01/11/24
#! arm
type alice 01/20/24
#! disarm
show vacations
logon alice
show account alice
)";
  const testing::PlayResult r = play_with_faults(script, dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("$ type alice 01/20/24\n[alice] The board could not save your "
                               "last step. Please call again later.\n$ show vacations\n$ logon "
                               "alice\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("result alice 0")));
  EXPECT_THAT(r.out, Not(HasSubstr("vacation alice")));
}

// The midnight sweep cannot be written: the player says so and stops with status 75. Played
// again on the same directory, the start finds the vacation as before and its catch-up sweep
// does the work.
TEST_F(PlayerFailureTest, AFailedSweepStopsWith75AndTheNextStartRedoesIt) {
  const std::string script = std::string(kPlanned) + R"(
logoff alice
show vacations
#! arm
advance 1 days
show vacations
)";
  const testing::PlayResult failed = play_with_faults(script, dir_);
  EXPECT_EQ(failed.status, kExitStorageFailed) << failed.err;
  EXPECT_THAT(failed.out, HasSubstr("$ advance 1 days\nstorage failed: "));
  EXPECT_THAT(failed.out, Not(HasSubstr("USER VACATION STARTED")));
  EXPECT_EQ(failed.out.find("$ show vacations", failed.out.find("$ advance")), std::string::npos)
      << "a line ran after the failure:\n"
      << failed.out;
  EXPECT_THAT(failed.err, HasSubstr("scenario:"));
  EXPECT_THAT(failed.err, HasSubstr("storage failed"));

  const testing::PlayResult again =
      play_with_faults("today 2024-01-11\nshow vacations\nstart\nshow vacations\n", dir_);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("$ show vacations\nvacation alice 2024-01-11 2024-01-20 "
                                   "begun=0 keep=0\n$ start\n"));
  EXPECT_THAT(again.out, HasSubstr("audit: USER VACATION STARTED"));
  EXPECT_THAT(again.out, HasSubstr("vacation alice 2024-01-11 2024-01-20 begun=1 keep=0\n"));
}

}  // namespace
}  // namespace bbs
