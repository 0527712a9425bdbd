// The clock and local calendar helpers. Local time follows the process's TZ, read afresh each
// time (tzset) so that a changed TZ takes effect.
#include <chrono>
#include <ctime>

#include "host/runtime.h"

namespace bbs {
namespace {

std::tm local_tm(std::int64_t t) {
  tzset();
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

// A local date as one comparable number, YYYYMMDD.
int date_key(const std::tm& tm) {
  return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}
int date_key_at(std::int64_t t) {
  return date_key(local_tm(t));
}

}  // namespace

std::int64_t SystemClock::now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

PackedDate packed_date_of(std::int64_t t) {
  const std::tm tm = local_tm(t);
  const int year = tm.tm_year + 1900;
  if (year < 1980) return static_cast<PackedDate>((1 << 5) | 1);
  if (year > 2107) return static_cast<PackedDate>((127 << 9) | (12 << 5) | 31);
  return static_cast<PackedDate>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

std::string local_time_text(std::int64_t t) {
  const std::tm tm = local_tm(t);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

std::optional<std::int64_t> local_time_at(int year, int month, int day, int hour, int minute,
                                          int second) {
  tzset();
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  // mktime moves a day past the month's end into the next month: such a date is none.
  if (t == -1 || tm.tm_year != year - 1900 || tm.tm_mon != month - 1 || tm.tm_mday != day) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(t);
}

// mktime gives the right answer on ordinary days and on the days the clocks change at night;
// where a zone skips or repeats midnight itself its answer may land an hour off, so the result
// is checked and moved to the first second whose local date is the next day.
std::int64_t next_local_midnight(std::int64_t t) {
  std::tm tm = local_tm(t);
  tm.tm_mday += 1;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  const std::int64_t guess = static_cast<std::int64_t>(std::mktime(&tm));
  const int target = date_key(tm);  // mktime normalised the date
  const auto reached = [&](std::int64_t s) { return date_key_at(s) >= target; };

  // Find a minute-wide window (low, high] with `high` reached and `low` not (or not after t).
  constexpr int kMaxSteps = 3 * 24 * 60;
  std::int64_t high = guess > t ? guess : t + 1;
  int steps = 0;
  while (!reached(high) && steps++ < kMaxSteps) high += 60;
  std::int64_t low = high - 60;
  steps = 0;
  while (low > t && reached(low) && steps++ < kMaxSteps) {
    high = low;
    low -= 60;
  }
  if (low < t) low = t;
  // Within one minute local dates do not go back and forth.
  while (high - low > 1) {
    const std::int64_t mid = low + (high - low) / 2;
    if (reached(mid)) {
      high = mid;
    } else {
      low = mid;
    }
  }
  return high;
}

}  // namespace bbs
