// The views read beside the board: one committed state per read while the writer is in the
// middle of a call, pages found by the database from where the last one ended, a user-ID search
// that is a range of the file's keys, and a calendar that costs its page whatever else changed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "data/dates.h"
#include "data/records.h"
#include "host/ascii.h"
#include "host/runtime.h"
#include "server/web_views.h"
#include "tests/support/process_io.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/vacation_seed.h"
#include "views/views.h"

namespace bbs {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

class ViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostConfig config;
    config.data_dir = dir_;
    config.module_dir = BBS_MODULE_DIR;
    config.clock = &clock_;
    host_.emplace(std::move(config));
  }
  void TearDown() override { host_.reset(); }

  void put_vacations(const std::vector<std::string>& userids, PackedDate start, PackedDate end) {
    testing::put_vacations(*host_, userids, start, end);
  }

  // Gives the vacation of `userid` new dates as the module does, or, without dates, deletes it.
  void change_vacation(const std::string& userid, PackedDate start = 0, PackedDate end = 0) {
    host_->run_call(CallKind::kHostWrite, -1, [&] {
      DataFile* file = open_data_file(kVacationFile, sizeof(vacat::VacationRecord));
      select_data_file(file);
      vacat::VacationRecord v{};
      ASSERT_NE(query_data_file(&v, userid.c_str(), 0, kGetEqual, 0), 0) << userid;
      v.start_date = start;
      v.end_date = end;
      EXPECT_NE(start == 0 ? delete_record() : update_record(&v), 0);
      restore_data_file();
      close_data_file(file);
    });
  }

  void put_account(const std::string& userid, std::uint16_t days = 30) {
    testing::put_member(*host_, userid, days);
  }

  static std::vector<std::string> userids(const VacationPage& page) {
    std::vector<std::string> out;
    for (const Vacation& v : page.rows) out.push_back(v.userid);
    return out;
  }

  testing::ScratchDir scratch_{"views"};
  const std::filesystem::path& dir_ = scratch_.path();
  ManualClock clock_{1717243200};  // 2024-06-01 12:00 UTC
  std::optional<Host> host_;
};

const PackedDate kJune3 = vacat::pack_date(2024, 6, 3);
const PackedDate kJune10 = vacat::pack_date(2024, 6, 10);

TEST_F(ViewsTest, AReadSeesTheLastCommitWhileTheWriterIsInTheMiddleOfACall) {
  put_vacations({"Ann", "Bob"}, kJune3, kJune10);
  put_account("Ann");
  DatabaseReader reader(dir_);
  // The writer holds its transaction open: the reader neither waits for it nor sees it.
  host_->run_call(CallKind::kHostWrite, -1, [&] {
    DataFile* file = open_data_file(kVacationFile, sizeof(vacat::VacationRecord));
    select_data_file(file);
    vacat::VacationRecord v{};
    std::memcpy(v.userid, "Cy", 2);
    v.start_date = kJune3;
    v.end_date = kJune10;
    insert_record(&v);
    EXPECT_THAT(userids(read_vacation_page(reader, {})), ElementsAre("Ann", "Bob"));
    restore_data_file();
    close_data_file(file);
  });
  host_->atomically([&] {
    put_account("Zed");
    put_account("Ann", 99);
    const AccountPage accounts = read_account_page(reader, "", "");
    ASSERT_EQ(accounts.rows.size(), 1u);
    EXPECT_EQ(accounts.rows[0].days, 30);
  });
  EXPECT_THAT(userids(read_vacation_page(reader, {})), ElementsAre("Ann", "Bob", "Cy"));
  EXPECT_EQ(read_account_page(reader, "", "").rows.size(), 2u);
  // One snapshot() is one state however many reads it makes, even across the writer's commit.
  reader.snapshot([&] {
    EXPECT_EQ(read_vacation_page(reader, {}).rows.size(), 3u);
    put_vacations({"Dee"}, kJune3, kJune10);
    EXPECT_EQ(read_vacation_page(reader, {}).rows.size(), 3u);
  });
  EXPECT_EQ(read_vacation_page(reader, {}).rows.size(), 4u);
}

// The account page's line: the caller's own vacation found by its key, any case, and not that
// of a longer user-ID that begins with it.
TEST_F(ViewsTest, AnAccountsVacationIsFoundByItsUserIdAlone) {
  put_vacations({"Annabel", "Bob"}, kJune3, kJune10);
  put_vacations({"Ann"}, vacat::pack_date(2024, 6, 20), vacat::pack_date(2024, 6, 27));
  DatabaseReader reader(dir_);
  ViewReader views(dir_);
  const PackedDate today = packed_date_of(clock_.now());
  EXPECT_EQ(vacation_line(views, "aNN", today),
            "planned: away from 2024-06-20, back on 2024-06-27");
  EXPECT_EQ(read_vacation_of(reader, "annabel")->userid, "Annabel");
  EXPECT_FALSE(read_vacation_of(reader, "An").has_value());
  EXPECT_FALSE(read_vacation_of(reader, "Bobby").has_value());
  EXPECT_FALSE(read_vacation_of(reader, "").has_value());
  EXPECT_EQ(vacation_line(views, "Cy", today), "");
}

TEST_F(ViewsTest, PagesFollowTheKeysFromWhereTheLastOneEnded) {
  // Keys with what SQL and LIKE would make much of, and letter case that the file ignores.
  const std::vector<std::string> keys = {"a b",  "a%",   "a'b", "A\"q", "a_",   "ab",   "aB c",
                                         "Mark", "mary", "MAX", "Amy",  "b;--", "z\\z", "~"};
  put_vacations(keys, kJune3, kJune10);
  DatabaseReader reader(dir_);
  // Every key once, in the file's order, whatever the page size and wherever a page ends.
  std::vector<std::string> whole;
  for_each_vacation(reader, [&](const Vacation& v) { whole.push_back(v.userid); });
  ASSERT_EQ(whole.size(), keys.size());
  for (std::size_t size = 1; size <= keys.size() + 1; ++size) {
    std::vector<std::string> paged;
    VacationQuery q;
    q.page_size = size;
    for (int pages = 0;; ++pages) {
      ASSERT_LT(pages, 100);
      const VacationPage page = read_vacation_page(reader, q);
      EXPECT_LE(page.rows.size(), size);
      for (const Vacation& v : page.rows) paged.push_back(v.userid);
      if (!page.more) break;
      EXPECT_EQ(page.rows.size(), size) << "only the last page is short";
      q.after = page.rows.back().userid;
    }
    EXPECT_EQ(paged, whole) << "pages of " << size;
  }
  // The last page says there is no more; a cursor past the last key is an empty page.
  VacationQuery last;
  last.after = whole.back();
  EXPECT_TRUE(read_vacation_page(reader, last).rows.empty());

  // A user-ID search is the start of the key, any case, no wildcards.
  static const struct {
    const char* prefix;
    std::vector<std::string> found;
  } cases[] = {
      {"MA", {"Mark", "mary", "MAX"}},
      {"a_", {"a_"}},
      {"A%", {"a%"}},
      {"a'", {"a'b"}},
      {"ab", {"ab", "aB c"}},
      {"AB ", {"aB c"}},
      {"a\"", {"A\"q"}},
      {"b;", {"b;--"}},
      {"z\\", {"z\\z"}},
      {"Nobody", {}},
      {"~", {"~"}},
  };
  for (const auto& c : cases) {
    VacationQuery q;
    q.user_prefix = c.prefix;
    EXPECT_THAT(userids(read_vacation_page(reader, q)), ElementsAreArray(c.found)) << c.prefix;
  }
  // A search pages as the whole file does, its cursor within the range.
  VacationQuery q;
  q.user_prefix = "m";
  q.page_size = 2;
  const VacationPage first = read_vacation_page(reader, q);
  EXPECT_THAT(userids(first), ElementsAre("Mark", "mary"));
  EXPECT_TRUE(first.more);
  q.after = "mary";
  const VacationPage second = read_vacation_page(reader, q);
  EXPECT_THAT(userids(second), ElementsAre("MAX"));
  EXPECT_FALSE(second.more);
}

TEST_F(ViewsTest, TheCalendarReadsItsPageWhateverElseChanged) {
  std::vector<std::string> away;
  for (int i = 0; i < 2000; ++i) away.push_back(fmt::format("Member{:05}", i));
  put_vacations(away, kJune3, kJune10);
  put_vacations({"Later"}, vacat::pack_date(2024, 8, 1), vacat::pack_date(2024, 8, 9));
  keep_view_indexes(*host_);
  DatabaseReader reader(dir_);
  const Month june{2024, 6};
  const CalendarPage page = read_calendar(reader, june, "", "", kJune3);
  ASSERT_EQ(page.rows.size(), 50u);
  EXPECT_TRUE(page.more);
  EXPECT_EQ(page.rows[0].state, VacationState::kPlanned);
  const std::int64_t cost = reader.rows_read();
  // Its rows and the one that tells there are more.
  EXPECT_LE(cost, 51) << "a page costs its rows, not the file";

  // An account changes, as at every logon: the next page costs the same.
  put_account("Member00007", 12);
  const CalendarPage again = read_calendar(reader, june, "", page.next, kJune3);
  EXPECT_EQ(again.rows.front().vacation.userid, "Member00050");
  EXPECT_LE(reader.rows_read() - cost, 51);

  // The month's own filter: August holds one, found whatever sorts before it.
  const CalendarPage august = read_calendar(reader, Month{2024, 8}, "", "", kJune3);
  ASSERT_EQ(august.rows.size(), 1u);
  EXPECT_EQ(august.rows[0].vacation.userid, "Later");
  EXPECT_FALSE(august.more);
  // A user's search shows that user's vacation in any month.
  const CalendarPage search = read_calendar(reader, Month{1999, 1}, "LAT", "", kJune3);
  ASSERT_EQ(search.rows.size(), 1u);
}

// A month of the calendar in the order of its dates, through the index of the vacation file's
// dates: page after page, whatever their size, every vacation away in the month once, those that
// began before it among them and none that ended on its first day; the index follows the
// module's writes after it was made; and a month nobody is away costs a row and a seek for each
// day vacations over before it began on, not the file.
TEST_F(ViewsTest, TheCalendarPagesAMonthInTheOrderOfItsDates) {
  keep_view_indexes(*host_);  // before the module made its file: nothing, not even the file
  EXPECT_FALSE(host_->has_data_file(kVacationFile));
  struct Planned {
    std::string userid;
    PackedDate start;
    PackedDate end;
  };
  std::vector<Planned> planned;
  // Starts every third day from 10 May, of 3 and of 25 days, two of each whose keys sort by
  // letter case ignored.
  int starts = 0;
  for (std::int16_t day = 0; day < 60; day += 3, ++starts) {
    const PackedDate start = vacat::date_add_days(day, vacat::pack_date(2024, 5, 10));
    for (const std::int16_t length : {std::int16_t{3}, std::int16_t{25}}) {
      for (const char* who : {"bob", "Ann"}) {
        planned.push_back({fmt::format("{}{:02}-{}", who, day, length), start,
                           vacat::date_add_days(length, start)});
      }
    }
  }
  planned.push_back({"Edge", vacat::pack_date(2024, 5, 25), vacat::pack_date(2024, 6, 1)});
  for (const Planned& p : planned) put_vacations({p.userid}, p.start, p.end);
  const Month june{2024, 6};
  auto expected = [&] {
    std::vector<Planned> in = planned;
    std::erase_if(in, [&](const Planned& p) { return !touches({p.userid, p.start, p.end}, june); });
    std::sort(in.begin(), in.end(), [](const Planned& a, const Planned& b) {
      return std::tie(a.start, a.end) != std::tie(b.start, b.end)
                 ? std::tie(a.start, a.end) < std::tie(b.start, b.end)
                 : folded_ascii(a.userid) < folded_ascii(b.userid);
    });
    std::vector<std::string> ids;
    for (const Planned& p : in) ids.push_back(p.userid);
    return ids;
  };
  auto whole_month = [&](DatabaseReader& reader, std::size_t size) {
    std::vector<std::string> ids;
    std::string cursor;
    for (int pages = 0; pages < 200; ++pages) {
      const CalendarPage page = read_calendar(reader, june, "", cursor, kJune3, size);
      for (const CalendarRow& r : page.rows) ids.push_back(r.vacation.userid);
      if (!page.more) break;
      EXPECT_EQ(page.rows.size(), size) << "only the last page is short";
      cursor = page.next;
    }
    return ids;
  };
  DatabaseReader reader(dir_);
  // Without the index the order is the same, the whole file read for it.
  EXPECT_EQ(whole_month(reader, 1000), expected());
  EXPECT_GE(reader.rows_read(), static_cast<std::int64_t>(planned.size()));

  keep_view_indexes(*host_);
  // The module's writes after it: one added on the month's last day, one deleted, one moved
  // into the month.
  put_vacations({"Late"}, vacat::pack_date(2024, 6, 30), vacat::pack_date(2024, 7, 2));
  planned.push_back({"Late", vacat::pack_date(2024, 6, 30), vacat::pack_date(2024, 7, 2)});
  change_vacation("bob27-25");
  std::erase_if(planned, [](const Planned& p) { return p.userid == "bob27-25"; });
  change_vacation("Ann00-3", vacat::pack_date(2024, 6, 15), vacat::pack_date(2024, 6, 20));
  planned[1].start = vacat::pack_date(2024, 6, 15);
  planned[1].end = vacat::pack_date(2024, 6, 20);
  ASSERT_EQ(planned[1].userid, "Ann00-3");
  const std::vector<std::string> month = expected();
  ASSERT_GT(month.size(), 20u);
  for (std::size_t size = 1; size <= month.size() + 1; ++size) {
    EXPECT_EQ(whole_month(reader, size), month) << "pages of " << size;
  }
  const std::int64_t before = reader.rows_read();
  EXPECT_EQ(whole_month(reader, 1000), month);
  EXPECT_LE(reader.rows_read() - before, static_cast<std::int64_t>(month.size()) + starts + 1);
  // A cursor that is none is the first page.
  EXPECT_EQ(read_calendar(reader, june, "", "2024-13", kJune3, 1).rows.front().vacation.userid,
            month.front());

  // Months nobody is away: after every vacation, a row and a seek for each day one began on;
  // before them, the first row.
  for (const auto& [empty, most] : {std::pair{Month{2024, 12}, starts + 2}, {Month{2024, 1}, 1}}) {
    const std::int64_t at = reader.rows_read();
    const CalendarPage page = read_calendar(reader, empty, "", "", kJune3);
    EXPECT_TRUE(page.rows.empty());
    EXPECT_FALSE(page.more);
    EXPECT_LE(reader.rows_read() - at, most) << empty.year << "-" << empty.month;
  }
}

TEST_F(ViewsTest, AVacationsStateAndTheMonthsOfTheModulesCalendar) {
  static const struct {
    bool begun;
    int today;
    VacationState state;
    const char* text;
  } cases[] = {
      {false, 2, VacationState::kPlanned, "planned"},
      {true, 3, VacationState::kRunning, "running"},
      {true, 10, VacationState::kEnded, "ended, not yet swept"},
      {false, 11, VacationState::kEnded, "ended, not yet swept"},
  };
  for (const auto& c : cases) {
    Vacation v{"Ann", kJune3, kJune10, c.begun, false};
    EXPECT_EQ(vacation_state(v, vacat::pack_date(2024, 6, c.today)), c.state) << c.today;
    EXPECT_STREQ(state_text(c.state), c.text);
  }
  EXPECT_EQ((Month{2024, 2}.days()), 29);
  EXPECT_EQ((Month{2023, 2}.days()), 28);
  // A vacation touches a month from its start to the day before its end date.
  EXPECT_TRUE(touches({"A", vacat::pack_date(2024, 5, 20), kJune3}, Month{2024, 6}));
  EXPECT_FALSE(
      touches({"A", vacat::pack_date(2024, 5, 20), vacat::pack_date(2024, 6, 1)}, Month{2024, 6}));
}

TEST_F(ViewsTest, TheAuditTrailPagesFromItsEndWithoutReadingItsHistory) {
  const std::filesystem::path log = dir_ / "audit-view.log";
  {
    std::ofstream out(log);
    // Ten megabytes of history, then the entries the pages should show.
    const std::string filler(200, 'x');
    for (int i = 0; i < 50000; ++i) {
      out << "2020-01-01 00:00:00 | OLD | " << filler << "\n";
    }
    for (int i = 0; i < 120; ++i) {
      out << fmt::format("2024-06-01 00:{:02}:{:02} | {} | User-ID: {}\n", i / 60, i % 60,
                         i % 3 == 0 ? "USER VACATION ENDED" : "USER VACATION STARTED",
                         i % 2 == 0 ? "Mary" : "Bob");
    }
    out << "2024-06-01 01:00:00 | BEING WRITTEN";  // no newline yet
  }
  AuditQuery q;
  q.text = "vacation";
  const long before = testing::bytes_read_so_far();
  const nlohmann::json first = audit_view(log, q);
  ASSERT_GE(before, 0);
  EXPECT_LT(testing::bytes_read_so_far() - before, 1 << 20) << "the history was read";
  ASSERT_EQ(first["entries"].size(), 50u);
  EXPECT_EQ(first["entries"][0]["time"], "2024-06-01 00:01:59") << first["entries"][0].dump();
  EXPECT_TRUE(first["more"]);

  // Page after page, every entry once, newest first, to the first.
  std::vector<std::string> times;
  for (nlohmann::json page = first;;) {
    for (const auto& e : page["entries"]) times.push_back(e["time"]);
    if (!page["more"]) break;
    q.before = page["next"];
    page = audit_view(log, q);
  }
  ASSERT_EQ(times.size(), 120u);
  EXPECT_EQ(times.front(), "2024-06-01 00:01:59");
  EXPECT_EQ(times.back(), "2024-06-01 00:00:00");

  // Only whole lines: the one being written comes with a later page.
  EXPECT_EQ(audit_view(log, AuditQuery{})["entries"][0]["time"], "2024-06-01 00:01:59");

  // Filtered by user-ID, and the whole trail from its very first line.
  AuditQuery bob;
  bob.user = "BOB";
  bob.page_size = 1000;
  EXPECT_EQ(audit_view(log, bob)["entries"].size(), 60u);
  AuditQuery all;
  all.text = "old";
  all.before = 300;
  const nlohmann::json oldest = audit_view(log, all);
  ASSERT_EQ(oldest["entries"].size(), 1u) << oldest.dump();
  EXPECT_FALSE(oldest["more"]);
}

}  // namespace
}  // namespace bbs
