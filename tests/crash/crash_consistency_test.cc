// Crash consistency: a process killed at any moment of a host call leaves every table of
// bbshost.db (the data files and the host's own) as it was before the call or after it, and the
// next start brings everything to where a run that was never killed would be.
//
// The killed process is a forked child that opens the host and makes the call; the parent kills
// it with SIGKILL after a random delay (seeded, so a failure can be replayed), then reads the
// database as the next start would find it (SQLite recovers the WAL the child left) and restarts
// the host on it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "data/dates.h"
#include "data/records.h"
#include "host/bbshost.h"
#include "host/internal.h"
#include "host/runtime.h"
#include "host/store.h"
#include "host/test_seam.h"
#include "module/module.h"
#include "tests/support/db_dump.h"

namespace {

namespace fs = std::filesystem;
using bbs::testing::audit_without_startups;
using bbs::testing::copy_dir;
using bbs::testing::describe_difference;
using Dump = bbs::testing::TableDump;

constexpr char kUserKey[] = "VACUSER";
constexpr char kSysopKey[] = "VACSYSOP";
constexpr char kDaysClass[] = "Paid";
constexpr char kPlainClass[] = "Guest";

std::int64_t noon_utc(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = 12;
  return static_cast<std::int64_t>(timegm(&tm));
}

std::string date_text(PackedDate d) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d/%02d/%02d", (d >> 5) & 15, d & 31,
                ((d >> 9) + 1980) % 100);
  return text;
}

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    std::string tmpl = (fs::path(BBS_BINARY_DIR) / "crash-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  bbs::HostConfig config(const fs::path& dir, bbs::Clock* clock) {
    bbs::HostConfig c;
    c.data_dir = dir;
    c.module_dir = BBS_MODULE_DIR;
    c.clock = clock;
    return c;
  }

  static void set_options(bbs::Host& host) {
    host.set_option_override(2, kUserKey);
    host.set_option_override(3, kSysopKey);
    host.set_option_override(4, "0");  // no timer: only the calls the test makes run
    host.set_option_override(7, "3");
    host.set_option_override(8, "50");
    host.set_option_override(9, "4");
  }

  static void load(bbs::Host& host) {
    set_options(host);
    bbs::TestSeam::load_module_entry(host, "HBKVACAT.MDF", vacat::vacation_init);
  }

  static void put_classes(bbs::Host& host) {
    ClassRecord paid{};
    std::strcpy(paid.name, kDaysClass);
    paid.flags = kClassCountsDays;
    host.put_class(paid);
    ClassRecord plain{};
    std::strcpy(plain.name, kPlainClass);
    host.put_class(plain);
  }

  // Forks a child that runs `prepare`, tells the parent it is about to make the call, and runs
  // `call`; the parent kills it `delay` after that. Returns whether the child was killed (false
  // when it finished first).
  template <class Prepare, class Call>
  bool run_and_kill(Prepare prepare, Call call, std::chrono::microseconds delay) {
    int fds[2];
    if (pipe(fds) != 0) {
      ADD_FAILURE() << "pipe";
      return false;
    }
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      int status = 0;
      try {
        prepare();
        if (write(fds[1], "g", 1) != 1) _exit(4);
        call();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "child: %s\n", e.what());
        status = 3;
      }
      // No destructors: as abrupt as a crash right after the call returned.
      _exit(status);
    }
    close(fds[1]);
    char go = 0;
    bool started = read(fds[0], &go, 1) == 1;
    close(fds[0]);
    int status = 0;
    bool finished = false;
    const auto deadline = std::chrono::steady_clock::now() + delay;
    while (started && !finished && std::chrono::steady_clock::now() < deadline) {
      finished = waitpid(pid, &status, WNOHANG) == pid;
      if (!finished) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            deadline - std::chrono::steady_clock::now(), std::chrono::microseconds(200)));
      }
    }
    if (!finished) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(started) << "the child failed before the call";
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << "the child failed";
      return false;
    }
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  fs::path root_;
};

// ---- The daily sweep -------------------------------------------------------------------------

constexpr int kVacations = 3000;
constexpr int kKills = 24;

// How the sweep of day 1 is brought about.
enum class Trigger {
  kStartUp,   // the host starts on day 1: the module's start-up catches up on the sweep
  kMidnight,  // the host runs since day 0 and passes midnight
};

class SweepCrashTest : public CrashTest {
 protected:
  static constexpr std::int64_t kDay0 = 1715342400;  // 2024-05-10 12:00 UTC
  static constexpr std::int64_t kDay1 = kDay0 + 86400;

  void SetUp() override {
    CrashTest::SetUp();
    seed_ = root_ / "seed";
    seed_files();
    before_ = bbs::testing::dump_tables(seed_);
  }

  // Accounts in a class that counts days and in one that does not; vacations planned, starting,
  // running and ending on day 1; a stamp of day 0.
  void seed_files() {
    const PackedDate d1 = vacat::pack_date(2024, 5, 11);
    bbs::ManualClock clock(kDay0);
    bbs::Host host(config(seed_, &clock));
    put_classes(host);
    load(host);
    host.run_call(bbs::CallKind::kHostWrite, -1, [&] {
      for (int i = 0; i < kVacations; ++i) {
        AccountRecord account{};
        std::snprintf(account.userid, sizeof account.userid, "User %05d", i);
        std::strcpy(account.class_name, i % 2 ? kDaysClass : kPlainClass);
        account.days = static_cast<std::uint16_t>(i % 7 == 0 ? 65530 : 30 + i % 100);
        account.credits = 100;
        vacat::VacationRecord v{};
        std::memcpy(v.userid, account.userid, sizeof v.userid);
        switch (i % 4) {
          case 0:  // planned
            v.start_date = vacat::date_add_days(3, d1);
            v.end_date = vacat::date_add_days(20, d1);
            break;
          case 1:  // starts on day 1
            v.start_date = d1;
            v.end_date = vacat::date_add_days(10, d1);
            break;
          case 2:  // running for some days
            v.start_date = vacat::date_sub_days(6, d1);
            v.end_date = vacat::date_add_days(8, d1);
            v.begun = 1;
            account.flags = kFlagVacation;
            break;
          case 3:  // ends on day 1
            v.start_date = vacat::date_sub_days(12, d1);
            v.end_date = d1;
            v.begun = 1;
            v.keep_flag = static_cast<std::uint8_t>(i % 8 == 3);
            account.flags = kFlagVacation;
            break;
        }
        select_data_file(account_file);
        insert_record(&account);
        restore_data_file();
        select_data_file(vacat::vacation_file);
        insert_record(&v);
        restore_data_file();
      }
    });
  }

  // Opens the host on `dir` for the trigger (on day 0 for midnight, on day 1 for start-up).
  std::unique_ptr<bbs::Host> open_host(const fs::path& dir, bbs::ManualClock& clock,
                                       Trigger trigger) {
    clock.set(trigger == Trigger::kStartUp ? kDay1 : kDay0);
    auto host = std::make_unique<bbs::Host>(config(dir, &clock));
    if (trigger == Trigger::kMidnight) load(*host);
    return host;
  }
  // The call that sweeps.
  static void sweep(bbs::Host& host, bbs::ManualClock& clock, Trigger trigger) {
    if (trigger == Trigger::kStartUp) {
      load(host);
    } else {
      clock.set(kDay1);
      host.tick();
    }
  }
  // The next start on day 1, after a kill.
  void restart(const fs::path& dir) {
    bbs::ManualClock clock(kDay1);
    bbs::Host host(config(dir, &clock));
    load(host);
  }

  void kill_at_random_moments(Trigger trigger) {
    // The run that is never killed.
    const fs::path reference = root_ / "reference";
    copy_dir(seed_, reference);
    std::chrono::microseconds call_time{};
    {
      bbs::ManualClock clock(kDay0);
      auto host = open_host(reference, clock, trigger);
      auto t0 = std::chrono::steady_clock::now();
      sweep(*host, clock, trigger);
      call_time = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - t0);
    }
    const Dump after = bbs::testing::dump_tables(reference);
    const std::vector<std::string> after_audit = audit_without_startups(reference);
    ASSERT_GE(before_.size(), 3u);
    for (const char* file : {"accounts.dat", "hbkvacat.dat", "hbkvdate.dat"}) {
      ASSERT_TRUE(before_.at(file) != after.at(file)) << file << " is not changed by the sweep";
    }
    ASSERT_GT(after_audit.size(), audit_without_startups(seed_).size());

    std::mt19937 random(trigger == Trigger::kStartUp ? 20240510 : 20240511);
    std::uniform_int_distribution<long> pick(0, call_time.count() * 6 / 5);
    int before_commit = 0;
    for (int round = 0; round < kKills; ++round) {
      SCOPED_TRACE("kill " + std::to_string(round));
      const fs::path dir = root_ / "killed";
      copy_dir(seed_, dir);
      const std::chrono::microseconds delay(pick(random));
      bbs::ManualClock clock(kDay0);
      std::unique_ptr<bbs::Host> host;
      run_and_kill([&] { host = open_host(dir, clock, trigger); },
                   [&] { sweep(*host, clock, trigger); }, delay);

      const Dump got = bbs::testing::dump_tables(dir);
      const bool is_before = got == before_;
      ASSERT_TRUE(is_before || got == after) << "after a kill at " << delay.count()
                                             << " us: " << describe_difference(got, before_, after);
      before_commit += is_before;
      restart(dir);
      const Dump restarted = bbs::testing::dump_tables(dir);
      EXPECT_TRUE(restarted == after) << "restart after a kill at " << delay.count()
                                      << " us: " << describe_difference(restarted, before_, after);
      EXPECT_EQ(audit_without_startups(dir), after_audit)
          << "audit after a kill at " << delay.count() << " us ("
          << (is_before ? "files were before the sweep" : "files were after the sweep") << ")";
    }
    RecordProperty("killed_before_commit", before_commit);
  }

  fs::path seed_;
  Dump before_;
};

TEST_F(SweepCrashTest, KilledStartUpCatchUpLeavesFilesBeforeOrAfter) {
  kill_at_random_moments(Trigger::kStartUp);
}

TEST_F(SweepCrashTest, KilledMidnightSweepLeavesFilesBeforeOrAfter) {
  kill_at_random_moments(Trigger::kMidnight);
}

// Killed right after the sweep's commit, before anything else can happen: the sweep's audit
// entries must survive with the files they describe.
TEST_F(SweepCrashTest, KilledRightAfterCommitKeepsTheAuditEntries) {
  const fs::path reference = root_ / "reference";
  copy_dir(seed_, reference);
  {
    bbs::ManualClock clock(kDay0);
    auto host = open_host(reference, clock, Trigger::kMidnight);
    sweep(*host, clock, Trigger::kMidnight);
  }
  const fs::path dir = root_ / "killed";
  copy_dir(seed_, dir);
  bbs::ManualClock clock(kDay0);
  std::unique_ptr<bbs::Host> host;
  run_and_kill(
      [&] {
        host = open_host(dir, clock, Trigger::kMidnight);
        // The moment the COMMIT statement has finished, the process dies.
        sqlite3_trace_v2(
            bbs::host_store()->db(), SQLITE_TRACE_PROFILE,
            [](unsigned, void*, void* stmt, void*) {
              const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
              if (sql != nullptr && std::strcmp(sql, "COMMIT") == 0) raise(SIGKILL);
              return 0;
            },
            nullptr);
      },
      [&] { sweep(*host, clock, Trigger::kMidnight); }, std::chrono::seconds(30));
  const Dump got = bbs::testing::dump_tables(dir);
  const Dump want = bbs::testing::dump_tables(reference);
  ASSERT_TRUE(got == want) << "the commit did not happen: "
                           << describe_difference(got, before_, want);
  restart(dir);
  EXPECT_EQ(audit_without_startups(dir), audit_without_startups(reference));
}

// ---- A dialogue step that charges and inserts -------------------------------------------------

TEST_F(CrashTest, KilledEndDateAnswerEitherChargesAndInsertsOrDoesNeither) {
  const std::int64_t day0 = noon_utc(2024, 5, 10);
  const PackedDate d0 = vacat::pack_date(2024, 5, 10);
  const std::string start = date_text(vacat::date_add_days(2, d0));
  const std::string end = date_text(vacat::date_add_days(12, d0));
  const fs::path seed = root_ / "seed";
  {
    bbs::ManualClock clock(day0);
    bbs::Host host(config(seed, &clock));
    put_classes(host);
    for (int i = 0; i < 50; ++i) {
      AccountRecord account{};
      std::snprintf(account.userid, sizeof account.userid, "Member %02d", i);
      std::strcpy(account.class_name, kDaysClass);
      account.days = 40;
      account.credits = 500;
      host.put_account(account);
    }
    host.set_account_keys("Member 07", {kUserKey});
    load(host);
  }

  // Up to the end date's question; the answer is the step that charges and inserts.
  auto prepare = [&](bbs::Host& host) {
    load(host);
    int channel = host.logon("Member 07");
    if (channel < 0) throw std::runtime_error("logon refused");
    host.enter_module(channel, 0);
    host.input(channel, "P");
    host.input(channel, start);
    if (host.substate(channel) != 4) throw std::runtime_error("not at the end date's question");
    return channel;
  };

  const fs::path reference = root_ / "reference";
  copy_dir(seed, reference);
  Dump before, after;
  std::chrono::microseconds call_time{};
  {
    bbs::ManualClock clock(day0);
    bbs::Host host(config(reference, &clock));
    int channel = prepare(host);
    before = bbs::testing::dump_tables(reference);
    auto t0 = std::chrono::steady_clock::now();
    host.input(channel, end);
    call_time = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - t0);
    EXPECT_EQ(host.substate(channel), 1);
    after = bbs::testing::dump_tables(reference);
  }
  ASSERT_TRUE(before.at("hbkvacat.dat") != after.at("hbkvacat.dat")) << "no vacation was inserted";
  ASSERT_TRUE(before.at("accounts.dat") != after.at("accounts.dat")) << "nothing was charged";

  std::mt19937 random(7);
  std::uniform_int_distribution<long> pick(0, call_time.count() * 3 / 2);
  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round));
    const fs::path dir = root_ / "killed";
    copy_dir(seed, dir);
    std::chrono::microseconds delay(pick(random));
    bbs::ManualClock clock(day0);
    std::unique_ptr<bbs::Host> child_host;
    int channel = -1;
    run_and_kill(
        [&] {
          child_host = std::make_unique<bbs::Host>(config(dir, &clock));
          channel = prepare(*child_host);
        },
        [&] { child_host->input(channel, end); }, delay);

    const Dump got = bbs::testing::dump_tables(dir);
    const bool is_before = got == before;
    ASSERT_TRUE(is_before || got == after) << "after a kill at " << delay.count()
                                           << " us: " << describe_difference(got, before, after);
    {
      bbs::ManualClock restart_clock(day0);
      bbs::Host host(config(dir, &restart_clock));
      load(host);
    }
    const Dump restarted = bbs::testing::dump_tables(dir);
    EXPECT_TRUE(restarted == (is_before ? before : after))
        << "the restart changed tables: " << describe_difference(restarted, before, after);
  }
}

}  // namespace
