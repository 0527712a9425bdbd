// Fuzz target: the host's date texts and the module's calendar arithmetic.
//
// The input is read two ways: as the text a user types for a date, and (its first four bytes) as
// a packed date and a signed count of days.
#include <cstring>
#include <string>

#include "data/dates.h"
#include "fuzz/fuzz_entry.h"
#include "host/bbshost.h"

namespace bbs_fuzz_dates {

constexpr const char kName[] = "dates";

void check(bool ok, const char* what) {
  if (!ok) bbs_fuzz::fail(kName, what);
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Reads up to `most` digits of `t` from `at`; the number of digits read.
int digits(const std::string& t, std::size_t& at, int most, int& value) {
  int n = 0;
  value = 0;
  while (at < t.size() && n < most + 1 && is_digit(t[at])) {
    value = value * 10 + (t[at++] - '0');
    ++n;
  }
  return n;
}

// A date the host accepted must have been written as M/D/YY, MM/DD/YY or MM/DD/YYYY and say
// the same day.
void check_accepted_text(const std::string& t, PackedDate d) {
  std::size_t at = 0;
  int month = 0, day = 0, year = 0;
  int m = digits(t, at, 2, month);
  check(m >= 1 && m <= 2 && at < t.size() && t[at++] == '/', "accepted a month that is no month");
  int dd = digits(t, at, 2, day);
  check(dd >= 1 && dd <= 2 && at < t.size() && t[at++] == '/', "accepted a day that is no day");
  int y = digits(t, at, 4, year);
  check((y == 2 || y == 4) && at == t.size(), "accepted a year that is no year");
  if (y == 2) year += year >= 80 ? 1900 : 2000;
  check(d == vacat::pack_date(year, month, day), "read a date other than the one written");
}

void check_text(const std::string& t) {
  const PackedDate d = text_to_date(t.c_str());
  if (vacat::date_is_valid(d)) {
    check_accepted_text(t, d);
    const std::string shown = date_to_text(d);
    check(shown.size() == 8, "date text is not MM/DD/YY");
    // Two-digit years name 1980 to 2079 only; later dates cannot come back from their text.
    if ((d >> 9) < 100) {
      check(text_to_date(shown.c_str()) == d, "date text does not read back as the same date");
    }
  }
}

void check_arithmetic(PackedDate d, std::int16_t n) {
  const PackedDate first = vacat::pack_date(1980, 1, 1);
  const PackedDate last = vacat::pack_date(2107, 12, 31);
  vacat::date_days_between(d, static_cast<PackedDate>(n));  // any two words: no crash
  if (!vacat::date_is_valid(d)) return;
  const PackedDate later = vacat::date_add_days(n, d);
  const PackedDate earlier = vacat::date_sub_days(n, d);
  check(vacat::date_is_valid(later) && vacat::date_is_valid(earlier),
        "arithmetic left the calendar");
  if (n <= 0) {
    check(later == d && earlier == d, "a count of zero or less moved the date");
    return;
  }
  check(later > d || d == last, "adding days did not move forward");
  check(earlier < d || d == first, "taking days did not move back");
  if (later != last) {
    check(vacat::date_days_between(d, later) == n, "days between disagrees with adding");
    check(vacat::date_days_between(later, d) == -n, "days between is not antisymmetric");
    check(vacat::date_sub_days(n, later) == d, "taking days does not undo adding them");
  }
  if (earlier != first) {
    check(vacat::date_days_between(earlier, d) == n, "days between disagrees with taking");
    check(vacat::date_add_days(n, earlier) == d, "adding days does not undo taking them");
  }
}

int one_input(const std::uint8_t* data, std::size_t size) {
  if (size > 64) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  check_text(text.substr(0, text.find('\0')));
  if (size >= 4) {
    PackedDate d = static_cast<PackedDate>(data[0] | data[1] << 8);
    auto n = static_cast<std::int16_t>(data[2] | data[3] << 8);
    check_arithmetic(d, n);
  }
  return 0;
}

}  // namespace bbs_fuzz_dates

BBS_FUZZ_ENTRY(bbs_fuzz_dates)
