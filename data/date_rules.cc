/*
 * Turns the dialogues' date rules into inclusive ranges by shifting packed dates. The shifts stop
 * at the ends of the calendar, so a range near them is cut short instead of wrapping.
 */
#include "data/date_rules.h"

#include <cstdint>

#include "data/dates.h"

namespace vacat {
namespace {

// Zero or negative `days` gives `date` back unchanged; new_start_range relies on this.
PackedDate plus(int days, PackedDate date) {
  return date_add_days(static_cast<std::int16_t>(days), date);
}

// The day after `day` and the kLongestVacationDays that follow it.
DateRange from_day_after(PackedDate day) {
  const PackedDate lowest = plus(1, day);
  return {lowest, plus(kLongestVacationDays, lowest)};
}

}  // namespace

bool reminder_due(PackedDate today, PackedDate start, int reminder_days) {
  return reminder_days > 0 && today <= start &&
         today >= date_sub_days(static_cast<std::int16_t>(reminder_days), start);
}

DateRange own_start_range(PackedDate today) {
  return {plus(1, today), plus(kPlanAheadDays, today)};
}

DateRange own_end_range(PackedDate start, int min_days) {
  return {plus(min_days, start), plus(kLongestVacationDays, start)};
}

DateRange new_start_range(PackedDate today, PackedDate end, int shortest_days) {
  PackedDate lowest = plus(1, today);
  const PackedDate far_back = date_sub_days(kLongestVacationDays, end);
  if (far_back > lowest) lowest = far_back;
  // With today 1 March, end 10 March and shortest 3, lowest is 2 March and highest 8 - 3 = 5 days
  // later, 7 March. With end 3 March the shift is 1 - 3 = -2, so highest stays at lowest.
  return {lowest, plus(date_days_between(lowest, end) - shortest_days, lowest)};
}

DateRange sysop_end_range(PackedDate today, PackedDate start) {
  const PackedDate after = today < start ? start : today;
  return {plus(1, after), plus(kLongestVacationDays, start)};
}

DateRange other_start_range(PackedDate today) {
  return from_day_after(today);
}

DateRange other_end_range(PackedDate start) {
  return from_day_after(start);
}

}  // namespace vacat
