// Dates, numbers and texts as the host hands them to modules.
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "data/dates.h"
#include "host/bbshost.h"

namespace {

using vacat::pack_date;

// text_to_date reports a bad text through its result: it gives a date that date_is_valid refuses.
// The table therefore needs one marker, year 0, to tell refused rows from accepted ones.
TEST(TextToDate, ReadsTheThreeFormsAndRefusesEverythingElse) {
  static const struct {
    const char* text;
    int year, month, day;  // year 0: a date that date_is_valid refuses
  } cases[] = {
      {"12/21/96", 1996, 12, 21},
      {"1/2/97", 1997, 1, 2},
      {"01/02/1997", 1997, 1, 2},
      {"2/29/96", 1996, 2, 29},
      {"1/1/80", 1980, 1, 1},  // two-digit years 80..99 are 1980..1999
      {"12/31/99", 1999, 12, 31},
      {"1/1/00", 2000, 1, 1},  // and 00..79 are 2000..2079
      {"12/31/79", 2079, 12, 31},
      {"1/1/1980", 1980, 1, 1},
      {"12/31/2107", 2107, 12, 31},  // the last day a packed date holds
      {"1/1/1979", 0, 0, 0},
      {"1/1/2108", 0, 0, 0},
      {"02/30/97", 0, 0, 0},
      {"04/31/97", 0, 0, 0},
      {"2/29/97", 0, 0, 0},
      {"13/01/97", 0, 0, 0},
      {"00/10/97", 0, 0, 0},
      {"01/00/97", 0, 0, 0},
      {"01/32/97", 0, 0, 0},  // a day the 5-bit field cannot hold must not wrap into another
      {"1/2", 0, 0, 0},
      {"1/2/", 0, 0, 0},
      {"1/2/7", 0, 0, 0},
      {"1/2/997", 0, 0, 0},
      {"1/2/19977", 0, 0, 0},
      {"001/02/97", 0, 0, 0},
      {"1/2/97x", 0, 0, 0},
      {"1/2/97/", 0, 0, 0},
      {" 1/2/97", 0, 0, 0},
      {"+1/2/97", 0, 0, 0},
      {"1-2-97", 0, 0, 0},
      {"ab", 0, 0, 0},
      {"", 0, 0, 0},
  };
  // An accepted row must match bit for bit, while a refused row may give any value that
  // date_is_valid rejects, so the test does not fix one particular error value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const PackedDate d = text_to_date(c.text);
    if (c.year != 0) {
      EXPECT_EQ(d, pack_date(c.year, c.month, c.day));
    } else {
      EXPECT_EQ(vacat::date_is_valid(d), 0) << d;
    }
  }
  EXPECT_EQ(vacat::date_is_valid(text_to_date(nullptr)), 0);
}

TEST(DateToText, WritesMonthDayYearWithLeadingZeros) {
  EXPECT_STREQ(date_to_text(pack_date(1996, 12, 21)), "12/21/96");
  EXPECT_STREQ(date_to_text(pack_date(2000, 1, 5)), "01/05/00");
  EXPECT_STREQ(date_to_text(pack_date(1980, 1, 1)), "01/01/80");
  EXPECT_STREQ(date_to_text(pack_date(2107, 12, 31)), "12/31/07");
  // Every value the 16 bits can hold, valid date or not, as printf writes its fields.
  for (unsigned d = 0; d <= 0xffffu; ++d) {
    // The day is the low five bits, the month the next four, and the year since 1980 the top
    // seven. So 0xffff has day 31, month 15 and year 1980 + 127 = 2107, and must come out as
    // "15/31/07".
    char expected[16];
    std::snprintf(expected, sizeof expected, "%02u/%02u/%02u", (d >> 5) & 0x0fu, d & 0x1fu,
                  (1980u + (d >> 9u)) % 100u);
    // Stops at the first mismatch, so one broken field does not print thousands of failures.
    ASSERT_STREQ(date_to_text(static_cast<PackedDate>(d)), expected) << d;
  }
}

// Two digits name a single year only within a hundred-year window, and text_to_date's window is
// 1980 to 2079. A date in 2080 would be written with "80" and read back as 1980, so the loop ends
// before it.
TEST(DateToText, ReadsBackAsTheSameDateFor1980To2079) {
  for (int year = 1980; year <= 2079; ++year) {
    for (int month = 1; month <= 12; ++month) {
      for (int day = 1; day <= 31; ++day) {
        const PackedDate d = pack_date(year, month, day);
        // The loops give each month 31 days, so combinations such as 02/30 have to be skipped
        // here.
        if (!vacat::date_is_valid(d)) continue;
        ASSERT_EQ(text_to_date(date_to_text(d)), d) << date_to_text(d);
      }
    }
  }
}

TEST(NumberToText, WritesSigned32BitNumbers) {
  EXPECT_STREQ(number_to_text(0), "0");
  EXPECT_STREQ(number_to_text(-1), "-1");
  EXPECT_STREQ(number_to_text(INT32_MAX), "2147483647");
  // The magnitude 2147483648 does not fit in a signed 32-bit number, so this case catches a
  // conversion that simply negates its argument first.
  EXPECT_STREQ(number_to_text(INT32_MIN), "-2147483648");
}

TEST(SameText, IgnoresOnlyAsciiLetterCase) {
  EXPECT_TRUE(same_text("Sysop", "SYSOP"));
  EXPECT_TRUE(same_text("", ""));
  EXPECT_FALSE(same_text("abc", "ab"));
  EXPECT_FALSE(same_text("ab", "abc"));
  EXPECT_FALSE(same_text("[", "{"));        // not letters, though 0x20 apart
  EXPECT_FALSE(same_text("\xe9", "\xc9"));  // no folding beyond ASCII
}

// The size counts the terminator: size 4 leaves room for "abc" and the zero byte, and size 1 for
// the zero byte alone.
TEST(CopyBounded, CutsAndTerminatesWithinTheSize) {
  char buffer[8];
  // The filler makes a write past the given size visible: after a copy with size 4, buffer[4] must
  // still be '#'.
  std::memset(buffer, '#', sizeof buffer);
  copy_bounded(buffer, "abcdef", 4);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(buffer[4], '#');
  copy_bounded(buffer, "xyz", 1);
  EXPECT_STREQ(buffer, "");
  copy_bounded(buffer, "xyz", sizeof buffer);
  EXPECT_STREQ(buffer, "xyz");
}

}  // namespace
