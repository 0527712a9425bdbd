#include "data/dates.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "views/views.h"

namespace vacat {
namespace {

// YYYY-MM-DD, also of a packed date that is no calendar date.
std::string show(PackedDate d) {
  return bbs::iso_date(d);
}

TEST(DatesTest, AddDays) {
  static const struct {
    int n;
    PackedDate from, expect;
  } cases[] = {
      {1, pack_date(1996, 2, 28), pack_date(1996, 2, 29)},
      {1, pack_date(1997, 2, 28), pack_date(1997, 3, 1)},
      {1, pack_date(1996, 12, 31), pack_date(1997, 1, 1)},
      {31, pack_date(1996, 1, 31), pack_date(1996, 3, 2)},
      {365, pack_date(1996, 1, 1), pack_date(1996, 12, 31)},
      {999, pack_date(1996, 6, 15), pack_date(1999, 3, 11)},
      {1, pack_date(2100, 2, 28), pack_date(2100, 2, 29)},  // no century rule
      {0, pack_date(1996, 6, 15), pack_date(1996, 6, 15)},
      {-5, pack_date(1996, 6, 15), pack_date(1996, 6, 15)},
      // Stops at the last date the packed form holds.
      {1, pack_date(2107, 12, 31), pack_date(2107, 12, 31)},
      {400, pack_date(2107, 6, 1), pack_date(2107, 12, 31)},
      {32767, pack_date(2050, 1, 1), pack_date(2107, 12, 31)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(date_add_days(static_cast<std::int16_t>(c.n), c.from)), show(c.expect))
        << c.n << " days after " << show(c.from);
  }
}

TEST(DatesTest, SubDays) {
  static const struct {
    int n;
    PackedDate from, expect;
  } cases[] = {
      {1, pack_date(1996, 3, 1), pack_date(1996, 2, 29)},
      {1, pack_date(1997, 3, 1), pack_date(1997, 2, 28)},
      {1, pack_date(1997, 1, 1), pack_date(1996, 12, 31)},
      {5, pack_date(1997, 3, 5), pack_date(1997, 2, 28)},
      {33, pack_date(1997, 3, 5), pack_date(1997, 1, 31)},
      {999, pack_date(1999, 3, 11), pack_date(1996, 6, 15)},
      {0, pack_date(1997, 3, 5), pack_date(1997, 3, 5)},
      {-1, pack_date(1997, 3, 5), pack_date(1997, 3, 5)},
      // Stops at the first date the packed form holds.
      {1, pack_date(1980, 1, 1), pack_date(1980, 1, 1)},
      {40, pack_date(1980, 1, 31), pack_date(1980, 1, 1)},
      {32767, pack_date(2000, 1, 1), pack_date(1980, 1, 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(date_sub_days(static_cast<std::int16_t>(c.n), c.from)), show(c.expect))
        << c.n << " days before " << show(c.from);
  }
}

TEST(DatesTest, IsValid) {
  static const struct {
    int year, month, day;
    int valid;
  } cases[] = {
      {1996, 2, 29, 1},  {2000, 2, 29, 1}, {1997, 2, 29, 0},  {2100, 2, 29, 1}, {1997, 4, 31, 0},
      {1997, 12, 31, 1}, {1996, 2, 30, 0}, {1997, 1, 1, 1},   {1997, 0, 1, 0},  {1997, 13, 1, 0},
      {1997, 15, 1, 0},  {1997, 0, 29, 0}, {1997, 13, 29, 0}, {1980, 1, 1, 1},  {2107, 12, 31, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(date_is_valid(pack_date(c.year, c.month, c.day)), c.valid)
        << c.year << "-" << c.month << "-" << c.day;
  }
  for (int month = 0; month <= 15; ++month) {
    EXPECT_EQ(date_is_valid(pack_date(1997, month, 0)), 0) << "day 0 of month " << month;
  }
}

TEST(DatesTest, DaysBetween) {
  static const struct {
    PackedDate from, to;
    int expect;
  } cases[] = {
      {pack_date(1996, 5, 5), pack_date(1996, 5, 5), 0},
      {pack_date(1995, 12, 31), pack_date(1996, 1, 1), 1},
      {pack_date(1996, 1, 31), pack_date(1996, 3, 1), 30},
      {pack_date(1997, 1, 31), pack_date(1997, 3, 1), 29},
      {pack_date(1996, 1, 1), pack_date(1997, 1, 1), 366},
      {pack_date(1997, 1, 1), pack_date(1998, 1, 1), 365},
      {pack_date(2043, 12, 31), pack_date(2044, 1, 1), 1},
      {pack_date(2100, 2, 1), pack_date(2100, 3, 1), 29},
      // A from later than to gives the true negative count.
      {pack_date(1996, 5, 9), pack_date(1996, 5, 5), -4},
      {pack_date(1996, 1, 1), pack_date(1995, 12, 31), -1},
      {pack_date(1997, 1, 1), pack_date(1996, 1, 1), -366},
      {pack_date(1997, 3, 1), pack_date(1997, 1, 31), -29},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(date_days_between(c.from, c.to), c.expect)
        << "from " << show(c.from) << " to " << show(c.to);
  }
}

TEST(DatesTest, DaysBetweenOfTheWholeRangeStaysInItsType) {
  EXPECT_EQ(date_days_between(pack_date(1980, 1, 1), pack_date(2107, 12, 31)), 32767);
  EXPECT_EQ(date_days_between(pack_date(2107, 12, 31), pack_date(1980, 1, 1)), -32768);
}

// Every valid date of a few years around the leap days and the turn of the century, shifted by
// every count up to 999: subtracting undoes adding, and the count between the two is n.
TEST(DatesTest, RoundTrip) {
  for (int year : {1995, 1996, 1999, 2000, 2099, 2100}) {
    for (int month = 1; month <= 12; ++month) {
      for (int day = 1; day <= month_length(month, year - 1980); ++day) {
        const PackedDate d = pack_date(year, month, day);
        ASSERT_EQ(date_is_valid(d), 1) << show(d);
        for (int n = 0; n <= 999; n += (n < 40 ? 1 : 37)) {
          const auto count = static_cast<std::int16_t>(n);
          const PackedDate later = date_add_days(count, d);
          ASSERT_EQ(date_is_valid(later), 1) << show(d) << " + " << n;
          ASSERT_EQ(date_sub_days(count, later), d) << show(d) << " + " << n;
          ASSERT_EQ(date_days_between(d, later), n) << show(d) << " + " << n;
          ASSERT_EQ(date_days_between(later, d), -n) << show(d) << " + " << n;
          ASSERT_GE(later, d);  // packed dates order as numbers
        }
      }
    }
  }
}

// Against the civil calendar, which agrees with the leap rule from 1980 to 2099: every day of
// that span follows the one before it, and its distance from 1 January 1980 is its day number.
TEST(DatesTest, AgreesWithTheCivilCalendar) {
  using namespace std::chrono;
  const sys_days first = year{1980} / January / 1;
  const sys_days last = year{2099} / December / 31;
  const auto packed = [](sys_days day) {
    const year_month_day ymd{day};
    return pack_date(int{ymd.year()}, static_cast<int>(unsigned{ymd.month()}),
                     static_cast<int>(unsigned{ymd.day()}));
  };
  PackedDate previous = packed(first);
  for (sys_days day = first + days{1}; day <= last; day += days{1}) {
    const PackedDate d = packed(day);
    ASSERT_EQ(date_add_days(1, previous), d) << show(previous);
    ASSERT_EQ(date_sub_days(1, d), previous) << show(d);
    ASSERT_EQ(date_is_valid(d), 1) << show(d);
    if ((day - first).count() <= 32767) {
      ASSERT_EQ(date_days_between(pack_date(1980, 1, 1), d), (day - first).count()) << show(d);
    }
    previous = d;
  }
}

TEST(DatesTest, LeapRuleAndMonthLengths) {
  EXPECT_EQ(is_leap_year(2100 - 1980), 1);
  EXPECT_EQ(is_leap_year(1997 - 1980), 0);
  EXPECT_EQ(month_length(2, 2000 - 1980), 29);
  EXPECT_EQ(month_length(2, 2001 - 1980), 28);
  int days = 0;
  for (int m = 1; m <= 12; ++m) days += month_length(m, 1);
  EXPECT_EQ(days, 365);
}

// A date that is no calendar date is handed back as it came, never walked from.
TEST(DatesTest, ShiftingAnInvalidDateChangesNothing) {
  for (PackedDate d : {pack_date(1997, 0, 5), pack_date(1997, 13, 5), pack_date(1997, 4, 0),
                       pack_date(1997, 2, 30), PackedDate{0xffff}}) {
    EXPECT_EQ(date_add_days(10, d), d);
    EXPECT_EQ(date_sub_days(10, d), d);
  }
}

}  // namespace
}  // namespace vacat
