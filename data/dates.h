// dates.h: calendar arithmetic on packed dates. Pure functions; they call nothing in the host.
#ifndef BBSHOST_DATA_DATES_H_
#define BBSHOST_DATA_DATES_H_

#include <cstdint>

#include "host/bbshost.h"

namespace vacat {

// Days in each month, January first, of a year that is no leap year.
extern const std::uint16_t month_lengths[12];

// Every year whose offset from 1980 is divisible by 4 (2100 included).
int is_leap_year(int year_offset);
int month_length(int month, int year_offset);

// The date n days after `date`; `date` itself when n <= 0. Stops at 31 December 2107.
PackedDate date_add_days(std::int16_t n, PackedDate date);
// The date n days before `date`; `date` itself when n <= 0. Stops at 1 January 1980.
PackedDate date_sub_days(std::int16_t n, PackedDate date);
// 1 when `date` is a real calendar date.
int date_is_valid(PackedDate date);
// Days from `from` to `to` (to minus from); negative when `from` is later.
std::int16_t date_days_between(PackedDate from, PackedDate to);

inline PackedDate pack_date(int year, int month, int day) {
  return static_cast<PackedDate>(((year - 1980) << 9) | (month << 5) | day);
}

}  // namespace vacat

#endif  // BBSHOST_DATA_DATES_H_
