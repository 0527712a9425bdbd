// The dates each question accepts, at the edges of each rule.
#include "data/date_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "data/dates.h"
#include "views/views.h"

namespace vacat {
namespace {

// YYYY-MM-DD, also of a packed date that is no calendar date.
std::string show(PackedDate d) {
  return bbs::iso_date(d);
}
// Both ends go into one string, so a single comparison covers the whole range and a failed row
// prints readable dates, such as 1997-03-02 to 1998-03-01, instead of packed numbers.
std::string show(DateRange r) {
  return show(r.lowest) + " to " + show(r.highest);
}

// The order is year, month, day. All three are plain ints, so a swapped pair still compiles and
// gives another date.
PackedDate d(int year, int month, int day) {
  return pack_date(year, month, day);
}

// Today is 1 March 1997 unless a row says otherwise.
const PackedDate kToday = d(1997, 3, 1);

// Both ends of an expected range are dates the question still accepts, so 1000 days means the
// lowest day plus 999: 2 March 1997 to 26 November 1999. For a new start, the lowest day is the
// later of tomorrow and 999 days before the end, and the highest is the end less the fewest days.
// With an end of 4 March and 3 fewest days, that highest would be 1 March, before tomorrow, so the
// range shrinks to 2 March alone.
TEST(DateRulesTest, Ranges) {
  static const struct {
    const char* rule;
    // Filled in by the call in each row while the table is being built, before the loop compares
    // anything.
    DateRange got;
    DateRange expect;
  } cases[] = {
      {"own start: tomorrow to 365 days from today",
       own_start_range(kToday),
       {d(1997, 3, 2), d(1998, 3, 1)}},
      {"own start over a 29 February",
       own_start_range(d(1996, 2, 28)),
       {d(1996, 2, 29), d(1997, 2, 27)}},
      {"own end: the fewest days to 999 after the start",
       own_end_range(d(1997, 3, 3), 3),
       {d(1997, 3, 6), d(1999, 11, 27)}},
      {"own end with the longest fewest days",
       own_end_range(d(1997, 3, 3), 14),
       {d(1997, 3, 17), d(1999, 11, 27)}},
      {"new start: from tomorrow to the fewest days before the end",
       new_start_range(kToday, d(1997, 3, 10), 3),
       {d(1997, 3, 2), d(1997, 3, 7)}},
      {"new start of a long vacation: from 999 days before the end",
       new_start_range(kToday, d(1999, 11, 27), 3),
       {d(1997, 3, 3), d(1999, 11, 24)}},
      {"new start when the end is 999 days after tomorrow: tomorrow is the lowest",
       new_start_range(kToday, d(1999, 11, 26), 3),
       {d(1997, 3, 2), d(1999, 11, 23)}},
      {"new start with no day to spare: the one lowest day",
       new_start_range(kToday, d(1997, 3, 4), 3),
       {d(1997, 3, 2), d(1997, 3, 2)}},
      {"new start when the end is tomorrow: the one lowest day",
       new_start_range(kToday, d(1997, 3, 2), 1),
       {d(1997, 3, 2), d(1997, 3, 2)}},
      {"sysop's new start: up to the day before the end",
       new_start_range(kToday, d(1997, 3, 10), 1),
       {d(1997, 3, 2), d(1997, 3, 9)}},
      {"sysop's new end before the start: from the day after the start",
       sysop_end_range(kToday, d(1997, 3, 5)),
       {d(1997, 3, 6), d(1999, 11, 29)}},
      {"sysop's new end of a running vacation: from tomorrow",
       sysop_end_range(kToday, d(1997, 2, 20)),
       {d(1997, 3, 2), d(1999, 11, 16)}},
      {"sysop's new end on the start day: from tomorrow",
       sysop_end_range(kToday, kToday),
       {d(1997, 3, 2), d(1999, 11, 25)}},
      {"other user's start: tomorrow for 1000 days",
       other_start_range(kToday),
       {d(1997, 3, 2), d(1999, 11, 26)}},
      {"other user's end: the day after the start for 1000 days",
       other_end_range(d(1997, 3, 10)),
       {d(1997, 3, 11), d(1999, 12, 5)}},
      {"other user's start near the last date the packed form holds",
       other_start_range(d(2107, 6, 1)),
       {d(2107, 6, 2), d(2107, 12, 31)}},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the rule text
    // tells which row failed.
    EXPECT_EQ(show(c.got), show(c.expect)) << c.rule;
  }
}

// Checks the days on either side of each limit, so an end that became exclusive or moved by one
// day fails here.
TEST(DateRulesTest, InRangeIncludesBothEnds) {
  const DateRange range{d(1997, 3, 2), d(1997, 3, 9)};
  EXPECT_FALSE(in_range(d(1997, 3, 1), range));
  EXPECT_TRUE(in_range(d(1997, 3, 2), range));
  EXPECT_TRUE(in_range(d(1997, 3, 9), range));
  EXPECT_FALSE(in_range(d(1997, 3, 10), range));
}

// Today is the first argument in each call, followed by the start or end date. The reminder window
// runs from the start day back to the setting's number of days before it: with 3, a start on 4
// March is due on 1 March and one on 5 March is not. The setting 0 turns reminders off even on the
// start day, though the distance is then 0 too.
TEST(DateRulesTest, BegunOverAndReminder) {
  static const struct {
    const char* rule;
    bool got;
    bool expect;
  } cases[] = {
      {"begun on the start day", has_begun(kToday, kToday), true},
      {"begun after the start day", has_begun(kToday, d(1997, 2, 28)), true},
      {"not begun the day before", has_begun(kToday, d(1997, 3, 2)), false},
      {"over on the end day", is_over(kToday, kToday), true},
      {"not over the day before the end", is_over(kToday, d(1997, 3, 2)), false},
      {"reminded on the start day", reminder_due(kToday, kToday, 3), true},
      {"reminded the setting's days before", reminder_due(kToday, d(1997, 3, 4), 3), true},
      {"not reminded a day earlier", reminder_due(kToday, d(1997, 3, 5), 3), false},
      {"not reminded once begun", reminder_due(kToday, d(1997, 2, 28), 3), false},
      {"never reminded with the setting 0", reminder_due(kToday, kToday, 0), false},
      {"reminded 14 days before with the setting 14", reminder_due(kToday, d(1997, 3, 15), 14),
       true},
  };
  for (const auto& c : cases) {
    // A mismatch shows only true against false, so the rule text is needed to find the row.
    EXPECT_EQ(c.got, c.expect) << c.rule;
  }
}

}  // namespace
}  // namespace vacat
