#include "data/dates.h"

#include <algorithm>

namespace vacat {

const std::uint16_t month_lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

namespace {

constexpr int kLastYear = 127;  // 2107, the last year the packed form holds

int year_of(PackedDate date) {
  return date >> 9;
}
int month_of(PackedDate date) {
  return (date >> 5) & 0x0f;
}
int day_of(PackedDate date) {
  return date & 0x1f;
}

PackedDate pack(int year, int month, int day) {
  return static_cast<PackedDate>((year << 9) + (month << 5) + day);
}

int year_length(int year) {
  return is_leap_year(year) ? 366 : 365;
}

// Day number counted from 1 January 1980 as day 1. Exact for valid dates; for invalid ones a
// number without meaning, but always computed within bounds.
int ordinal(PackedDate date) {
  const int year = year_of(date);
  const int month = month_of(date);
  int days = 0;
  for (int y = 0; y < year; ++y) days += year_length(y);
  for (int m = 1; m < month && m <= 12; ++m) days += month_length(m, year);
  return days + day_of(date);
}

// Day number of 31 December 2107: 128 years, every fourth of them (1980 first) a leap year.
constexpr int kLastOrdinal = (kLastYear + 1) * 365 + (kLastYear + 4) / 4;

PackedDate from_ordinal(int days) {
  int year = 0;
  while (days > year_length(year)) days -= year_length(year++);
  int month = 1;
  while (days > month_length(month, year)) days -= month_length(month++, year);
  return pack(year, month, days);
}

}  // namespace

int is_leap_year(int year_offset) {
  return year_offset % 4 == 0 ? 1 : 0;
}

int month_length(int month, int year_offset) {
  if (month < 1 || month > 12) return 0;
  if (month == 2 && is_leap_year(year_offset)) return 29;
  return month_lengths[month - 1];
}

// The shifting routines refuse to walk from a date that is no calendar date (they return it
// as given): their callers only pass valid dates, and a walk from day 0 or month 13 has no
// defined end.
PackedDate date_add_days(std::int16_t n, PackedDate date) {
  if (n <= 0 || !date_is_valid(date)) return date;
  const int target = ordinal(date) + n;
  if (target > kLastOrdinal) return pack(kLastYear, 12, 31);
  return from_ordinal(target);
}

PackedDate date_sub_days(std::int16_t n, PackedDate date) {
  if (n <= 0 || !date_is_valid(date)) return date;
  const int target = ordinal(date) - n;
  if (target < 1) return pack(0, 1, 1);
  return from_ordinal(target);
}

int date_is_valid(PackedDate date) {
  const int month = month_of(date);
  const int day = day_of(date);
  if (month == 2 && day == 29) return is_leap_year(year_of(date));
  if (month < 1 || month > 12) return 0;
  if (day < 1 || day > month_lengths[month - 1]) return 0;
  return 1;
}

std::int16_t date_days_between(PackedDate from, PackedDate to) {
  const int days = ordinal(to) - ordinal(from);
  return static_cast<std::int16_t>(std::clamp(days, -32768, 32767));
}

}  // namespace vacat
